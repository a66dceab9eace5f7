// The package reader: folders and archives into one package record.
#include "pkg/actor/appmanager/packages/format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/actor/appmanager/packages/errors.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/archive/zip.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::packages {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Turns a folder or an archive into a flat list of named entries, then sorts that list into one
// package record. WalkPackageDir and ParseZipPackage both gather entries under a Budget and a set
// of names already taken, so the two sources meet the same limits and the same duplicate rule.
// ParseZipPackage hands its list straight to ParsePackageEntries, while a caller of WalkPackageDir
// does that step itself. ParsePackageEntries decodes the metadata, finds the binary of a native
// package, moves the bytes into place and checks the signature last, over the filled record.
constexpr std::array<std::string_view, 8> kExcludedAssetNames = {
    "go.sum",  "client.gen.ts", "main.gen.go", "schemas_gen.go", "app.descriptors.json",
    ".appdef", "go.work",       "go.work.sum"};

// The size test has to come first: for a name shorter than the suffix the unsigned subtraction
// would wrap and substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names are compared and stored after this step, so "sub\icon.png" from an archive is kept as
// "sub/icon.png".
std::string Slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Counts entries and bytes against the package limits as they are read.
class Budget {
 public:
  // Runs before an entry's content is read, so a refused entry costs no memory. The count goes up
  // before the test: entry 10,000 passes and entry 10,001 fails.
  zb::Status Take(std::uint64_t size) {
    if (++entries_ > kMaxPackageEntries) return zb::Fail(zb::Errorf(kFmtTooManyEntries, kMaxPackageEntries));
    // bytes_ never exceeds the limit, so this subtraction cannot wrap, whereas bytes_ + size could
    // overflow for a huge declared size. With 499 MiB taken, 1 MiB more still fits and one byte
    // beyond that does not.
    if (size > kMaxPackageBytes - bytes_) return zb::Fail(zb::Errorf(kFmtTooLarge, kMaxPackageBytes));
    bytes_ += size;
    return {};
  }
  std::uint64_t Left() const { return kMaxPackageBytes - bytes_; }

 private:
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// `seen` holds the entry names taken so far: two files whose names read as
// one entry once "\" became "/" are refused, as in an archive.
zb::Status WalkInto(const fs::path& root, const fs::path& dir, Budget& budget, std::set<std::string, std::less<>>& seen,
                    std::vector<PackageEntry>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> items;
  // A failure to open or to step sets ec and ends the loop instead of throwing; the check below
  // then drops the partial listing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
  if (ec) return zb::Fail(zb::Errorf(kFmtWalk, zb::Quote(dir.string()), ec.message()));
  // Directory iteration has no specified order. Sorting makes the entry list, and the error met
  // first, the same on each run.
  std::sort(items.begin(), items.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  });
  for (const fs::directory_entry& item : items) {
    const std::string base = item.path().filename().string();
    // symlink_status looks at the link itself. A call that follows links would report the target's
    // type, and the walk could then leave the root or run in a circle.
    const fs::file_status st = item.symlink_status(ec);
    if (ec) return zb::Fail(zb::Errorf(kFmtWalk, zb::Quote(item.path().string()), ec.message()));
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (base.starts_with('.') || base == "node_modules") continue;
      // budget and seen are shared by reference through the recursion, so the limits and the
      // duplicate rule span the whole tree, not one folder.
      if (zb::Status s = WalkInto(root, item.path(), budget, seen, out); !s) return s;
      continue;
    }
    // Sockets, pipes and devices are passed over as well, since opening or reading one could
    // block.
    if (base.starts_with('.') || !fs::is_regular_file(st)) continue;
    const std::string path = item.path().string();
    const std::uintmax_t size = fs::file_size(item.path(), ec);
    if (ec) {
      return zb::Fail(
          zb::Errorf(kFmtWalk, zb::Quote(root.string()), fmt::format(kFmtReadFile, zb::Quote(path), ec.message())));
    }
    if (zb::Status s = budget.Take(size); !s) return s;
    std::ifstream in(item.path(), std::ios::binary);
    if (!in) {
      return zb::Fail(zb::Errorf(kFmtWalk, zb::Quote(root.string()),
                                 fmt::format(kFmtReadFile, zb::Quote(path), std::strerror(errno))));
    }
    // Only the bytes the budget counted are read, should the file grow.
    std::string content(static_cast<std::size_t>(size), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file that shrank after it was sized gives fewer bytes; the unread rest of the buffer is
    // cut off.
    content.resize(static_cast<std::size_t>(in.gcount()));
    // A short read sets eof and fail, which is accepted here, so bad() alone is tested for a real
    // I/O error.
    if (in.bad()) {
      return zb::Fail(zb::Errorf(kFmtWalk, zb::Quote(root.string()),
                                 fmt::format(kFmtReadFile, zb::Quote(path), std::strerror(errno))));
    }
    // On POSIX a file name may itself contain "\", which generic_string leaves alone, hence the
    // extra Slashes.
    std::string name = Slashes(fs::relative(item.path(), root, ec).generic_string());
    if (!seen.insert(name).second) return zb::Fail(zb::Errorf(kFmtDuplicateEntry, zb::Quote(name)));
    out.push_back({std::move(name), std::move(content)});
  }
  return {};
}

