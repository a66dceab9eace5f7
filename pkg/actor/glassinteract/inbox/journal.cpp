// The inbox's journal: change records, their replay and the append-only
// file that holds them.
#include "pkg/actor/glassinteract/inbox/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/name.h"
#include "pkg/persist/sys_error.h"

namespace quillnest::glassinteract::inbox {

namespace zb = zarvo::base;
using persist::SysError;

// These names are the stored form of a record, so renaming one makes journals already written
// unreadable to that field. Empty Events and Removed lists are left out of the JSON; Tag and
// Counter are not marked that way.
ZARVO_RECORD_DEFINE(Change, "glassinteract", ZARVO_FIELD(Tag, "Tag", R"(json:"Tag")"),
                    ZARVO_FIELD(Events, "Events", R"(json:"Events,omitempty")"),
                    ZARVO_FIELD(Removed, "Removed", R"(json:"Removed,omitempty")"),
                    ZARVO_FIELD(Counter, "Counter", R"(json:"Counter")"));

namespace {

// The journal holds what the store holds: only its owner may read it.
constexpr mode_t kJournalMode = 0600;
// Applies to folders MakeDirs creates; folders that already exist keep their mode.
constexpr mode_t kJournalDirMode = 0700;
// 32 bits at four bits a digit.
constexpr std::size_t kCrcDigits = 8;
// The file grows by this much at a time.
constexpr std::uint64_t kJournalChunk = 256 * 1024;

// Append and Body both use this, so what is written and what is checked cannot drift apart.
std::uint32_t Crc(std::string_view body) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

// The body of a well-formed line (without its "\n"); nullopt otherwise.
std::optional<std::string_view> Body(std::string_view line) {
  // The length test comes first so that the index of the separator is in range.
  if (line.size() <= kCrcDigits || line[kCrcDigits] != ' ') return std::nullopt;
  std::uint32_t want = 0;
  // Accepts lowercase digits only, as Append writes them. Each digit shifts the earlier ones up
  // four bits: "1a" gives 1 * 16 + 10 = 26.
  for (std::size_t i = 0; i < kCrcDigits; ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    want = want << 4 | static_cast<std::uint32_t>(digit);
  }
  // The result is a view into the caller's line, so it must be copied before that buffer goes
  // away, as Open does.
  std::string_view body = line.substr(kCrcDigits + 1);
  if (Crc(body) != want) return std::nullopt;
  return body;
}

// Works from the deepest existing folder down: for a/b/c with only a present, the calls recurse to
// a, then make a/b and a/b/c. An empty path ends the recursion for relative paths. EEXIST is
// accepted because another process may create the folder between stat and mkdir.
zb::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (zb::Status parent = MakeDirs(std::filesystem::path(dir).parent_path().string()); !parent) return parent;
  if (::mkdir(dir.c_str(), kJournalDirMode) != 0 && errno != EEXIST) return zb::Fail(SysError("mkdir", dir, errno));
  return {};
}

// Flushes a folder, so that a file just created in it survives a crash.
zb::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(SysError("open", dir, errno));
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the result of fsync is saved first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return zb::Fail(SysError("sync", dir, err));
  return {};
}

