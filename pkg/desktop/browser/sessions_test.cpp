/*
 * Drives a SessionHost with no real web view behind it: the host's collaborators are lambdas that
 * record into the fixture, its windows are FakeWindow objects, and time passes when a test
 * advances the fake clock. A test opens a session, plays the web view's part through
 * OnNavigationStarting, OnNavigationCompleted or OnMessage, and then compares the collected
 * events, window calls, warnings or syncs. Jobs the host hands out run inline, so their effects
 * are there when the call returns. Reading the events also empties the list, which is why tests do
 * so just before the step they want to observe.
 */
#include "pkg/desktop/browser/sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::desktop::browser {
namespace {

namespace zb = zarvo::base;

// A window the tests steer: it records what the host asked of it and
// answers the title and shown address the test sets.
class FakeWindow final : public SessionWindow {
 public:
  void LoadURL(const std::string& url) override { Record("load " + url); }
  void GoBack() override { Record("back"); }
  void GoForward() override { Record("forward"); }
  void Reload() override { Record("reload"); }
  void Show() override {
    // Record locks `mu` itself and std::mutex is not recursive, so this call has to finish before
    // the lock below is taken.
    Record("show");
    std::lock_guard lk(mu);
    visible = true;
  }
  void Hide() override {
    Record("hide");
    std::lock_guard lk(mu);
    visible = false;
  }
  // Leaves no entry in `calls`; a test compares `rect` instead.
  void Move(const Rect& r) override {
    std::lock_guard lk(mu);
    rect = r;
  }
  void Close() override { Record("close"); }
  std::string Title() override {
    std::lock_guard lk(mu);
    return title;
  }
  std::string SourceURL() override {
    std::lock_guard lk(mu);
    return source;
  }
  // A fixed answer, and the source of the canBack true, canForward false that the history event is
  // expected to carry.
  HistoryState History() override { return {true, false}; }

  void Record(std::string what) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(what));
  }
  // Hands out a copy, so a test can search it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  bool Visible() {
    std::lock_guard lk(mu);
    return visible;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string title;
  std::string source;
  bool visible = false;
  Rect rect;
};

// The host is declared last and so destroyed first, while the clock and the recorders its lambdas
// write to still exist. Those lambdas capture `this`, so a fixture has to stay where it was built.
struct SessionFixture {
  wc::testing::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
  std::vector<std::string> warnings;                        // guarded by mu
  std::vector<domain::BrowserInstanceConfig> syncs;         // guarded by mu
  std::vector<std::string> registry;                        // guarded by mu: "register x" / "remove x"
  // Keyed by session id. The shared pointer keeps a window readable after the host has let go of
  // it.
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<SessionHost> host;

