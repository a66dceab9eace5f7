/*
 * Checks output shortening and duration text with plain tables, and the connection cache with real
 * commands on a live SSH server. The cache gets its connections through a dial function that also
 * records them, so tests can count dials or close a connection behind the cache's back. Commands
 * take real time, but idle ages come from a fake clock that moves only when a test advances it,
 * which makes the ten-minute limit testable without waiting.
 */
#include "pkg/actor/sshmanager/exec/exec.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/testing/sshd.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::sshmanager::exec {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;
using wendrel::concurrency::testing::FakeClock;

TEST(TruncateTest, KeepsHeadAndTailAroundANote) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // two bytes
  const std::vector<Case> cases{
      {"short enough", "abcdef", 6, "abcdef"},
      {"single bytes: the head stops before byte half-1", "0123456789", 6, "01\n... [5 bytes truncated] ...\n789"},
      {"a character across the head cut goes whole", "a" + e + "bcdefgh", 6, "a\n... [6 bytes truncated] ...\nfgh"},
      {"a character across the tail start goes whole", "abcdef" + e + "gh", 6, "ab\n... [6 bytes truncated] ...\ngh"},
  };
  for (const Case& c : cases) {
    auto [got, cut] = TruncateExecOutput(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.name;
    // The flag depends on the size alone: a text exactly at the limit comes back whole and
    // unmarked.
    EXPECT_EQ(cut, c.text.size() > c.limit) << c.name;
  }
}

TEST(DurationTextTest, HoursMinutesSeconds) {
  struct Case {
    std::int64_t ms;
    const char* want;
  };
  // Covers a zero unit in the middle or at the end, which is kept, and fractions, which lose their
  // trailing zeros.
  for (const Case& c : std::vector<Case>{
           {30000, "30s"}, {90000, "1m30s"}, {60000, "1m0s"}, {1500, "1.5s"}, {3600000, "1h0m0s"}, {1250, "1.25s"}}) {
    EXPECT_EQ(DurationText(std::chrono::milliseconds(c.ms)), c.want) << c.ms;
  }
}

// The server is shared by the suite, while the clock and the list of connections are new for each
// test, so dial counts start at zero.
class ExecCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::Sshd::Start();
    ASSERT_TRUE(started) << started.error().Text();
    sshd_ = std::move(*started).release();
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  // Dials the real server and remembers every connection it made.
  DialFunc CountingDial() {
    return [this](const domain::SshHost& h) -> zb::Result<std::shared_ptr<client::Client>> {
      auto c = client::Client::Dial(h);
      // A failed dial is passed on and not recorded, so Dials counts successful connections only.
      if (!c) return zb::Fail(c.error());
      std::shared_ptr<client::Client> shared = std::move(*c);
      // The cache may call this from several threads at once, as the sharing test does; the lock
      // is taken only once the dial is over.
      std::lock_guard lk(mu_);
      dialled_.push_back(shared);
      return shared;
    };
  }
  std::size_t Dials() {
    std::lock_guard lk(mu_);
    return dialled_.size();
  }
  std::shared_ptr<client::Client> Last() {
    std::lock_guard lk(mu_);
    // Needs at least one successful dial before it, since back() on an empty vector is undefined.
    return dialled_.back();
  }

  static testing::Sshd* sshd_;
  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<client::Client>> dialled_;  // guarded by mu_
};
testing::Sshd* ExecCacheTest::sshd_ = nullptr;

TEST_F(ExecCacheTest, LongOutputIsCapturedThenShortened) {
  ExecCache cache(CountingDial(), clock_);
  // The timeout of 0 selects the default. Stderr stays far below its own limit, so Truncated is
  // set by stdout alone.
  auto r = cache.Run("alice", sshd_->Host(), "head -c 1000000 /dev/zero | tr '\\0' x; echo oops >&2; exit 7", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->ExitCode, 7);
  EXPECT_EQ(r->Stderr, "oops\n");
  // Only the 262,144 captured bytes count: 14,999 head and 15,000 tail kept.
  EXPECT_NE(r->Stdout.find("[232145 bytes truncated]"), std::string::npos);
  // Stdout's limit of 30,000 gives halves of 15,000: the tail starts at 262,144 - 15,000 =
  // 247,144, the head ends at 14,999, and the difference is 232,145.
  EXPECT_EQ(r->Stdout.size(), 14999u + 15000u + std::string("\n... [232145 bytes truncated] ...\n").size());
}

TEST_F(ExecCacheTest, ConnectionsAreSharedPerCallerAndHost) {
  ExecCache cache(CountingDial(), clock_);
  const domain::SshHost host = sshd_->Host();
  std::vector<std::thread> runs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    // Both threads may miss the cache and dial, or one may reuse the other's connection. The test
    // therefore checks the cache size, which is 1 either way, and not the number of dials.
    runs.emplace_back([&] { ok += cache.Run("alice", host, "echo hi", 0).has_value() ? 1 : 0; });
  }
  for (auto& t : runs) t.join();
  ASSERT_EQ(ok.load(), 2);
  EXPECT_EQ(cache.Size(), 1u);
  auto again = cache.Run("alice", host, "echo again", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Stdout, "again\n");
  EXPECT_EQ(cache.Size(), 1u);
  // Same host, different caller: the key differs, so a second connection is cached.
  ASSERT_TRUE(cache.Run("bob", host, "true", 0));
  EXPECT_EQ(cache.Size(), 2u);
}

