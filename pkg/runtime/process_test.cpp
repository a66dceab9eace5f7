// Leaving the terminal only where the build type and QUILLNEST_KEEP_CONSOLE
// say so, and the soft memory limit trimming the heap above its limit or
// once freed memory, or resident memory not in use, grew.
#include "pkg/runtime/process.h"

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::runtime {
namespace {

namespace wc = wendrel::concurrency;
using std::chrono::seconds;

TEST(ShouldDetachConsole, OnlyNonDevBuildsWithoutTheKeepVariable) {
  struct Case {
    const char* build_type;
    const char* keep;  // null: unset
    bool detach;
  };
  const Case cases[] = {
      {"dev", nullptr, false},    {"dev", "", false},      {"dev", "1", false},     {"release", nullptr, true},
      {"release", "", true},      {"release", "1", false}, {"beta", nullptr, true}, {"beta", "yes", false},
      {"nightly", nullptr, true}, {"nightly", "0", false}, {"", nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldDetachConsole(c.build_type, c.keep), c.detach)
        << c.build_type << " keep=" << (c.keep ? c.keep : "(unset)");
  }
}

// In a child process: standard input on a terminal, standard output on a
// pipe. Only the terminal is replaced.
TEST(DetachConsole, ReplacesTerminalStreamsAndKeepsPipes) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct stat pipe_stat {};
  ASSERT_EQ(::fstat(pipe_fds[1], &pipe_stat), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(slave, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    if (::isatty(STDIN_FILENO) != 1) ::_exit(10);
    DetachConsole();
    if (::isatty(STDIN_FILENO) == 1) ::_exit(11);
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || out.st_ino != pipe_stat.st_ino) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ::close(slave);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no terminal to start with, 11: terminal kept, 12: pipe replaced";
}

TEST(SoftMemoryLimit, TrimsOnlyWhileAboveTheLimitAndStopsOnStop) {
  wc::testing::FakeClock clock;
  std::atomic<std::int64_t> resident{100};
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 1000;
  options.interval = seconds(5);
  options.clock = &clock;
  options.resident = [&] { return resident.load(); };
  options.held_free = [] { return std::int64_t{0}; };
  options.trim = [&] { ++trims; };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  clock.Advance(seconds(5));
  EXPECT_EQ(trims.load(), 0);
  resident = 2000;
  clock.Advance(seconds(4));
  EXPECT_EQ(trims.load(), 0) << "checked before the interval passed";
  clock.Advance(seconds(1));
  EXPECT_EQ(trims.load(), 1);
  clock.Advance(seconds(5));
  EXPECT_EQ(trims.load(), 2) << "trimmed again while still above";
  EXPECT_EQ(limit->Trims(), 2);
  limit->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(30));
  EXPECT_EQ(trims.load(), 2);
}

// Below the limit, a trim follows each growth of the held free memory by
// the margin over its lowest figure since the last trim, and only that.
TEST(SoftMemoryLimit, TrimsBelowTheLimitOnceFreedMemoryGrew) {
  wc::testing::FakeClock clock;
  std::atomic<std::int64_t> held{0};
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 1000;
  options.free_growth_bytes = 100;
  options.interval = seconds(5);
  options.clock = &clock;
  options.resident = [] { return std::int64_t{10}; };
  options.held_free = [&] { return held.load(); };
  options.trim = [&] { ++trims; };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  struct Step {
    std::int64_t held;
    int trims;  // after the check
  };
  const std::vector<Step> steps = {
      {50, 0},            // the first figure is the floor
      {149, 0},           // grown by less than the margin
      {150, 1},           // grown by the margin: trimmed
      {150, 1},           // held as it was after the trim: no trim at every check
      {240, 1}, {60, 1},  // taken again: the floor falls
      {160, 2},           // freed again after that
  };
  for (const Step& s : steps) {
    held = s.held;
    clock.Advance(seconds(5));
    EXPECT_EQ(trims.load(), s.trims) << "held " << s.held;
  }
  limit->Stop();
}

// A busy heap frees and takes memory again without its free figure
// growing, while the pages a trim returned come back resident: a trim
// follows each growth of the resident memory not in use by the margin over
// its lowest figure since the last trim, and growth that is data does not
// count.
TEST(SoftMemoryLimit, TrimsOnceResidentMemoryNotInUseGrew) {
  wc::testing::FakeClock clock;
  std::atomic<std::int64_t> resident{0};
  std::atomic<std::int64_t> in_use{0};
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 100000;
  options.free_growth_bytes = 0;
  options.slack_growth_bytes = 100;
  options.interval = seconds(5);
  options.clock = &clock;
  options.resident = [&] { return resident.load(); };
  options.held_free = [] { return std::int64_t{0}; };
  options.in_use = [&] { return in_use.load(); };
  // A trim hands back what is resident but not in use, all but 20.
  options.trim = [&] {
    ++trims;
    resident = in_use.load() + 20;
  };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  struct Step {
    std::int64_t resident;
    std::int64_t in_use;
    int trims;  // after the check
  };
  const std::vector<Step> steps = {
      {300, 250, 0},  // 50 not in use: the floor
      {549, 400, 0},  // grown by less than the margin
      {800, 750, 0},  // the growth is data
      {900, 750, 1},  // 150 not in use: trimmed down to 20
      {819, 700, 1},  // 119: grown by 99 over the floor after the trim
      {820, 700, 2},
  };
  for (const Step& s : steps) {
    resident = s.resident;
    in_use = s.in_use;
    clock.Advance(seconds(5));
    EXPECT_EQ(trims.load(), s.trims) << "resident " << s.resident << ", in use " << s.in_use;
  }
  limit->Stop();
}

// Work that ends frees what it held without growing either figure by its
// margin: once the heap in use has fallen by the margin below its highest
// figure since the last trim and then held still over an interval, the
// allocator is trimmed, once; a heap whose figure keeps moving is not.
TEST(SoftMemoryLimit, TrimsOnceTheHeapSettlesBelowItsPeak) {
  wc::testing::FakeClock clock;
  std::atomic<std::int64_t> in_use{0};
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 100000;
  options.free_growth_bytes = 0;
  options.slack_growth_bytes = 0;
  options.settle_drop_bytes = 100;
  options.interval = seconds(5);
  options.clock = &clock;
  options.resident = [] { return std::int64_t{10}; };
  options.held_free = [] { return std::int64_t{0}; };
  options.in_use = [&] { return in_use.load(); };
  options.trim = [&] { ++trims; };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  struct Step {
    std::int64_t in_use;
    int trims;  // after the check
  };
  const std::vector<Step> steps = {
      {500, 0}, {900, 0},                                // the work takes memory
      {850, 0},                                          // fallen by less than the margin
      {780, 0},                                          // by more, but still falling
      {770, 1},                                          // held still: trimmed
      {770, 1},                                          // settled at the trim's figure: no trim at every check
      {700, 1}, {660, 1},                                // falling again from there
      {655, 2}, {900, 2}, {700, 2}, {900, 2}, {700, 2},  // busy: far below its peak, never still
      {690, 3},
  };
  for (const Step& s : steps) {
    in_use = s.in_use;
    clock.Advance(seconds(5));
    EXPECT_EQ(trims.load(), s.trims) << "in use " << s.in_use;
  }
  limit->Stop();
}

TEST(SoftMemoryLimit, NoLimitArmsNothing) {
  wc::testing::FakeClock clock;
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 0;
  options.clock = &clock;
  options.trim = [&] { ++trims; };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  limit->TrimNow();
  EXPECT_EQ(trims.load(), 0);
}

// The trim at the end of the start-up runs at once, counts as a trim, and
// leaves the checks as they were; after Stop it does nothing.
TEST(SoftMemoryLimit, TrimsNowOnRequestUntilStopped) {
  wc::testing::FakeClock clock;
  std::atomic<int> trims{0};
  SoftMemoryLimit::Options options;
  options.limit_bytes = 1000;
  options.clock = &clock;
  options.resident = [] { return std::int64_t{100}; };
  options.held_free = [] { return std::int64_t{0}; };
  options.in_use = [] { return std::int64_t{50}; };
  options.trim = [&] { ++trims; };
  auto limit = SoftMemoryLimit::Start(std::move(options));
  limit->TrimNow();
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(limit->Trims(), 1);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the checks still run";
  clock.Advance(seconds(5));
  EXPECT_EQ(trims.load(), 1) << "nothing to trim for at the check";
  limit->Stop();
  limit->TrimNow();
  EXPECT_EQ(trims.load(), 1);
}

// The allocator's environment setting: a restart adds the thread-cache
// setting after the user's own, the process started again takes it back
// off for its children, and a user's own thread-cache settings are kept.
TEST(PlanTunables, RestartsOnceAndGivesTheUsersSettingsBack) {
  using Kind = TunablesStep::Kind;
  const struct {
    const char* current;
    Kind kind;
    std::string value;
  } cases[] = {
      {nullptr, Kind::kRestart, "glibc.malloc.tcache_max=128"},
      {"", Kind::kRestart, "glibc.malloc.tcache_max=128"},
      {"glibc.malloc.arena_max=2", Kind::kRestart, "glibc.malloc.arena_max=2:glibc.malloc.tcache_max=128"},
      {"glibc.malloc.tcache_max=128", Kind::kGiveBack, ""},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_max=128", Kind::kGiveBack, "glibc.malloc.arena_max=2"},
      {"glibc.malloc.tcache_count=7", Kind::kNone, ""},
      {"glibc.malloc.tcache_count=7:glibc.malloc.arena_max=2", Kind::kNone, ""},
      {"glibc.malloc.tcache_max=1024", Kind::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current == nullptr ? "(unset)" : c.current);
    const TunablesStep step = PlanTunables(c.current);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.value, c.value);
    // What a restart sets is recognised as a restart's in the new process
    // and gives back what was there.
    if (step.kind == Kind::kRestart) {
      const TunablesStep back = PlanTunables(step.value.c_str());
      EXPECT_EQ(back.kind, Kind::kGiveBack);
      EXPECT_EQ(back.value, c.current == nullptr ? "" : c.current);
    }
  }
}

TEST(ResidentBytes, ReadsThisProcess) { EXPECT_GT(ResidentBytes(), 0); }

}  // namespace
}  // namespace quillnest::runtime
