// The model files: where they are looked for, their pinned digests, and
// their download. A file is put in place only after its digest matched,
// and a folder is used only while all its files match, so neither a broken
// download nor a folder planted by someone else is ever loaded.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/ocr/internal.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::computeruse::internal::capture::ocr {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Decides which model files may be used and fetches those that are absent or do not match. Probing
// and setup both go through MatchesDigest, which compares a file's cached SHA-256 with the digest
// in the shared source setting. ProbePaddle returns the first folder that is complete;
// EnsurePaddleModels fills one folder and holds the download lock from its check to its last
// rename. The source setting and the digest cache have locks of their own, and neither is held
// while a file is hashed or fetched.
constexpr long kDownloadLimitSeconds = 300;

// A host that mirrors the model files names the mirror in the environment;
// the pinned digests still decide which files are kept.
std::string BaseURLFromEnv() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(kModelURLEnv);
  return v != nullptr ? std::string(v) : std::string();
}

struct SourceSetting {
  std::shared_mutex mu;
  ModelSource source{
      BaseURLFromEnv(),
      {{"det.onnx", "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"},
       {"rec.onnx", "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"},
       {"dict.txt", "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7"}}};  // guarded by mu
};
// Made on the first call, so other files may use it while their own globals are initialised. The
// environment is read at that moment only; later changes to the variable have no effect.
SourceSetting& Source() {
  static zb::NoDestructor<SourceSetting> s;
  return *s;
}

// Digests already computed, by path, size and change time: a probe on
// every recognition would otherwise hash megabytes each time.
struct DigestCache {
  std::mutex mu;
  std::map<std::string, std::tuple<off_t, std::int64_t, std::string>> entries;  // guarded by mu
};
DigestCache& Digests() {
  static zb::NoDestructor<DigestCache> c;
  return *c;
}

// Setup and the automatic download write the same folder and temporary
// names: one at a time.
std::mutex& DownloadMu() {
  static zb::NoDestructor<std::mutex> mu;
  return *mu;
}

// Two lower-case digits per byte, zero-padded, so byte 10 becomes "0a" and a SHA-256 has 64
// characters. The pinned digests are compared as text and need this exact form.
std::string Hex(const unsigned char* d, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Reads 64 KiB at a time, so a large model is never held in memory whole. A file that cannot be
// opened gives an empty string.
std::string Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream, yet gcount still tells how much
    // arrived: 100000 bytes come as 65536 and then 34464. Testing the stream here instead would
    // lose the tail.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(md, n);
}

// stat follows symbolic links, so a link to a regular file is accepted; a missing path, a folder
// or a device gives an empty string.
std::string CachedSha256(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Change time in nanoseconds. Unlike the modification time, it cannot be set back with utimes,
  // so a replaced file of equal size is still noticed.
  const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  DigestCache& c = Digests();
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(path);
    if (it != c.entries.end() && std::get<0>(it->second) == st.st_size && std::get<1>(it->second) == changed) {
      return std::get<2>(it->second);
    }
  }
  // Hashed without the lock so that other lookups need not wait. Two threads may hash the same
  // file at once; the later one just overwrites the entry.
  std::string digest = Sha256File(path);
  std::lock_guard lock(c.mu);
  c.entries[path] = {st.st_size, changed, digest};
  return digest;
}

std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// curl expects the number of bytes taken, while fwrite counts items. A smaller number makes curl
// stop with CURLE_WRITE_ERROR, which DownloadFile handles separately.
size_t WriteToFile(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file)) * size;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Fetches `url` into `target`, through target + ".tmp", which is renamed
// into place only when the digest of `local` matched.
Status DownloadFile(const std::string& url, const std::string& target, const std::string& remote,
                    const std::string& local, const std::string& want) {
  // A function-local static, so curl's global set-up runs once, before the first handle is made.
  static CurlGlobal global;
  const std::string tmp = target + ".tmp";
  // Opening for writing empties a temporary file left by an interrupted run.
  std::FILE* file = std::fopen(tmp.c_str(), "w+b");
  if (file == nullptr) return zb::Fail(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  CURL* curl = curl_easy_init();
  char curl_error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The configured address may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Limits the whole transfer of one file, not just the connecting.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDownloadLimitSeconds);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  auto drop = [&] { std::remove(tmp.c_str()); };
  if (rc == CURLE_WRITE_ERROR) {
    std::fclose(file);
    drop();
    return zb::Fail(fmt::format("write {}: {}", tmp, std::strerror(errno)));
  }
  if (rc != CURLE_OK) {
    std::fclose(file);
    drop();
    return zb::Fail(fmt::format("GET {}: {}", url, curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc)));
  }
  // An HTTP error still counts as a completed transfer for curl, with the error page as its body.
  // Checking here reports the status instead of a digest mismatch.
  if (status != 200) {
    std::fclose(file);
    drop();
    return zb::Fail(fmt::format("GET {}: HTTP {}", url, status));
  }
  // Closing flushes the last buffered bytes, so a full disk may show only now. It must come before
  // the hash, which reads the file again by name.
  if (std::fclose(file) != 0) {
    drop();
    return zb::Fail(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  }
  const std::string got = Sha256File(tmp);
  if (got != want) {
    drop();
    return zb::Fail(fmt::format("{}: sha256 {} does not match the pinned {}", remote, got, want));
  }
  (void)local;
  // Both names are in the same folder, so the rename replaces the target in one step and no reader
  // sees a half-written model.
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Kept before drop(), since removing the file may change errno.
    const std::string message = std::strerror(errno);
    drop();
    return zb::Fail(fmt::format("rename {} \u2192 {}: {}", tmp, target, message));
  }
  return {};
}

}  // namespace

