/*
 * Drives the app object without a window or a window application, on a fake clock and a real store
 * in a temporary folder. The rig builds an app whose log, printed lines and saved state the tests
 * can read back; moving the clock by hand fires the save timer and the shutdown bound. Work that
 * the app hands to other threads is awaited, not assumed to be finished.
 */
#include "pkg/desktop/app/app.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/logging/ring.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

TEST(AppTest, FeatureFlagsFollowTheBuildType) {
  struct Case {
    const char* build_type;
    std::map<std::string, bool> flags;
  } cases[] = {
      {"release",
       {{"autoUpdate", true},
        {"crashReport", true},
        {"labMode", false},
        {"internalTag", false},
        {"multiInstance", false}}},
      {"beta",
       {{"autoUpdate", false},
        {"crashReport", true},
        {"labMode", true},
        {"internalTag", true},
        {"multiInstance", false}}},
      {"dev",
       {{"autoUpdate", false},
        {"crashReport", false},
        {"labMode", true},
        {"internalTag", true},
        {"multiInstance", true}}},
  };
  for (const Case& tc : cases) EXPECT_EQ(GetFeatureFlags(tc.build_type), tc.flags) << tc.build_type;
}

// The app is declared last so that it is destroyed first: it keeps a pointer to the clock, and its
// callbacks capture the rig.
struct Rig {
  explicit Rig(const std::string& dir) {
    store = persist::MustNew(persist::PersistConfig{.DataDir = dir});
    app = Make();
  }
  // Each call builds a new app over the same store, ring and clock, which is how a test plays the
  // program's next start.
  std::shared_ptr<App> Make() {
    AppOptions o;
    o.runtime = std::make_shared<transport::AppRuntime>();
    // `run_ends` is read when Shutdown cancels the run, not when the app is built, so a test can
    // still change it afterwards. False plays a back end that never stops.
    o.cancel_root = [this] {
      if (run_ends) run_done.Notify();
    };
    o.run_done = run_done;
    o.ring = ring;
    o.store = store;
    o.clock = &clock;
    o.print_stderr = [this](std::string_view line) { printed.Add(std::string(line)); };
    return App::New(std::move(o));
  }
  // Empty both when there is no document and when it cannot be read.
  std::optional<WindowState> Saved() {
    WindowState s;
    if (!store->Load(kWindowStateName, s)) return std::nullopt;
    return s;
  }

  bool run_ends = true;
  wendrel::concurrency::Signal run_done;
  std::shared_ptr<logging::Ring> ring = std::make_shared<logging::Ring>();
  std::shared_ptr<persist::Persist> store;
  wct::FakeClock clock;
  wct::Journal printed;
  std::shared_ptr<App> app;
};

TEST(AppTest, GeometryIsSavedOnceTheChangesHaveStoppedAndComesBackAtTheNextStart) {
  TempDir dir;
  Rig rig(dir.path());
  for (int x : {10, 20, 30}) {
    rig.app->RecordWindowGeometry(shell::Geometry{x, 40, 1000, 700, false});
    // Each step is 300 ms, short of the 400 ms delay, so every change replaces a timer that has
    // not fired. After 900 ms in all, nothing has been written.
    rig.clock.Advance(kGeometrySaveDelay - std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(rig.Saved());
  rig.app->RecordWindowGeometry(shell::Geometry{30, 40, 1000, 700, true});
  rig.clock.Advance(kGeometrySaveDelay);
  // The timer only starts the save on another thread, so the document may appear a little after
  // Advance returns.
  ASSERT_TRUE(wct::Eventually([&] { return rig.Saved().has_value(); }));
  EXPECT_EQ(*rig.Saved(), (WindowState{30, 40, 1000, 700, true}));
  EXPECT_EQ(rig.Make()->SavedGeometry(), (shell::Geometry{30, 40, 1000, 700, true}));
}

TEST(AppTest, AWindowStateThatDoesNotReadIsLoggedAndLeftAside) {
  TempDir dir;
  {
    Rig first(dir.path());
    // With no window bound this still writes the default state, and does so before returning, so
    // the file exists when the loop below looks for it.
    first.app->BeforeClose();  // writes the document
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with(kWindowStateName)) std::ofstream(entry.path()) << "{nope";
  }
  Rig rig(dir.path());
  EXPECT_EQ(rig.app->SavedGeometry(), shell::Geometry{});
  std::vector<logging::LogEntry> logged = rig.ring->All();
  // Exactly one entry: a missing document would have logged nothing, so this also shows that the
  // damaged file was found and told apart from an absent one.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Message, kLogLoadWindowStateFailed);
}

TEST(AppTest, ShutdownWaitsForTheRunAtMostItsBound) {
  struct Case {
    bool run_ends;
    std::string line;
    std::string logged;
  } cases[] = {
      {true, "quillnest: shutdown completed in 0s\n", std::string(kLogShutdownCompleted)},
      {false, "quillnest: shutdown timed out after 5s, forcing exit\n", std::string(kLogShutdownTimedOut)},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    Rig rig(dir.path());
    rig.run_ends = tc.run_ends;
    const wendrel::concurrency::Signal returned;
    std::atomic<int> code{-1};
    // Shutdown blocks until the run ends or the bound passes, so it needs its own thread while
    // this one moves the clock.
    wendrel::concurrency::Go([&] {
      code = rig.app->Shutdown();
      returned.Notify();
    });
    if (!tc.run_ends) {
      // The wait must have set its timer before the clock moves; advancing earlier would put the
      // deadline five seconds after the new time, and Shutdown would stay blocked.
      ASSERT_TRUE(rig.clock.WaitForTimers(1));
      rig.clock.Advance(kShutdownBound);
    }
    ASSERT_TRUE(returned.WaitFor(wct::kSafety));
    EXPECT_EQ(code.load(), 0);
    // Fake time moves only through Advance, so the durations are exact: 0s when the run ends at
    // once, 5s when the bound is used up.
    EXPECT_EQ(rig.printed.Lines(), std::vector<std::string>{tc.line});
    ASSERT_FALSE(rig.ring->All().empty());
    EXPECT_EQ(rig.ring->All().back().Message, tc.logged);
  }
}

TEST(AppTest, ScriptsNeedAMainWindow) {
  TempDir dir;
  Rig rig(dir.path());
  auto got = rig.app->EvalJS(wendrel::concurrency::Background(), "1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), shell::kErrNotStarted);
}

}  // namespace
}  // namespace quillnest::desktop::app
