// A working folder of its own for a program the user added that runs beside
// this one (a tool server, a language server). Such a program resolves a
// relative path against its working folder; started in this process's
// folder, which holds the program's data folder, it would reach the
// program's keys and sessions that way. It starts instead in a fresh,
// empty, owner-only folder under the system's temporary folder, named with
// the program's prefix, which goes with everything in it when the program
// has ended; its PWD names that folder, and a program path written
// relative to this process's folder still names the same file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::util {

inline constexpr std::string_view kWorkFolderPrefix = "quillnest-";

class WorkFolder {
 public:
  // A new folder "quillnest-<kind>-XXXXXX" (the X's random), mode 0700.
  static zarvo::base::Result<std::unique_ptr<WorkFolder>> Make(std::string_view kind);
  // Removes the folder and what it holds; a failure is ignored (the folder
  // is in the temporary folder, which the system clears).
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  const std::string path_;
};

// `env` ("NAME=value") with PWD naming `folder`, as a shell started there
// would set it: a child that reads PWD rather than asking the system finds
// the folder it was started in, not this process's.
std::vector<std::string> WithWorkingFolder(std::vector<std::string> env, std::string_view folder);

// A program named by a path relative to this process's folder (where the
// user wrote it down), made absolute so that it names the same file from a
// working folder of its own; a bare name, looked up on PATH, and an
// absolute path stay as they are.
std::string ProgramPath(std::string_view program);

}  // namespace quillnest::util
