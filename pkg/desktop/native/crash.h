// Crash reports of the desktop host: the report file a panic leaves in the
// crashes folder, the listing of the reports kept there and their pruning,
// and the panic handler that writes the report, logs it, tells the page and
// shows the crash dialog exactly once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/time.h"

namespace quillnest::logging {
class Ring;
}

namespace quillnest::desktop::native {

// The folder below the data folder that holds crash reports and dumps.
inline constexpr std::string_view kCrashesDirName = "crashes";
inline constexpr std::string_view kCrashKindPanic = "panic";
inline constexpr std::string_view kCrashRecordExt = ".log";
inline constexpr std::string_view kCrashDumpExt = ".dmp";
// Housekeeping limits: anything older goes, then only the newest are kept.
inline constexpr std::int64_t kCrashMaxAgeSeconds = 30 * 24 * 60 * 60;
inline constexpr std::size_t kCrashKeepRecords = 20;
inline constexpr std::size_t kCrashKeepDumps = 5;
// The listing shows at most this many records.
inline constexpr std::size_t kCrashListLimit = 20;

// Fixed texts.
inline constexpr std::string_view kFmtCrashReport =
    "quillnest crash report\nTime: {}\nError: {}\n\nStackTrace:\n{}\n\nFullStackTrace:\n{}\n";
inline constexpr std::string_view kFmtPanicLog = "panic: {}";
inline constexpr std::string_view kCrashEventName = "quillnest:crash";
inline constexpr std::string_view kCrashDialogTitle = "quillnest — Crash";
inline constexpr std::string_view kFmtCrashDialogMessage =
    "quillnest encountered a fatal error and must close.\n\nError: {}\n\n"
    "A crash report has been saved to the logs directory.";
inline constexpr std::string_view kCrashDialogButton = "Close";

// What a panic leaves to its handler.
struct PanicDetails {
  std::string stack;       // the panicking thread's stack
  std::string error;       // the thrown value as text
  zarvo::base::Time time;  // when it happened
  std::string full_stack;  // every thread's stack, where known
};

// One crash report or dump as listed from the crashes folder.
struct CrashRecord {
  std::string id;  // the file name without its extension
  std::string path;
  zarvo::base::Time time;  // from the name, in local time
  std::int64_t pid = 0;
  std::string kind;  // "panic", or the native handler's kind
};

// "<YYYYMMDD>-<HHMMSS>-<pid>-panic.log" for a panic at `time` (local time).
std::string CrashFileName(const zarvo::base::Time& time, std::int64_t pid);
// Reads a record's name as CrashFileName writes it; nullopt for any other.
std::optional<CrashRecord> ParseCrashFileName(std::string_view file_name);
// The report's text (time in local time, RFC 3339 with its fraction).
std::string CrashReportText(const PanicDetails& details);
// Writes the report into `crashes_dir` (created 0755, the file 0644) and
// returns its path; empty when it could not be written. The program goes
// down anyway, so a failure is not reported further.
std::string WriteCrashReport(const std::filesystem::path& crashes_dir, const PanicDetails& details, std::int64_t pid);

// The crash records in `crashes_dir`: ordered by id, the last
// kCrashListLimit of that order. An absent folder has none.
std::vector<CrashRecord> ScanCrashRecords(const std::filesystem::path& crashes_dir);
// Deletes the records modified more than kCrashMaxAgeSeconds before `now`
// and all but the kCrashKeepRecords newest of the rest; then every dump
// without a remaining record of the same name, and of the other dumps those
// as old and all but the kCrashKeepDumps newest. Returns how many files went.
std::size_t PruneCrashRecords(const std::filesystem::path& crashes_dir, const zarvo::base::Time& now);

// What the handler reaches of the running program; called on the panicking
// thread, which may be the UI thread. Each step does nothing by default.
class CrashHooks {
 public:
  virtual ~CrashHooks() = default;
  // Dispatches an event with a JSON payload to the main window.
  virtual void Emit(std::string_view name, std::string data_json);
  // Hides every embedded browser window so the dialog is not covered.
  virtual void SuppressBrowsers();
  // Shows a modal message dialog and returns once it is closed.
  virtual void Dialog(std::string_view title, std::string_view message, std::string_view button);
};

// The program's one panic handler. Handle runs its work at most once:
// a later panic, on any thread, waits until the first one's work (its
// dialog included) is done and then returns without doing anything. Each
// step runs whatever the steps before it did.
//
// Thread-safe: hooks_mu_ guards the hooks, which are set once the window
// exists and read outside the lock.
class CrashHandler {
 public:
  CrashHandler(std::filesystem::path crashes_dir, std::shared_ptr<logging::Ring> ring, std::int64_t pid);

  void SetHooks(std::shared_ptr<CrashHooks> hooks);
  void Handle(const PanicDetails& details);

 private:
  void Run(const PanicDetails& details);

  const std::filesystem::path crashes_dir_;
  const std::shared_ptr<logging::Ring> ring_;
  const std::int64_t pid_;
  std::once_flag once_;
  std::mutex hooks_mu_;
  std::shared_ptr<CrashHooks> hooks_;  // guarded by hooks_mu_; null: none
};

// The crash dialog through GTK, on the toolkit's thread only: a modal
// error message with one button, kept above the other windows. Returns once
// it is closed; the loop keeps running meanwhile (GTK's nested loop), so
// the page still takes the crash event.
void RunMessageDialog(std::string_view title, std::string_view message, std::string_view button);

}  // namespace quillnest::desktop::native
