// Crash reports: their file, listing, pruning and the once-only panic handler.
#include "pkg/desktop/native/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/logging/ring.h"

namespace quillnest::desktop::native {

namespace fs = std::filesystem;
using zarvo::base::Time;

namespace {

// The broken-down local time of `t` and the zone offset it was taken at.
std::tm LocalParts(const Time& t, long* offset) {
  // localtime_r fills a tm owned by the caller, where localtime would share one static buffer
  // between threads. tm_gmtoff is the offset in force at `t` itself, so a time in July gets the
  // summer offset even when it is read in winter.
  std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  localtime_r(&s, &tm);
  if (offset != nullptr) *offset = tm.tm_gmtoff;
  return tm;
}

Time LocalTime(const Time& t) {
  long offset = 0;
  LocalParts(t, &offset);
  return t.In(static_cast<std::int32_t>(offset));
}

// Takes exactly `n` decimal digits. The loop does the checking, since from_chars alone would
// accept "-1" and would stop quietly after the 1 of "1x". `out` is untouched when this returns
// false.
bool ParseDigits(std::string_view text, std::size_t n, int* out) {
  if (text.size() != n) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::from_chars(text.data(), text.data() + text.size(), *out);
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct FoundFile {
  fs::path path;
  // The name without `ext`; PruneCrashRecords pairs a dump with its record by it.
  std::string stem;
  std::chrono::system_clock::time_point modified;
};

// Regular files of the folder whose names end in `ext`, newest first.
std::vector<FoundFile> FilesEndingIn(const fs::path& dir, std::string_view ext) {
  std::vector<FoundFile> out;
  std::error_code ec;
  // An absent or unreadable folder sets `ec` at once and yields an empty list; an error midway
  // ends the walk with the files found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (!EndsWith(name, ext)) continue;
    // A file can vanish between the listing and this call; it is then left out rather than sorted
    // by a meaningless time.
    auto mtime = it->last_write_time(fec);
    if (fec) continue;
    // last_write_time counts on the file clock; to_sys moves it to the system clock, on which the
    // pruning cutoff is expressed.
    out.push_back({it->path(), name.substr(0, name.size() - ext.size()), std::chrono::file_clock::to_sys(mtime)});
  }
  std::sort(out.begin(), out.end(), [](const FoundFile& a, const FoundFile& b) { return a.modified > b.modified; });
  return out;
}

}  // namespace

// At 07:05:09 local time on 29 December 2026, pid 4242 gives 20261229-070509-4242-panic.log.
// Zero-padded fields with the largest unit first let names sort by local time. The same second and
// pid give the same name again.
std::string CrashFileName(const Time& time, std::int64_t pid) {
  std::tm tm = LocalParts(time, nullptr);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}-{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, pid, kCrashKindPanic, kCrashRecordExt);
}

// Leaves `path` empty, as nothing but the name is known here; ScanCrashRecords fills it in.
std::optional<CrashRecord> ParseCrashFileName(std::string_view file_name) {
  if (!EndsWith(file_name, kCrashRecordExt)) return std::nullopt;
  std::string_view id = file_name.substr(0, file_name.size() - kCrashRecordExt.size());
  // <date>-<time>-<pid>-<kind>
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = id.find('-', start);
    // After three parts the rest is taken whole, so a kind may itself hold dashes:
    // "20261229-070509-4242-a-b" ends in the kind "a-b".
    if (parts.size() == 3 || dash == std::string_view::npos) {
      parts.push_back(id.substr(start));
      break;
    }
    parts.push_back(id.substr(start, dash - start));
    start = dash + 1;
  }
  if (parts.size() != 4 || parts[2].empty() || parts[3].empty()) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of these tests matters: substr throws when its start lies past the end, so the
  // lengths 8 and 6 are checked before the calls that start further into a part.
  if (!ParseDigits(parts[0].substr(0, 4), 4, &year) || parts[0].size() != 8 ||
      !ParseDigits(parts[0].substr(4, 2), 2, &month) || !ParseDigits(parts[0].substr(6, 2), 2, &day) ||
      parts[1].size() != 6 || !ParseDigits(parts[1].substr(0, 2), 2, &hour) ||
      !ParseDigits(parts[1].substr(2, 2), 2, &minute) || !ParseDigits(parts[1].substr(4, 2), 2, &second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t pid = 0;
  // from_chars stops at the first character that is no digit, so `ptr` has to reach the end: "42x"
  // is refused. A number too large for 64 bits is refused through `ec`.
  auto [ptr, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), pid);
  if (ec != std::errc() || ptr != parts[2].data() + parts[2].size() || pid < 0) return std::nullopt;

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving time applied on that date; a fixed 0 would
  // read summer names an hour off.
  tm.tm_isdst = -1;
  std::time_t s = std::mktime(&tm);
  CrashRecord record;
  record.id = std::string(id);
  record.time = LocalTime(Time::Unix(s));
  record.pid = pid;
  record.kind = std::string(parts[3]);
  return record;
}

std::string CrashReportText(const PanicDetails& details) {
  return fmt::format(fmt::runtime(kFmtCrashReport), LocalTime(details.time).FormatRFC3339Nano(), details.error,
                     details.stack, details.full_stack);
}

std::string WriteCrashReport(const fs::path& crashes_dir, const PanicDetails& details, std::int64_t pid) {
  const std::string text = CrashReportText(details);
  // Goes to stderr before any file work, so the text is out even when the folder or the file
  // cannot be made.
  std::fwrite(text.data(), 1, text.size(), stderr);

  std::error_code ec;
  fs::create_directories(crashes_dir, ec);
  if (ec) return {};
  // The umask may have taken bits away; the folder is meant to be readable.
  fs::permissions(crashes_dir, fs::perms(0755), ec);
  const fs::path path = crashes_dir / CrashFileName(details.time, pid);
  // A report of the same name is replaced. The umask cuts the mode given here too, which is why
  // fchmod sets it again.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from `done`. A failure leaves
  // `done` short, and the caller then gets an empty path.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == text.size() ? path.string() : std::string();
}

