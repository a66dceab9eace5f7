/*
 * Exercises the crash session against real files and real process ids: a record is left in a
 * temporary folder, claimed, and ended again, and the boot report is built from reports that
 * WriteCrashReport puts on disk. Whether a run counts as unclean depends on whether the process in
 * the record still runs, so the tests use a child that has ended, the parent that is still
 * running, and this process itself. The times are fixed, which lets timestamps be compared as
 * exact texts.
 */
#include "pkg/desktop/native/crash_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/desktop/native/crash.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::desktop::native {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using zarvo::base::Time;

// The id of a process that has ended (and been reaped).
std::int64_t EndedPid() {
  // The child has to be reaped: until then it remains a zombie, which kill still finds. _exit ends
  // it without running the exit handlers copied from the test process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

logging::LogEntry Entry(const Time& at, std::string msg) {
  logging::LogEntry e;
  e.Timestamp = at.UTC().FormatRFC3339Nano();
  e.Level = "info";
  e.Message = std::move(msg);
  return e;
}

class CrashSession : public ::testing::Test {
 protected:
  fs::path Record() const { return fs::path(dir_.path()) / kCrashSessionFileName; }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed before
  // the next line of a test reads the file.
  void Leave(const std::string& text) { std::ofstream(Record()) << text; }

  TempDir dir_;
  // 2026-12-28T23:20:00Z, the text the first test expects in the record.
  const Time start_ = Time::Unix(1798500000);
  const std::int64_t self_ = ::getpid();
};

// What the run before left decides whether it ended uncleanly; every claim
// leaves this process's own record.
TEST_F(CrashSession, ARecordLeftByAnEndedProcessMeansAnUncleanEnd) {
  const std::int64_t ended = EndedPid();
  struct Case {
    const char* name;
    std::optional<std::string> left;  // nullopt: no record
    bool unclean;
    // What the claim should hand back; the unreadable record comes back as a default one with pid
    // 0, not as nullopt.
    std::optional<CrashSessionRecord> previous;
  } cases[] = {
      {"no record", std::nullopt, false, std::nullopt},
      {"an ended process's", R"({"pid":)" + std::to_string(ended) + R"(,"started":"2026-12-29T10:00:00Z"})", true,
       CrashSessionRecord{ended, "2026-12-29T10:00:00Z"}},
      {"unreadable", "{half", true, CrashSessionRecord{}},
      // Another copy still runs: its record is not a crash.
      {"a running process's", R"({"pid":)" + std::to_string(::getppid()) + R"(,"started":"x"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The claim of the case before left a record with this process's own id, which would itself
    // count as an unclean end.
    fs::remove(Record(), ec);
    if (c.left) Leave(*c.left);
    CrashSessionClaim claim = ClaimCrashSession(dir_.path(), self_, start_);
    EXPECT_EQ(claim.previous_unclean, c.unclean) << c.name;
    EXPECT_EQ(claim.previous, c.previous) << c.name;
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(boost::json::parse(ReadFile(Record().string())),
              boost::json::parse(R"({"pid":)" + std::to_string(self_) + R"(,"started":"2026-12-28T23:20:00Z"})"))
        << c.name;
  }
}

TEST_F(CrashSession, ACleanEndRemovesOnlyItsOwnRecord) {
  EXPECT_FALSE(ClaimCrashSession(dir_.path(), self_, start_).previous_unclean);
  EndCrashSession(dir_.path(), self_);
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(ClaimCrashSession(dir_.path(), self_, start_).previous_unclean);

  // A copy started since wrote its own: that one stays.
  Leave(R"({"pid":1,"started":"2026-12-29T10:41:00Z"})");
  EndCrashSession(dir_.path(), self_);
  EXPECT_TRUE(fs::exists(Record()));
}

TEST_F(CrashSession, TheBootReportHoldsThePanicsErrorAndThePreviousRunsLastEntries) {
  const std::int64_t ended = EndedPid();
  const fs::path crashes = fs::path(dir_.path()) / kCrashesDirName;
  // The report of `ended` is the older of the two. The other one, 5000 seconds later, is met first
  // when searching from the newest, so this fails if the pid is not compared.
  ASSERT_FALSE(
      WriteCrashReport(crashes, PanicDetails{"stack", "boom: index 7", Time::Unix(1798490000), "all"}, ended).empty());
  // Another process's report says nothing about this one.
  ASSERT_FALSE(
      WriteCrashReport(crashes, PanicDetails{"stack", "other", Time::Unix(1798495000), "all"}, ended + 1).empty());
  std::vector<logging::LogEntry> restored;
  for (int i = 0; i < 25; ++i) restored.push_back(Entry(Time::Unix(1798490000 + i), "line " + std::to_string(i)));
  // Logged by this run before the report was made.
  restored.push_back(Entry(Time::Unix(1798500001), "quillnest: starting"));

  // Built by hand, so the report is tested without going through ClaimCrashSession.
  const CrashSessionClaim claim{true, CrashSessionRecord{ended, "2026-12-29T07:50:00Z"}};
  auto report = FinishBootCrashReport(claim, crashes, restored, start_);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->error, "boom: index 7");
  EXPECT_EQ(report->pid, ended);
  EXPECT_EQ(report->started, "2026-12-29T07:50:00Z");
  ASSERT_EQ(report->recent.size(), kBootCrashLogEntries);
  EXPECT_EQ(report->recent.front().Message, "line 5");
  EXPECT_EQ(report->recent.back().Message, "line 24");
  EXPECT_EQ(report->time, restored[24].Timestamp);
  const boost::json::object page = boost::json::parse(BootCrashReportJSON(*report)).as_object();
  EXPECT_EQ(page.at("error"), "boom: index 7");
  EXPECT_EQ(page.at("logs").as_array().size(), kBootCrashLogEntries);
  EXPECT_EQ(page.at("logs").as_array().back(),
            boost::json::parse(R"({"ts":")" + restored[24].Timestamp + R"(","level":"info","msg":"line 24"})"));

  // Killed without a panic and with no log: the start time and the fixed
  // text.
  auto bare = FinishBootCrashReport(CrashSessionClaim{true, CrashSessionRecord{ended + 2, "2026-12-29T07:00:00Z"}},
                                    crashes, {}, start_);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->error, kErrPreviousRunUnclean);
  EXPECT_EQ(bare->time, "2026-12-29T07:00:00Z");
  // A default claim means a clean end: there is no report, even with crash files and log entries
  // at hand.
  EXPECT_FALSE(FinishBootCrashReport(CrashSessionClaim{}, crashes, restored, start_).has_value());
}

}  // namespace
}  // namespace quillnest::desktop::native
