// The registration preview: the manifest a pending registration or install
// would bring in, from the source it would use. Only reads.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "pkg/actor/appmanager/installer/errors.h"
#include "pkg/actor/appmanager/installer/installer.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/packages/format.h"
#include "pkg/actor/appmanager/project/devroot.h"
#include "pkg/archive/zip.h"
#include "pkg/codegen/appdir/appdir.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::installer {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

// Turns the source named in a request into a decoded app manifest. RegistrationPreview picks one
// source by a fixed precedence and hands it to a helper for an archive, a folder, a project or a
// store item. The helpers differ in how they fetch the bytes, but all of them end in
// DecodeManifest, so malformed JSON gives the same error text from each. A manifest sent inline
// skips that step and is returned as given. Failures travel back as error results, and no state is
// kept between calls.
constexpr std::string_view kServiceCloudAccount = "cloudaccount";
constexpr std::string_view kRoleAgent = "agent";
constexpr std::string_view kCallContentDetail = "cloudaccount.content_detail";
constexpr std::string_view kFmtContentDetail = "appmanager: content detail: {}";
constexpr std::string_view kFmtNoContentManifest = "appmanager: content {} has no manifest";
constexpr std::string_view kFmtDuplicateEntry = "appmanager: package {} contains duplicate entry {}";
// A manifest is a small document; a bigger file is not one.
constexpr std::uint64_t kMaxManifestBytes = 4ull << 20;

// The format needs exactly one placeholder, which takes the cause's text. Because fmt::runtime
// skips the compile-time check, a format that asks for more arguments throws at run time. The
// cause is also attached to the new error, not just printed into it.
zb::Error Wrapf(std::string_view f, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(f), cause.Text()), cause);
}

zb::Result<domain::AppManifest> DecodeManifest(std::string_view bytes) {
  domain::AppManifest m;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(bytes, m); !st)
    return zb::Fail(Wrapf(kFmtDecodeManifest, st.error()));
  return m;
}

// Looks at the last four bytes only, ignoring case: "App.ZIP" gives the tail ".ZIP", lowered to
// ".zip", and matches. The cast to unsigned char matters because std::tolower is undefined for
// negative values, which a plain char holds for non-ASCII bytes on many platforms.
bool EndsWithZip(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

// The manifest at the top of a package archive. Two entries of one name
// are refused, as the package reader refuses them: the preview must show
// what an install of the same file would install.
zb::Result<domain::AppManifest> PreviewZip(const std::string& path) {
  const std::string manifest_name(packages::kManifestEntry);
  std::error_code ec;
  // The size is checked before the file is opened, so an oversized archive is turned down without
  // being loaded into memory. The error_code overload also makes a missing file an ordinary error
  // result instead of an exception.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return zb::Fail(fmt::format(fmt::runtime(kFmtOpenPackage), zb::Quote(path), ec.message()));
  if (size > packages::kMaxPackageArchiveBytes) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtOpenPackage), zb::Quote(path), "archive too large"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return zb::Fail(fmt::format(fmt::runtime(kFmtOpenPackage), zb::Quote(path), "cannot open file"));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zb::Result<archive::ZipReader> zip = archive::ZipReader::Open(bytes);
  if (!zip) return zb::Fail(fmt::format(fmt::runtime(kFmtOpenPackage), zb::Quote(path), zip.error().Text()));
  std::set<std::string> seen;
  const archive::ZipEntry* found = nullptr;
  // The loop runs on after the manifest is found, since a duplicate may come later in the archive.
  // The found pointer is used after the loop, so it relies on the entries living as long as zip
  // does.
  for (const archive::ZipEntry& e : zip->Entries()) {
    std::string name = e.Name;
    // Backslashes are folded to slashes before names are compared, so "ui\a.js" and "ui/a.js"
    // count as one entry and the archive is refused. Directory entries may repeat, as they never
    // reach the set.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (!e.IsDir() && !seen.insert(name).second) {
      return zb::Fail(fmt::format(fmt::runtime(kFmtDuplicateEntry), zb::Quote(path), zb::Quote(name)));
    }
    if (!found && e.Name == manifest_name) found = &e;
  }
  if (!found) return zb::Fail(fmt::format(fmt::runtime(kFmtMissingInPackage), manifest_name, zb::Quote(path)));
  // The limit applies to the manifest entry itself: an archive within its own size limit can still
  // hold an entry that unpacks to far more.
  zb::Result<std::string> content = zip->Read(*found, kMaxManifestBytes);
  if (!content) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtReadInPackage), zb::Quote(manifest_name), content.error().Text()));
  }
  return DecodeManifest(*content);
}

// Reads the manifest straight from a folder on the host. The limit is inclusive: a file of exactly
// 4,194,304 bytes passes and one byte more is refused, before anything is read.
zb::Result<domain::AppManifest> PreviewFolder(const std::string& path) {
  const std::string manifest_name(packages::kManifestEntry);
  const std::string file = path + "/" + manifest_name;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return zb::Fail(fmt::format(fmt::runtime(kFmtReadInFolder), manifest_name, zb::Quote(path), ec.message()));
  if (size > kMaxManifestBytes) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtReadInFolder), manifest_name, zb::Quote(path), "file too large"));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return zb::Fail(fmt::format(fmt::runtime(kFmtReadInFolder), manifest_name, zb::Quote(path), "cannot open file"));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeManifest(bytes);
}