  SessionFixture() {
    SessionHostOptions o;
    o.make_window = [this](const SessionWindowSpec& spec) -> zb::Result<SessionWindowPtr> {
      auto w = std::make_shared<FakeWindow>();
      // An address in the spec is one the window loads as it is made, so it is noted in the same
      // form as LoadURL and the two count together. An empty address notes nothing.
      if (!spec.url.empty()) w->Record("load " + spec.url);
      windows[spec.id] = w;
      return SessionWindowPtr(w);
    };
    o.emit = [this](std::string_view name, std::string data) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), std::move(data));
    };
    o.sync_state = [this](const domain::BrowserInstanceConfig& cfg) {
      std::lock_guard lk(mu);
      syncs.push_back(cfg);
    };
    // The name is derived from the id, "inst" giving "instance inst", so a test can tell that a
    // synced config began as this one.
    o.instance_config = [](const std::string& id) -> std::optional<domain::BrowserInstanceConfig> {
      domain::BrowserInstanceConfig cfg;
      cfg.ID = id;
      cfg.Name = "instance " + id;
      return cfg;
    };
    // The host passes a window and not a session id, so the id is found by comparing pointers:
    // g1's window under the name "global" is noted as "register global=g1". A window that is not
    // in the map leaves no entry.
    o.register_external = [this](const std::string& name, const SessionWindowPtr& w) -> zb::Status {
      std::lock_guard lk(mu);
      for (const auto& [id, fw] : windows) {
        if (fw == w) registry.push_back("register " + name + "=" + id);
      }
      return {};
    };
    o.remove_window = [this](const std::string& name) {
      std::lock_guard lk(mu);
      registry.push_back("remove " + name);
    };
    o.log = [this](std::string_view, std::string_view message, const LogFields&) {
      // The first argument and the fields are dropped, since tests look for the message text
      // alone.
      std::lock_guard lk(mu);
      warnings.emplace_back(message);
    };
    // Runs the job on the caller's thread before returning, so tests need no waiting or polling.
    o.go = [](std::function<void()> job) { job(); };
    // The navigation watchdog, the resize quiet time and the page-state debounce run on this
    // clock, so they expire inside a call to Advance.
    o.clock = &clock;
    o.data_dir = "/tmp/qn-browser-test";
    host = SessionHost::New(std::move(o));
  }

  // The events sent since the last call, and forgets them.
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lk(mu);
    // Reading and emptying happen under one lock, so no event can fall between the two.
    return std::exchange(events, {});
  }
  // Goes through Take and so uses the events up: after one step a test can ask for the names or
  // for the payloads, not for both.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& [n, d] : Take()) names.push_back(n);
    return names;
  }
  // Uses up the events of other sessions and kinds too. The last state event for `id` wins, and
  // the result is empty when there was none.
  std::string LastState(const std::string& id) {
    std::string last;
    for (const auto& [n, d] : Take()) {
      if (n == std::string(kEventState) + id) last = d;
    }
    return last;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lk(mu);
    return warnings;
  }
  std::vector<std::string> Registry() {
    std::lock_guard lk(mu);
    return registry;
  }

  // Opens session `id` on `url` and brings it to "loaded" there, its host
  // navigation bound to web-view id `nav`.
  void OpenLoaded(const std::string& id, const std::string& url, std::uint64_t nav = 1,
                  std::string_view kind = kKindGlobal) {
    // A failed ASSERT in a helper leaves the helper alone, and the calling test carries on.
    ASSERT_TRUE(host->Open(id, kind, url, Rect{0, 0, 400, 300}));
    // The fields are the navigation id, the command token, whether this is a redirect, and whether
    // a navigation really began. The completion below must repeat the same `nav` to settle this
    // navigation.
    host->OnNavigationStarting(id, NavStarting{nav, 50, false, true});
    // Set before the completion, because the host reads the window's title while handling it and
    // puts it into the state.
    windows[id]->title = "Page";
    windows[id]->source = url;
    host->OnNavigationCompleted(id, NavCompleted{nav, url, true, 0});
    // Drops the events of the set-up, so that a test sees those of its own steps.
    Take();
  }
};

// Follows one load from Open to completion. The confirmed address stays empty while loading and is
// filled in by the completion, which sends five events with the state first.
TEST(SessionHost, LoadReportsStatePageEventsAndHistory) {
  SessionFixture f;
  ASSERT_TRUE(f.host->Open("s1", kKindGlobal, "http://127.0.0.1:1/a", Rect{}));
  EXPECT_EQ(f.windows["s1"]->Calls().front(), "load http://127.0.0.1:1/a");
  EXPECT_TRUE(f.windows["s1"]->Visible());
  f.Take();
  f.host->OnNavigationStarting("s1", NavStarting{3, 9, false, true});
  EXPECT_EQ(f.LastState("s1"), R"({"confirmedURL":"","status":"loading"})");
  f.windows["s1"]->title = "A";
  f.host->OnNavigationCompleted("s1", NavCompleted{3, "http://127.0.0.1:1/a", true, 0});
  const auto events = f.Take();
  std::vector<std::string> names;
  for (const auto& [n, d] : events) names.push_back(n);
  // The whole list is compared, so an extra, lost or reordered event fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"browser:state:s1", "browser:page-loaded:s1", "browser:navigated:s1",
                                             "browser:page-info:s1", "browser:history-state:s1"}));
  // Payloads are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(events[0].second, R"({"confirmedURL":"http://127.0.0.1:1/a","status":"loaded","title":"A"})");
  EXPECT_EQ(events[3].second, R"({"t":"A","u":"http://127.0.0.1:1/a"})");
  EXPECT_EQ(events[4].second, R"({"canBack":true,"canForward":false})");
}

