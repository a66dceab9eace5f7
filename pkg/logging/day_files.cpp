// Writing, rotating, listing, reading back and cleaning up day files.
#include "pkg/logging/day_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/logging/errors.h"
#include "pkg/persist/sys_error.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {
namespace {

namespace fs = std::filesystem;
using persist::SysError;
using zarvo::base::Error;
using zarvo::base::Fail;

// The rotated names tried before giving up: far beyond any real day, and a
// bound for a folder whose every status query fails.
constexpr int kMaxRotatedNumber = 100000;

// The length of the file's whole lines: its size when it is empty or ends in
// a line feed, else the offset just past its last line feed (0 when it has
// none). Reads the file backwards in pieces of the buffer's size.
Result<std::int64_t> WholeLinesLength(int fd, std::int64_t size, const std::string& path) {
  char piece[kDayFileBufferSize];
  std::int64_t end = size;
  while (end > 0) {
    const std::int64_t start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(sizeof piece));
    const std::size_t want = static_cast<std::size_t>(end - start);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, piece + got, want - got, static_cast<off_t>(start) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(SysError("read", path, errno));
      if (r == 0) return Fail(SysError("read", path, EIO));  // the file shrank while being read
      got += static_cast<std::size_t>(r);
    }
    for (std::size_t i = want; i-- > 0;) {
      if (piece[i] == '\n') return start + static_cast<std::int64_t>(i) + 1;
    }
    end = start;
  }
  return 0;
}

}  // namespace

DayFileWriter::DayFileWriter(std::string dir, std::int64_t max_size, std::chrono::nanoseconds flush_interval,
                             int flush_threshold)
    : dir_(std::move(dir)),
      max_size_(max_size > 0 ? max_size : kDayFileMaxSize),
      flush_interval_(flush_interval > std::chrono::nanoseconds::zero()
                          ? flush_interval
                          : std::chrono::nanoseconds(kDayFileFlushInterval)),
      flush_threshold_(flush_threshold > 0 ? flush_threshold : kDayFileFlushThreshold),
      last_flush_(std::chrono::steady_clock::now()) {}

DayFileWriter::~DayFileWriter() { (void)Close(); }

Status DayFileWriter::Write(std::string_view day, std::string_view line, std::string_view write_format) {
  std::lock_guard lk(mu_);
  if (day != current_date_) {
    if (auto st = CloseCurrentLocked(); !st) return st;
    if (auto st = OpenDayLocked(day); !st) return st;
  } else if (fd_ < 0) {
    if (auto st = OpenDayLocked(day); !st) return st;
  }
  if (auto st = WriteBufferLocked(line); !st) return Fail(Wrapped(write_format, st.error()));
  current_size_ += static_cast<std::int64_t>(line.size());
  ++pending_;
  if (current_size_ >= max_size_) return RotateLocked(day);
  if (pending_ >= flush_threshold_ || std::chrono::steady_clock::now() - last_flush_ >= flush_interval_) {
    return FlushLocked();
  }
  return {};
}

Status DayFileWriter::Flush() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

Status DayFileWriter::Close() {
  std::lock_guard lk(mu_);
  return CloseCurrentLocked();
}

