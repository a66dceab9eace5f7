// Folder listing, the ignore layers and streamed text reads.
#include "pkg/fileops/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "pkg/fileops/gitignore.h"
#include "pkg/fileops/line_feeds.h"
#include "pkg/fileops/own_temp.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kCancelStep = 500;
constexpr std::size_t kBinaryProbe = 512;
// A line longer than this ends the scan in CountFileLines.
constexpr std::size_t kScanLineLimit = 65536;

// Strips spaces and tabs only; the result is a view into the caller's text, so it must not outlive
// it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Adds a slash only when `dir` does not end in one, so "/" and "etc" give "/etc" and not "//etc".
std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The comparison is exact, so a fenced path hides a folder only when it is spelled just as Join
// builds it from the listed folder.
bool Fenced(const std::vector<std::string>& fenced, const std::string& path) {
  return std::find(fenced.begin(), fenced.end(), path) != fenced.end();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

// The set is allocated once and never freed, so the reference stays valid even while other static
// objects are being destroyed. The transparent std::less<> lets Skipped look up a string_view
// without building a string.
const std::set<std::string, std::less<>>& DefaultSkipSet() {
  static const auto* const kSet = new std::set<std::string, std::less<>>{
      "node_modules", ".git", ".svn", "__pycache__", ".hg", "vendor", "dist", "build"};
  return *kSet;
}

// Nullopt means that nothing is skipped: Skipped then returns false for every name. Otherwise the
// comma-separated names are added to the defaults, not put in their place.
SkipSet BuildSkipSet(std::string_view exclude, bool no_ignore) {
  if (no_ignore) return std::nullopt;
  std::set<std::string, std::less<>> out = DefaultSkipSet();
  while (true) {
    const std::size_t comma = exclude.find(',');
    // Blank pieces are dropped: ",tmp, " adds only "tmp". Without a comma, substr(0, npos) takes
    // the whole rest and the loop ends after it.
    const std::string_view piece = Trim(exclude.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    exclude.remove_prefix(comma + 1);
  }
  return out;
}

// What the program stages beside the user's files (a write's temporary
// file, an import being extracted) is never shown as theirs.
bool Skipped(const SkipSet& skip, std::string_view name) {
  return skip && (skip->contains(name) || IsOwnTempName(name));
}

namespace {

// Reads and sorts one folder; `with_info` stats every entry for its size
// and time, otherwise only entries whose type the folder does not record.
zb::Result<std::vector<Entry>> ReadDir(const std::string& dir, bool with_info) {
  // The unique_ptr closes the directory handle on every way out, including an exception while
  // entries are collected.
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return zb::Fail(zb::Errorf("open {}: {}", dir, std::strerror(errno)));
  std::vector<Entry> out;
  while (dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.name = std::string(name);
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder has is_link set and
    // is_dir clear. ListDir therefore does not descend into links and cannot be led round a cycle
    // by one. When lstat fails, for instance because the entry has just been removed, the entry is
    // still listed from its recorded type, with `info` unset.
    if ((with_info || e->d_type == DT_UNKNOWN) && lstat(Join(dir, name).c_str(), &st) == 0) {
      entry.info = true;
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.is_link = S_ISLNK(st.st_mode);
      entry.size = static_cast<std::int64_t>(st.st_size);
      entry.mtime = st.st_mtim;
    } else {
      entry.is_dir = e->d_type == DT_DIR;
      entry.is_link = e->d_type == DT_LNK;
    }
    out.push_back(std::move(entry));
  }
  // Names compare byte by byte, whatever the locale, so "Z" comes before "a". readdir promises no
  // order of its own, and ListDir relies on this one for stable output.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

zb::Result<std::vector<Entry>> ReadDirSorted(const std::string& dir) { return ReadDir(dir, true); }

// Size and time may be read from these entries only where `info` is set, which here happens just
// for those whose type had to be looked up.
zb::Result<std::vector<Entry>> ReadDirTypes(const std::string& dir) { return ReadDir(dir, false); }

// A file counts as binary when a NUL byte occurs in its first kBinaryProbe bytes. An empty file
// and one that cannot be opened both give false, so false does not prove that the file is
// readable.
bool IsBinaryFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buf[kBinaryProbe];
  const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
  return std::memchr(buf, '\0', got) != nullptr;
}

// An unterminated last line counts: "a\nb" gives 2. An unopenable file gives 0. Once a line
// exceeds kScanLineLimit bytes the scan stops and returns the lines completed before it, so the
// result can be below the file's real total.
std::int64_t CountFileLines(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return 0;
  std::vector<char> buf(64 * 1024);
  std::int64_t lines = 0;
  std::size_t run = 0;  // bytes of the current line
  while (true) {
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), f.get());
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        ++lines;
        run = 0;
      } else if (++run > kScanLineLimit) {
        return lines;
      }
    }
  }
  if (run > 0) ++lines;
  return lines;
}