// The start is at 0 s, the redirect at 10 s, and the checks at 20 s and 25 s. Without re-arming,
// the first watchdog would have fired by 15 s and the count would be 1 at the first check. Both
// checks hold for a wait above 10 s and up to 15 s.
TEST(SessionHost, RedirectReArmsTheWatchdog) {
  SessionFixture f;
  ASSERT_TRUE(f.host->Open("s1", kKindGlobal, "http://a/start", Rect{}));
  f.host->OnNavigationStarting("s1", NavStarting{1, 7, false, true});
  f.clock.Advance(std::chrono::seconds(10));
  // The redirect comes with another navigation id, 2 after 1, and no token, yet the pending entry
  // must remain the one Open made, with its source unchanged.
  f.host->OnNavigationStarting("s1", NavStarting{2, 0, true, true});  // redirect
  f.clock.Advance(std::chrono::seconds(10));                          // 20 s after the start, 10 after it
  auto st = f.host->StateOf("s1");
  ASSERT_TRUE(st && st->pending);
  EXPECT_EQ(st->pending->source, kSourceOpen);
  EXPECT_EQ(st->pending->watchdog_exts, 0);
  EXPECT_EQ(st->status, kStatusLoading);
  f.clock.Advance(std::chrono::seconds(5));  // now the re-armed watchdog fires: nothing shown yet, so it extends
  st = f.host->StateOf("s1");
  ASSERT_TRUE(st && st->pending);
  EXPECT_EQ(st->pending->watchdog_exts, 1);
}

// Navigation 5 answers the Navigate command. Navigation 6 has token 0 and is no redirect, so the
// host takes it as begun inside the page and puts it in the place of 5. The late completion of 5
// must then change nothing: no event, and the confirmed address is still the first page.
TEST(SessionHost, LinkClickSupersedesAndOldCompletionSendsNothing) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/one");
  ASSERT_TRUE(f.host->Navigate("s1", "http://a/two"));
  f.host->OnNavigationStarting("s1", NavStarting{5, 60, false, true});
  f.host->OnNavigationStarting("s1", NavStarting{6, 0, false, true});  // a link in the page
  f.Take();
  f.host->OnNavigationCompleted("s1", NavCompleted{5, "http://a/two", true, 0});
  EXPECT_TRUE(f.Take().empty());
  auto st = f.host->StateOf("s1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, kStatusLoading);
  EXPECT_EQ(st->confirmed_url, "http://a/one");
  ASSERT_TRUE(st->pending);
  EXPECT_EQ(st->pending->source, kSourceInPage);
}

// A command can end without a load, which is reported with id 0 and the last flag false. The host
// then drops the pending navigation and falls back to the status that fits what it had: "loaded"
// with a confirmed page, "idle" for a session opened without an address.
TEST(SessionHost, CommandWithoutNavigationSendsOnlyState) {
  struct Case {
    bool loaded_before;
    std::string want_status;
  };
  for (const Case& c : std::vector<Case>{{true, "loaded"}, {false, "idle"}}) {
    SessionFixture f;
    if (c.loaded_before) {
      f.OpenLoaded("s1", "http://a/");
    } else {
      ASSERT_TRUE(f.host->Open("s1", kKindGlobal, "", Rect{}));
      f.Take();
    }
    ASSERT_TRUE(f.host->Back("s1"));
    // Discards whatever Back itself sent, so that the single event counted below belongs to the
    // report.
    f.Take();
    f.host->OnNavigationStarting("s1", NavStarting{0, 0, false, false});
    const auto events = f.Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "browser:state:s1");
    EXPECT_NE(events[0].second.find("\"status\":\"" + c.want_status + "\""), std::string::npos) << events[0].second;
    // The watchdog went with the pending navigation.
    f.clock.Advance(std::chrono::seconds(30));
    EXPECT_TRUE(f.Take().empty());
  }
}