// True when the central directory marks the entry a folder: a name ending
// in "/", the MS-DOS folder attribute, or a Unix folder mode.
bool IsDirEntry(const archive::ZipEntry& e) {
  if (e.IsDir()) return true;
  if (e.ExternalAttrs & 0x10) return true;
  // When the creator is Unix, the upper 16 bits hold the file mode, and the mask keeps its type
  // bits: 040755 gives 040000, a folder, while 0100644 gives 0100000, a regular file.
  return e.CreatorOS == 3 && ((e.ExternalAttrs >> 16) & 0170000) == 0040000;
}

// Decodes the ABI and finds the binary; its bytes stay in its entry, to be
// moved where the package keeps them.
zb::Status ExtractNativeArtifact(const std::vector<PackageEntry>& entries, PackageFiles& pkg) {
  bool have_artifact = false;
  // Starts as true so that a package with no binary and one whose binary has no bytes end in the
  // same error.
  bool empty_artifact = true;
  for (const PackageEntry& e : entries) {
    if (e.name == kAbiEntry) {
      domain::PluginAbi abi;
      if (zb::Status s = zarvo::transport::UnmarshalJSON(e.content, abi); !s) {
        return zb::Fail(zb::Wrapf(s.error(), kFmtDecodeAbi, s.error().Text()));
      }
      pkg.Abi = std::move(abi);
      // abi.json may stand before or after the binary, so whether both are present is decided
      // after the loop.
      continue;
    }
    if (!IsArtifactName(e.name)) continue;
    if (have_artifact) return zb::Fail(std::string(kErrMultipleArtifacts));
    have_artifact = true;
    empty_artifact = e.content.empty();
    pkg.ArtifactName = e.name;
  }
  if (empty_artifact) return zb::Fail(std::string(kErrMissingArtifact));
  if (!pkg.Abi) return zb::Fail(std::string(kErrMissingAbi));
  return {};
}

}  // namespace

bool IsExcludedAssetName(std::string_view name) {
  return std::find(kExcludedAssetNames.begin(), kExcludedAssetNames.end(), name) != kExcludedAssetNames.end();
}

bool IsExcludedAssetPath(std::string_view path) {
  std::size_t start = 0;
  // The test is <= so that an empty last segment is still looked at. For "vendors/x", of length 9,
  // the segments are "vendors" and "x"; start then becomes 10 and the loop ends with false.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "node_modules" || seg == "vendor" || seg == "vendor-sdk") return true;
    start = end + 1;
  }
  return false;
}

