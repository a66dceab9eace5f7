// Build information.
#include "pkg/version/buildinfo.h"
#include "pkg/envvars/envvars.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillnest::version {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The version rule over this process's variable and file, evaluated now.
std::string ReadProcessVersion() {
  const char* env = std::getenv(envvars::kVersion.data());
  std::ifstream in("version");
  std::stringstream file;
  if (in) file << in.rdbuf();
  return ReadVersion(env ? env : "", file.str());
}

}  // namespace

std::string ReadVersion(const std::string& env, const std::string& file) {
  if (!env.empty()) return Trim(env);
  if (std::string v = Trim(file); !v.empty()) return v;
  return "dev";
}

const Info& Get() {
  static const Info info = [] {
    return Info{.Version = ReadProcessVersion(),
                .BuildType = QN_BUILD_TYPE,
                .BuildFlavor = QN_BUILD_FLAVOR,
                .Commit = QN_BUILD_COMMIT,
                .BuildTime = QN_BUILD_TIME,
                .Dirty = std::string_view(QN_BUILD_DIRTY) == "true",
                .PublicVersion = QN_PUBLIC_VERSION,
                .Channel = QN_BUILD_CHANNEL};
  }();
  return info;
}

const std::string& LocalVersion() {
  static const std::string version = ReadProcessVersion();
  return version;
}

bool IsDev() { return Get().BuildType == "dev"; }
bool IsBeta() { return Get().BuildType == "beta"; }
bool IsRelease() { return Get().BuildType == "release"; }

}  // namespace quillnest::version
