// Staged names with their writer, the move of a staged folder into place,
// and the sweep of what killed writers left.
#include "pkg/fileops/own_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "pkg/fileops/replace_file.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNonceHex = 16;

zb::Error StageErrno(std::string_view op, const std::string& path, int err) {
  return zb::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat), or nullopt when the process is not there.
std::optional<std::uint64_t> StartTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses; the
  // fields follow the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  // Field 3 (the state) comes right after; field 22 is 19 further on.
  for (int field = 3; field < 22; ++field) {
    at = line.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* from = line.data() + at + 1;
  const auto [end, ec] = std::from_chars(from, line.data() + line.size(), value);
  if (ec != std::errc() || end == from) return std::nullopt;
  return value;
}

// This process's start time, read once (0 where /proc cannot tell).
std::uint64_t OwnStart() {
  static const std::uint64_t start = StartTime(::getpid()).value_or(0);
  return start;
}

std::string Nonce() {
  unsigned char r[kNonceHex / 2] = {};
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // The name only has to be new; the exclusive create catches a clash.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t t = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL + ++counter;
    std::memcpy(r, &t, sizeof r);
  }
  std::string out;
  for (unsigned char c : r) out += fmt::format("{:02x}", c);
  return out;
}

template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Removes a leftover folder without following links; answers whether it
// is gone.
bool RemoveTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

// Who an entry is, as a rename keeps it: an inode number alone may be
// handed to a new file once the first is deleted, so a file is also known
// by its size and its last change of content, and either by its birth where
// the file system tells it (0 where it does not).
struct Identity {
  bool dir = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t born_ns = 0;
  std::uint64_t changed_ns = 0;  // files only
  std::uint64_t size = 0;        // files only

  bool Matches(const Identity& now) const {
    if (dir != now.dir || dev != now.dev || ino != now.ino) return false;
    if (born_ns != 0 && now.born_ns != 0 && born_ns != now.born_ns) return false;
    return dir || (changed_ns == now.changed_ns && size == now.size);
  }
};

std::uint64_t Nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + t.tv_nsec;
}

// The identity of `name` in the open folder `dir`, not following a link.
std::optional<Identity> IdentityAt(int dir, const char* name) {
  struct statx st {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) !=
      0) {
    return std::nullopt;
  }
  Identity id;
  id.dir = S_ISDIR(st.stx_mode);
  id.dev = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  id.ino = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) id.born_ns = Nanoseconds(st.stx_btime);
  if (!id.dir) {
    id.changed_ns = Nanoseconds(st.stx_mtime);
    id.size = st.stx_size;
  }
  return id;
}

// One entry of an import's tree as its record keeps it.
struct Recorded {
  Identity id;
  std::string path;  // relative, "/"-separated
};

// The names in the open folder `dir`, "." and ".." left out, sorted.
std::optional<std::vector<std::string>> Names(int dir) {
  const int listed = ::dup(dir);
  if (listed < 0) return std::nullopt;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below the open folder `dir`, each folder before what it
// holds; links are not followed.
zb::Status RecordTree(int dir, const std::string& prefix, const std::string& shown, std::vector<Recorded>& out) {
  const std::optional<std::vector<std::string>> names = Names(dir);
  if (!names) return zb::Fail(StageErrno("open", shown, errno));
  for (const std::string& name : *names) {
    const std::optional<Identity> id = IdentityAt(dir, name.c_str());
    if (!id) return zb::Fail(StageErrno("stat", shown + "/" + name, errno));
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    out.push_back({*id, path});
    if (!id->dir) continue;
    const OwnedFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.get() < 0) return zb::Fail(StageErrno("open", shown + "/" + name, errno));
    if (zb::Status deeper = RecordTree(below.get(), path, shown + "/" + name, out); !deeper) return deeper;
  }
  return {};
}

// The record's text: one "<d|f> <device> <inode> <born> <changed> <size>
// <path>" per entry, each ended by a NUL, as a path may hold any other
// byte.
std::string FormatRecord(const std::vector<Recorded>& entries) {
  std::string out;
  for (const Recorded& e : entries) {
    out += fmt::format("{} {} {} {} {} {} {}", e.id.dir ? 'd' : 'f', e.id.dev, e.id.ino, e.id.born_ns, e.id.changed_ns,
                       e.id.size, e.path);
    out += '\0';
  }
  return out;
}

