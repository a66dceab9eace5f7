// Community plug-ins: source archives, safe unpacking, manifest and
// sources, install package. libarchive stays inside this file.
#include "pkg/actor/storeclient/community.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/storeclient/index.h"
#include "pkg/actor/storeclient/package.h"
#include "pkg/archive/zip.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::storeclient {

namespace zb = zarvo::base;
namespace fs = std::filesystem;
using zb::Result;
using zb::Status;

namespace {

// Takes a community plug-in from a repository address to an install package. SourceArchiveURL
// builds the address, FetchVerifiedTarball returns the first body that matches the pinned digest,
// and ExtractCommunityApp unpacks those bytes into a temporary folder that an ExtractedApp owns.
// ReadManifest and CollectAppFiles then read from that object's Root(), so it must outlive both
// calls. What they return is held in memory, and AssembleInstallZip packs it together with the
// built artifact without touching the folder again. Failures travel back as Result errors.
constexpr std::uint64_t kMaxFileBytes = 256ull << 20;
constexpr std::string_view kManifestFile = "app.manifest.json";
constexpr std::string_view kDescriptorsFile = "app.descriptors.json";
// The author's signature of the app and the key it verifies with, base64.
constexpr std::string_view kSignatureFile = "PACKAGE.sig";
constexpr std::string_view kSignerKeyFile = "PACKAGE.pub";
// CollectAppFiles compares these with the whole folder name at every depth, so "vendor" is left
// out wherever it sits while "vendors" is walked.
constexpr std::string_view kSkippedDirs[] = {"vendor", "vendor-sdk", "node_modules", ".vadaduvaz", ".git"};
// Keep these in lower case: they are compared with a lower-cased copy of the file name, which is
// how "Main.GO" counts as a source.
constexpr std::string_view kSourceExts[] = {".go", ".zarvo", ".zs"};

// ASCII ranges are spelled out so the answer does not depend on the locale. "/" is not among them,
// and SourceArchiveURL relies on that to refuse extra path parts.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool ValidSegment(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), NameChar); }

// A "/" path with "." and ".." resolved lexically; a leading "/" is kept.
std::string CleanSlash(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The bound is inclusive so that an empty path still makes one pass. On the last segment j
  // equals p.size(), so i becomes p.size() + 1 and the loop ends.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." cancels the segment before it. With none left to cancel, a relative path keeps it
      // and a rooted one drops it: "top/../../evil.txt" becomes "../evil.txt", while "/../a"
      // becomes "/a". Kept ".." segments are therefore always at the front, which is what
      // ExtractCommunityApp tests for.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s.push_back('/');
    s += out[k];
  }
  // Only a relative path that cancels out entirely gets here, such as "" or "a/..", since a rooted
  // one holds at least "/".
  if (s.empty()) return ".";
  return s;
}

// Looks at the first character of each component, so "lib/.git/x" is hidden and "lib/a.b" is not.
bool HasHiddenComponent(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    // j > i passes over empty components, as in "a//b", before rel[i] is read as the first
    // character of a name.
    if (j > i && rel[i] == '.') return true;
    i = j + 1;
  }
  return false;
}

std::string RandomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

Result<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return zb::Fail(fmt::format("open {}: cannot read", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The one folder of `dir` holding the manifest, or `dir` itself.
Result<std::string> FindAppRoot(const fs::path& dir) {
  // A manifest directly in the folder wins, and sub-folders are then not looked at.
  if (fs::exists(dir / kManifestFile)) return dir.string();
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory() && fs::exists(e.path() / kManifestFile)) found.push_back(e.path());
  }
  // None and several give the same error, because with two candidates nothing tells which one is
  // the app. A folder that cannot be listed leaves the list empty and ends here too.
  if (found.size() != 1) return zb::Fail("no app.manifest.json found in tarball");
  return found[0].string();
}

}  // namespace

