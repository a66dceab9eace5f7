// Listing and moving crash logs.
#include "pkg/diagcrash/diagcrash.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/config/config.h"

namespace quillnest::diagcrash {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

zb::Error Wrapped(std::string_view prefix, const std::error_code& ec) {
  return zb::Error(fmt::format("{}{}", prefix, ec.message()));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Moves `from` to `to` unless `to` exists: true when moved, false when the
// name was taken; other failures in `ec`.
bool MoveNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // The caller reads false with a clear `ec` as "name taken", so an error left over from an
  // earlier attempt must not survive into this one.
  ec.clear();
  // The kernel checks for the target and renames in one step, so a file created under `to` in the
  // meantime is not overwritten, as it could be after a separate existence check.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS mean the flag or the call is unsupported here, so they fall through to the
  // hard link; any other error is final.
  if (errno != EINVAL && errno != ENOSYS) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // A file system without the flag: a hard link also refuses a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // Linking first and unlinking second keeps the log reachable under at least one name throughout.
  if (::unlink(from.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
  return true;
}

}  // namespace

std::string LogsDir() { return (fs::path(config::ResolveDataDir(config::Get().DataDir)) / kLogsFolder).string(); }

zb::Result<std::vector<std::string>> Pending(std::string_view logs_dir) {
  const fs::path dir(logs_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return zb::Fail(Wrapped(kErrReadLogsDir, ec));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return zb::Fail(Wrapped(kErrReadLogsDir, ec));
    const std::string name = it->path().filename().string();
    // Both ends must match: "crash-x.txt" fails on the suffix and "mycrash-1.log" on the prefix.
    if (!name.starts_with(kCrashPrefix) || !name.ends_with(kCrashSuffix)) continue;
    std::error_code type_ec;
    // A folder may be named like a log. When the type can't be read, this is false and the entry
    // stays listed.
    if (it->is_directory(type_ec)) continue;
    names.push_back(name);
  }
  // Directory iteration has no defined order. The sort compares characters, not numbers, so
  // "crash-10.log" comes before "crash-2.log".
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back((dir / n).string());
  return out;
}

zb::Status MarkReplayed(std::string_view path) {
  if (path.empty()) return {};
  const fs::path from(path);
  std::error_code ec;
  const fs::file_status st = fs::status(from, ec);
  // A missing file counts as gone whether or not `status` also reports an error for it; other
  // errors, such as a denied lookup, are returned.
  if (ec || !fs::exists(st)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return zb::Fail(Wrapped(kErrStatCrashFile, ec));
  }
  const fs::path replayed = from.parent_path() / kReplayedFolder;
  fs::create_directories(replayed, ec);
  if (ec) return zb::Fail(Wrapped(kErrMkdirReplayed, ec));
  // Sets mode 0755 regardless of the umask. A failure here does not stop the move: `ec` is not
  // read before MoveNoReplace clears it.
  fs::permissions(replayed,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  const std::string stem = from.stem().string();
  const std::string ext = from.extension().string();
  // Counts up until a name is free: for "crash-2.log" it tries "crash-2.log", "crash-2-1.log",
  // then "crash-2-2.log". Trying the move itself, rather than looking for a free name first,
  // leaves no gap in which another process could take the name.
  for (int n = 0;; ++n) {
    const fs::path to = replayed / (n == 0 ? from.filename().string() : fmt::format("{}-{}{}", stem, n, ext));
    if (MoveNoReplace(from, to, ec)) return {};
    if (!ec) continue;  // the name is taken: the older file stays
    // The log can vanish after the check above, which counts as done. The second look at `from` is
    // needed because the same error also arises when the target folder is missing.
    if (ec == std::errc::no_such_file_or_directory && !fs::exists(from)) return {};
    return zb::Fail(Wrapped(kErrRenameCrashFile, ec));
  }
}

CrashBody SplitCrashBody(std::string text) {
  CrashBody out;
  std::string_view first(text);
  // Without a line feed the whole text is the header line. In a text with "\r\n" endings the "\r"
  // stays here and goes with the trimming below.
  if (const std::size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  while (!first.empty() && IsSpace(first.front())) first.remove_prefix(1);
  while (!first.empty() && IsSpace(first.back())) first.remove_suffix(1);
  // `first` points into `text`, so the header must be copied out before `text` is moved into the
  // body.
  out.header = std::string(first);
  out.body = std::move(text);
  return out;
}

}  // namespace quillnest::diagcrash