// The manifest a project registration would read: in the same working
// folder (the caller agent's bound worktree, else the project's root) and
// through the same whole-file read as the project package reader.
zb::Result<domain::AppManifest> PreviewProject(const wa::PureContextPtr& ctx,
                                               const domain::AppManagerRegistrationPreviewReq& req) {
  // The folder inside the project is normalised first, so a malformed AppDir fails before any
  // project is looked up.
  zb::Result<std::string> app_dir = codegen::appdir::NormalizeAppDir(req.AppDir);
  if (!app_dir) return zb::Fail(Wrapf(kFmtInvalidAppDir, app_dir.error()));
  zb::Result<std::string> project_id = project::ResolveDevProjectID(ctx, req.ProjectID, req.CallerAgentID);
  if (!project_id) return zb::Fail(project_id.error());
  zb::Result<wendrel::id::ActorID> parsed = wendrel::id::Parse(*project_id);
  if (!parsed) {
    return zb::Fail(
        fmt::format(fmt::runtime(kFmtInvalidProjectID), parsed.error().Text(), project::AvailableProjectsHint(ctx)));
  }
  // A well-formed id is not enough: it must also resolve to an actor, and the two failures carry
  // different messages. Only the malformed id comes with the hint listing available projects.
  wa::RefPtr ref = ctx->LookupID(*parsed);
  if (!ref) return zb::Fail(fmt::format(fmt::runtime(kFmtProjectNotFound), zb::Quote(*project_id)));
  zb::Result<project::DevRoot> root = project::ResolveDevRoot(ctx, ref, req.CallerAgentID);
  if (!root) return zb::Fail(root.error());
  zb::Result<std::string> folder = codegen::appdir::JoinAppDir(root->Root, *app_dir);
  if (!folder) return zb::Fail(Wrapf(kFmtInvalidAppDir, folder.error()));
  zb::Result<std::string> bytes =
      project::ReadProjectFile(ctx, ref, *folder + "/" + std::string(packages::kManifestEntry));
  if (!bytes) {
    // An empty app_dir means the manifest was expected at the working folder itself, so the
    // message changes to say so.
    return zb::Fail(zb::Error::Wrap(
        fmt::format(fmt::runtime(app_dir->empty() ? kFmtReadManifestAtRoot : kFmtReadManifest), bytes.error().Text()),
        bytes.error()));
  }
  return DecodeManifest(*bytes);
}

// The manifest of a store item, as the store describes it.
zb::Result<domain::AppManifest> PreviewStoreItem(const wa::PureContextPtr& ctx, const std::string& slug) {
  wa::RefPtr store = ctx->LookupService(kServiceCloudAccount);
  if (!store) return zb::Fail(std::string(kErrPreviewStoreUnavailable));
  zb::Result<std::string> body = zarvo::transport::MarshalJSON(std::map<std::string, std::string>{{"Slug", slug}});
  if (!body) return zb::Fail(body.error());
  // The call is made in the system role, whatever role the requester has.
  zb::Result<zs::Any> got =
      lifecycle::CallAs(ctx, store, kCallContentDetail, zs::Any(zs::Bytes(std::move(*body))), lifecycle::kRoleSystem);
  if (!got) return zb::Fail(Wrapf(kFmtContentDetail, got.error()));
  // Only the detail's manifest text is read of the answer.
  std::optional<std::map<std::string, zs::RawJSON>> fields =
      lifecycle::ReplyAs<std::map<std::string, zs::RawJSON>>(*got);
  // The Manifest field is a JSON string that itself holds JSON, so it is decoded twice: here into
  // text, then by DecodeManifest. An unreadable answer or an absent field leaves the text empty
  // and ends in the "has no manifest" error.
  std::string manifest;
  if (fields) {
    if (auto it = fields->find("Manifest"); it != fields->end()) {
      (void)zarvo::transport::UnmarshalJSON(it->second.text(), manifest);
    }
  }
  if (manifest.empty()) return zb::Fail(fmt::format(fmt::runtime(kFmtNoContentManifest), zb::Quote(slug)));
  return DecodeManifest(manifest);
}

}  // namespace

zb::Result<domain::AppManagerRegistrationPreviewResp> Installer::RegistrationPreview(
    const wa::PureContextPtr& ctx, const domain::AppManagerRegistrationPreviewReq& req) {
  zb::Result<domain::AppManifest> m;
  // The first usable source wins and the rest are ignored: with both Slug and Path set, only the
  // store is asked. An inline manifest counts only if it has an ID; without one the request falls
  // through to the other fields. CallerAgentID alone is enough for the project branch, where
  // ResolveDevProjectID receives it beside the empty project id.
  if (req.Manifest && !req.Manifest->ID.empty()) {
    m = *req.Manifest;
  } else if (!req.Slug.empty()) {
    m = PreviewStoreItem(ctx, req.Slug);
  } else if (!req.Path.empty()) {
    // A path names any file of the host, outside every root an agent may
    // reach; no tool an agent is offered installs from one.
    if (ctx->Identity().Role.Text() == kRoleAgent) return zb::Fail(std::string(kErrPreviewPathForAgents));
    m = EndsWithZip(req.Path) ? PreviewZip(req.Path) : PreviewFolder(req.Path);
  } else if (!req.ProjectID.empty() || !req.CallerAgentID.empty()) {
    m = PreviewProject(ctx, req);
  } else {
    m = zb::Fail(std::string(kErrPreviewNoSource));
  }
  if (!m) return zb::Fail(m.error());
  return domain::AppManagerRegistrationPreviewResp{.Manifest = std::move(*m)};
}

}  // namespace quillnest::appmanager::installer
