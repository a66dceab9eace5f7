// The crash session: a record in the data folder naming the running
// process, written at start and removed by a clean stop. A record that is
// still there at the next start means the run before ended without its
// stop (killed, aborted, a panic, the machine gone), and that start keeps a
// boot crash report (the record, the panic's error when that run left a
// report, and the last log lines of that run) for the page's crash notice.
// The crash dialog belongs to a crash of the running process only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/entry.h"
#include "zarvo/base/time.h"

namespace quillnest::desktop::native {

// The record's file in the data folder.
inline constexpr std::string_view kCrashSessionFileName = "crash-session.json";
// How many of the previous run's last log entries the report keeps.
inline constexpr std::size_t kBootCrashLogEntries = 20;

// Fixed texts.
inline constexpr std::string_view kErrPreviousRunUnclean = "the previous run ended unexpectedly";

// What the record names: the process and when it started.
struct CrashSessionRecord {
  std::int64_t pid = 0;
  std::string started;  // RFC 3339, UTC

  friend bool operator==(const CrashSessionRecord&, const CrashSessionRecord&) = default;
};

struct CrashSessionClaim {
  // The run before left its record behind.
  bool previous_unclean = false;
  // That record as read; a record that could not be read has pid 0 and no
  // start.
  std::optional<CrashSessionRecord> previous;
};

// Reads the record the previous run left in `data_dir` and writes this
// process's own in its place. A record naming a process that still runs
// (another copy, where the build allows several) is not taken for an
// unclean end. Failing to write is not reported: the program runs anyway,
// only the next start cannot tell.
CrashSessionClaim ClaimCrashSession(const std::filesystem::path& data_dir, std::int64_t pid,
                                    const zarvo::base::Time& now);
// Removes the record when it still names `pid` (a copy started since has
// its own).
void EndCrashSession(const std::filesystem::path& data_dir, std::int64_t pid);

// The report the page's crash notice shows at the start after an unclean
// end.
struct BootCrashReport {
  std::string time;   // RFC 3339: the previous run's last log entry, else its start
  std::string error;  // the panic's error when that run left a report, else kErrPreviousRunUnclean
  std::int64_t pid = 0;
  std::string started;
  std::vector<logging::LogEntry> recent;  // that run's last entries, oldest first
};

// The report for an unclean previous end, nullopt for a clean one.
// `crashes_dir` holds the reports panics left (the newest of the previous
// process's gives the error); `recent` are the log entries restored at
// start, of which those older than `this_start` are the previous run's.
std::optional<BootCrashReport> FinishBootCrashReport(const CrashSessionClaim& claim,
                                                     const std::filesystem::path& crashes_dir,
                                                     std::span<const logging::LogEntry> recent,
                                                     const zarvo::base::Time& this_start);

// The report as the page reads it: {"time", "error", "pid", "started",
// "logs": [{"ts", "level", "msg"}]}.
std::string BootCrashReportJSON(const BootCrashReport& report);

}  // namespace quillnest::desktop::native