Result<std::string> SourceArchiveURL(std::string_view repo_url, std::string_view commit,
                                     std::string_view archive_base) {
  const std::string_view repo = zb::TrimSpace(repo_url);
  auto refuse = [&] {
    return zb::Fail(
        fmt::format("storeclient: repo_url {} is not a {} owner/repo URL", zb::Quote(repo_url), kSourceHost));
  };
  // The closing slash makes the host match as a whole, so a longer host name that merely begins
  // with kSourceHost is refused.
  const std::string prefix = "https://" + std::string(kSourceHost) + "/";
  if (!repo.starts_with(prefix)) return refuse();
  std::string_view path = repo.substr(prefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
  if (!ValidSegment(owner) || !ValidSegment(name)) return refuse();
  std::string_view base = archive_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The commit is the one part not checked by ValidSegment, so it is escaped: "a/b" goes in as
  // "a%2Fb" and stays a single path segment.
  return fmt::format("{}/{}/{}/tar.gz/{}", base, owner, name, EscapeComponent(commit));
}

std::string RedactPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash));
}

// Sources are tried in the order given and the first match ends the loop, so the caller puts the
// preferred one first. A failed fetch and a wrong digest are handled alike: a note is kept and the
// next source gets its turn.
Result<std::string> FetchVerifiedTarball(const FetchWhole& fetch, const std::vector<std::string>& sources,
                                         std::string_view digest) {
  // Checked before any request is made, since without a digest no body could be accepted.
  if (zb::TrimSpace(digest).empty()) return zb::Fail("storeclient: community entry has no tarball_sha256");
  std::vector<std::string> notes;
  for (const std::string& src : sources) {
    // A blank address is passed over without a note, so it does not show up in the error text.
    if (src.empty()) continue;
    Result<std::string> body = fetch(src);
    if (!body) {
      notes.push_back(RedactPath(src) + ": " + body.error().Text());
      continue;
    }
    if (MatchesSha256(digest, *body)) return body;
    notes.push_back(RedactPath(src) + ": tarball sha256 mismatch");
  }
  std::string joined;
  for (const std::string& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  // No notes means that nothing was tried: the list was empty or held only blank addresses.
  if (joined.empty()) joined = "no tarball source available";
  return zb::Fail(fmt::format("storeclient: tarball fetch failed \xE2\x80\x94 {}", joined));
}

ExtractedApp::~ExtractedApp() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Each entry passes through a row of filters before anything is written: cleaned name, entry type,
// top folder, hidden parts and final location. An entry that fails one is skipped, whereas a
// damaged archive or a failed folder or file creation ends the whole call, and the destructor of
// `app` clears what was already unpacked.
Result<std::unique_ptr<ExtractedApp>> ExtractCommunityApp(std::string_view bytes) {
  const fs::path dir = fs::temp_directory_path() / ("storecommunity-" + RandomSuffix());
  std::error_code ec;
  // create_directory also returns false when the folder already exists, so a name clash ends in an
  // error instead of unpacking among existing files.
  if (!fs::create_directory(dir, ec)) return zb::Fail(fmt::format("create temp folder: {}", ec.message()));
  // From here every way out removes the folder, until it is handed over.
  auto app = std::make_unique<ExtractedApp>(dir.string(), std::string());
  struct archive* a = archive_read_new();
  // libarchive reads only what is enabled here, so a zip, for example, is not accepted.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on every return below, the error returns inside the loops included.
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return zb::Fail(fmt::format("gzip: {}", archive_error_string(a) ? archive_error_string(a) : "cannot open"));
  }
  const std::string base = dir.string() + "/";
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only the more serious codes stop the
    // unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return zb::Fail(fmt::format("tar: {}", archive_error_string(a) ? archive_error_string(a) : "read error"));
    }
    const char* raw = archive_entry_pathname(entry);
    const std::string name = CleanSlash(raw != nullptr ? raw : "");
    // CleanSlash has moved any climb to the front, so looking at the start of the name is enough.
    // An entry without a name was cleaned to "." and drops out here as well.
    if (name == "." || name == ".." || name.starts_with("../") || name.starts_with('/')) continue;
    const mode_t type = archive_entry_filetype(entry);
    const bool is_dir = type == AE_IFDIR, is_file = type == AE_IFREG;
    // A hard link can be reported with the type of a regular file, so its link target is asked for
    // separately.
    if ((!is_dir && !is_file) || archive_entry_hardlink(entry) != nullptr) continue;
    const std::size_t first = name.find('/');
    if (first == std::string::npos) continue;  // the top folder itself, or a file beside it
    // The top folder is cut off whatever it is called: "top/lib/util.zs" is written as
    // "lib/util.zs". The hidden check looks at this remainder, so a dot in front of the top
    // folder's own name does not matter.
    const std::string rest = name.substr(first + 1);
    if (rest.empty() || HasHiddenComponent(rest)) continue;
    const fs::path target = dir / fs::path(rest).lexically_normal();
    // A second check on the joined path. Since base ends in "/", a sibling folder whose name
    // merely starts the same does not pass.
    if (!target.string().starts_with(base)) continue;
    if (is_dir) {
      fs::create_directories(target, ec);
      if (ec) return zb::Fail(fmt::format("mkdir {}: {}", rest, ec.message()));
      continue;
    }
    // An archive may list a file without an entry for its folder, so the parents are created here
    // and not left to directory entries.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return zb::Fail(fmt::format("mkdir {}: {}", rest, ec.message()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return zb::Fail(fmt::format("create {}: cannot write", rest));
    std::uint64_t written = 0;
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0)
        return zb::Fail(fmt::format("tar: {}", archive_error_string(a) ? archive_error_string(a) : "read error"));
      if (n == 0) break;
      // The minimum keeps `written` at or below kMaxFileBytes, so the unsigned subtraction cannot
      // wrap.
      const std::uint64_t keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), kMaxFileBytes - written);
      out.write(buf, static_cast<std::streamsize>(keep));
      written += keep;
    }
    out.close();
    // Files get mode 0644 whatever the archive says, so no executable bit is taken over from it.
    fs::permissions(
        target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  }
  Result<std::string> root = FindAppRoot(dir);
  if (!root) return zb::Fail(root.error());
  // The root can be known only once everything is unpacked; until here the object carried an empty
  // one.
  app->SetRoot(std::move(*root));
  return app;
}

