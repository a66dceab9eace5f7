// A program's own working folder (see work_folder.h).
#include "pkg/util/work_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quillnest::util {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

zb::Result<std::unique_ptr<WorkFolder>> WorkFolder::Make(std::string_view kind) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return zb::Fail(zb::Errorf("work folder: temporary folder: {}", ec.message()));
  std::string pattern = (temp / fmt::format("{}{}-XXXXXX", kWorkFolderPrefix, kind)).string();
  // mkdtemp makes the folder for this user alone (0700), under a name no
  // other process chose first.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return zb::Fail(zb::Errorf("work folder: mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  return std::unique_ptr<WorkFolder>(new WorkFolder(std::move(pattern)));
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> WithWorkingFolder(std::vector<std::string> env, std::string_view folder) {
  std::string pwd = fmt::format("PWD={}", folder);
  auto named = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PWD="); });
  if (named != env.end()) {
    *named = std::move(pwd);
    std::erase_if(env, [&](const std::string& e) { return &e != &*named && e.starts_with("PWD="); });
    return env;
  }
  // Where a list sorted by name would have it.
  auto after =
      std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.substr(0, e.find('=')) > "PWD"; });
  env.insert(after, std::move(pwd));
  return env;
}

std::string ProgramPath(std::string_view program) {
  if (program.empty() || program.starts_with('/') || program.find('/') == std::string_view::npos) {
    return std::string(program);
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(program), ec);
  return ec ? std::string(program) : absolute.lexically_normal().string();
}

}  // namespace quillnest::util
