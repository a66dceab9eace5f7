// The application object with a real main window on a virtual display: a
// later start brings the window to the front, its geometry is kept, and
// closing it ends the loop.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/desktop/app/app.h"
#include "pkg/desktop/app/single_instance.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace dt = quillnest::desktop::testing;
namespace wc = wendrel::concurrency;
namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::vector<std::string> missing = dt::MissingDisplayTools(); !missing.empty()) {
      GTEST_SKIP() << dt::SkipMessage(missing);
    }
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("app_window_test"));
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    display->Export();
  }
  void TearDown() override { display.reset(); }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// The X window whose title is `title`, as xdotool names it.
std::string WindowID(const std::string& title) {
  auto found = DisplayEnvironment::display->Xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!found || found->empty()) return "";
  return found->substr(0, found->find('\n'));
}
std::string ActiveWindow() {
  auto active = DisplayEnvironment::display->Xdotool({"getactivewindow"});
  return active ? active->substr(0, active->find('\n')) : "";
}

struct AppWindowTest : ::testing::Test {
  void SetUp() override {
    AppOptions o;
    o.runtime = std::make_shared<transport::AppRuntime>();
    o.store = persist::MustNew(persist::PersistConfig{.DataDir = dir.path()});
    o.print_stderr = [](std::string_view) {};
    app = App::New(std::move(o));
    shell::Application::Options so;
    so.raw_message_handler = app->RawMessageHandler();
    auto made = shell::Application::New(std::move(so));
    ASSERT_TRUE(made) << made.error().Text();
    application = *made;
    app->Bind(application);
  }
  shell::WindowPtr Open(const std::string& name, const std::string& title) {
    shell::WindowOptions o;
    o.name = name;
    o.title = title;
    o.geometry = app->SavedGeometry();
    auto w = application->NewWindow(std::move(o));
    EXPECT_TRUE(w) << w.error().Text();
    return w ? *w : nullptr;
  }
  // Runs `body` on a job while this thread runs the loop, until the loop
  // ends (the body may end it by closing the main window).
  void WithLoop(const std::function<void()>& body) {
    const wc::Signal done;
    wc::DefaultRunner().Go([&] {
      body();
      application->Quit();
      done.Notify();
    });
    application->Run();
    done.Wait();
  }

  TempDir dir;
  std::shared_ptr<App> app;
  std::shared_ptr<shell::Application> application;
};

TEST_F(AppWindowTest, ALaterStartBringsTheMainWindowToTheFront) {
  WithLoop([&] {
    shell::WindowPtr main = Open(std::string(kMainWindowName), "main window");
    app->SetMainWindow(main);
    shell::WindowPtr other = Open("other", "other window");
    ASSERT_TRUE(wct::Eventually([&] { return !WindowID("main window").empty() && !WindowID("other window").empty(); }));
    const std::string main_id = WindowID("main window");
    const std::string other_id = WindowID("other window");
    ASSERT_TRUE(DisplayEnvironment::display->Xdotool({"windowactivate", "--sync", other_id}));
    ASSERT_EQ(ActiveWindow(), other_id);

    auto first = SingleInstance::Claim(dir.path(), [this] { app->FocusMainWindow(); });
    ASSERT_TRUE(first && *first);
    auto second = SingleInstance::Claim(dir.path(), [] {});
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(*second, nullptr);
    EXPECT_TRUE(wct::Eventually([&] { return ActiveWindow() == main_id; }));
    (void)DisplayEnvironment::display->Screenshot("focused");
    for (const auto& w : {main, other}) {
      w->Close();
      EXPECT_TRUE(w->Closed().WaitFor(wct::kSafety));
    }
  });
}

// Moved, then closed by the window manager: the loop ends, and the next
// start finds where the window was.
TEST_F(AppWindowTest, ClosingTheMainWindowEndsTheLoopAndKeepsItsPlace) {
  const wc::Signal body_done;
  wc::DefaultRunner().Go([&] {
    shell::WindowPtr main = Open(std::string(kMainWindowName), "closing window");
    app->SetMainWindow(main);
    EXPECT_TRUE(wct::Eventually([&] { return !WindowID("closing window").empty(); }));
    const std::string id = WindowID("closing window");
    EXPECT_TRUE(DisplayEnvironment::display->Xdotool({"windowmove", "--sync", id, "200", "150"}));
    EXPECT_TRUE(wct::Eventually([&] { return main->CurrentGeometry().x >= 200; }));
    // The window manager's close ends the loop. It closes the window that
    // has the keyboard's focus, which can follow the activation a moment
    // late on a busy machine, so a key that went nowhere is sent again.
    // Should no close come (a step above failed), the loop is ended here:
    // the test then fails with what went wrong instead of waiting for the
    // run's time limit.
    const auto give_up = std::chrono::steady_clock::now() + wct::kSafety;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < give_up) {
      (void)DisplayEnvironment::display->Xdotool({"windowactivate", "--sync", id, "key", "alt+F4"});
      closed = main->Closed().WaitFor(std::chrono::seconds(3));
    }
    if (!closed) {
      ADD_FAILURE() << "the main window was not closed";
      application->Quit();
    }
    body_done.Notify();
  });
  // Returns once the closing window has ended the loop.
  application->Run();
  ASSERT_TRUE(body_done.WaitFor(wct::kSafety));
  const shell::Geometry saved = App::New([&] {
                                  AppOptions o;
                                  o.store = persist::MustNew(persist::PersistConfig{.DataDir = dir.path()});
                                  return o;
                                }())
                                    ->SavedGeometry();
  EXPECT_GE(saved.x, 200);
  EXPECT_EQ(saved.width, shell::kDefaultWidth);
  EXPECT_EQ(saved.height, shell::kDefaultHeight);
}

}  // namespace
}  // namespace quillnest::desktop::app