TEST_F(ExecCacheTest, SweepClosesOnlyIdleConnections) {
  ExecCache cache(CountingDial(), clock_);
  const domain::SshHost host = sshd_->Host();
  ASSERT_TRUE(cache.Run("idle", host, "true", 0));
  // The entry is inserted and counted as in use under one lock, so once the loop below sees two
  // entries, the busy one is already protected from the sweep.
  std::thread busy([&] { EXPECT_TRUE(cache.Run("busy", host, "sleep 2", 0)); });
  while (cache.Size() < 2) std::this_thread::sleep_for(10ms);
  // Makes both entries older than the limit on the fake clock, leaving the running command as the
  // only reason to keep one.
  clock_.Advance(10min + 1s);
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 1u);  // the running command keeps its connection
  // After the join the release has stamped the entry with the advanced time, so its idle age
  // starts again from zero.
  busy.join();
  cache.Sweep();  // just used: kept
  EXPECT_EQ(cache.Size(), 1u);
  clock_.Advance(10min);
  cache.Sweep();  // exactly ten minutes is not more than ten
  EXPECT_EQ(cache.Size(), 1u);
  clock_.Advance(1s);
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(ExecCacheTest, TheSweeperSweepsEveryMinuteUntilStopped) {
  // A clock of its own, because the sweeper takes shared ownership and the fixture's clock is a
  // plain member.
  auto clock = std::make_shared<FakeClock>();
  auto cache = std::make_shared<ExecCache>(CountingDial(), *clock);
  ASSERT_TRUE(cache->Run("alice", sshd_->Host(), "true", 0));
  IdleSweeper sweeper(cache, clock);
  sweeper.Start();
  clock->Advance(10min);  // ten sweeps, none past the idle limit
  EXPECT_EQ(cache->Size(), 1u);
  // The eleventh sweep sees an idle age of eleven minutes and closes the connection.
  clock->Advance(1min);
  EXPECT_EQ(cache->Size(), 0u);
  ASSERT_TRUE(cache->Run("alice", sshd_->Host(), "true", 0));
  sweeper.Stop();
  // Long enough for a live sweeper to have closed the new connection, so its survival shows that
  // the timer was stopped.
  clock->Advance(30min);
  EXPECT_EQ(cache->Size(), 1u);
}

TEST_F(ExecCacheTest, ACommandThatNeverStartedRunsOnANewConnection) {
  ExecCache cache(CountingDial(), clock_);
  const domain::SshHost host = sshd_->Host();
  ASSERT_TRUE(cache.Run("alice", host, "true", 0));
  // This is the same object the cache holds, so the entry stays but its next command fails before
  // starting. Run then drops it and dials once more, hence two dials.
  Last()->Close();  // the cached connection is gone
  auto r = cache.Run("alice", host, "echo back", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "back\n");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(Dials(), 2u);
}

TEST_F(ExecCacheTest, ACommandCutOffWhileRunningIsNotRunAgain) {
  ExecCache cache(CountingDial(), clock_);
  const std::string marker =
      (std::filesystem::temp_directory_path() / ("qn-ssh-marker-" + std::to_string(::getpid()))).string();
  // The command appends to this file, so a leftover from before would spoil the count of runs.
  std::filesystem::remove(marker);
  // The command's parent is its sshd session: killing it drops the
  // connection while the command runs.
  auto r = cache.Run("alice", sshd_->Host(), "echo ran >> " + marker + "; kill -9 $PPID; sleep 5", 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Stderr.rfind("ssh exec: connection lost while the command ran (", 0), 0u) << r->Stderr;
  EXPECT_NE(r->Stderr.find("); not re-run"), std::string::npos) << r->Stderr;
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(Dials(), 1u);
  std::ifstream in(marker);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A second run would have appended another line; a single "ran" proves the command was executed
  // once.
  EXPECT_EQ(all, "ran\n");
  std::filesystem::remove(marker);
}

TEST_F(ExecCacheTest, TimeOutKeepsTheConnectionAndNotesIt) {
  ExecCache cache(CountingDial(), clock_);
  auto r = cache.Run("alice", sshd_->Host(), "echo partial; echo warn >&2; sleep 20", 1500);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 124);
  EXPECT_EQ(r->Stdout, "partial\n");
  // The blank line comes from the command's own newline followed by the separator Run adds before
  // its note.
  EXPECT_EQ(r->Stderr, "warn\n\nssh exec: timed out after 1.5s");
  // A timeout is an outcome and not a lost connection, so the entry stays cached for the next
  // command.
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(ExecCacheTest, AFailedFirstDialFailsTheCall) {
  ExecCache cache(CountingDial(), clock_);
  domain::SshHost h = sshd_->Host();
  // The client refuses this method name, so the first dial fails. That is the one failure Run
  // reports as an error instead of a response with exit code -1.
  h.AuthMethod = "Key";
  auto r = cache.Run("alice", h, "true", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ssh exec: connect: unsupported auth method: Key");
}

}  // namespace
}  // namespace quillnest::sshmanager::exec
