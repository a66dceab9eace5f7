// The files of a remote host, reached through the connection of an open
// shell session, behind one small interface with two backends: SFTP when
// the server offers it, and plain POSIX shell commands (ls, cat, mkdir, rm,
// mv, chmod, stat) on one-off command channels where it does not.
//
// A backend is made for one call, used by that call alone and closed when
// it ends; the connection it works on belongs to the session. Paths are
// remote paths, used as given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::client {
class Client;
}

namespace quillnest::sshmanager::remotefs {

// What Stat and Lstat tell of one path.
struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  bool is_dir = false;
  // SFTP: the file-type letters and the nine permission characters
  // (drwxr-xr-x, -rw-r--r--, prw-r--r--); shell commands: empty for Stat,
  // the file type for Lstat ("regular file").
  std::string mode;
  std::int64_t mtime = 0;  // seconds since the epoch
};

class RemoteFS {
 public:
  virtual ~RemoteFS() = default;
  // Sets the permission bits (the nine rwx bits and, over SFTP, the
  // special ones).
  virtual zarvo::base::Status Chmod(const std::string& path, std::uint32_t mode) = 0;
  virtual zarvo::base::Status Close() = 0;
  virtual zarvo::base::Result<std::vector<domain::SshFileEntry>> List(const std::string& dir) = 0;
  virtual zarvo::base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates the folder and every missing parent; an existing folder is fine.
  virtual zarvo::base::Status Mkdir(const std::string& path) = 0;
  virtual zarvo::base::Result<std::string> Read(const std::string& path) = 0;
  virtual zarvo::base::Status Remove(const std::string& path) = 0;
  // Removes the folder with everything in it.
  virtual zarvo::base::Status RemoveDir(const std::string& path) = 0;
  virtual zarvo::base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual zarvo::base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates or replaces the file with `bytes`.
  virtual zarvo::base::Status Write(const std::string& path, std::string_view bytes) = 0;
  // "sftp" or "exec", for tests and logs.
  virtual std::string_view Kind() const = 0;
};

// SFTP over a new channel of `conn` when the server accepts it; the shell
// commands over `conn` otherwise. Nothing is remembered between calls.
std::unique_ptr<RemoteFS> Open(const std::shared_ptr<client::Client>& conn);
// The shell-command backend alone (tests).
std::unique_ptr<RemoteFS> OpenExec(const std::shared_ptr<client::Client>& conn);

// A path for a POSIX shell: in single quotes, each single quote inside
// written '\'' (it's becomes 'it'\''s').
std::string QuoteShellPath(std::string_view path);

// One line of `ls -l` output as an entry (FullPath left empty), or nothing
// for a summary, a device, a set-id program or a line it cannot read.
std::optional<domain::SshFileEntry> ParseLsLongLine(std::string_view line);

// The SFTP backend's mode text of POSIX mode bits.
std::string ModeText(std::uint32_t st_mode);

// `dir` and `name` joined with "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace quillnest::sshmanager::remotefs