std::vector<CrashRecord> ScanCrashRecords(const fs::path& crashes_dir) {
  std::vector<CrashRecord> records;
  for (const FoundFile& f : FilesEndingIn(crashes_dir, kCrashRecordExt)) {
    auto record = ParseCrashFileName(f.path.filename().string());
    if (!record) continue;
    record->path = f.path.string();
    records.push_back(std::move(*record));
  }
  // The files arrive by modification time. Ids begin with the time in the name, so this order is
  // oldest first, and PanicErrorOf relies on it when it walks from the back.
  std::sort(records.begin(), records.end(), [](const CrashRecord& a, const CrashRecord& b) { return a.id < b.id; });
  // Of 23 records the first 3 go. The size test is needed because in a shorter list end() -
  // kCrashListLimit would lie before begin().
  if (records.size() > kCrashListLimit) records.erase(records.begin(), records.end() - kCrashListLimit);
  return records;
}

std::size_t PruneCrashRecords(const fs::path& crashes_dir, const Time& now) {
  // Age is judged by the modification time, not by the time in the name.
  const auto cutoff = now.ToSysTime() - std::chrono::seconds(kCrashMaxAgeSeconds);
  std::size_t removed = 0;
  auto remove = [&](const FoundFile& f) {
    std::error_code ec;
    if (fs::remove(f.path, ec)) ++removed;
  };
  // Keeps the newest `keep` of the files that are not too old and returns
  // them.
  auto prune = [&](std::vector<FoundFile> files, std::size_t keep) {
    // Relies on FilesEndingIn listing the newest first. Of 25 records with 2 too old, the 20
    // newest stay and 5 go.
    std::vector<FoundFile> kept;
    for (FoundFile& f : files) {
      if (f.modified < cutoff || kept.size() >= keep)
        remove(f);
      else
        kept.push_back(std::move(f));
    }
    return kept;
  };
  // A .log file whose name does not parse is neither counted nor deleted.
  std::vector<FoundFile> records;
  for (FoundFile& f : FilesEndingIn(crashes_dir, kCrashRecordExt))
    if (ParseCrashFileName(f.path.filename().string())) records.push_back(std::move(f));
  // Has to come before the dumps are looked at: from here on `records` holds the survivors, so a
  // dump whose record was just deleted goes as well.
  records = prune(std::move(records), kCrashKeepRecords);
  // A dump is only of use beside the record that says what crashed, so
  // dumps without one go first and take none of the places kept.
  std::vector<FoundFile> dumps;
  for (FoundFile& dump : FilesEndingIn(crashes_dir, kCrashDumpExt)) {
    bool has_record =
        std::any_of(records.begin(), records.end(), [&](const FoundFile& r) { return r.stem == dump.stem; });
    if (has_record)
      dumps.push_back(std::move(dump));
    else
      remove(dump);
  }
  prune(std::move(dumps), kCrashKeepDumps);
  return removed;
}

CrashHandler::CrashHandler(fs::path crashes_dir, std::shared_ptr<logging::Ring> ring, std::int64_t pid)
    : crashes_dir_(std::move(crashes_dir)), ring_(std::move(ring)), pid_(pid) {}

void CrashHooks::Emit(std::string_view, std::string) {}
void CrashHooks::SuppressBrowsers() {}
void CrashHooks::Dialog(std::string_view, std::string_view, std::string_view) {}

void CrashHandler::SetHooks(std::shared_ptr<CrashHooks> hooks) {
  std::lock_guard lock(hooks_mu_);
  hooks_ = std::move(hooks);
}

void CrashHandler::Handle(const PanicDetails& details) {
  // An exception leaving Run would keep once_ open, and the next panic would do all the work
  // again; Step holds back what the steps throw.
  std::call_once(once_, [&] { Run(details); });
}

namespace {

// The handler's steps do not stop one another: a step that throws is
// skipped and the next one still runs.
template <typename F>
void Step(F&& step) {
  try {
    step();
  } catch (...) {}
}

}  // namespace

void CrashHandler::Run(const PanicDetails& details) {
  // The report comes first because the later steps reach into the running program, and the dialog
  // may stay open for a long time.
  Step([&] { WriteCrashReport(crashes_dir_, details, pid_); });

  if (ring_)
    Step([&] {
      logging::LogEntry entry;
      entry.Timestamp = details.time.FormatRFC3339Nano();
      entry.Level = "error";
      entry.Message = fmt::format(fmt::runtime(kFmtPanicLog), details.error);
      entry.Fields["stack"] = details.stack;
      ring_->Append(std::move(entry));
    });

  // Copied under the lock and used outside it, so SetHooks need not wait for an open dialog. The
  // copy also keeps the hooks alive if they are replaced meanwhile.
  std::shared_ptr<CrashHooks> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks = hooks_;
  }
  if (!hooks) return;
  // Sent before the dialog step, which holds this thread until the dialog is closed.
  Step([&] {
    boost::json::object data;
    data["error"] = details.error;
    data["time"] = details.time.FormatRFC3339Nano();
    data["stack"] = details.stack;
    data["fullStack"] = details.full_stack;
    hooks->Emit(kCrashEventName, boost::json::serialize(data));
  });
  Step([&] { hooks->SuppressBrowsers(); });
  Step([&] {
    hooks->Dialog(kCrashDialogTitle, fmt::format(fmt::runtime(kFmtCrashDialogMessage), details.error),
                  kCrashDialogButton);
  });
}

}  // namespace quillnest::desktop::native