std::optional<std::vector<Recorded>> ParseRecord(std::string_view text) {
  std::vector<Recorded> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    Recorded r;
    if (line.size() < 2 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') return std::nullopt;
    r.id.dir = line[0] == 'd';
    line.remove_prefix(2);
    for (std::uint64_t* n : {&r.id.dev, &r.id.ino, &r.id.born_ns, &r.id.changed_ns, &r.id.size}) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos || !ParseNumber(line.substr(0, space), *n)) return std::nullopt;
      line.remove_prefix(space + 1);
    }
    if (line.empty()) return std::nullopt;
    r.path = std::string(line);
    out.push_back(std::move(r));
  }
  return out;
}

// Removes from the open folder `into` each recorded entry that is still
// the one moved there, the deepest first; a folder goes only once empty.
// Nothing is reached through a link.
void TakeBack(int into, const std::vector<Recorded>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::vector<std::string> parts;
    for (std::string_view rest = it->path;;) {
      const std::size_t slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    OwnedFd parent;
    int at = into;
    bool reached = true;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      parent = OwnedFd(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (parent.get() < 0) {
        reached = false;
        break;
      }
      at = parent.get();
    }
    if (!reached) continue;
    const std::string& name = parts.back();
    const std::optional<Identity> now = IdentityAt(at, name.c_str());
    if (!now || !it->id.Matches(*now)) continue;
    // A folder someone added to meanwhile stays, with what they added.
    (void)::unlinkat(at, name.c_str(), it->id.dir ? AT_REMOVEDIR : 0);
  }
}

}  // namespace

std::string FormatOwnTempName(const OwnTempName& name) {
  return fmt::format("{}{}-{}-{}-{}", kOwnTempPrefix, name.kind, name.pid, name.start, name.nonce);
}

std::string NewOwnTempName(std::string_view kind) {
  return FormatOwnTempName(OwnTempName{std::string(kind), ::getpid(), OwnStart(), Nonce()});
}

std::string WithKind(const OwnTempName& name, std::string_view kind) {
  OwnTempName out = name;
  out.kind = kind;
  return FormatOwnTempName(out);
}