std::string ListEntryLine(const Entry& e, std::string_view shown, bool detail) {
  std::string line(shown);
  if (e.is_dir) line += '/';
  // Without `info` there is no size or time to show, so the plain name is returned even when
  // detail was asked for.
  if (!detail || !e.info) return line;
  std::tm tm{};
  const std::time_t secs = e.mtime.tv_sec;
  if (localtime_r(&secs, &tm) == nullptr) return line;
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  // The sign is split off first because division and remainder of a negative offset would both
  // come out negative. An offset of -12600 seconds becomes 12600, then 3 hours and 1800 / 60 = 30
  // minutes, printed as "-03:30".
  const long abs_off = off < 0 ? -off : off;
  line += fmt::format(" {} {}{:02}:{:02}", when, off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  if (!e.is_dir) line += fmt::format(" Size:{}", e.size);
  return line;
}

zb::Result<std::string> ListDir(const std::string& dir, const ListOptions& o) {
  std::vector<std::string> lines;
  // Depth 0 lists just this folder, and failing to read it is an error. Any other depth takes the
  // stack walk below.
  if (o.depth == 0) {
    zb::Result<std::vector<Entry>> entries = ReadDirSorted(dir);
    if (!entries) return zb::Fail(entries.error());
    const GitignoreList patterns = o.no_ignore ? GitignoreList{} : LoadGitignorePatterns(dir, dir);
    for (const Entry& e : *entries) {
      if (Skipped(o.skip, e.name)) continue;
      if (e.name.starts_with('.') && !o.all) continue;
      if (e.is_dir && Fenced(o.fenced, Join(dir, e.name))) continue;
      if (!o.no_ignore && IsGitignored(patterns, e.name, e.is_dir)) continue;
      lines.push_back(ListEntryLine(e, e.name, o.detail));
    }
    if (lines.empty()) return std::string("(empty directory)");
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  // `abs` is used to reach the folder on disk. `rel` is its path below the start, which is both
  // what is shown and what the ignore patterns are matched against. `patterns` holds those of the
  // start folder down to this one.
  struct Frame {
    std::string abs;
    std::string rel;
    int depth;
    GitignoreList patterns;
  };
  std::vector<Frame> stack;
  stack.push_back({dir, "", 0, o.no_ignore ? GitignoreList{} : LoadGitignorePatterns(dir, dir)});
  bool truncated = false;
  while (!stack.empty() && !truncated) {
    if (lines.size() % kCancelStep == 0 && o.cancelled && o.cancelled()) {
      return zb::Fail(zb::Error(std::string(kWalkCancelled)));
    }
    Frame frame = std::move(stack.back());
    stack.pop_back();
    zb::Result<std::vector<Entry>> entries = ReadDirSorted(frame.abs);
    // A folder that cannot be read adds no lines and the walk goes on with the rest of the stack.
    if (!entries) continue;
    std::vector<Frame> next;
    for (const Entry& e : *entries) {
      if (Skipped(o.skip, e.name)) continue;
      if (e.name.starts_with('.') && !o.all) continue;
      const std::string abs = Join(frame.abs, e.name);
      if (e.is_dir && Fenced(o.fenced, abs)) continue;
      const std::string shown = frame.rel.empty() ? e.name : frame.rel + "/" + e.name;
      // The test stands before the push below, so an ignored folder is neither shown nor entered;
      // its own ".gitignore" is not read either.
      if (!o.no_ignore && IsGitignored(frame.patterns, shown, e.is_dir)) continue;
      lines.push_back(ListEntryLine(e, shown, o.detail));
      if (lines.size() >= kListCap) {
        // The break leaves only this folder's loop; the flag is what ends the walk over the
        // remaining stack.
        truncated = true;
        break;
      }
      // -1 means no limit. With a depth of 1 the start folder (0) queues its subfolders, and those
      // (1) queue none, so two levels are shown.
      if (e.is_dir && (o.depth == -1 || frame.depth < o.depth)) {
        GitignoreList patterns = frame.patterns;
        if (!o.no_ignore) {
          // `dir` is passed as the walk root so that the patterns' domain is relative to the same
          // start as `shown`. They go at the end because IsGitignored decides by the last match,
          // which lets a deeper ".gitignore" override those above it. The list is a copy, so
          // siblings do not see each other's patterns.
          GitignoreList own = LoadGitignorePatterns(abs, dir);
          patterns.insert(patterns.end(), own.begin(), own.end());
        }
        next.push_back({abs, shown, frame.depth + 1, std::move(patterns)});
      }
    }
    // Pushed in reverse so that the first name is popped first. A folder's entries are all listed
    // before any subfolder's contents: with "a/", "b" and "c/", those three lines come first, then
    // everything below "a", then everything below "c".
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
  if (lines.empty()) return std::string("(empty directory)");
  std::string out = fmt::format("{}", fmt::join(lines, "\n"));
  if (truncated) out += fmt::format("\n\n[truncated: showing first {} entries]", kListCap);
  return out;
}

// A stamp that differs in any compared field counts as a miss, so a total from before a change to
// the file is not returned. The lock makes this usable alongside Keep from several threads.
std::optional<std::int64_t> LineCounts::Find(const std::string& path, const FileStamp& stamp) const {
  std::lock_guard guard(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.total;
}

void LineCounts::Keep(const std::string& path, const FileStamp& stamp, std::int64_t total) {
  std::lock_guard guard(mu_);
  // Room is made only for a new path; replacing the total of a known one evicts nothing. The entry
  // dropped is whichever the container holds first, not the least recently used.
  if (entries_.size() >= kLineCountsKept && !entries_.contains(path)) entries_.erase(entries_.begin());
  entries_[path] = Entry{stamp, total};
}

namespace {

constexpr std::size_t kReadChunk = 1 << 16;
constexpr std::size_t kCountChunk = 1 << 20;

// Owns the descriptor and closes it once, which is why copying is forbidden. Reads name their own
// position, so the counting, seeking and reading helpers can share one object without disturbing
// each other.
class OpenFile {
 public:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

  // Up to `len` bytes at `at`; fewer only at the end of the file.
  zb::Result<std::size_t> ReadAt(char* buf, std::size_t len, std::int64_t at) const {
    std::size_t got = 0;
    // pread may return less than asked or be interrupted by a signal, so it is repeated until the
    // buffer is full or the file ends. Callers can thus take 0 as the end of the file.
    while (got < len) {
      const ssize_t n = ::pread(fd_, buf + got, len - got, static_cast<off_t>(at) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return zb::Fail(zb::Errorf("read {}: {}", path_, std::strerror(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
};

// The file's lines: its line feeds, and a last line without one.
zb::Result<std::int64_t> CountLines(const OpenFile& f) {
  std::vector<char> buf(kCountChunk);
  std::int64_t lines = 0;
  // Starting with a line feed makes an empty file count 0 lines. For "a\nb" there is one feed and
  // the last byte is 'b', giving 2; for "a\nb\n" the two feeds are the answer.
  char last = '\n';
  for (std::int64_t at = 0;;) {
    zb::Result<std::size_t> got = f.ReadAt(buf.data(), buf.size(), at);
    if (!got) return zb::Fail(got.error());
    if (*got == 0) break;
    lines += static_cast<std::int64_t>(CountLineFeeds(std::string_view(buf.data(), *got)));
    last = buf[*got - 1];
    at += static_cast<std::int64_t>(*got);
  }
  return last == '\n' ? lines : lines + 1;
}

// Where line `line` (1-based, at most the total) begins: after the
// (line - 1)th line feed from the start.
zb::Result<std::int64_t> LineStartFromFront(const OpenFile& f, std::int64_t line) {
  std::size_t need = static_cast<std::size_t>(line - 1);
  if (need == 0) return std::int64_t{0};
  std::vector<char> buf(kCountChunk);
  for (std::int64_t at = 0;;) {
    zb::Result<std::size_t> got = f.ReadAt(buf.data(), buf.size(), at);
    if (!got) return zb::Fail(got.error());
    if (*got == 0) return at;  // the file shrank meanwhile
    const std::string_view chunk(buf.data(), *got);
    // Whole chunks are passed over with the fast count, and single feeds are searched for only in
    // the chunk known to hold the wanted one. That is why the find below cannot come back empty.
    const std::size_t here = CountLineFeeds(chunk);
    if (here < need) {
      need -= here;
      at += static_cast<std::int64_t>(*got);
      continue;
    }
    for (std::size_t pos = 0;; ++pos) {
      pos = chunk.find('\n', pos);
      if (--need == 0) return at + static_cast<std::int64_t>(pos) + 1;
    }
  }
}

// Where the last `lines` lines of a file of `size` bytes begin: after the
// `lines`th line feed counted back from the end, a final line feed ending
// the last line rather than starting one; 0 when there are not so many.
zb::Result<std::int64_t> LineStartFromBack(const OpenFile& f, std::int64_t size, std::int64_t lines) {
  std::vector<char> buf(kReadChunk);
  std::int64_t end = size;
  if (end > 0) {
    zb::Result<std::size_t> got = f.ReadAt(buf.data(), 1, end - 1);
    if (!got) return zb::Fail(got.error());
    // Leaving the final feed out of the search keeps it from counting as a line start. In
    // "a\nb\nc\n" with one line wanted, `end` drops from 6 to 5, the feed at 3 is found and the
    // result is 4, where "c" begins.
    if (*got == 1 && buf[0] == '\n') --end;
  }
  std::size_t need = static_cast<std::size_t>(lines);
  while (end > 0) {
    const std::int64_t from = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(buf.size()));
    zb::Result<std::size_t> got = f.ReadAt(buf.data(), static_cast<std::size_t>(end - from), from);
    if (!got) return zb::Fail(got.error());
    std::size_t left = *got;
    while (left > 0) {
      const void* hit = ::memrchr(buf.data(), '\n', left);
      if (hit == nullptr) break;
      // The feed just found falls outside the shortened range, so the next search looks strictly
      // before it.
      left = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
      if (--need == 0) return from + static_cast<std::int64_t>(left) + 1;
    }
    end = from;
  }
  return std::int64_t{0};
}

// Reads from byte `at`, where line `first` begins, up to `limit` lines (CR
// before LF dropped, a final line without LF counted), giving each to
// `line` with its number.
zb::Status ReadLinesAt(const OpenFile& f, std::int64_t at, std::int64_t first, std::int64_t limit,
                       const std::function<void(std::int64_t, std::string_view)>& line) {
  std::vector<char> buf(kReadChunk);
  std::string cur;
  std::int64_t n = first;
  while (n < first + limit) {
    zb::Result<std::size_t> got = f.ReadAt(buf.data(), buf.size(), at);
    if (!got) return zb::Fail(got.error());
    if (*got == 0) break;
    at += static_cast<std::int64_t>(*got);
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty() && n < first + limit) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // The start of a line that runs past the chunk is kept in `cur` until a later chunk brings
        // its line feed.
        cur.append(chunk);
        break;
      }
      std::string_view whole = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (cur.empty()) {
        // The usual case: the line lies in the chunk and is not copied.
        if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
        // The view points into the read buffer, which the next read overwrites, so the callback
        // must copy whatever it wants to keep.
        line(n++, whole);
        continue;
      }
      cur.append(whole);
      // The check is made on the joined text, so a CR that ended one chunk is dropped even when
      // its LF opens the next.
      if (cur.back() == '\r') cur.pop_back();
      line(n++, cur);
      cur.clear();
    }
  }
  if (!cur.empty() && n < first + limit) line(n, cur);
  return {};
}

// Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005. The change
// time is included because it moves even when a program sets the modification time back.
FileStamp StampOf(const struct stat& st) {
  return FileStamp{.dev = static_cast<std::uint64_t>(st.st_dev),
                   .ino = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

zb::Result<ReadResult> ReadLines(const std::string& path, const ReadWindow& w,
                                 const std::function<bool(std::string_view)>& keep, LineCounts* counts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zb::Fail(zb::Errorf("open {}: {}", path, std::strerror(errno)));
  const OpenFile f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return zb::Fail(zb::Errorf("read {}: {}", path, std::strerror(errno)));
  // Opening a folder read-only succeeds, so it is turned away here with the error that a read
  // would have given.
  if (S_ISDIR(st.st_mode)) return zb::Fail(zb::Errorf("read {}: {}", path, std::strerror(EISDIR)));
  // Taken before the count on purpose: if the file changes during counting, the total is stored
  // under the older stamp and a later read with a new stamp counts again.
  const FileStamp stamp = StampOf(st);
  // Totals are remembered only for regular files of at least kLineCountFrom bytes; smaller ones
  // are counted on each read.
  const bool kept_count = counts != nullptr && S_ISREG(st.st_mode) && stamp.size >= kLineCountFrom;
  std::optional<std::int64_t> known = kept_count ? counts->Find(path, stamp) : std::nullopt;
  if (!known) {
    zb::Result<std::int64_t> counted = CountLines(f);
    if (!counted) return zb::Fail(counted.error());
    known = *counted;
    if (kept_count) counts->Keep(path, stamp, *known);
  }
  const std::int64_t total = *known;
  const std::int64_t limit = w.limit > 0 ? std::min<std::int64_t>(w.limit, kMaxLineLimit) : kDefaultLineLimit;
  std::int64_t start = w.tail > 0 ? std::max<std::int64_t>(1, total - w.tail + 1) : (w.offset > 0 ? w.offset : 1);
  ReadResult r;
  r.total_lines = total;
  if (start > total) {
    r.start_line = total + 1;
    return r;
  }
  r.start_line = start;
  // The window's first byte, found from the nearer end.
  const std::int64_t after = total - start + 1;  // lines from the start to the end
  // With 1000 lines and a start of 990, `after` is 11, so 11 lines are sought from the back
  // instead of 989 feeds from the front.
  zb::Result<std::int64_t> at = after < start ? LineStartFromBack(f, stamp.size, after) : LineStartFromFront(f, start);
  if (!at) return zb::Fail(at.error());
  std::int64_t last_in_window = 0;
  zb::Status read = ReadLinesAt(f, *at, start, limit, [&](std::int64_t n, std::string_view text) {
    // Recorded before the filter, so that rejected lines still count as read: `limit` bounds the
    // lines examined, while num_lines counts those kept.
    last_in_window = n;
    if (keep && !keep(text)) return;
    r.content.append(text);
    r.content += '\n';
    ++r.num_lines;
  });
  if (!read) return zb::Fail(read.error());
  // Tells whether lines remain after the window, not whether `keep` dropped some.
  r.truncated = last_in_window > 0 && last_in_window < total;
  return r;
}

}  // namespace quillnest::fileops
