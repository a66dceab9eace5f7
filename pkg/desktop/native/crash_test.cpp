/*
 * Checks the crash handler through what it leaves behind: files in a temporary folder, entries in
 * a log ring and calls to recording hooks. The first tests feed made-up panics straight to Handle,
 * and one lets a child process die through std::terminate. The rest cover the crash folder: names
 * are built and parsed back, and files with chosen modification times are pruned or listed. The
 * made-up cases share a fixed Unix time, so names, timestamps and ages can be compared exactly.
 */
#include "pkg/desktop/native/crash.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/desktop/native/crash_terminate.h"
#include "pkg/logging/ring.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::desktop::native {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using zarvo::base::Time;

// Sorted because a directory iterator promises no order. A folder that cannot be opened yields an
// empty list through `ec` instead of an exception.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

PanicDetails Details(std::string error) {
  return PanicDetails{"goroutine 1:\nmain.crash()", std::move(error), Time::Unix(1798500000, 120000000), "all threads"};
}

TEST(CrashHandler, TwoPanicsLeaveOneReportEntryEventAndDialog) {
  TempDir dir;
  const fs::path crashes = fs::path(dir.path()) / kCrashesDirName;
  auto ring = std::make_shared<logging::Ring>(100);
  CrashHandler handler(crashes, ring, 4242);
  // Counts the calls and keeps the last arguments. The counters are atomic because two threads
  // call Handle at once; the strings are plain and are read after both threads have been joined.
  struct Recorder final : CrashHooks {
    void Emit(std::string_view name, std::string data) override {
      ++events;
      event_name = name;
      event_json = std::move(data);
    }
    void SuppressBrowsers() override { ++suppressed; }
    void Dialog(std::string_view title, std::string_view message, std::string_view button) override {
      ++dialogs;
      dialog_title = title;
      dialog_message = message;
      dialog_button = button;
    }
    std::atomic<int> events{0}, suppressed{0}, dialogs{0};
    std::string event_name, event_json, dialog_title, dialog_message, dialog_button;
  };
  auto recorder = std::make_shared<Recorder>();
  handler.SetHooks(recorder);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&handler, i] { handler.Handle(Details("boom " + std::to_string(i))); });
  for (auto& t : threads) t.join();
  // A panic after the first has been dealt with must add nothing either: three calls, and the
  // counts below stay at one.
  handler.Handle(Details("later"));

  const std::vector<std::string> names = Names(crashes);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], CrashFileName(Details("").time, 4242));
  EXPECT_TRUE(names[0].ends_with("-4242-panic.log")) << names[0];
  const std::string report = ReadFile((crashes / names[0]).string());
  EXPECT_TRUE(report.starts_with("quillnest crash report\nTime: ")) << report;
  // "Error: " is 7 characters and "boom 0" is 6, so this cuts out the winning panic's text. Which
  // thread wins is open, and the later checks compare against whichever it was.
  const std::string error = report.substr(report.find("Error: ") + 7, 6);
  EXPECT_TRUE(error == "boom 0" || error == "boom 1") << report;
  EXPECT_NE(report.find("\n\nStackTrace:\ngoroutine 1:\nmain.crash()\n\nFullStackTrace:\nall threads\n"),
            std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(crashes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((crashes / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto entries = ring->QueryLogs({});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Level, "error");
  EXPECT_EQ((*entries)[0].Message, "panic: " + error);
  EXPECT_EQ((*entries)[0].Caller, "");
  EXPECT_EQ((*entries)[0].Timestamp, "2026-12-28T23:20:00.12Z");
  EXPECT_EQ(*(*entries)[0].Fields["stack"].Get<std::string>(), "goroutine 1:\nmain.crash()");

  EXPECT_EQ(recorder->events.load(), 1);
  EXPECT_EQ(recorder->event_name, "quillnest:crash");
  auto data = boost::json::parse(recorder->event_json).as_object();
  EXPECT_EQ(data["error"].as_string(), error);
  EXPECT_EQ(data["time"].as_string(), "2026-12-28T23:20:00.12Z");
  EXPECT_EQ(data["stack"].as_string(), "goroutine 1:\nmain.crash()");
  EXPECT_EQ(data["fullStack"].as_string(), "all threads");
  EXPECT_EQ(recorder->suppressed.load(), 1);
  EXPECT_EQ(recorder->dialogs.load(), 1);
  EXPECT_EQ(recorder->dialog_title, "quillnest — Crash");
  EXPECT_EQ(recorder->dialog_message, "quillnest encountered a fatal error and must close.\n\nError: " + error +
                                          "\n\nA crash report has been saved to the logs directory.");
  EXPECT_EQ(recorder->dialog_button, "Close");
}

TEST(CrashHandler, AFailingStepDoesNotStopTheOthers) {
  TempDir dir;
  // The crashes folder cannot be made: a file stands in its place.
  const fs::path crashes = fs::path(dir.path()) / "blocked";
  std::ofstream(crashes) << "x";
  auto ring = std::make_shared<logging::Ring>(100);
  CrashHandler handler(crashes / kCrashesDirName, ring, 1);
  // Emit throws while Dialog still counts, so the dialog check shows that an exception from one
  // hook is contained and the other step still runs.
  struct Failing final : CrashHooks {
    void Emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
    void Dialog(std::string_view, std::string_view, std::string_view) override { ++dialogs; }
    int dialogs = 0;
  };
  auto hooks = std::make_shared<Failing>();
  handler.SetHooks(hooks);
  handler.Handle(Details("boom"));
  auto entries = ring->QueryLogs({});
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(hooks->dialogs, 1);
}

// An exception nothing catches, on a thread of its own, ends the program
// through the crash handler: one report naming the thrown text and the
// stack, then the abort.
TEST(CrashTerminateDeathTest, AnUncaughtExceptionLeavesAReportAndAborts) {
  TempDir dir;
  const fs::path crashes = fs::path(dir.path()) / kCrashesDirName;
  // The block runs in a child process, so the installed handler and the abort do not touch the
  // test program itself. What comes back is the signal and the files on disk, which the checks
  // below read.
  EXPECT_EXIT(
      {
        InstallTerminateHandler(std::make_shared<CrashHandler>(crashes, nullptr, 7));
        std::thread([] { throw std::runtime_error("lost in a worker"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "");
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(crashes)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].filename().string().ends_with("-7-panic.log")) << reports[0];
  const std::string text = ReadFile(reports[0]);
  EXPECT_TRUE(text.starts_with("quillnest crash report\n")) << text;
  EXPECT_NE(text.find("Error: lost in a worker\n"), std::string::npos) << text;
  EXPECT_NE(text.find("StackTrace:\n 0# "), std::string::npos) << text;
}

TEST(CrashFileName, RoundTripsAndRefusesOtherNames) {
  const Time t = Time::Unix(1798500000);
  const std::string name = CrashFileName(t, 77);
  auto parsed = ParseCrashFileName(name);
  ASSERT_TRUE(parsed.has_value()) << name;
  EXPECT_EQ(parsed->id, name.substr(0, name.size() - 4));
  EXPECT_EQ(parsed->pid, 77);
  EXPECT_EQ(parsed->kind, "panic");
  EXPECT_EQ(parsed->time, t);

  // The names break the pattern in turn by extension, a 7-digit date, a 4-digit time, month 13, a
  // letter in the process id, an empty process id, an empty kind and a missing kind; the last two
  // have none of the parts.
  for (const char* bad : {"20261229-024000-77-panic.txt", "2026122-024000-77-panic.log", "20261229-0240-77-panic.log",
                          "20261329-024000-77-panic.log", "20261229-024000-x7-panic.log", "20261229-024000--panic.log",
                          "20261229-024000-77-.log", "20261229-024000-77.log", "notes.log", ".log"}) {
    EXPECT_FALSE(ParseCrashFileName(bad).has_value()) << bad;
  }
}

class CrashFolder : public ::testing::Test {
 protected:
  // A file in the crashes folder modified `age_days` before now_.
  void Touch(const std::string& name, double age_days) {
    const fs::path path = fs::path(dir_.path()) / name;
    std::ofstream(path) << name;
    auto when = now_.ToSysTime() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double, std::ratio<86400>>(age_days));
    // Set after the temporary stream has closed the file, as the write itself would bring the time
    // back to the present.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  // Adding 10 keeps the seconds at two digits, so ids sort in the order of `i`: Record(0) has the
  // time 100010 and Record(24) has 100034. Dump(i) shares Record(i)'s id, which pairs the two.
  static std::string Record(int i) { return "20261201-1000" + std::to_string(10 + i) + "-1-panic.log"; }
  static std::string Dump(int i) { return "20261201-1000" + std::to_string(10 + i) + "-1-panic.dmp"; }

  TempDir dir_;
  Time now_ = Time::Unix(1798500000);
};

TEST_F(CrashFolder, PruningKeepsTheNewestRecordsAndDumpsWithinThirtyDays) {
  // 25 records, record i is i hours old; dumps beside the 7 newest.
  for (int i = 0; i < 25; ++i) Touch(Record(i), i / 24.0);
  for (int i = 0; i < 7; ++i) Touch(Dump(i), i / 24.0);
  // An old record, a dump 31 days old that would be among the 5 newest
  // otherwise, a dump without a record, and a file that is neither.
  Touch("20261101-100000-1-panic.log", 31);
  Touch("20261101-100001-1-panic.dmp", 31);
  Touch("20261201-090000-9-native.dmp", 0);
  Touch("notes.txt", 40);

  std::vector<std::string> want;
  // Newest goes by modification time here: Record(0) has the lowest id of the 25 but the latest
  // time and stays, while Record(20) to Record(24) go.
  for (int i = 0; i < 20; ++i) want.push_back(Record(i));
  for (int i = 0; i < 5; ++i) want.push_back(Dump(i));
  want.push_back("notes.txt");
  std::sort(want.begin(), want.end());

  // Ten files go: records 20 to 24, dumps 5 and 6, the two files 31 days old, and the dump without
  // a record. That last one has age 0, yet Dump(4) survives, so it takes none of the five places.
  EXPECT_EQ(PruneCrashRecords(dir_.path(), now_), 5u + 2u + 2u + 1u);
  EXPECT_EQ(Names(dir_.path()), want);
}

// With two records and two dumps no count limit applies, so 31 against 29 days alone decides.
TEST_F(CrashFolder, AnOldDumpGoesEvenAmongTheFiveNewest) {
  Touch(Record(0), 31);
  Touch(Dump(0), 31);
  Touch(Record(1), 29);
  Touch(Dump(1), 29);
  PruneCrashRecords(dir_.path(), now_);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{Dump(1), Record(1)}));
}

TEST_F(CrashFolder, ListingIsTheLastTwentyById) {
  // Modification times run against the ids: the listing goes by id.
  for (int i = 0; i < 23; ++i) Touch(Record(i), 23 - i);
  // Neither of these may be listed: the first does not parse as a crash file name, and the second
  // has the highest id but is a dump.
  Touch("readme.log", 0);
  Touch(Dump(30), 0);
  auto records = ScanCrashRecords(dir_.path());
  ASSERT_EQ(records.size(), 20u);
  // Of records 0 to 22 the lowest three ids drop out, leaving 3 to 22 in ascending order.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(records[i].id + ".log", Record(i + 3));
    EXPECT_EQ(records[i].path, (fs::path(dir_.path()) / Record(i + 3)).string());
  }
  EXPECT_TRUE(ScanCrashRecords(fs::path(dir_.path()) / "absent").empty());
}

}  // namespace
}  // namespace quillnest::desktop::native
