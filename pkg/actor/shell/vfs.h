// The built-in file commands of "shell.exec" (ls, cat, mkdir, rm, cp, mv,
// pwd, echo, write) and the sandboxed view of one folder they work on.
//
// Every path a command is given is taken below the view's root, an
// absolute one too; a path whose ".." steps lead outside is refused with
// "path escapes sandbox: <path>". The commands never prompt and print fixed
// layouts: success is code 0 with nothing on standard error, failure code 1
// with one message on standard error (no line break) and nothing on
// standard output. A command stops at its first failure and undoes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::shell {

inline constexpr std::string_view kErrPathEscapes = "path escapes sandbox: ";

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct FileInfo {
  bool is_dir = false;
  std::uint32_t perm = 0;  // the lowest nine mode bits
  // Tell two names of one file apart from two files.
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// File operations confined to one folder. Each path argument is resolved
// below the root first and its refusal returned unchanged; otherwise the
// platform's operation runs and its error ("<op> <real path>: <reason>")
// is returned as it is.
class VFS {
 public:
  virtual ~VFS();
  // Creates the folder and its missing ancestors; an existing folder is
  // success.
  virtual zarvo::base::Status MkdirAll(std::string_view path, std::uint32_t perm) = 0;
  // The entries, sorted by name in byte order.
  virtual zarvo::base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) = 0;
  virtual zarvo::base::Result<std::string> ReadFile(std::string_view path) = 0;
  // The file's content handed to `sink` in pieces, for output that need
  // not be held whole.
  virtual zarvo::base::Status StreamFile(std::string_view path, const std::function<void(std::string_view)>& sink) = 0;
  // One file or one empty folder.
  virtual zarvo::base::Status Remove(std::string_view path) = 0;
  // The path and everything below it; a missing path is success.
  virtual zarvo::base::Status RemoveAll(std::string_view path) = 0;
  virtual const std::string& Root() const = 0;
  // Follows links.
  virtual zarvo::base::Result<FileInfo> Stat(std::string_view path) = 0;
  // Creates the missing parent folders (755), then creates or truncates
  // the file (`perm` for a new one) and writes `data`.
  virtual zarvo::base::Status WriteFile(std::string_view path, std::string_view data, std::uint32_t perm) = 0;
};

// The view over the real file system; nothing is cached.
class RealVFS final : public VFS {
 public:
  // `root` absolute and cleaned. With `reach` given, a path must also lie
  // inside one of its folders as the file system resolves it (links
  // followed), so a link below the root cannot lead a command elsewhere:
  // an agent's commands reach only its own folders; nothing below `hidden`
  // (the program's data folder, should it lie inside one of them).
  explicit RealVFS(std::string root, std::optional<std::vector<std::string>> reach = std::nullopt,
                   std::vector<std::string> hidden = {})
      : root_(std::move(root)), reach_(std::move(reach)), hidden_(std::move(hidden)) {}

  zarvo::base::Status MkdirAll(std::string_view path, std::uint32_t perm) override;
  zarvo::base::Result<std::vector<DirEntry>> ReadDir(std::string_view path) override;
  zarvo::base::Result<std::string> ReadFile(std::string_view path) override;
  zarvo::base::Status StreamFile(std::string_view path, const std::function<void(std::string_view)>& sink) override;
  zarvo::base::Status Remove(std::string_view path) override;
  zarvo::base::Status RemoveAll(std::string_view path) override;
  const std::string& Root() const override { return root_; }
  zarvo::base::Result<FileInfo> Stat(std::string_view path) override;
  zarvo::base::Status WriteFile(std::string_view path, std::string_view data, std::uint32_t perm) override;

  // The real path of a path argument: appended to the root and cleaned
  // lexically ("" and "." give the root); outside the root, the error
  // "path escapes sandbox: <path as given>".
  zarvo::base::Result<std::string> Resolve(std::string_view path) const;

 private:
  std::string root_;
  std::optional<std::vector<std::string>> reach_;
  std::vector<std::string> hidden_;
};

// The view rooted at `folder` made absolute and cleaned; an empty folder
// stands for this process's folder.
RealVFS NewRealVFS(std::string_view folder, std::optional<std::vector<std::string>> reach = std::nullopt,
                   std::vector<std::string> hidden = {});

// What a built-in command printed and its exit code. A command whose
// output can be large (cat) keeps only head and tail of it, as the final
// texts of any command do, and says so in `out_cut`.
struct BuiltinResult {
  std::string out;
  std::string err;
  int code = 0;
  bool out_cut = false;
};

using BuiltinCommand = std::function<BuiltinResult(VFS& fs, const std::vector<std::string>& args)>;

// The nine commands by exact name; filled once, read-only afterwards.
const std::map<std::string, BuiltinCommand, std::less<>>& BuiltinCommands();

}  // namespace quillnest::shell
