// Resolving, caching and extracting the plug-in SDK.
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/archive/zip.h"
#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/sdk_workspace/embedded_archive.h"
#include "pkg/util/path.h"

namespace quillnest::codegen::sdk {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Absolute(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

std::string Parent(const std::string& dir) {
  fs::path p(dir);
  std::string parent = p.parent_path().string();
  // "/a/b/" has parent "/a/b" in std::filesystem; step over the trailing slash.
  if (parent == dir && dir.size() > 1 && dir.back() == '/')
    parent = fs::path(dir.substr(0, dir.size() - 1)).parent_path().string();
  return parent.empty() ? dir : parent;
}

std::string FindDevSDK(const std::string& start, const SDKWorkspaceEnv& env) {
  for (const std::string* from : {&start, &env.cwd, &env.exe_dir}) {
    if (from->empty()) continue;
    std::string hit = WalkUpForSDK(*from);
    if (!hit.empty()) return hit;
  }
  return {};
}

zb::Result<std::string> LookupHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return zb::Fail(std::string("$HOME is not defined"));
}

}  // namespace

SDKWorkspaceEnv ProcessSDKWorkspaceEnv() {
  SDKWorkspaceEnv env;
  env.archive = EmbeddedSDKArchive();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) env.cwd = cwd.string();
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.exe_dir = exe.parent_path().string();
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr) env.xdg_cache_home = x;
  env.home = LookupHome;
  return env;
}

std::string WalkUpForSDK(const std::string& dir) {
  std::string d = Absolute(dir);
  for (int i = 0; i < kMaxWalkFolders; ++i) {
    const std::string candidate = (fs::path(d) / std::string(kSDKDirName)).string();
    if (Exists(candidate + "/go.mod")) return candidate;
    const std::string parent = Parent(d);
    if (parent == d) break;
    d = parent;
  }
  return {};
}

zb::Result<std::string> UserSDKCacheDir(const SDKWorkspaceEnv& env) {
  auto home = env.home ? env.home() : LookupHome();
  if (!home) return home;
  const std::string base = env.xdg_cache_home.empty() ? (fs::path(*home) / ".cache").string() : env.xdg_cache_home;
  return (fs::path(base) / "quillnest" / "sdk").string();
}

std::string SDKCacheFingerprint(std::string_view archive) {
  if (archive.empty()) return {};
  return internal::Sha256Hex(archive);
}

zb::Status ExtractEmbeddedSDKBytes(std::string_view archive, const std::string& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return zb::Fail(zb::Errorf("create cache dir: {}", ec.message()));
  auto zip = archive::ZipReader::Open(archive);
  if (!zip) return zb::Fail(zb::Wrapf(zip.error(), "open SDK zip: {}", zip.error().Text()));
  const std::string root = util::CleanSlashPath(dest);
  const std::string prefix = root == "/" ? root : root + "/";
  for (const archive::ZipEntry& entry : zip->Entries()) {
    const std::string target = util::CleanSlashPath(dest + "/" + entry.Name);
    if (!target.starts_with(prefix)) {
      return zb::Fail(zb::Errorf("illegal file path in SDK zip: {}", entry.Name));
    }
    if (entry.IsDir()) {
      fs::create_directories(target, ec);  // a failure shows at the files inside it
      ::chmod(target.c_str(), 0755);
      continue;
    }
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec)
      return zb::Fail(zb::Error(fmt::format("mkdir {}: {}", fs::path(target).parent_path().string(), ec.message())));
    auto bytes = zip->Read(entry);
    if (!bytes) return zb::Fail(bytes.error());
    const uint32_t mode = entry.UnixMode() != 0 ? entry.UnixMode() & 0777 : 0666;
    if (auto w = internal::WriteFile(target, *bytes, mode); !w) return w;
  }
  return {};
}

zb::Result<std::string> EnsureDevSDKWorkspace(const std::string& start) {
  return EnsureDevSDKWorkspace(start, ProcessSDKWorkspaceEnv());
}

zb::Result<std::string> EnsureDevSDKWorkspace(const std::string& start, const SDKWorkspaceEnv& env) {
  if (std::string dev = FindDevSDK(start, env); !dev.empty()) return dev;
  auto cache = UserSDKCacheDir(env);
  if (!cache) return zb::Fail(zb::Wrapf(cache.error(), "resolve SDK cache dir: {}", cache.error().Text()));
  const std::string fingerprint = SDKCacheFingerprint(env.archive);
  const std::string fp_path = (fs::path(*cache) / std::string(kFingerprintFile)).string();
  auto stored = internal::ReadFile(fp_path);
  const bool has_go_mod = Exists((fs::path(*cache) / "go.mod").string());
  if (has_go_mod && stored && *stored == fingerprint) return *cache;
  if (has_go_mod && env.archive.empty()) return *cache;
  if (env.archive.empty()) return zb::Fail(std::string(kErrSDKNotFound));
  if (auto x = ExtractEmbeddedSDKBytes(env.archive, *cache); !x) {
    return zb::Fail(zb::Wrapf(x.error(), "extract embedded SDK: {}", x.error().Text()));
  }
  if (auto w = internal::WriteFile(fp_path, fingerprint, 0644); !w) {
    return zb::Fail(zb::Wrapf(w.error(), "write SDK cache fingerprint: {}", w.error().Text()));
  }
  return *cache;
}

}  // namespace quillnest::codegen::sdk
