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

// Moves an import extracted whole into the folder it lies in, then drops
// what could not move.
bool FinishImport(const fs::path& stage) {
  const OwnedFd parent(::open(stage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const OwnedFd staged(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0 || staged.get() < 0) return false;
  std::vector<std::string> clashes;
  if (!MoveStagedTree(staged.get(), parent.get(), stage.parent_path().string(), clashes)) return false;
  return RemoveTree(stage);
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
  if (parts[3].size() != kNonceHex ||
      !std::all_of(parts[3].begin(), parts[3].end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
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
    const bool done = own.kind == kKindImported ? FinishImport(path) : RemoveTree(path);
    if (done) ++removed;
  }
  return removed;
}

}  // namespace quillnest::fileops