// Case matters here, unlike in IsArtifactName: "main.GO" is no module.
bool IsModuleName(std::string_view name) {
  return EndsWith(name, ".zarvo") || EndsWith(name, ".zs") || EndsWith(name, ".go");
}

bool IsArtifactName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  // In "lib.so/readme" the last dot belongs to a folder, and the text after it is no extension.
  if (ext.find_first_of("/\\") != std::string::npos) return false;
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dll" || ext == ".so" || ext == ".dylib" || ext == ".exe";
}

std::string_view PackageFiles::Artifact() const {
  if (ArtifactName.empty()) return {};
  if (auto it = Assets.find(ArtifactName); it != Assets.end()) return it->second.view();
  return HiddenArtifact;
}

std::string PackageFiles::ArtifactHash() const {
  const std::string_view artifact = Artifact();
  // Without a binary this is an empty string, not the hash of zero bytes.
  return artifact.empty() ? std::string() : Sha256Hex(artifact);
}

zb::Result<std::string> PackageFiles::Hash() const {
  // Absent descriptors and an absent ABI go in as null pointers, which keeps "absent" distinct
  // from "present but empty".
  return CanonicalPackageHash(Manifest, EntryModule, Modules, Assets, SchemaDescriptors ? &*SchemaDescriptors : nullptr,
                              Abi ? &*Abi : nullptr, ArtifactHash());
}

zb::Result<std::vector<PackageEntry>> WalkPackageDir(const std::string& folder) {
  std::vector<PackageEntry> out;
  Budget budget;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // An existing path that is no folder leaves ec clear, so the ENOTDIR text is supplied in its
    // place.
    return zb::Fail(zb::Errorf(kFmtWalk, zb::Quote(folder), ec ? ec.message() : std::strerror(ENOTDIR)));
  }
  std::set<std::string, std::less<>> seen;
  if (zb::Status s = WalkInto(fs::path(folder), fs::path(folder), budget, seen, out); !s) return zb::Fail(s.error());
  return out;
}

zb::Result<PackageFiles> ParseZipPackage(std::string_view zip_bytes) {
  if (zip_bytes.size() > kMaxPackageArchiveBytes) {
    return zb::Fail(zb::Errorf(kFmtArchiveTooLarge, zip_bytes.size(), kMaxPackageArchiveBytes));
  }
  zb::Result<archive::ZipReader> zip = archive::ZipReader::Open(zip_bytes);
  if (!zip) return zb::Fail(zb::Wrapf(zip.error(), kFmtOpenZip, zip.error().Text()));
  Budget budget;
  std::set<std::string, std::less<>> seen;
  std::vector<PackageEntry> entries;
  for (const archive::ZipEntry& e : zip->Entries()) {
    // Folder entries are skipped before the budget is charged, so they do not count toward the
    // entry limit.
    if (IsDirEntry(e)) continue;
    // The size charged is the one the directory declares, and it is charged before Read inflates
    // the entry.
    if (zb::Status s = budget.Take(e.Size); !s) return zb::Fail(s.error());
    std::string name = Slashes(e.Name);
    if (!seen.insert(name).second) return zb::Fail(zb::Errorf(kFmtDuplicateEntry, zb::Quote(name)));
    zb::Result<std::string> content = zip->Read(e, e.Size);
    if (!content)
      return zb::Fail(zb::Wrapf(content.error(), kFmtReadZipEntry, zb::Quote(e.Name), content.error().Text()));
    entries.push_back({std::move(name), std::move(*content)});
  }
  return ParsePackageEntries(std::move(entries));
}

zb::Result<PackageFiles> ParsePackageEntries(const std::vector<PackageEntry>& entries) {
  // The temporary copy selects the rvalue overload and leaves the caller's list intact; passing
  // entries itself would call this same function without end.
  return ParsePackageEntries(std::vector<PackageEntry>(entries));
}

