#include "pkg/desktop/shell/shell.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/desktop/transport/raw_frame_conn.h"
#include "pkg/desktop/transport/testing/scripted_window.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/http_listener.h"
#include "zarvo/base/text.h"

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
  return "<!doctype html><html><body><script>" + std::string(script) +
         "\nwindow.pageReady = true;</script></body></html>";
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

// An event returns once handed over, with a few still running in the page;
// the page runs them in the order they were handed over, and a script run
// after them sees them all.
TEST_F(ShellTest, EventsReachOnlyTheirOwnWindowsPageInOrder) {
  constexpr int kEvents = 3000;
  WithLoop(*app, [&] {
    WindowPtr a = Open("a");
    WindowPtr b = Open("b");
    const char* listen =
        "window.seen = []; window.addEventListener('quillnest:raw:frame', (e) => seen.push(e.detail));";
    ASSERT_TRUE(Show(*a, listen));
    ASSERT_TRUE(Show(*b, listen));
    a->DispatchEvent("quillnest:raw:frame", R"({"frames":[{"data":"AQ=="}]})");
    a->DispatchEvent("quillnest:raw:frame", R"("second")");
    EXPECT_EQ(*a->EvalJS(wc::Background(), "seen"), R"([{"frames":[{"data":"AQ=="}]},"second"])");
    EXPECT_EQ(*b->EvalJS(wc::Background(), "seen"), "[]");

    ASSERT_TRUE(*a->EvalJS(wc::Background(), "seen = []; true") == "true");
    for (int n = 0; n < kEvents; ++n) a->DispatchEvent("quillnest:raw:frame", std::to_string(n));
    auto order = a->EvalJS(wc::Background(), "seen.length + ' ' + seen.every((v, i) => v === i)");
    EXPECT_EQ(*order, "\"" + std::to_string(kEvents) + " true\"");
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
    EXPECT_TRUE(
        messages.journal_.Await("main http://127.0.0.1:18080 http://127.0.0.1:18080 main hello "
                                "http://127.0.0.1:18080"));
    EXPECT_EQ(*w->EvalJS(wc::Background(), "document.documentElement.getAttribute('data-quillnest-host')"), "\"raw\"");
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

// --- The window channel's connection over a real window ----------------------
//
// A page that asks "/hold" synchronously takes nothing more until the test
// answers it: to the host it is a hung renderer, and it recovers when let
// go. The connection runs on the fake clock, so ten minutes pass at once.

// Serves the page's origin and holds every "/hold" until Release.
class Holder {
 public:
  Holder() {
    server_ = wendrel::gateway::HttpServer::Make(
        [this](wendrel::gateway::HttpRequest& req, wendrel::gateway::Responder respond) {
          if (req.path != "/hold") return respond(wendrel::gateway::HttpResponse{});
          {
            std::lock_guard lk(mu_);
            if (!released_) {
              held_.push_back(std::move(respond));
              journal_.Add("held");
              return;
            }
          }
          respond(wendrel::gateway::HttpResponse{});
        });
    auto addr = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().Text();
    if (addr) origin_ = "http://" + *addr;
    server_->Serve();
  }
  ~Holder() {
    Release();
    server_->Close();
  }
  const std::string& Origin() const { return origin_; }
  bool AwaitHeld() { return journal_.Await("held"); }
  // Answers what waits, and every later request at once.
  void Release() {
    std::vector<wendrel::gateway::Responder> held;
    {
      std::lock_guard lk(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& respond : held) respond(wendrel::gateway::HttpResponse{});
  }

 private:
  std::shared_ptr<wendrel::gateway::HttpServer> server_;
  std::string origin_;
  wc::testing::Journal journal_;
  std::mutex mu_;  // guards held_ and released_
  std::vector<wendrel::gateway::Responder> held_;
  bool released_ = false;
};

// The page: "test:hold" hangs it until the holder lets go; every frame's
// text is kept in order.
constexpr std::string_view kChannelPage = R"JS(
window.frames_seen = [];
window.addEventListener('quillnest:raw:frame', (e) => { for (const f of e.detail.frames) frames_seen.push(f.data); });
window.addEventListener('test:hold', () => {
  const x = new XMLHttpRequest();
  x.open('GET', '/hold', false);
  x.send();
});)JS";

// The real window, telling how many dispatches into it have begun.
class CountedWindow final : public transport::TransportWindow {
 public:
  explicit CountedWindow(WindowPtr inner) : inner_(std::move(inner)) {}
  void DispatchEvent(std::string_view name, std::string data_json) override {
    entered_.Add(std::to_string(++count_));
    inner_->DispatchEvent(name, std::move(data_json));
  }
  std::string Name() const override { return inner_->Name(); }
  std::function<void()> Subscribe(transport::WindowEventKind kind, std::function<void()> callback) override {
    return inner_->Subscribe(kind, std::move(callback));
  }
  bool AwaitEntered(int n) { return entered_.Await(std::to_string(n)); }

 private:
  const WindowPtr inner_;
  std::atomic<int> count_{0};
  wc::testing::Journal entered_;
};

// A connection to a real window's page, on the fake clock.
struct ChannelRig {
  explicit ChannelRig(const WindowPtr& w, transport::RawConnTuning tuning = {})
      : window(w), counted(std::make_shared<CountedWindow>(w)) {
    EXPECT_TRUE(Show(*window, kChannelPage, holder.Origin()));
    conn = transport::RawFrameConn::Make(counted, tuning, transport::RawConnEnv{&clock, &runner, log.Sink()});
    unsubscribe = conn->SubscribeRendererSuspension();
  }
  ~ChannelRig() {
    holder.Release();
    conn->SignalClose();
    unsubscribe();
    window->Close();
    EXPECT_TRUE(window->Closed().WaitFor(wc::testing::kSafety));
  }
  // The page hangs in one event; the events behind it fill what the page
  // may hold, and the next dispatch waits, watched by its watchdog. The
  // writer dispatches one at a time, so once that one has begun every
  // earlier watchdog is stopped.
  void Hang() {
    ASSERT_TRUE(conn->EnqueueControl("test:hold", "1"));
    ASSERT_TRUE(holder.AwaitHeld());
    for (int n = 0; n < kEventsInFlight; ++n) ASSERT_TRUE(conn->EnqueueControl("test:after", "1"));
    ASSERT_TRUE(counted->AwaitEntered(kEventsInFlight + 1));
    ASSERT_EQ(clock.PendingTimers(), 1u);
  }

  WindowPtr window;
  std::shared_ptr<CountedWindow> counted;
  wc::testing::FakeClock clock;
  transport::testing::LogLines log;
  Holder holder;
  wc::Runner runner;
  std::shared_ptr<transport::RawFrameConn> conn;
  std::function<void()> unsubscribe;
};

wendrel::gateway::WireFrame Pong(std::uint64_t n) {
  wendrel::gateway::WireFrame f;
  f.type = wendrel::gateway::FrameType::kPong;
  f.cor_id = n;
  return f;
}
std::string PongText(std::uint64_t n) {
  std::string bytes;
  wendrel::gateway::MarshalWireFrameTo(bytes, Pong(n));
  return zarvo::base::Base64Encode(bytes);
}

// A page that takes nothing is force-closed once a dispatch has made no
// progress for ten minutes; while its window is minimised the close is only
// deferred, until the window is restored.
TEST_F(ShellTest, AHungPageIsForceClosedAfterTenMinutesUnlessItsWindowIsMinimised) {
  using transport::kDefaultDispatchTimeout;
  using transport::kDefaultStallForceClose;
  WithLoop(*app, [&] {
    WindowPtr w = Open("main", "hung window");
    ChannelRig rig(w);
    auto id = DisplayEnvironment::display->Xdotool({"search", "--onlyvisible", "--name", "^hung window$"});
    ASSERT_TRUE(id && !id->empty());
    const std::string x_window = id->substr(0, id->find('\n'));
    ASSERT_TRUE(DisplayEnvironment::display->Xdotool({"windowminimize", "--sync", x_window}));
    ASSERT_TRUE(wc::testing::Eventually([&] { return rig.conn->Suspended(); }));
    rig.Hang();

    rig.clock.Advance(kDefaultDispatchTimeout);
    EXPECT_EQ(rig.log.Count(R"(dispatch stalled for 15s on window "main" (suspended renderer?); buffering frames)"), 1);
    const std::string deferral =
        R"(dispatch stalled 10m0s on window "main" while renderer suspended; deferring force-close)";
    rig.clock.Advance(kDefaultStallForceClose - kDefaultDispatchTimeout);
    rig.clock.Advance(kDefaultStallForceClose);
    EXPECT_EQ(rig.log.Count(deferral), 2);
    EXPECT_EQ(rig.conn->CloseReason(), "");
    (void)DisplayEnvironment::display->Screenshot("hung-minimised");

    ASSERT_TRUE(DisplayEnvironment::display->Xdotool({"windowactivate", "--sync", x_window}));
    ASSERT_TRUE(wc::testing::Eventually([&] { return !rig.conn->Suspended(); }));
    rig.clock.Advance(kDefaultStallForceClose);
    EXPECT_EQ(rig.log.Count(deferral), 2);
    EXPECT_EQ(rig.conn->CloseReason(), "dispatch stalled 10m0s with zero progress (dead renderer)");
    EXPECT_TRUE(rig.conn->Send(Pong(1)).error().Is(zarvo::base::kEOF));
    EXPECT_TRUE(rig.conn->Recv().error().Is(zarvo::base::kEOF));

    // Let go, the page takes the event and the writer ends: Close does not
    // wait out its drain.
    rig.holder.Release();
    EXPECT_TRUE(rig.conn->Close());
    EXPECT_EQ(rig.log.Count("close drain abandoned: writeLoop stalled > 5s"), 0);
  });
}

// While the page hangs, 64 frames wait in the queue and the rest in the
// overflow, whose budget bounds them: warnings at half and at nine tenths,
// the session closed past it. Once the page takes events again it gets every
// frame queued before the close, in order, and nothing after.
TEST_F(ShellTest, AHungPagesFramesAreBoundedByTheOverflowBudgetAndArriveInOrder) {
  const auto size = static_cast<std::int64_t>(PongText(1).size());
  transport::RawConnTuning tuning;
  tuning.overflow_budget = 10 * size;
  WithLoop(*app, [&] {
    WindowPtr w = Open("main", "overflowing window");
    ChannelRig rig(w, tuning);
    rig.Hang();
    std::vector<std::string> sent;
    for (std::uint64_t n = 1; n <= 74; ++n) {
      ASSERT_TRUE(rig.conn->Send(Pong(n))) << n;
      sent.push_back(PongText(n));
    }
    const std::string budget = std::to_string(10 * size);
    for (auto [percent, queued] : {std::pair{50, 5}, std::pair{90, 9}}) {
      EXPECT_EQ(rig.log.Count(fmt::format("overflow queue at {}% of {}-byte budget ({} frames queued); renderer not "
                                          "draining (suspended or stalled)",
                                          percent, budget, queued)),
                1);
    }
    EXPECT_TRUE(rig.conn->Send(Pong(75)).error().Is(zarvo::base::kEOF));
    EXPECT_EQ(rig.conn->CloseReason(), "overflow budget " + budget + " bytes exceeded after 10 queued frames");

    rig.holder.Release();
    EXPECT_TRUE(rig.log.Await("overflow queue drained after stall episode: peaked at " + budget + " bytes of " +
                              budget + "-byte budget"));
    std::string expected = "[";
    for (const std::string& text : sent) expected += (expected.size() > 1 ? ",\"" : "\"") + text + "\"";
    expected += "]";
    EXPECT_TRUE(wc::testing::Eventually([&] {
      auto got = w->EvalJS(wc::Background(), "frames_seen");
      return got && *got == expected;
    }));
    (void)DisplayEnvironment::display->Screenshot("overflow-drained");
  });
}

}  // namespace
}  // namespace quillnest::desktop::shell
