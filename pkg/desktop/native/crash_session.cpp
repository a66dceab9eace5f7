// The crash session's record and the boot crash report.
#include "pkg/desktop/native/crash_session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "pkg/desktop/native/crash.h"

namespace quillnest::desktop::native {

namespace fs = std::filesystem;
namespace json = boost::json;
using zarvo::base::Time;

namespace {

fs::path RecordPath(const fs::path& data_dir) { return data_dir / kCrashSessionFileName; }

// An empty file gives an empty string, not nullopt, so ClaimCrashSession still sees that a record
// was there.
std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record as written; pid 0 and no start for anything else.
CrashSessionRecord ParseRecord(std::string_view text) {
  CrashSessionRecord r;
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return r;
  const json::object& o = v.get_object();
  // The fields are read independently: a pid that is no integer stays 0 while a valid start is
  // still taken.
  if (const json::value* pid = o.if_contains("pid"); pid && pid->is_int64()) r.pid = pid->get_int64();
  if (const json::value* s = o.if_contains("started"); s && s->is_string()) r.started = std::string(s->get_string());
  return r;
}

bool ProcessRuns(std::int64_t pid) {
  // kill gives 0 and negative ids a meaning of their own (0 is the caller's process group), so the
  // pid 0 of an unreadable record would otherwise seem to run.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and just checks the target. EPERM means that the process exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Written beside and renamed over, so a crash while writing never leaves a
// half record that reads as another process's.
void WriteRecord(const fs::path& path, const CrashSessionRecord& r) {
  const std::string text = json::serialize(json::object{{"pid", r.pid}, {"started", r.started}});
  // In the same folder as the record, since rename replaces a file in one step only within one
  // file system.
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  // A text cut short is never renamed into place; the old record, if there is one, then stays and
  // the temporary file is removed.
  if (done == text.size()) fs::rename(tmp, path, ec);
  if (done != text.size() || ec) fs::remove(tmp, ec);
}

// The "Error:" line of the newest report the process `pid` left.
std::string PanicErrorOf(const fs::path& crashes_dir, std::int64_t pid) {
  if (pid <= 0) return {};
  std::vector<CrashRecord> records = ScanCrashRecords(crashes_dir);
  // Walks from the newest id back, so if several runs had the same pid the latest report counts.
  // Reports beyond the kCrashListLimit that ScanCrashRecords returns are not seen.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->pid != pid || it->kind != kCrashKindPanic) continue;
    std::optional<std::string> text = ReadWhole(it->path);
    if (!text) return {};
    // Has to match the "Error:" line of kFmtCrashReport. The newline in front ties it to the start
    // of a line, and the first match comes before the stacks.
    constexpr std::string_view kErrorLine = "\nError: ";
    const std::size_t at = text->find(kErrorLine);
    if (at == std::string::npos) return {};
    const std::size_t from = at + kErrorLine.size();
    // "\nError: boom: index 7\n" gives "boom: index 7"; of an error with several lines the first
    // is taken.
    return text->substr(from, text->find('\n', from) - from);
  }
  return {};
}

}  // namespace

CrashSessionClaim ClaimCrashSession(const fs::path& data_dir, std::int64_t pid, const Time& now) {
  CrashSessionClaim claim;
  const fs::path path = RecordPath(data_dir);
  // The old record has to be read before WriteRecord below replaces it.
  if (std::optional<std::string> text = ReadWhole(path)) {
    CrashSessionRecord previous = ParseRecord(*text);
    // Process ids are reused, so the old record may carry this process's own id. ProcessRuns would
    // find that one running and hide the unclean end, hence the separate test.
    if (previous.pid == pid || !ProcessRuns(previous.pid)) {
      claim.previous_unclean = true;
      claim.previous = std::move(previous);
    }
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  WriteRecord(path, CrashSessionRecord{pid, now.UTC().FormatRFC3339Nano()});
  return claim;
}

void EndCrashSession(const fs::path& data_dir, std::int64_t pid) {
  const fs::path path = RecordPath(data_dir);
  std::optional<std::string> text = ReadWhole(path);
  // A record that cannot be parsed has pid 0 and therefore stays for the next start to find.
  if (!text || ParseRecord(*text).pid != pid) return;
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<BootCrashReport> FinishBootCrashReport(const CrashSessionClaim& claim, const fs::path& crashes_dir,
                                                     std::span<const logging::LogEntry> recent,
                                                     const Time& this_start) {
  if (!claim.previous_unclean) return std::nullopt;
  BootCrashReport report;
  const CrashSessionRecord previous = claim.previous.value_or(CrashSessionRecord{});
  report.pid = previous.pid;
  report.started = previous.started;
  // The restored entries come first; those logged since this run started
  // are its own.
  std::vector<logging::LogEntry> before;
  for (const logging::LogEntry& e : recent) {
    // An entry whose timestamp does not parse cannot be assigned to a run and is left out.
    auto at = Time::ParseRFC3339(e.Timestamp);
    if (at && *at < this_start) before.push_back(e);
  }
  // With 25 earlier entries `from` is 5, and entries 5 to 24 are kept; with 20 or fewer it is 0,
  // which also keeps the unsigned subtraction from wrapping.
  const std::size_t from = before.size() > kBootCrashLogEntries ? before.size() - kBootCrashLogEntries : 0;
  report.recent.assign(before.begin() + static_cast<std::ptrdiff_t>(from), before.end());
  report.time = !report.recent.empty() ? report.recent.back().Timestamp : previous.started;
  report.error = PanicErrorOf(crashes_dir, previous.pid);
  // Covers a run that left no report as well as a report that is unreadable or has an empty error.
  if (report.error.empty()) report.error = std::string(kErrPreviousRunUnclean);
  return report;
}

std::string BootCrashReportJSON(const BootCrashReport& report) {
  json::array logs;
  // The page gets three members of an entry; its Fields, where the panic handler puts the stack,
  // are not passed on.
  for (const logging::LogEntry& e : report.recent)
    logs.push_back(json::object{{"ts", e.Timestamp}, {"level", e.Level}, {"msg", e.Message}});
  return json::serialize(json::object{{"time", report.time},
                                      {"error", report.error},
                                      {"pid", report.pid},
                                      {"started", report.started},
                                      {"logs", std::move(logs)}});
}

}  // namespace quillnest::desktop::native
