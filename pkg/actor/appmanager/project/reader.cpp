// Reading a project's app folder as a package through the project's file
// calls, one file at a time in listing order.
#include "pkg/actor/appmanager/project/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/packages/errors.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/project/devroot.h"
#include "pkg/actor/project/api.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/domain/gen/filesystem.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The templates below are filled at run time through `fmt::runtime`, so the compiler does not
// match placeholders with arguments. A changed number or order of `{}` must be matched at the
// places that use the template; too few arguments make fmt throw `format_error`.
constexpr std::string_view kErrProjectRequired = "appmanager: project id is required";
constexpr std::string_view kFmtInvalidAppDir = "appmanager: invalid AppDir: {}";
constexpr std::string_view kFmtInvalidProjectID = "appmanager: invalid project id: {}";
constexpr std::string_view kFmtProjectNotFound = "appmanager: project {} not found";
constexpr std::string_view kFmtResolveRoot = "appmanager: resolve project root: {}";
constexpr std::string_view kFmtReadManifest = "appmanager: read manifest: {}";
// Chosen over the shorter text when the normalised AppDir is empty, the case in which a forgotten
// AppDir is a likely cause.
constexpr std::string_view kFmtReadManifestAtRoot =
    "appmanager: read manifest: {} (no app.manifest.json at the project root; if this app lives in a subdirectory, "
    "pass AppDir)";
constexpr std::string_view kFmtDecodeManifest = "appmanager: decode manifest: {}";
constexpr std::string_view kFmtAppIDMismatch = "appmanager: requested app id {} does not match manifest {}";
constexpr std::string_view kFmtReadEntry = "appmanager: read entry module {}: {}";
constexpr std::string_view kFmtReadModule = "appmanager: read module {}: {}";
constexpr std::string_view kFmtReadAsset = "appmanager: read asset {}: {}";
constexpr std::string_view kFmtDecodeFile = "appmanager: decode {}: {}";
constexpr std::string_view kFmtListingCut =
    "appmanager: the listing of {} stops at the project's cap of {} entries; the package would be incomplete";
constexpr std::string_view kTruncatedNote = "[truncated:";
// Goes into the wording of the error and nothing else. A cut listing is recognised by its note, so
// changing this number moves no limit.
constexpr int kListingCap = 5000;

// For templates with one placeholder, the cause's text. The cause itself is wrapped too, so the
// returned error carries it besides the message.
zb::Error Wrapf(std::string_view f, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(f), cause.Text()), cause);
}
// For templates with two placeholders: the quoted name comes first, then the cause's text.
zb::Error Wrapf(std::string_view f, std::string_view name, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(f), zb::Quote(name), cause.Text()), cause);
}

// Whether the `n` characters from `at` are all digits and inside `s`. With `n` of 0 it is true, so
// a caller that needs at least one digit checks the length itself, as `NameOf` does. The cast
// matters because `isdigit` is undefined for negative `char` values.
bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The length of a " YYYY-MM-DD HH:MM:SS +HH:MM" stamp at `at`, or 0.
std::size_t StampAt(std::string_view s, std::size_t at) {
  // A pattern of 27 characters: "0" accepts a digit, "+" accepts either sign, and the rest must
  // match exactly. Ranges are not checked, so a month of 99 fits as well. The leading space is
  // part of the stamp, which keeps it out of the name.
  constexpr std::string_view kShape = " 0000-00-00 00:00:00 +00:00";
  if (at + kShape.size() > s.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i], got = s[at + i];
    if (want == '0') {
      if (!std::isdigit(static_cast<unsigned char>(got))) return 0;
    } else if (want == '+') {
      if (got != '+' && got != '-') return 0;
    } else if (got != want) {
      return 0;
    }
  }
  return kShape.size();
}

// The name of a detailed listing line (a name, a stamp and perhaps a
// size), or the line itself.
std::string_view NameOf(std::string_view line) {
  // A name may hold spaces itself, so each space is tried in turn as the start of a stamp. For `my
  // notes.txt` followed by a stamp and ` Size:12`, the space at 2 fails on the "n", the one at 12
  // matches, and the first 12 characters are the name.
  for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1)) {
    const std::size_t n = StampAt(line, at);
    if (n == 0) continue;
    const std::string_view rest = line.substr(at + n);
    // A stamp ends the name when nothing follows it or when a size closes the line. With other
    // text behind it, the stamp counts as part of the name and the search goes on.
    if (rest.empty()) return line.substr(0, at);
    constexpr std::string_view kSize = " Size:";
    // The length test asks for at least one digit after the colon, and `Digits` then covers all
    // that remains: ` Size:12` passes, while ` Size:` and ` Size:12 x` do not.
    if (rest.starts_with(kSize) && rest.size() > kSize.size() &&
        Digits(rest, kSize.size(), rest.size() - kSize.size())) {
      return line.substr(0, at);
    }
  }
  return line;
}