Status DayFileWriter::WriteBufferLocked(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kDayFileBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  if (!buffer_.empty()) {
    // Fill the buffer up, write it, and keep the rest, as a 4096-byte
    // buffered writer does.
    const std::size_t room = kDayFileBufferSize - buffer_.size();
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (auto st = persist::WriteAll(fd_, buffer_, dir_); !st) return DropAfterFailedWriteLocked(st);
    buffer_.clear();
  }
  if (bytes.size() >= kDayFileBufferSize) {
    if (auto st = persist::WriteAll(fd_, bytes, dir_); !st) return DropAfterFailedWriteLocked(st);
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Status DayFileWriter::DropAfterFailedWriteLocked(Status failed) {
  // A write the disk refused part of (a full disk) leaves the file ending
  // inside a line; the next line appended would be glued to the fragment.
  // The file goes back to its last whole line and the lines not yet in it
  // are dropped with the fragment, so the file keeps only whole lines; the
  // failure is answered for the entry being written.
  buffer_.clear();
  pending_ = 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failed;
  const std::string path = fmt::format("{}/{}.jsonl", dir_, current_date_);
  Result<std::int64_t> whole = WholeLinesLength(fd_, static_cast<std::int64_t>(st.st_size), path);
  if (whole && *whole < static_cast<std::int64_t>(st.st_size)) {
    if (::ftruncate(fd_, static_cast<off_t>(*whole)) != 0) return failed;
  }
  if (whole) current_size_ = *whole;
  return failed;
}

Status DayFileWriter::OpenDayLocked(std::string_view day) {
  const std::string path = fmt::format("{}/{}.jsonl", dir_, day);
  // Read access too: a torn last line is looked for before appending.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Wrapped(msg::kOpen, path, SysError("open", path, errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Wrapped(msg::kStat, path, SysError("stat", path, err)));
  }
  // A process killed while writing leaves the file ending inside a line;
  // appending after it would join the fragment and the next entry into one
  // line no reader decodes. Every line this writer appends ends in a line
  // feed, so whatever follows the last one is such a fragment and goes.
  std::int64_t size = static_cast<std::int64_t>(st.st_size);
  Result<std::int64_t> whole = WholeLinesLength(fd, size, path);
  if (whole && *whole < size && ::ftruncate(fd, static_cast<off_t>(*whole)) != 0) {
    whole = Fail(SysError("truncate", path, errno));
  }
  if (!whole) {
    ::close(fd);
    return Fail(Wrapped(msg::kCutTornLine, path, whole.error()));
  }
  size = *whole;
  current_date_ = std::string(day);
  fd_ = fd;
  buffer_.clear();
  buffer_.reserve(kDayFileBufferSize);
  current_size_ = size;
  return {};
}

Status DayFileWriter::FlushLocked() {
  if (fd_ < 0) return {};
  if (!buffer_.empty()) {
    if (auto st = persist::WriteAll(fd_, buffer_, dir_); !st) return DropAfterFailedWriteLocked(st);
    buffer_.clear();
  }
  pending_ = 0;
  last_flush_ = std::chrono::steady_clock::now();
  return {};
}

void DayFileWriter::ResetLocked() {
  current_date_.clear();
  fd_ = -1;
  buffer_.clear();
  current_size_ = 0;
  pending_ = 0;
  last_flush_ = std::chrono::steady_clock::now();
}

Status DayFileWriter::CloseCurrentLocked() {
  if (fd_ < 0) {
    ResetLocked();
    return {};
  }
  if (auto st = FlushLocked(); !st) {
    ::close(fd_);
    ResetLocked();
    return st;
  }
  const std::string path = fmt::format("{}/{}.jsonl", dir_, current_date_);
  const int rc = ::close(fd_);
  const int err = errno;
  ResetLocked();
  if (rc != 0) return Fail(SysError("close", path, err));
  return {};
}

Status DayFileWriter::RotateLocked(std::string_view day_view) {
  const std::string day(day_view);
  if (auto st = FlushLocked(); !st) return st;
  const std::string live = fmt::format("{}/{}.jsonl", dir_, day);
  const std::string target = NextRotatedName(dir_, day);
  const int rc = ::close(fd_);
  const int close_err = errno;
  ResetLocked();
  if (rc != 0) return Fail(Wrapped(msg::kCloseForRotate, SysError("close", live, close_err)));
  if (target.empty() || ::rename(live.c_str(), target.c_str()) != 0) {
    const Error cause = target.empty() ? Error(fmt::format("rename {}: no free rotated name", live))
                                       : SysError("rename", live + " " + target, errno);
    (void)OpenDayLocked(day);  // appending continues in the old file
    return Fail(Wrapped(msg::kRotateRename, cause));
  }
  return OpenDayLocked(day);
}

Result<std::string> MakeStoreDir(const std::string& logs_dir, std::string_view name) {
  const std::string dir = (fs::path(logs_dir) / std::string(name)).string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrapped(msg::kMkdir, dir, SysError("mkdir", dir, ec.value())));
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return dir;
}

Result<std::vector<std::string>> ListDayFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<std::string> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (name.size() < 6 || !name.ends_with(".jsonl")) continue;
    out.push_back(it->path().string());
  }
  if (ec) return Fail(Wrapped(msg::kReadDir, dir, SysError("open", dir, ec.value())));
  std::sort(out.begin(), out.end());
  return out;
}

std::string NextRotatedName(const std::string& dir, std::string_view day) {
  for (int k = 1; k <= kMaxRotatedNumber; ++k) {
    std::string path = fmt::format("{}/{}.{:03}.jsonl", dir, day, k);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return {};
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::vector<std::string>> LastLines(const std::string& path, std::int64_t window) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("stat", path, err));
  }
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  std::vector<std::string> lines;
  if (size == 0) {
    ::close(fd);
    return lines;
  }
  if (window <= 0 || window > size) window = size;
  std::string data(static_cast<std::size_t>(window), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t r =
        ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(size - window) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  std::string_view rest(data);
  bool first = true;
  const bool cut = window < size;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!(first && cut) && !piece.empty()) lines.emplace_back(piece);
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

Result<std::vector<std::string>> TailLines(const std::string& path, int n, std::int64_t window) {
  auto lines = LastLines(path, window);
  if (!lines) return lines;
  if (n >= 0 && lines->size() > static_cast<std::size_t>(n)) {
    lines->erase(lines->begin(), lines->end() - n);
  }
  return lines;
}

Status CleanupDayFiles(const std::string& dir, std::chrono::nanoseconds retention) {
  auto files = ListDayFiles(dir);
  if (!files) return Fail(files.error());
  const std::int64_t cutoff_ns = zarvo::base::Time::Now().UnixNano() - retention.count();
  for (const std::string& path : *files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtime_ns < cutoff_ns) ::unlink(path.c_str());
  }
  return {};
}

}  // namespace quillnest::logging
