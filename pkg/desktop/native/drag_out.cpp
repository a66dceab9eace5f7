// Drag-out: the request's checks, the archive's extraction and clean-up.
#include "pkg/desktop/native/drag_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "pkg/archive/extract.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::native {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

// Removes the folder and everything in it when it goes out of scope.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() {
    // The error code keeps a failed removal from throwing out of the destructor; what cannot be
    // removed stays behind without notice.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

zb::Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return zb::Fail(std::string(std::strerror(errno)));
}

// Walks the path from its root: for "/tmp/a/b" it looks at "/", "/tmp", "/tmp/a" and "/tmp/a/b",
// makes those that are not folders yet, and stops at the first failure.
zb::Status MakeFolders(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  fs::path so_far;
  for (const auto& part : p) {
    so_far /= part;
    if (fs::is_directory(so_far, ec)) continue;
    if (auto st = MakeFolder(so_far.string()); !st) return st;
  }
  return {};
}

zb::Status WriteFile(const std::string& path, std::string_view bytes) {
  // O_NOFOLLOW: an entry never writes through a link, whatever is on disk.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return zb::Fail(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      // The error is kept before close can overwrite errno. A write of 0 bytes sets no errno, so
      // EIO stands for it.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return zb::Fail(std::string(std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write as late as close, so its result counts too.
  if (::close(fd) != 0) return zb::Fail(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

bool ValidArchiveRootName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, do not turn negative and
  // fail the control character test below.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/':
      case '\\':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

zb::Status DragOut::Start(const DragOutRequest& request) {
  // Declared before `temp`, so it is released after the temporary folder has been removed.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock.owns_lock()) return zb::Fail(std::string(kErrDragOutBusy));

  std::vector<std::string> paths;
  for (const std::string& p : request.local_paths) {
    if (p.empty()) return zb::Fail(std::string(kErrDragOutEmptyPath));
    struct stat st {};
    // Checked before the archive is touched, so a missing path costs no extraction. stat follows
    // links, so a link to nothing is refused as well.
    if (::stat(p.c_str(), &st) != 0) {
      zb::Error cause(std::strerror(errno));
      return zb::Fail(zb::Wrapf(cause, kFmtDragOutLocalPath, zb::Quote(p), cause.Text()));
    }
    paths.push_back(p);
  }

  std::optional<TempFolder> temp;
  if (!request.archive_b64.empty()) {
    const std::string root = request.archive_root.empty() ? std::string(kDragOutDefaultRoot) : request.archive_root;
    if (!ValidArchiveRootName(root)) return zb::Fail(zb::Errorf(kFmtDragOutRootName, zb::Quote(root)));
    auto archive = zb::Base64Decode(request.archive_b64);
    if (!archive) return zb::Fail(std::string(kErrDragOutArchiveB64));
    std::string pattern = (fs::temp_directory_path() / (std::string(kDragOutTempPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so `pattern` names the real folder afterwards. `temp`
    // takes it over at once, and each later return then removes it, also after a half-finished
    // extraction.
    if (::mkdtemp(pattern.data()) == nullptr) return zb::Fail(zb::Errorf(kFmtDragOutTemp, std::strerror(errno)));
    temp.emplace(pattern);
    const std::string target = (fs::path(temp->path()) / root).string();
    auto extracted = archive::ExtractBytes(*archive, target, MakeFolders, WriteFile);
    if (!extracted.status) {
      const zb::Error& cause = extracted.status.error();
      return zb::Fail(zb::Wrapf(cause, kFmtDragOutExtract, cause.Text()));
    }
    paths.push_back(target);
  }
  if (paths.empty()) return zb::Fail(std::string(kErrDragOutNothing));
  // drag_ must not return before the drag has ended, because `temp` is destroyed, and the
  // extracted files with it, as soon as this call is over.
  return drag_(paths);
}

}  // namespace quillnest::desktop::native