Result<domain::AppManifest> ReadManifest(const std::string& app_root) {
  Result<std::string> text = ReadWhole(fs::path(app_root) / kManifestFile);
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "read app.manifest.json: {}", text.error().Text()));
  domain::AppManifest m;
  if (Status st = zarvo::transport::UnmarshalJSON(*text, m); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "decode app.manifest.json: {}", st.error().Text()));
  }
  // Fields missing from the JSON are still empty after decoding, so this one test covers both
  // absent and blank values.
  if (m.ID.empty() || m.Name.empty() || m.Version.empty()) return zb::Fail("manifest Id/Name/Version are required");
  return m;
}

// Walks the tree for descriptors and sources, then looks for the two signature files at the root
// only. Any unreadable file fails the whole collection, so a caller never gets a partial set.
Result<AppFiles> CollectAppFiles(const std::string& app_root) {
  AppFiles out;
  const fs::path root(app_root);
  // Depth first, in name order.
  std::function<Status(const fs::path&)> walk = [&](const fs::path& dir) -> Status {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    // When the folder cannot be opened the loop above runs zero times, so without this test it
    // would pass for an empty one.
    if (ec) return zb::Fail(fmt::format("read {}: {}", dir.string(), ec.message()));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& e : entries) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) {
        if (name.starts_with('.') ||
            std::find(std::begin(kSkippedDirs), std::end(kSkippedDirs), name) != std::end(kSkippedDirs)) {
          continue;
        }
        if (Status st = walk(e.path()); !st) return st;
        continue;
      }
      if (name == kDescriptorsFile) {
        Result<std::string> d = ReadWhole(e.path());
        if (!d) return zb::Fail(d.error());
        out.descriptors = std::move(*d);
        continue;
      }
      // The manifest is kept out of the sources because AssembleInstallZip writes its own entry
      // under that name.
      if (name == kManifestFile || name.starts_with('.')) continue;
      std::string lower = name;
      // The cast matters: std::tolower is undefined for negative values, which a plain char can
      // hold for non-ASCII bytes.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool source = std::any_of(std::begin(kSourceExts), std::end(kSourceExts),
                                      [&](std::string_view ext) { return lower.ends_with(ext); });
      if (!source) continue;
      Result<std::string> text = ReadWhole(e.path());
      if (!text) return zb::Fail(text.error());
      // Keys are relative to the app root, not to the folder being walked, and use "/" on every
      // platform. They become the entry names in the install package.
      out.sources[e.path().lexically_relative(root).generic_string()] = std::move(*text);
    }
    return {};
  };
  if (Status st = walk(root); !st) return zb::Fail(st.error());
  for (auto [name, text] : {std::pair{kSignatureFile, &out.signature}, std::pair{kSignerKeyFile, &out.public_key}}) {
    std::error_code ec;
    // symlink_status does not follow links, so a link under either name counts as absent, just
    // like a missing file, and the text stays empty.
    if (!fs::is_regular_file(fs::symlink_status(root / name, ec))) continue;
    Result<std::string> read = ReadWhole(root / name);
    if (!read) return zb::Fail(read.error());
    *text = std::move(*read);
  }
  return out;
}