zb::Result<PackageFiles> ParsePackageEntries(std::vector<PackageEntry>&& entries) {
  PackageFiles pkg;
  // This first pass moves nothing out of the entries. The runtime has to be known before the bytes
  // can be placed, and the manifest may stand anywhere in the list.
  for (const PackageEntry& e : entries) {
    if (e.name == kPubEntry) {
      pkg.Pub = e.content;
      pkg.HasPub = true;
    } else if (e.name == kSigEntry) {
      pkg.Sig = e.content;
      pkg.HasSig = true;
    } else if (e.name == kManifestEntry) {
      domain::AppManifest m;
      if (zb::Status s = zarvo::transport::UnmarshalJSON(e.content, m); !s) {
        return zb::Fail(zb::Wrapf(s.error(), kFmtDecodeManifest, s.error().Text()));
      }
      pkg.Manifest = std::move(m);
    } else if (e.name == kDescriptorsEntry) {
      std::string_view text = e.content;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      // A file holding "null", with or without surrounding whitespace, counts as having no
      // descriptors, whereas "{}" yields a present, empty map.
      if (text == "null") {
        pkg.SchemaDescriptors.reset();
        continue;
      }
      DescriptorMap d;
      if (zb::Status s = zarvo::transport::UnmarshalJSON(e.content, d); !s) {
        return zb::Fail(zb::Wrapf(s.error(), kFmtDecodeEntry, e.name, s.error().Text()));
      }
      pkg.SchemaDescriptors = std::move(d);
    }
  }
  // The ID stays empty both when no manifest was found and when the manifest sets none, so one
  // test covers the two cases.
  if (pkg.Manifest.ID.empty()) return zb::Fail(std::string(kErrMissingManifest));
  const bool native = pkg.Manifest.Runtime == kNativeRuntime;
  pkg.EntryModule = native ? kNativeEntryModule : kScriptEntryModule;
  // The artifact and the ABI are read from the entries before their bytes
  // move into the modules and assets below. A native package needs no entry
  // module, so no check that comes first is skipped by reading them early.
  if (native) {
    if (zb::Status s = ExtractNativeArtifact(entries, pkg); !s) return zb::Fail(s.error());
  }
  // Each entry's bytes move to where they are kept: a package is held once,
  // the native binary among the assets, where Artifact() reads it.
  for (PackageEntry& e : entries) {
    // The test sees the first character of the whole path: ".git/config" is dropped here, but
    // "sub/.hidden" is kept.
    if (e.name.starts_with('.')) {
      if (native && e.name == pkg.ArtifactName) pkg.HiddenArtifact = std::move(e.content);
      continue;
    }
    if (e.name == kManifestEntry || e.name == kSigEntry || e.name == kPubEntry) continue;
    // The module test comes before the exclusion list, so "schemas_gen.go" becomes a module
    // although that list names it.
    if (IsModuleName(e.name)) {
      pkg.Modules[e.name] = std::move(e.content);
    } else if (!IsExcludedAssetName(e.name)) {
      pkg.Assets[e.name] = zarvo::schema::Bytes(std::move(e.content));
    }
  }
  // Modules is filled by the loop above, so this test cannot come earlier.
  if (!native && !pkg.Modules.contains(pkg.EntryModule)) {
    return zb::Fail(zb::Errorf(kFmtEntryModuleMissing, zb::Quote(pkg.EntryModule)));
  }
  if (pkg.HasSig) {
    if (!pkg.HasPub) return zb::Fail(std::string(kErrSigWithoutPub));
    // The check takes the whole record, so it has to follow the loop that fills Modules and
    // Assets. A key without a signature is accepted and nothing is verified.
    if (zb::Status s = VerifyPackageSignature(pkg); !s) return zb::Fail(s.error());
  }
  return pkg;
}

}  // namespace quillnest::appmanager::packages