TEST(SessionHost, WatchdogCommitsLostCompletion) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/one");
  ASSERT_TRUE(f.host->Navigate("s1", "http://a/two"));
  f.host->OnNavigationStarting("s1", NavStarting{8, 61, false, true});
  f.Take();
  f.windows["s1"]->source = "http://a/two#top";  // shown, but its completion was lost
  f.clock.Advance(kNavWatchdog);
  const auto events = f.Take();
  // One state event and no more: the page-loaded and navigated events of an ordinary completion
  // are absent here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "browser:state:s1");
  EXPECT_NE(events[0].second.find(R"("status":"loaded")"), std::string::npos);
  EXPECT_NE(events[0].second.find(R"("confirmedURL":"http://a/two#top")"), std::string::npos);
  const auto warnings = f.Warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), std::string(kLogWatchdogLanded)), warnings.end());
}

// A history move has no address that could be loaded again, so the first expiry already fails the
// session. The state text then has no attemptedURL key at all, while the confirmed page and its
// title stay.
TEST(SessionHost, StuckHistoryMoveFailsWithEmptyAttemptedURL) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/one");
  ASSERT_TRUE(f.host->Back("s1"));
  f.Take();
  f.clock.Advance(kNavWatchdog);  // the window still shows the confirmed page
  EXPECT_EQ(
      f.LastState("s1"),
      R"({"confirmedURL":"http://a/one","error":"navigation_watchdog_timeout","status":"failed","title":"Page"})");
  const auto warnings = f.Warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), std::string(kLogWatchdogStuckHistory)), warnings.end());
}

// No start follows the Navigate and the window still shows the first page, so the load counts as
// lost. The first expiry issues it again without an event, and the second gives up and names the
// attempted address.
TEST(SessionHost, DroppedLoadIsReissuedOnceThenFails) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/one");
  ASSERT_TRUE(f.host->Navigate("s1", "http://a/two"));
  f.Take();
  f.clock.Advance(kNavWatchdog);
  EXPECT_TRUE(f.Take().empty());  // re-issued quietly
  const auto calls = f.windows["s1"]->Calls();
  // One load comes from Navigate, the other from the watchdog.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "load http://a/two"), 2);
  f.clock.Advance(kNavWatchdog);
  EXPECT_EQ(
      f.LastState("s1"),
      R"({"attemptedURL":"http://a/two","confirmedURL":"http://a/one","error":"navigation_watchdog_timeout","status":"failed","title":"Page"})");
}

// Opening s2 makes it the wanted session and hides s1. Minimising hides s2 without an event, and
// restoring must bring back s2 alone, reported by a single shown event.
TEST(SessionHost, MinimiseHidesAndRestoreShowsTheWantedOne) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/");
  f.OpenLoaded("s2", "http://b/");  // now the wanted one
  EXPECT_FALSE(f.windows["s1"]->Visible());
  EXPECT_TRUE(f.windows["s2"]->Visible());
  f.host->SetMainWindowActive(false);
  EXPECT_FALSE(f.windows["s1"]->Visible());
  EXPECT_FALSE(f.windows["s2"]->Visible());
  EXPECT_TRUE(f.Take().empty());
  f.host->SetMainWindowActive(true);
  EXPECT_FALSE(f.windows["s1"]->Visible());
  EXPECT_TRUE(f.windows["s2"]->Visible());
  EXPECT_EQ(f.Names(), std::vector<std::string>{"browser:shown:s2"});
}

