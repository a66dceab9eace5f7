#include "pkg/desktop/shell/shell.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/testing/virtual_display.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::shell {
namespace {

namespace wc = wendrel::concurrency;
namespace dt = quillnest::desktop::testing;

constexpr std::string_view kOwnOrigin = "http://127.0.0.1:18080";

// One display for the whole program; its screenshots go beside the test's
// other output.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::vector<std::string> missing = dt::MissingDisplayTools(); !missing.empty()) {
      GTEST_SKIP() << dt::SkipMessage(missing);
    }
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("shell_test"));
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    display->Export();
  }
  void TearDown() override { display.reset(); }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Records the raw messages the windows' pages post.
class Messages {
 public:
  RawMessageHandler Handler() {
    return [this](const transport::TransportWindowPtr& w, std::string_view text, const transport::MessageOrigin& o) {
      journal_.Add(w->Name() + " " + o.page_origin + " " + o.top_level_origin + " " + (o.main_frame ? "main" : "sub") +
                   " " + std::string(text));
    };
  }
  wc::testing::Journal journal_;
};

// Runs `body` on a job while this thread runs the loop; the loop ends with
// the body.
void WithLoop(Application& app, const std::function<void()>& body) {
  const wc::Signal done;
  wc::DefaultRunner().Go([&] {
    body();
    app.Quit();
    done.Notify();
  });
  app.Run();
  done.Wait();
}

std::string Page(std::string_view script) {
  return "<!doctype html><html><body><script>" + std::string(script) + "\nwindow.pageReady = true;</script></body></html>";
}

// Shows `html` from `origin` and waits until its script has run.
bool Show(Window& w, std::string_view script, std::string_view origin = kOwnOrigin) {
  w.LoadHTML(Page(script), std::string(origin) + "/");
  return wc::testing::Eventually([&] {
    auto ready = w.EvalJS(wc::Background(), "window.pageReady === true");
    return ready && *ready == "true";
  });
}

struct ShellTest : ::testing::Test {
  void SetUp() override {
    Application::Options options;
    options.raw_message_handler = messages.Handler();
    auto made = Application::New(std::move(options));
    ASSERT_TRUE(made) << made.error().Text();
    app = *made;
  }
  WindowPtr Open(std::string name = "main", std::string title = "quillnest test") {
    WindowOptions options;
    options.name = std::move(name);
    options.title = std::move(title);
    options.message_origins = {std::string(kOwnOrigin)};
    auto w = app->NewWindow(std::move(options));
    EXPECT_TRUE(w) << w.error().Text();
    return w ? *w : nullptr;
  }
  Messages messages;
  std::shared_ptr<Application> app;
};

TEST_F(ShellTest, ScriptsInThePageAnswerTheirValueOrTheirError) {
  struct Case {
    const char* script;
    std::string answer;  // a JSON text, or the error's text
    bool ok;
  } cases[] = {
      {"1 + 1", "2", true},
      {"Promise.resolve({a: [1, 'x']})", R"({"a":[1,"x"]})", true},
      {"let n = 2; n * 3", "6", true},
      {"undefined", "null", true},
      {"document.title", "\"shell\"", true},
      {"throw new Error('boom')", "js error: Error: boom", false},
      {"new Promise(() => {})", std::string(kErrEvalTimeout), false},
  };
  WithLoop(*app, [&] {
    WindowPtr w = Open();
    ASSERT_TRUE(Show(*w, "document.title = 'shell';"));
    for (const Case& tc : cases) {
      auto got = w->EvalJS(wc::Background(), tc.script, std::chrono::milliseconds(500));
      EXPECT_EQ(got.has_value(), tc.ok) << tc.script;
      EXPECT_EQ(got ? *got : got.error().Text(), tc.answer) << tc.script;
    }
    (void)DisplayEnvironment::display->Screenshot("eval");
  });
}