// pwrite may write fewer bytes than asked, so the view and the offset advance together until
// nothing is left. An interrupted call is repeated at the same offset.
zb::Status PwriteAll(int fd, std::string_view bytes, std::uint64_t at, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The length read so far is also the next offset, and a read of zero bytes marks the end. The
// result includes the zero fill after the records.
zb::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(SysError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Changes -------------------------------------------------------------------------

Change ChangeOf(Inbox::Changes changes) {
  // Tag stays empty here, and the version in `changes` is not carried over.
  Change change;
  change.Events = std::move(changes.events);
  change.Removed = std::move(changes.removed);
  change.Counter = changes.counter;
  return change;
}

void Apply(Durable& state, const Change& change) {
  if (!change.Removed.empty()) {
    // The views point into change.Removed, which outlives the set.
    const std::unordered_set<std::string_view> gone(change.Removed.begin(), change.Removed.end());
    std::erase_if(state.Events, [&](const Event& e) { return gone.contains(e.EventID); });
  }
  // Built after the removals, because erasing shifts positions. The keys are copies: push_back
  // below may move the events and leave views of their ids dangling. For example, [1, 2, 3] with 1
  // removed and 3 and 4 listed becomes [2, 3, 4], with 3 replaced in place.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < state.Events.size(); ++i) at.emplace(state.Events[i].EventID, i);
  for (const Event& e : change.Events) {
    if (auto it = at.find(e.EventID); it != at.end()) {
      state.Events[it->second] = e;
    } else {
      // Indexing the added event too means a second entry with the same id replaces it instead of
      // adding a duplicate.
      at.emplace(e.EventID, state.Events.size());
      state.Events.push_back(e);
    }
  }
  // Taken as it stands, so ids stay used up even when the change removed every event.
  state.Counter = change.Counter;
}

zb::Result<std::string> EncodeChange(const Change& change) {
  return persist::Encode(zarvo::transport::ConstValueRef::Of(change));
}

zb::Result<Change> DecodeChange(std::string_view body) {
  Change change;
  if (zb::Status st = persist::Decode(body, zarvo::transport::ValueRef::Of(change)); !st) return zb::Fail(st.error());
  return change;
}

std::string NewTag() {
  std::random_device rd;
  // One draw gives 32 bits, hence two. Zero padding below keeps the tag at 16 digits even when the
  // leading ones are zero.
  const std::uint64_t v = static_cast<std::uint64_t>(rd()) << 32 | rd();
  return fmt::format("{:016x}", v);
}

// The file ------------------------------------------------------------------------

Journal::Journal(Journal&& other) noexcept { *this = std::move(other); }

// Without the self check, Close would shut the very descriptor being moved. The target's old file
// is closed first so that it does not leak, and the source is left with -1 so that its destructor
// does not close the moved one.
Journal& Journal::operator=(Journal&& other) noexcept {
  if (this == &other) return *this;
  Close();
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  size_ = std::exchange(other.size_, 0);
  written_ = std::exchange(other.written_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  records_ = std::exchange(other.records_, 0);
  broken_ = std::exchange(other.broken_, false);
  unflushed_ = std::exchange(other.unflushed_, false);
  flushes_ = std::move(other.flushes_);
  return *this;
}

Journal::~Journal() { Close(); }

// Does not flush: records written with Flush::kLater stay with the kernel. Setting -1 makes a
// second call do nothing.
void Journal::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

zb::Result<Journal::Opened> Journal::Open(std::string path, FlushCounter flushes) {
  Opened out;
  Journal& j = out.journal;
  j.path_ = std::move(path);
  j.flushes_ = std::move(flushes);
  // No O_CREAT: a missing file or folder returns an empty journal without a descriptor, and
  // EnsureOpen makes the file on the first Append.
  const int fd = ::open(j.path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return zb::Fail(SysError("open", j.path_, errno));
  }
  // Handed to the journal at once, so that each error return below closes it through the
  // destructor.
  j.fd_ = fd;
  zb::Result<std::string> data = ReadAll(fd, j.path_);
  if (!data) return zb::Fail(data.error());
  const std::string_view all = *data;
  std::size_t good = 0;
  // `good` is the offset just after the last intact line, and moves only once a line has passed
  // its checksum.
  while (good < all.size() && all[good] != '\0') {
    // The length 2 is needed because the search set itself contains a NUL. Meeting NUL before a
    // newline means the line was cut short.
    const std::size_t end = all.find_first_of(std::string_view("\n\0", 2), good);
    if (end == std::string_view::npos || all[end] != '\n') break;
    const std::optional<std::string_view> body = Body(all.substr(good, end - good));
    if (!body) break;
    out.records.emplace_back(*body);
    good = end + 1;
  }
  // What follows the records: zeros, a torn last append, or damage when a
  // good record still comes after the bad spot.
  const std::size_t last = all.find_last_not_of('\0');
  // End of the non-zero bytes. With 34 bytes of records, a torn line of 14 and zeros after it,
  // good is 34 and written is 48, so 14 bytes are dropped. A file of zeros gives 0.
  const std::size_t written = last == std::string_view::npos ? 0 : last + 1;
  if (written > good) {
    bool damaged = false;
    // Tests each stretch between two newlines after the bad spot. A single bad line ending in a
    // newline has no second newline after it, so it counts as torn, not as damage.
    for (std::size_t nl = all.find('\n', good); nl != std::string_view::npos && !damaged; nl = all.find('\n', nl + 1)) {
      const std::size_t next = all.find('\n', nl + 1);
      if (next == std::string_view::npos) break;
      damaged = Body(all.substr(nl + 1, next - nl - 1)).has_value();
    }
    if (damaged) {
      out.kept_aside = j.path_ + ".corrupt-" + persist::BackupStamp();
      // The copy must succeed before anything is zeroed; if it fails, the file is left as it was
      // found.
      if (zb::Status st = persist::WriteFileAtomic(out.kept_aside, all, kJournalMode); !st) return zb::Fail(st.error());
    }
    j.written_ = written;
    if (zb::Status st = j.Zero(good, written); !st) return zb::Fail(st.error());
    // Without this flush a machine crash could bring the cut bytes back behind records appended
    // later.
    if (zb::Status st = j.FlushFile(); !st) return zb::Fail(st.error());
    out.dropped = written - good;
  }
  j.size_ = good;
  j.written_ = good;
  // Keeps the zero fill found in the file, so the next appends overwrite it instead of growing the
  // file.
  j.capacity_ = all.size();
  j.records_ = out.records.size();
  return out;
}

zb::Status Journal::Zero(std::uint64_t from, std::uint64_t to) {
  static constexpr char kZeros[64 * 1024] = {};
  while (from < to) {
    const std::uint64_t n = std::min<std::uint64_t>(to - from, sizeof kZeros);
    if (zb::Status st = PwriteAll(fd_, std::string_view(kZeros, n), from, path_); !st) return st;
    from += n;
  }
  return {};
}

// The counter and unflushed_ change only after success, so a failed flush leaves the records
// marked as unflushed.
zb::Status Journal::FlushFile() {
  if (::fdatasync(fd_) != 0) return zb::Fail(SysError("sync", path_, errno));
  if (flushes_) ++*flushes_;
  unflushed_ = false;
  return {};
}

zb::Status Journal::EnsureOpen() {
  if (fd_ >= 0) return {};
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (zb::Status st = MakeDirs(dir); !st) return st;
  bool created = true;
  // O_EXCL tells a file made here from one that has appeared since Open; only a new one needs its
  // folder flushed.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kJournalMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return zb::Fail(SysError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return zb::Fail(SysError("stat", path_, err));
  }
  if (created) {
    if (zb::Status synced = SyncDir(dir); !synced) {
      ::close(fd);
      return synced;
    }
  }
  fd_ = fd;
  // Another writer's bytes would be replaced; none is expected.
  size_ = 0;
  // All of an existing file counts as possibly non-zero, so a Reset zeroes its full length. For a
  // new file this is 0.
  written_ = static_cast<std::uint64_t>(st.st_size);
  capacity_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

zb::Status Journal::Append(std::string_view body, Flush flush) {
  if (broken_)
    return zb::Fail(zb::Errorf("journal {}: a write failed; it takes no records until it is emptied", path_));
  if (zb::Status st = EnsureOpen(); !st) return st;
  std::string line = fmt::format("{:08x} ", Crc(body));
  line.reserve(line.size() + body.size() + 1);
  line.append(body);
  line.push_back('\n');
  const std::uint64_t end = size_ + line.size();
  zb::Status st;
  if (end > capacity_) {
    // Grow by whole chunks of zeros; this flush writes the new size once.
    const std::uint64_t grown = (end + kJournalChunk - 1) / kJournalChunk * kJournalChunk;
    st = Zero(capacity_, grown);
    if (st) capacity_ = grown;
  }
  if (st) st = PwriteAll(fd_, line, size_, path_);
  // Raised even when the write failed, since part of the line may have reached the file and the
  // zeroing below must cover it.
  written_ = std::max(written_, end);
  if (st && flush == Flush::kNow) st = FlushFile();
  if (!st) {
    broken_ = true;
    (void)Zero(size_, written_);
    return st;
  }
  if (flush == Flush::kLater) unflushed_ = true;
  // size_ and records_ move only after success, so after a failure they still describe the records
  // before it.
  size_ = end;
  ++records_;
  return {};
}

zb::Status Journal::Sync() {
  if (!unflushed_ || fd_ < 0) return {};
  // Unlike Append, a failure here zeroes nothing; the records stay in the file and in the count.
  if (zb::Status st = FlushFile(); !st) {
    broken_ = true;
    return st;
  }
  return {};
}

zb::Status Journal::Reset() {
  if (fd_ >= 0 && written_ > 0) {
    // Runs to written_, not size_, because a failed append may have left bytes past the last whole
    // record. The file keeps its length, so later appends reuse the blocks. On failure the counts
    // stay and appends remain refused.
    zb::Status st = Zero(0, written_);
    if (st) st = FlushFile();
    if (!st) {
      broken_ = true;
      return st;
    }
  }
  size_ = 0;
  written_ = 0;
  records_ = 0;
  broken_ = false;
  return {};
}

}  // namespace quillnest::glassinteract::inbox