bool IsLibraryOrProgram(std::string_view name) { return packages::IsArtifactName(name); }

// A listed name as a package entry's: "\" read as "/", as the package
// reader reads a folder's or an archive's names, so the same files hash
// alike whichever way they come.
std::string EntryName(std::string_view listed) {
  // `lib\a.txt` becomes `lib/a.txt`. The result serves as a key and for the name tests; the file
  // call still gets the name as listed.
  std::string out(listed);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Works line by line on views into `text` and copies a name when its entry is stored, so the
// result does not depend on `text` staying alive. The flag is reset first, so an old value in the
// caller's variable cannot pass for a cut.
std::vector<ListLine> ParseListLines(std::string_view text, bool* truncated) {
  std::vector<ListLine> out;
  if (truncated) *truncated = false;
  std::size_t start = 0;
  // `start` moves one past the line end, so the last line leaves it at `size() + 1` and ends the
  // loop. A closing newline or an empty text yields one blank line, which is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = zb::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[' || line.front() == '(') {
      // The note raises the flag but does not stop the parsing: the entries are still returned and
      // the caller decides what a cut means. With a null pointer the cut goes unreported.
      if (truncated && line.starts_with(kTruncatedNote)) *truncated = true;
      continue;
    }
    // The stamp has to go before the slash test: in a detailed line the folder's "/" stands before
    // the stamp, not at the end. `src/` with a stamp gives the name `src` and `is_dir`.
    std::string_view name = NameOf(line);
    ListLine entry;
    if (name.ends_with('/')) {
      entry.is_dir = true;
      name.remove_suffix(1);
    }
    entry.name = std::string(name);
    out.push_back(std::move(entry));
  }
  return out;
}

