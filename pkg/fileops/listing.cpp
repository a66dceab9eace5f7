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

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kCancelStep = 500;
constexpr std::size_t kBinaryProbe = 512;
constexpr std::size_t kScanLineLimit = 65536;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool Fenced(const std::vector<std::string>& fenced, const std::string& path) {
  return std::find(fenced.begin(), fenced.end(), path) != fenced.end();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Calls `line` for each line of the file (CR before LF dropped, a final
// line without LF counted) with its 1-based number; the text is given only
// for the lines `want` asks for. `line` answers false to stop.
zb::Status ScanLines(const std::string& path, const std::function<bool(std::int64_t)>& want,
                     const std::function<bool(std::int64_t, std::string_view)>& line) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return zb::Fail(zb::Errorf("open {}: {}", path, std::strerror(errno)));
  std::vector<char> buf(64 * 1024);
  std::string cur;
  std::int64_t n = 1;
  bool pending = false;  // bytes of line n seen
  bool keep = want(n);
  while (true) {
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), f.get());
    if (got == 0) {
      if (std::ferror(f.get())) return zb::Fail(zb::Errorf("read {}: {}", path, std::strerror(errno)));
      break;
    }
    std::string_view chunk(buf.data(), got);
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      if (keep) cur.append(part);
      pending = pending || !part.empty();
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (keep && !cur.empty() && cur.back() == '\r') cur.pop_back();
      if (!line(n, cur)) return {};
      cur.clear();
      pending = false;
      keep = want(++n);
    }
  }
  if (pending) (void)line(n, cur);
  return {};
}

}  // namespace

const std::set<std::string, std::less<>>& DefaultSkipSet() {
  static const auto* const kSet = new std::set<std::string, std::less<>>{
      "node_modules", ".git", ".svn", "__pycache__", ".hg", "vendor", "dist", "build"};
  return *kSet;
}

SkipSet BuildSkipSet(std::string_view exclude, bool no_ignore) {
  if (no_ignore) return std::nullopt;
  std::set<std::string, std::less<>> out = DefaultSkipSet();
  while (true) {
    const std::size_t comma = exclude.find(',');
    const std::string_view piece = Trim(exclude.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    exclude.remove_prefix(comma + 1);
  }
  return out;
}

bool Skipped(const SkipSet& skip, std::string_view name) { return skip && skip->contains(name); }

namespace {

// Reads and sorts one folder; `with_info` stats every entry for its size
// and time, otherwise only entries whose type the folder does not record.
zb::Result<std::vector<Entry>> ReadDir(const std::string& dir, bool with_info) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return zb::Fail(zb::Errorf("open {}: {}", dir, std::strerror(errno)));
  std::vector<Entry> out;
  while (dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.name = std::string(name);
    struct stat st {};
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
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

zb::Result<std::vector<Entry>> ReadDirSorted(const std::string& dir) { return ReadDir(dir, true); }

zb::Result<std::vector<Entry>> ReadDirTypes(const std::string& dir) { return ReadDir(dir, false); }

bool IsBinaryFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buf[kBinaryProbe];
  const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
  return std::memchr(buf, '\0', got) != nullptr;
}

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
  if (!detail || !e.info) return line;
  std::tm tm{};
  const std::time_t secs = e.mtime.tv_sec;
  if (localtime_r(&secs, &tm) == nullptr) return line;
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  const long abs_off = off < 0 ? -off : off;
  line += fmt::format(" {} {}{:02}:{:02}", when, off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  if (!e.is_dir) line += fmt::format(" Size:{}", e.size);
  return line;
}

zb::Result<std::string> ListDir(const std::string& dir, const ListOptions& o) {
  std::vector<std::string> lines;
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
    if (!entries) continue;
    std::vector<Frame> next;
    for (const Entry& e : *entries) {
      if (Skipped(o.skip, e.name)) continue;
      if (e.name.starts_with('.') && !o.all) continue;
      const std::string abs = Join(frame.abs, e.name);
      if (e.is_dir && Fenced(o.fenced, abs)) continue;
      const std::string shown = frame.rel.empty() ? e.name : frame.rel + "/" + e.name;
      if (!o.no_ignore && IsGitignored(frame.patterns, shown, e.is_dir)) continue;
      lines.push_back(ListEntryLine(e, shown, o.detail));
      if (lines.size() >= kListCap) {
        truncated = true;
        break;
      }
      if (e.is_dir && (o.depth == -1 || frame.depth < o.depth)) {
        GitignoreList patterns = frame.patterns;
        if (!o.no_ignore) {
          GitignoreList own = LoadGitignorePatterns(abs, dir);
          patterns.insert(patterns.end(), own.begin(), own.end());
        }
        next.push_back({abs, shown, frame.depth + 1, std::move(patterns)});
      }
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
  }
  if (lines.empty()) return std::string("(empty directory)");
  std::string out = fmt::format("{}", fmt::join(lines, "\n"));
  if (truncated) out += fmt::format("\n\n[truncated: showing first {} entries]", kListCap);
  return out;
}

zb::Result<ReadResult> ReadLines(const std::string& path, const ReadWindow& w,
                                 const std::function<bool(std::string_view)>& keep) {
  std::int64_t limit = w.limit > 0 ? std::min<std::int64_t>(w.limit, kMaxLineLimit) : kDefaultLineLimit;
  ReadResult r;
  std::int64_t total = 0;
  std::int64_t start = 0;
  if (w.tail > 0) {
    // The start depends on the total: count first, then read the window.
    zb::Status counted = ScanLines(path, [](std::int64_t) { return false; }, [&](std::int64_t n, std::string_view) {
      total = n;
      return true;
    });
    if (!counted) return zb::Fail(counted.error());
    start = std::max<std::int64_t>(1, total - w.tail + 1);
  } else {
    start = w.offset > 0 ? w.offset : 1;
  }
  const std::int64_t known_total = total;
  std::vector<std::string> kept;
  std::int64_t last_in_window = 0;
  zb::Status read = ScanLines(
      path, [&](std::int64_t n) { return n >= start && n < start + limit; },
      [&](std::int64_t n, std::string_view text) {
        total = n;
        if (n >= start && n < start + limit) {
          last_in_window = n;
          if (!keep || keep(text)) kept.emplace_back(text);
        }
        // With the total known, nothing after the window matters.
        return known_total == 0 || n < start + limit;
      });
  if (!read) return zb::Fail(read.error());
  if (known_total > 0) total = known_total;
  if (start > total) start = total + 1;
  r.total_lines = total;
  r.start_line = start;
  r.num_lines = static_cast<std::int64_t>(kept.size());
  r.truncated = last_in_window > 0 ? last_in_window < total : false;
  for (const std::string& l : kept) {
    r.content += l;
    r.content += '\n';
  }
  return r;
}

}  // namespace quillnest::fileops