// EnsurePaddleModels pairs its paths and results with this list by index.
const std::vector<ModelFile>& ModelFiles() {
  static zb::NoDestructor<std::vector<ModelFile>> files(
      std::vector<ModelFile>{{"det.onnx", "paddle_weights/det.onnx"},
                             {"rec.onnx", "paddle_weights/rec.onnx"},
                             {"dict.txt", "paddle_weights/dict.txt"}});
  return *files;
}

// Returns a copy, so callers work on one consistent address and digest set without holding the
// lock.
ModelSource GetModelSource() {
  std::shared_lock lock(Source().mu);
  return Source().source;
}

void SetModelSource(ModelSource source) {
  std::unique_lock lock(Source().mu);
  Source().source = std::move(source);
}

std::string ExecutableDir() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return fs::path(std::string(buf, static_cast<std::size_t>(n))).parent_path().string();
}

std::string DefaultModelDir() {
  const std::string exe = ExecutableDir();
  // An unknown executable folder stays empty instead of becoming a relative lib/ocr.
  return exe.empty() ? "" : Join(Join(exe, "lib"), "ocr");
}

// A name with no digest, or an empty one, never matches, whatever the file holds.
bool MatchesDigest(const std::string& path, const std::string& local) {
  const ModelSource source = GetModelSource();
  auto it = source.Digests.find(local);
  if (it == source.Digests.end() || it->second.empty()) return false;
  return CachedSha256(path) == it->second;
}

std::vector<std::string> PaddleSearchRoots() {
  std::vector<std::string> roots;
  if (std::string dir = ModelDir(); !dir.empty()) roots.push_back(dir);
  if (const char* env = std::getenv(kModelDirEnv); env != nullptr && *env != '\0') roots.emplace_back(env);
  if (const std::string exe = ExecutableDir(); !exe.empty()) {
    roots.push_back(Join(Join(exe, "lib"), "ocr"));
    roots.push_back(Join(Join(exe, "assets"), "ocr"));
  }
  return roots;
}

Result<PaddleConfig> ProbePaddle() {
  for (const std::string& root : PaddleSearchRoots()) {
    bool all = true;
    // Once one file fails, `all` stops the remaining files of that root from being hashed. Files
    // from two roots are never combined.
    for (const ModelFile& f : ModelFiles()) all = all && MatchesDigest(Join(root, f.Local), f.Local);
    if (all) return PaddleConfig{Join(root, "det.onnx"), Join(root, "rec.onnx"), Join(root, "dict.txt")};
  }
  return zb::Fail(fmt::format(
      "paddle ocr: model files not found (set {} to a folder holding det.onnx, rec.onnx and dict.txt, or put "
      "them in lib/ocr beside the executable)",
      kModelDirEnv));
}

Status PaddleAvailable() {
  if (Result<PaddleConfig> found = ProbePaddle(); !found) return zb::Fail(found.error());
  return {};
}

PaddleSetup EnsurePaddleModels(const std::string& folder_in, bool force) {
  const std::string folder = folder_in.empty() ? DefaultModelDir() : folder_in;
  PaddleSetup out;
  for (const ModelFile& f : ModelFiles()) out.Paths.push_back(Join(folder, f.Local));
  const std::lock_guard lock(DownloadMu());
  std::vector<bool> good;
  bool all = true;
  for (std::size_t i = 0; i < ModelFiles().size(); ++i) {
    // Checked under the download lock, so a caller that waited for another download finds its
    // files and skips them.
    good.push_back(MatchesDigest(out.Paths[i], ModelFiles()[i].Local));
    all = all && good.back();
  }
  if (all && !force) {
    out.Status = "skipped";
    return out;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || folder.empty()) {
    out.Status = "failed";
    out.Paths.clear();
    out.Error = zb::Errorf("paddle setup: mkdir: {}", folder.empty() ? "no folder for the models" : ec.message());
    return out;
  }
  fs::permissions(folder,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  const ModelSource source = GetModelSource();
  bool fetched = false;
  for (std::size_t i = 0; i < ModelFiles().size(); ++i) {
    const ModelFile& f = ModelFiles()[i];
    if (good[i] && !force) continue;
    Status ok;
    if (source.BaseURL.empty()) {
      ok = zb::Fail("no model download address is set");
    } else {
      std::string base = source.BaseURL;
      // The remote paths have no leading slash, so the address needs exactly one at its end.
      if (base.back() != '/') base += '/';
      auto digest = source.Digests.find(f.Local);
      ok = DownloadFile(base + f.Remote, out.Paths[i], f.Remote, f.Local,
                        digest == source.Digests.end() ? "" : digest->second);
    }
    if (!ok) {
      out.Status = "failed";
      out.Error = zb::Wrapf(ok.error(), "paddle setup: download {}: {}", f.Remote, ok.error().Text());
      // Stops at the first failure. Files fetched earlier stay in place, and the next call without
      // `force` keeps them if they match.
      return out;
    }
    fetched = true;
  }
  out.Status = fetched ? "downloaded" : "ready";
  return out;
}

}  // namespace quillnest::computeruse::internal::capture::ocr