// Runs in a fixed order: check the query, find the project and its folder, read the manifest, the
// entry module, the listed files and the descriptors, then hash. The package is built in a local,
// so an error return hands the caller no half-filled package.
zb::Result<ProjectPackage> ReadProjectPackage(const wa::PureContextPtr& ctx, const PackageQuery& q) {
  if (zb::TrimSpace(q.ProjectID).empty()) return zb::Fail(std::string(kErrProjectRequired));
  // Normalised before the project is looked up, so a bad AppDir is refused without a call to it.
  // Whether the result is empty later picks the manifest error's wording.
  zb::Result<std::string> app_dir = codegen::appdir::NormalizeAppDir(q.AppDir);
  if (!app_dir) return zb::Fail(Wrapf(kFmtInvalidAppDir, app_dir.error()));
  zb::Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(q.ProjectID);
  if (!parsed) return zb::Fail(Wrapf(kFmtInvalidProjectID, parsed.error()));
  wa::RefPtr ref = ctx->LookupID(*parsed);
  if (!ref) return zb::Fail(fmt::format(fmt::runtime(kFmtProjectNotFound), zb::Quote(q.ProjectID)));
  zb::Result<DevRoot> root = ResolveDevRoot(ctx, ref, q.CallerAgentID);
  if (!root) return zb::Fail(Wrapf(kFmtResolveRoot, root.error()));
  zb::Result<std::string> folder_or = codegen::appdir::JoinAppDir(root->Root, *app_dir);
  if (!folder_or) return zb::Fail(Wrapf(kFmtInvalidAppDir, folder_or.error()));
  const std::string folder = std::move(*folder_or);
  auto file = [&](std::string_view rel) { return folder + "/" + std::string(rel); };

  ProjectPackage out;
  zb::Result<std::string> manifest = ReadProjectFile(ctx, ref, file(packages::kManifestEntry));
  if (!manifest) return zb::Fail(Wrapf(app_dir->empty() ? kFmtReadManifestAtRoot : kFmtReadManifest, manifest.error()));
  if (zb::Status st = zarvo::transport::UnmarshalJSON(*manifest, out.Manifest); !st) {
    return zb::Fail(Wrapf(kFmtDecodeManifest, st.error()));
  }
  // Compared as soon as the manifest is decoded, so a request for the wrong app ends before its
  // modules and assets are read.
  if (!q.AppID.empty() && q.AppID != out.Manifest.ID) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtAppIDMismatch), zb::Quote(q.AppID), zb::Quote(out.Manifest.ID)));
  }
  out.EntryModule = !q.EntryModule.empty()                             ? q.EntryModule
                    : out.Manifest.Runtime == packages::kNativeRuntime ? std::string(packages::kNativeEntryModule)
                                                                       : std::string(packages::kScriptEntryModule);
  zb::Result<std::string> entry = ReadProjectFile(ctx, ref, file(out.EntryModule));
  if (!entry) return zb::Fail(Wrapf(kFmtReadEntry, out.EntryModule, entry.error()));
  // Stored even when the file is empty, unlike the modules found through the listing.
  out.Modules[out.EntryModule] = std::move(*entry);

  domain::FileSystemListReq list;
  list.Path = folder;
  list.Depth = -1;
  list.NoIgnore = true;
  zb::Result<zarvo::schema::Any> listed =
      lifecycle::CallAs(ctx, ref, quillnest::project::kCallList, list, lifecycle::kRoleSystem);
  const std::optional<std::string> text = listed ? lifecycle::ReplyAs<std::string>(*listed) : std::nullopt;
  if (text) {
    bool truncated = false;
    const std::vector<ListLine> lines = ParseListLines(*text, &truncated);
    // Tested before the listed files are read, so a cut listing does not cost a read per entry
    // first.
    if (truncated) return zb::Fail(fmt::format(fmt::runtime(kFmtListingCut), zb::Quote(folder), kListingCap));
    // Two files whose names read as one entry are refused: which of them
    // the package kept would decide what gets registered.
    std::set<std::string, std::less<>> seen;
    for (const ListLine& e : lines) {
      if (e.is_dir) continue;
      const std::string name = EntryName(e.name);
      // Names are compared in their "/" form: `lib\a.txt` and `lib/a.txt` both give `lib/a.txt`,
      // and the second one fails. As this stands before the skips below, a clash between files
      // that would be left out is refused too.
      if (!seen.insert(name).second) {
        return zb::Fail(zb::Error::Prefix(
            "appmanager", zb::Error(fmt::format(fmt::runtime(packages::kFmtDuplicateEntry), zb::Quote(name)))));
      }
      // Both are already in `out` from the reads before the listing.
      if (name == packages::kManifestEntry || name == out.EntryModule) continue;
      // The dot test looks at the start of the whole path: `.cache/x` is skipped by it, `src/.x`
      // is not. It stands before the module test, so modules under such a path are left out as
      // well.
      if (name.starts_with('.') || packages::IsExcludedAssetPath(name)) continue;
      if (packages::IsModuleName(name)) {
        // Read under the listed spelling, which is the one the project gave, but stored under the
        // normalised one.
        zb::Result<std::string> src = ReadProjectFile(ctx, ref, file(e.name));
        if (!src) return zb::Fail(Wrapf(kFmtReadModule, e.name, src.error()));
        // An empty module is left out of the package and so out of its hash input; an empty asset
        // further down is kept.
        if (!src->empty()) out.Modules[name] = std::move(*src);
        continue;
      }
      // Reached by names that are not modules, so these two filters cannot drop a module.
      if (packages::IsExcludedAssetName(name) || IsLibraryOrProgram(name)) continue;
      zb::Result<std::string> bytes = ReadProjectFile(ctx, ref, file(e.name));
      if (!bytes) return zb::Fail(Wrapf(kFmtReadAsset, e.name, bytes.error()));
      out.Assets[name] = zarvo::schema::Bytes(std::move(*bytes));
    }
  }
  zb::Result<std::string> descriptors = ReadProjectFile(ctx, ref, file(packages::kDescriptorsEntry));
  // A blank file leaves `SchemaDescriptors` unset, while one with text that does not decode fails
  // the whole read.
  if (descriptors && !zb::TrimSpace(*descriptors).empty()) {
    packages::DescriptorMap d;
    if (zb::Status st = zarvo::transport::UnmarshalJSON(*descriptors, d); !st) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(kFmtDecodeFile), packages::kDescriptorsEntry, st.error().Text()), st.error()));
    }
    out.SchemaDescriptors = std::move(d);
  }
  // Comes last because it takes the finished manifest, modules, assets and descriptors; changing
  // one of them afterwards would leave the hash stale. Absent descriptors are passed as null,
  // which differs from a decoded but empty map.
  zb::Result<std::string> hash =
      packages::CanonicalPackageHash(out.Manifest, out.EntryModule, out.Modules, out.Assets,
                                     out.SchemaDescriptors ? &*out.SchemaDescriptors : nullptr, nullptr, "");
  if (!hash) return zb::Fail(hash.error());
  out.PackageHash = std::move(*hash);
  return out;
}

}  // namespace quillnest::appmanager::project