// Resizes 100 ms apart keep the window hidden, and the whole burst sends layout-changing once and
// not five times.
TEST(SessionHost, ResizeBurstHidesUntilQuiet) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/");
  for (int i = 0; i < 5; ++i) {
    f.host->MainWindowResized();
    f.clock.Advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(f.windows["s1"]->Visible());
  EXPECT_EQ(f.Names(), std::vector<std::string>{"browser:layout-changing"});
  // 100 ms have already passed since the last resize, so a further kResizeQuiet surely ends the
  // quiet time. The window is shown before layout-settled is sent.
  f.clock.Advance(kResizeQuiet);
  EXPECT_TRUE(f.windows["s1"]->Visible());
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"browser:shown:s1", "browser:layout-settled"}));
}

// Suppression hides the window without forgetting which session is wanted, so lifting it is enough
// to bring s1 back.
TEST(SessionHost, OverlayHidesEveryWindow) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/");
  f.host->SetOverlaySuppressed(true);
  EXPECT_FALSE(f.windows["s1"]->Visible());
  f.host->SetOverlaySuppressed(false);
  EXPECT_TRUE(f.windows["s1"]->Visible());
}

// While the window is hidden the watchdog passes no verdict: three expiries raise the extension
// count to 1, 2 and 3 and leave the status at loading. Showing the window issues the load again,
// which makes two recorded loads, one from Open and one from the restore.
TEST(SessionHost, HiddenSessionIsNeverJudgedAndReissuedWhenShown) {
  SessionFixture f;
  f.host->SetMainWindowActive(false);
  ASSERT_TRUE(f.host->Open("s1", kKindGlobal, "http://a/", Rect{}));
  f.host->SetMainWindowActive(false);  // Open marks the main window active; the user minimised it again
  for (int i = 1; i <= 3; ++i) {
    f.clock.Advance(kNavWatchdog);
    auto st = f.host->StateOf("s1");
    ASSERT_TRUE(st && st->pending);
    EXPECT_EQ(st->pending->watchdog_exts, i);
    EXPECT_EQ(st->status, kStatusLoading);
  }
  f.host->SetMainWindowActive(true);
  const auto calls = f.windows["s1"]->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "load http://a/"), 2);
}

// Global sessions share the name "global", so closing g1 must not remove it while g2 is open: the
// last registration points at g2's window. The independent session is removed under its own id,
// and "global" goes last, once no global session is left.
TEST(SessionHost, ClosingGlobalSessionsKeepsTheRegistration) {
  SessionFixture f;
  f.OpenLoaded("g1", "http://a/");
  f.OpenLoaded("g2", "http://b/");
  f.OpenLoaded("i1", "http://c/", 1, kKindIndependent);
  f.host->OnWindowClosing("g1");
  f.host->OnWindowClosing("i1");
  f.host->OnWindowClosing("g2");
  EXPECT_EQ(f.Registry(), (std::vector<std::string>{"register global=g1", "register global=g1", "register global=g2",
                                                    "remove i1", "remove global"}));
  EXPECT_TRUE(f.host->SessionIDs().empty());
}

// Open on an existing id with an empty address moves the window and sends the known page again,
// without a state or page-loaded event.
TEST(SessionHost, ReopenMovesAndReplays) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/");
  ASSERT_TRUE(f.host->Open("s1", kKindGlobal, "", Rect{10, 20, 300, 200}));
  EXPECT_EQ(f.windows["s1"]->rect, (Rect{10, 20, 300, 200}));
  EXPECT_EQ(f.Names(),
            (std::vector<std::string>{"browser:navigated:s1", "browser:page-info:s1", "browser:history-state:s1"}));
}

