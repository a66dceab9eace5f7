// Program lookup, the child's environment and the time limit of a command.
#include "pkg/exec/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "pkg/util/secret_env.h"
#include "zarvo/base/text.h"

namespace quillnest::exec {

namespace zb = zarvo::base;

namespace {

std::string EnvValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> EnvWithExtras(const std::vector<std::string>& extra_bin) {
  if (extra_bin.empty()) return {};
  std::string joined;
  for (const std::string& d : extra_bin) joined += (joined.empty() ? "" : ":") + d;
  std::vector<std::string> env;
  bool replaced = false;
  for (std::string& entry : util::ChildEnvironment()) {
    const std::size_t eq = entry.find('=');
    if (!replaced && eq != std::string::npos && zb::EqualFoldAscii(std::string_view(entry).substr(0, eq), "PATH")) {
      entry = entry.substr(0, eq + 1) + joined + ":" + entry.substr(eq + 1);
      replaced = true;
    }
    env.push_back(std::move(entry));
  }
  if (!replaced) env.push_back("PATH=" + joined);
  return env;
}

std::string LookPathWithExtras(const std::string& name, const std::vector<std::string>& extra_bin) {
  if (name.empty()) return {};
  if (name.find_first_of("/\\") != std::string::npos) return name;
  // POSIX has one executable "extension": none.
  for (const std::string& dir : extra_bin) {
    const std::string candidate = (std::filesystem::path(dir) / name).string();
    if (IsExecutableFile(candidate)) return candidate;
  }
  const std::string path = EnvValue("PATH");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

std::int64_t EffectiveTimeoutMs(std::int32_t timeout_ms) { return timeout_ms >= 1000 ? timeout_ms : kDefaultTimeoutMs; }

}  // namespace quillnest::exec