std::optional<OwnTempName> ParseOwnTempName(std::string_view name) {
  if (!name.starts_with(kOwnTempPrefix)) return std::nullopt;
  name.remove_prefix(kOwnTempPrefix.size());
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    parts[i] = name.substr(0, dash);
    name.remove_prefix(dash + 1);
  }
  parts[3] = name;
  OwnTempName out;
  if (parts[0].empty() || !std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::nullopt;
  }
  if (!ParseNumber(parts[1], out.pid) || out.pid <= 0 || !ParseNumber(parts[2], out.start)) return std::nullopt;
  if (parts[3].size() != kNonceHex || !std::all_of(parts[3].begin(), parts[3].end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  out.kind = parts[0];
  out.nonce = parts[3];
  return out;
}

bool WriterAlive(const OwnTempName& name) {
  if (const std::optional<std::uint64_t> start = StartTime(name.pid)) return *start == name.start;
  // Without /proc only the pid can be asked about.
  if (::access("/proc/self/stat", F_OK) == 0) return false;
  return ::kill(name.pid, 0) == 0 || errno == EPERM;
}

zb::Status MoveStagedTree(int stage, int into, const std::string& shown, std::vector<std::string>& clashes) {
  const int listed = ::dup(stage);
  if (listed < 0) return zb::Fail(StageErrno("open", shown, errno));
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listed);
    return zb::Fail(StageErrno("open", shown, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string at = shown + "/" + name;
    if (::renameat2(stage, name.c_str(), into, name.c_str(), RENAME_NOREPLACE) == 0) continue;
    int err = errno;
    struct stat there {};
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace flag: ask first, then move.
      if (::fstatat(into, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (::renameat(stage, name.c_str(), into, name.c_str()) == 0) continue;
        return zb::Fail(StageErrno("rename", at, errno));
      }
      err = EEXIST;
    }
    if (err != EEXIST) return zb::Fail(StageErrno("rename", at, err));
    struct stat here {};
    if (::fstatat(into, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(stage, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(there.st_mode) ||
        !S_ISDIR(here.st_mode)) {
      clashes.push_back(name);
      continue;
    }
    const OwnedFd from(::openat(stage, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const OwnedFd to(::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0 || to.get() < 0) {
      clashes.push_back(name);
      continue;
    }
    std::vector<std::string> below;
    if (zb::Status s = MoveStagedTree(from.get(), to.get(), at, below); !s) return s;
    for (const std::string& b : below) clashes.push_back(name + "/" + b);
  }
  return {};
}

namespace {

// RecordImport, answering the record's entries.
zb::Result<std::vector<Recorded>> RecordAndMark(int into, const std::string& shown, std::string& stage_name) {
  const std::optional<OwnTempName> parsed = ParseOwnTempName(stage_name);
  if (!parsed || parsed->kind != kKindImport)
    return zb::Fail(zb::Errorf("land {}/{}: not an import", shown, stage_name));
  const std::string stage_shown = shown + "/" + stage_name;
  const OwnedFd stage(::openat(into, stage_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (stage.get() < 0) return zb::Fail(StageErrno("open", stage_shown, errno));
  const std::string tree_name(kStagedTree);
  const OwnedFd tree(::openat(stage.get(), tree_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tree.get() < 0) return zb::Fail(StageErrno("open", stage_shown + "/" + tree_name, errno));
  std::vector<Recorded> entries;
  if (zb::Status st = RecordTree(tree.get(), "", stage_shown + "/" + tree_name, entries); !st)
    return zb::Fail(st.error());
  const std::string record_name(kStagedRecord);
  const std::string record_shown = stage_shown + "/" + record_name;
  OwnedFd out(::openat(stage.get(), record_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return zb::Fail(StageErrno("create", record_shown, errno));
  const std::string text = FormatRecord(entries);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zb::Fail(StageErrno("write", record_shown, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::close(out.release()) != 0) return zb::Fail(StageErrno("close", record_shown, errno));
  // From this rename on, a cut import is taken back by its record.
  const std::string moving = WithKind(*parsed, kKindImported);
  if (::renameat(into, stage_name.c_str(), into, moving.c_str()) != 0) {
    return zb::Fail(StageErrno("rename", stage_shown, errno));
  }
  stage_name = moving;
  return entries;
}

}  // namespace

zb::Status RecordImport(int into, const std::string& shown, std::string& stage_name) {
  zb::Result<std::vector<Recorded>> entries = RecordAndMark(into, shown, stage_name);
  if (!entries) return zb::Fail(entries.error());
  return {};
}

zb::Status LandImport(int into, const std::string& shown, std::string& stage_name, std::vector<std::string>& clashes) {
  zb::Result<std::vector<Recorded>> entries = RecordAndMark(into, shown, stage_name);
  if (!entries) return zb::Fail(entries.error());
  const std::string tree_path = stage_name + "/" + std::string(kStagedTree);
  const OwnedFd tree(::openat(into, tree_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  zb::Status moved = tree.get() < 0 ? zb::Status(zb::Fail(StageErrno("open", shown + "/" + tree_path, errno)))
                                    : MoveStagedTree(tree.get(), into, shown, clashes);
  if (!moved || !clashes.empty()) TakeBack(into, *entries);
  return moved;
}

bool TakeBackImport(const std::string& stage) {
  const fs::path path(stage);
  {
    const OwnedFd into(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const OwnedFd staged(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (into.get() < 0 || staged.get() < 0) return false;
    std::string text;
    const OwnedFd record(::openat(staged.get(), std::string(kStagedRecord).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (record.get() >= 0) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(record.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    // A record that cannot be read names nothing to take back; the staged
    // folder goes all the same.
    if (const std::optional<std::vector<Recorded>> entries = ParseRecord(text)) TakeBack(into.get(), *entries);
  }
  return RemoveTree(path);
}

std::size_t SweepOwnLeftovers(const std::string& root, const std::vector<std::string>& skip) {
  std::size_t removed = 0;
  std::vector<std::pair<fs::path, OwnTempName>> stages;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    const std::string name = p.filename().string();
    const std::optional<OwnTempName> own = ParseOwnTempName(name);
    if (fs::is_directory(st)) {
      if (name == ".git" || std::find(skip.begin(), skip.end(), p.string()) != skip.end()) {
        it.disable_recursion_pending();
      } else if (own && (own->kind == kKindImport || own->kind == kKindImported)) {
        // Handled once the walk is over: finishing one adds entries to the
        // folder being walked.
        it.disable_recursion_pending();
        stages.emplace_back(p, *own);
      }
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    if (own) {
      if (own->kind == kKindWrite && !WriterAlive(*own) && ::unlink(p.c_str()) == 0) ++removed;
      continue;
    }
    if (!IsReplaceTempName(name)) continue;
    const fs::file_time_type written = it->last_write_time(sec);
    if (sec || fs::file_time_type::clock::now() - written < kReplaceTempStaleAfter) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  for (const auto& [path, own] : stages) {
    if (WriterAlive(own)) continue;
    const bool done = own.kind == kKindImported ? TakeBackImport(path.string()) : RemoveTree(path);
    if (done) ++removed;
  }
  return removed;
}

}  // namespace quillnest::fileops