TEST_F(ShellTest, AnEventReachesOnlyItsOwnWindowsPageOnceItReturns) {
  WithLoop(*app, [&] {
    WindowPtr a = Open("a");
    WindowPtr b = Open("b");
    const char* listen = "window.seen = []; window.addEventListener('quillnest:raw:frame', (e) => seen.push(e.detail));";
    ASSERT_TRUE(Show(*a, listen));
    ASSERT_TRUE(Show(*b, listen));
    a->DispatchEvent("quillnest:raw:frame", R"({"frames":[{"data":"AQ=="}]})");
    a->DispatchEvent("quillnest:raw:frame", R"("second")");
    // Returned only once the listeners had run: no waiting needed.
    EXPECT_EQ(*a->EvalJS(wc::Background(), "seen"), R"([{"frames":[{"data":"AQ=="}]},"second"])");
    EXPECT_EQ(*b->EvalJS(wc::Background(), "seen"), "[]");
  });
}

// The channel exists only for the allowed origin's top-level page, and each
// message says where it came from.
TEST_F(ShellTest, RawMessagesComeOnlyFromTheAllowedOriginsPage) {
  WithLoop(*app, [&] {
    WindowPtr w = Open();
    const char* post = "window.postMessage({quillnestRaw: true, text: 'hello ' + location.origin}, '*');";
    ASSERT_TRUE(Show(*w, post, "https://example.com"));
    auto marked = w->EvalJS(wc::Background(), "document.documentElement.getAttribute('data-quillnest-host')");
    EXPECT_EQ(*marked, "null");
    ASSERT_TRUE(Show(*w, post));
    EXPECT_TRUE(messages.journal_.Await("main http://127.0.0.1:18080 http://127.0.0.1:18080 main hello "
                                        "http://127.0.0.1:18080"));
    EXPECT_EQ(*w->EvalJS(wc::Background(), "document.documentElement.getAttribute('data-quillnest-host')"),
              "\"raw\"");
    EXPECT_EQ(messages.journal_.Lines().size(), 1u);
  });
}

// What the transport follows to tell a suspended renderer: minimising, and
// coming back.
TEST_F(ShellTest, MinimisingAndRestoringAreReported) {
  WithLoop(*app, [&] {
    WindowPtr w = Open("events", "window events");
    ASSERT_TRUE(Show(*w, "document.title = 'events';"));
    wc::testing::Journal seen;
    std::vector<std::function<void()>> cancels;
    for (auto [kind, name] : {std::pair{transport::WindowEventKind::kMinimise, "minimise"},
                              std::pair{transport::WindowEventKind::kUnminimise, "unminimise"},
                              std::pair{transport::WindowEventKind::kRestore, "restore"}}) {
      cancels.push_back(w->Subscribe(kind, [&seen, name = std::string(name)] { seen.Add(name); }));
    }
    auto id = DisplayEnvironment::display->Xdotool({"search", "--onlyvisible", "--name", "^window events$"});
    ASSERT_TRUE(id && !id->empty());
    const std::string window = id->substr(0, id->find('\n'));
    ASSERT_TRUE(DisplayEnvironment::display->Xdotool({"windowminimize", "--sync", window}));
    EXPECT_TRUE(seen.Await("minimise"));
    ASSERT_TRUE(DisplayEnvironment::display->Xdotool({"windowactivate", "--sync", window}));
    EXPECT_TRUE(seen.Await("unminimise"));
    EXPECT_TRUE(seen.Await("restore"));
    for (const auto& cancel : cancels) cancel();
    w->Close();
    EXPECT_TRUE(w->Closed().WaitFor(wc::testing::kSafety));
  });
}

TEST_F(ShellTest, AClosedWindowRefusesScriptsAndTakesNoEvents) {
  WithLoop(*app, [&] {
    WindowPtr w = Open();
    ASSERT_TRUE(Show(*w, ""));
    w->Close();
    ASSERT_TRUE(w->Closed().WaitFor(wc::testing::kSafety));
    w->DispatchEvent("quillnest:raw:open", "\"\"");
    auto got = w->EvalJS(wc::Background(), "1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kErrNotStarted);
  });
}

}  // namespace
}  // namespace quillnest::desktop::shell