TEST(SessionHost, IndependentSessionSyncsItsState) {
  SessionFixture f;
  f.OpenLoaded("inst", "http://a/p", 1, kKindIndependent);
  {
    // The inner scope frees the mutex before the messages below, whose sync takes it too.
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.syncs.size(), 1u);
    EXPECT_EQ(f.syncs[0].ID, "inst");
    EXPECT_EQ(f.syncs[0].Name, "instance inst");
    EXPECT_EQ(f.syncs[0].State.URL, "http://a/p");
    EXPECT_EQ(f.syncs[0].State.Title, "Page");
    ASSERT_EQ(f.syncs[0].State.History.size(), 1u);
  }
  // Page-state reports within the debounce give one sync with the last.
  for (int y = 1; y <= 4; ++y) {
    // scrollY runs 10, 20, 30, 40, so the 40 checked at the end shows that the last report was
    // kept.
    f.host->OnMessage("inst", std::string(kMessagePrefix) + R"({"type":"page-state","payload":{"scrollY":)" +
                                  std::to_string(y * 10) + "}}");
    f.clock.Advance(std::chrono::milliseconds(100));
  }
  f.clock.Advance(kPageStateFlush);
  // Declared after the fixture and so released before it, which leaves the mutex free while the
  // host is destroyed.
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.syncs.size(), 2u);
  EXPECT_EQ(f.syncs[1].State.PageState.ScrollY, 40);
}

// A new-tab message from the page loads the address in the session's own window if the address
// check lets it through.
TEST(SessionHost, PageMayOpenOnlyWebPagesInNewTabs) {
  struct Case {
    std::string url;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"http://b/x", true},        {"https://b/", true}, {"about:blank", true},          {"file:///etc/passwd", false},
      {"data:text/html,x", false}, {"", false},          {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    f.OpenLoaded("s1", "http://a/");
    f.host->OnMessage("s1", std::string(kMessagePrefix) + R"({"type":"new-tab","payload":{"url":")" + c.url + "\"}}");
    const auto calls = f.windows["s1"]->Calls();
    // For the empty address this looks for "load " with nothing after it, an entry that must be
    // absent.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load " + c.url), c.loads ? 1 : 0) << c.url;
  }
}

// Three messages must be dropped: one for an address that is not the shown one, one for a mailto
// address, and one without the prefix. The fourth names the shown document and passes, its fields
// shortened to ic, t and u.
TEST(SessionHost, PageInfoOnlyForTheShownDocument) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/p");
  const std::string prefix(kMessagePrefix);
  f.host->OnMessage("s1", prefix + R"({"type":"page-info","payload":{"url":"http://a/other","title":"X"}})");
  f.host->OnMessage("s1", prefix + R"({"type":"page-info","payload":{"url":"mailto:x","title":"X"}})");
  f.host->OnMessage("s1", R"({"type":"page-info","payload":{"url":"http://a/p","title":"X"}})");  // no prefix
  EXPECT_TRUE(f.Take().empty());
  f.host->OnMessage("s1", prefix + R"({"type":"page-info","payload":{"url":"http://a/p","title":"New","icon":"i"}})");
  const auto events = f.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"({"ic":"i","t":"New","u":"http://a/p"})");
}

// The completion brings neither an address nor a code, so the attempted address in the state has
// to come from the pending Navigate. The navigation-error event carries the page confirmed before,
// as a JSON string.
TEST(SessionHost, FailedLoadReportsCodeAndAddress) {
  SessionFixture f;
  f.OpenLoaded("s1", "http://a/");
  ASSERT_TRUE(f.host->Navigate("s1", "http://127.0.0.1:9/"));
  f.host->OnNavigationStarting("s1", NavStarting{4, 70, false, true});
  f.Take();
  f.host->OnNavigationCompleted("s1", NavCompleted{4, "", false, 0});
  const auto events = f.Take();
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events[0].second.find(R"("attemptedURL":"http://127.0.0.1:9/")"), std::string::npos);
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"browser:navigation-error:s1", R"("http://a/")"}));
}

}  // namespace
}  // namespace quillnest::desktop::browser