// Signer is not set here and keeps the record's default.
domain::PluginAbi CommunityAbi() {
  domain::PluginAbi abi;
  abi.Name = "zarvo-plugin";
  abi.Version = 1;
  abi.Encoding = "binarycodec-v1";
  abi.InvokeSymbol = "PluginInvoke";
  abi.ContractVersion = "1";
  abi.Isolation = "subprocess";
  abi.TrustClass = "community";
  return abi;
}

// The manifest is written anew from the decoded record, so its text may differ from the author's
// file. The signature and public key in `files` are not packed.
Result<std::string> AssembleInstallZip(const domain::AppManifest& manifest, const AppFiles& files,
                                       std::string_view artifact) {
  const zarvo::transport::JSONWriteOptions indented{.indent = true};
  Result<std::string> manifest_json = zarvo::transport::MarshalJSON(manifest, indented);
  if (!manifest_json) return zb::Fail(manifest_json.error());
  Result<std::string> abi_json = zarvo::transport::MarshalJSON(CommunityAbi(), indented);
  if (!abi_json) return zb::Fail(abi_json.error());
  archive::ZipWriter w;
  if (Status st = w.Add(kManifestFile, *manifest_json); !st) return zb::Fail(st.error());
  if (!files.descriptors.empty()) {
    if (Status st = w.Add(kDescriptorsFile, files.descriptors); !st) return zb::Fail(st.error());
  }
  if (Status st = w.Add("abi.json", *abi_json); !st) return zb::Fail(st.error());
  if (Status st = w.Add("plugin.exe", artifact); !st) return zb::Fail(st.error());
  // The map yields paths in byte order, so the same files are added in the same order each time.
  for (const auto& [path, text] : files.sources) {
    if (Status st = w.Add(path, text); !st) return zb::Fail(st.error());
  }
  return w.Finish();
}

// The order of the list is the order of preference. Keys must match exactly, so only files at the
// app root count, and "Main.GO" is not taken for "main.go".
std::string EntryModuleFor(const AppFiles& files) {
  for (std::string_view name : {"main.gen.go", "main.go", "main.zarvo"}) {
    if (files.sources.contains(std::string(name))) return std::string(name);
  }
  return {};
}

}  // namespace quillnest::storeclient
