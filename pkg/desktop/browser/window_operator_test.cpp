#include "pkg/desktop/browser/window_operator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::desktop::browser {
namespace {

namespace zb = zarvo::base;

// A window the tests steer; the page's answers are given by the test.
class FakeOperatorWindow final : public OperatorWindow, public browserinstance::ExternalWindow {
 public:
  void LoadURL(const std::string& url) override { Record("load " + url); }
  void RunScript(const std::string& script) override {
    std::lock_guard lk(mu);
    scripts.push_back(script);
  }
  void Close() override { Record("close"); }
  void ExecJS(const std::string& script) override { RunScript(script); }
  WindowPlace Place() override {
    std::lock_guard lk(mu);
    return place;
  }
  zb::Result<std::vector<domain::BrowserCookieEntry>> ReadCookies() override {
    std::lock_guard lk(mu);
    return cookies;
  }
  bool WriteCookie(const domain::BrowserCookieEntry& c) override {
    std::lock_guard lk(mu);
    written.push_back(c);
    return true;
  }
  void Record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lk(mu);
    return scripts;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  WindowPlace place;
  std::vector<domain::BrowserCookieEntry> cookies;
  std::vector<domain::BrowserCookieEntry> written;
};

// An external window the desktop did not make.
class ForeignWindow final : public browserinstance::ExternalWindow {
 public:
  void Close() override {}
  void ExecJS(const std::string&) override {}
};

struct OperatorFixture {
  wc::testing::FakeClock clock;
  std::string data_dir;
  std::mutex mu;
  std::vector<domain::BrowserInstanceConfig> syncs;                    // guarded by mu
  std::vector<std::pair<std::string, std::string>> events;             // guarded by mu
  std::vector<OperatorWindowSpec> specs;                               // guarded by mu
  std::map<std::string, std::shared_ptr<FakeOperatorWindow>> windows;  // guarded by mu
  std::shared_ptr<DesktopWindowOperator> op;

  OperatorFixture() {
    data_dir = (std::filesystem::temp_directory_path() /
                ("qn-operator-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
    WindowOperatorOptions o;
    o.make_window = [this](const OperatorWindowSpec& spec) -> zb::Result<OperatorWindowPtr> {
      auto w = std::make_shared<FakeOperatorWindow>();
      std::lock_guard lk(mu);
      specs.push_back(spec);
      windows[spec.name] = w;
      return OperatorWindowPtr(w);
    };
    o.emit = [this](std::string_view name, std::string data) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), std::move(data));
    };
    o.sync_state = [this](const domain::BrowserInstanceConfig& cfg) {
      std::lock_guard lk(mu);
      syncs.push_back(cfg);
    };
    o.go = [](std::function<void()> job) { job(); };
    o.clock = &clock;
    o.data_dir = data_dir;
    op = DesktopWindowOperator::New(std::move(o));
  }
  ~OperatorFixture() {
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }

  std::shared_ptr<FakeOperatorWindow> Window(const std::string& name) {
    std::lock_guard lk(mu);
    return windows[name];
  }
  std::vector<domain::BrowserInstanceConfig> Syncs() {
    std::lock_guard lk(mu);
    return syncs;
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  void Create(const std::string& id) {
    domain::BrowserInstanceConfig cfg;
    cfg.ID = id;
    cfg.Name = "Instance";
    cfg.URL = "http://127.0.0.1:1/";
    cfg.Open = true;
    ASSERT_TRUE(op->Create(id, cfg));
  }
  void Message(const std::string& name, const std::string& json) {
    op->OnMessage(name, std::string(kMessagePrefix) + json);
  }
};

TEST(DesktopWindowOperator, CreateUsesTheProfileProxyAndSharedCache) {
  OperatorFixture f;
  domain::BrowserInstanceConfig cfg;
  cfg.ID = "i1";
  cfg.Name = "One";
  cfg.URL = "http://a/";
  cfg.ProxyMode = "none";
  ASSERT_TRUE(f.op->Create("i1", cfg));
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.specs.size(), 1u);
  const OperatorWindowSpec& s = f.specs[0];
  EXPECT_EQ(s.profile_dir, f.data_dir + "/browser-profiles/i1");
  EXPECT_TRUE(std::filesystem::is_directory(s.profile_dir));
  EXPECT_EQ(s.url, "http://a/");
  EXPECT_EQ(s.place.width, 1024);
  EXPECT_EQ(s.place.height, 768);
  EXPECT_EQ(s.browser_args,
            (std::vector<std::string>{"--no-proxy-server",
                                      "--disk-cache-dir=\"" + f.data_dir + "/browser-profiles/global/shared-cache\""}));
  EXPECT_TRUE(s.page_scripts);
}

TEST(DesktopWindowOperator, InstanceIdsCannotLeaveTheProfiles) {
  OperatorFixture f;
  for (const std::string id : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(f.op->Create(id, {})) << id;
    EXPECT_FALSE(f.op->DeleteProfile(id)) << id;
    EXPECT_FALSE(f.op->ExportCookies(id)) << id;
  }
  EXPECT_FALSE(f.op->DeleteProfile("global"));
}

TEST(DesktopWindowOperator, GeometryBurstGivesOneSyncWithTheLast) {
  OperatorFixture f;
  f.Create("i1");
  auto w = f.Window("i1");
  for (int i = 1; i <= 5; ++i) {
    {
      std::lock_guard lk(w->mu);
      w->place = WindowPlace{i * 10, i * 20, 500 + i, 400 + i, false};
    }
    f.op->OnGeometryChange("i1");
    f.clock.Advance(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(f.Syncs().empty());
  f.clock.Advance(kGeometrySyncDelay);
  const auto syncs = f.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].State.X, 50);
  EXPECT_EQ(syncs[0].State.Y, 100);
  EXPECT_EQ(syncs[0].State.Width, 505);
  EXPECT_EQ(syncs[0].State.Height, 405);
}

TEST(DesktopWindowOperator, MinimisedAndMaximisedKeepTheNormalPlace) {
  struct Case {
    WindowPlace place;
    bool want_maximised;
  };
  for (const Case& c : std::vector<Case>{{{-32000, -32000, 160, 28, false}, false}, {{0, 0, 1600, 1000, true}, true}}) {
    OperatorFixture f;
    f.Create("i1");
    auto w = f.Window("i1");
    {
      std::lock_guard lk(w->mu);
      w->place = WindowPlace{30, 40, 700, 500, false};
    }
    f.op->OnGeometryChange("i1");
    {
      std::lock_guard lk(w->mu);
      w->place = c.place;
    }
    f.op->OnGeometryChange("i1");
    f.clock.Advance(kGeometrySyncDelay);
    const auto syncs = f.Syncs();
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].State.X, 30);
    EXPECT_EQ(syncs[0].State.Y, 40);
    EXPECT_EQ(syncs[0].State.Width, 700);
    EXPECT_EQ(syncs[0].State.Height, 500);
    EXPECT_EQ(syncs[0].State.Maximised, c.want_maximised);
  }
}

TEST(DesktopWindowOperator, ClosingByUserStoresClosedByShutdownStoresOpen) {
  for (const bool shutdown : {false, true}) {
    OperatorFixture f;
    f.Create("i1");
    f.op->OnGeometryChange("i1");  // a pending geometry sync goes with the window
    if (shutdown) f.op->MarkShuttingDown();
    f.op->OnWindowClosing("i1");
    f.clock.Advance(kGeometrySyncDelay);
    const auto syncs = f.Syncs();
    ASSERT_EQ(syncs.size(), 1u) << shutdown;
    EXPECT_EQ(syncs[0].Open, shutdown);
    EXPECT_FALSE(f.op->HasWindow("i1"));
  }
}

TEST(DesktopWindowOperator, PageReports) {
  OperatorFixture f;
  f.Create("i1");
  f.Message("i1", R"({"type":"page-info","payload":{"url":"","title":"Only a title"}})");
  f.Message("i1", R"({"type":"page-info","payload":"not an object"})");
  f.Message("i1", R"({"type":"navigated","payload":{"url":"about:srcdoc"}})");
  f.Message("i1", R"({"type":"something-else"})");
  f.op->OnMessage("i1", "not json");
  EXPECT_TRUE(f.Events().empty());
  f.Message("i1", R"({"type":"page-info","payload":{"url":"http://a/p","title":"P"}})");
  EXPECT_EQ(f.Events(), (std::vector<std::pair<std::string, std::string>>{
                            {"browser:navigated:i1", R"("http://a/p")"},
                            {"browser:page-info:i1", R"({"t":"P","u":"http://a/p"})"}}));
  f.clock.Advance(kGeometrySyncDelay);
  const auto syncs = f.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].State.URL, "http://a/p");
  EXPECT_EQ(syncs[0].State.Title, "P");
  // A window without record still sends its two events.
  f.Message("gone", R"({"type":"navigated","payload":{"url":"http://b/"}})");
  EXPECT_EQ(f.Events().size(), 4u);
}

TEST(DesktopWindowOperator, NewTabOpensOnlyWebPages) {
  struct Case {
    std::string url;
    bool loads;
  };
  const std::vector<Case> cases = {{"about:blank", true}, {"https://b/", true},        {"file:///etc/passwd", false},
                                   {"mailto:x@y", false}, {"data:text/html,x", false}, {"", false}};
  for (const Case& c : cases) {
    OperatorFixture f;
    f.Create("i1");
    f.Message("i1", R"({"type":"new-tab","payload":{"url":")" + c.url + "\"}}");
    const auto calls = f.Window("i1")->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load " + c.url), c.loads ? 1 : 0) << c.url;
  }
}

TEST(DesktopWindowOperator, ObserveFailures) {
  OperatorFixture f;
  auto missing = f.op->Observe("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(desktop: browser window "nope" not found)");
  f.Create("i1");
  zb::Result<std::optional<domain::BrowserPageObservation>> got = std::nullopt;
  std::thread t([&] { got = f.op->Observe("i1"); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(kObserveTimeout);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(desktop: observe "i1": timeout)");
}

TEST(DesktopWindowOperator, ObserveAnswersFromThePage) {
  OperatorFixture f;
  f.Create("i1");
  zb::Result<std::optional<domain::BrowserPageObservation>> got = std::nullopt;
  std::thread t([&] { got = f.op->Observe("i1"); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  const std::string script = f.Window("i1")->Scripts().back();
  const std::size_t at = script.find("const obsId = \"") + 15;
  const std::string obs_id = script.substr(at, script.find('"', at) - at);
  f.Message("i1", R"({"type":"browser-observe","payload":{"obsId":")" + obs_id +
                      R"(","observation":{"URL":"http://a/","Title":"A","Elements":[{"ID":"e1","TagName":"a"}]}}})");
  t.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Title, "A");
  ASSERT_EQ((*got)->Elements.size(), 1u);
  EXPECT_EQ((*got)->Elements[0].TagName, "a");
}

TEST(DesktopWindowOperator, UseNavigateWaitsForTheCompletion) {
  OperatorFixture f;
  f.Create("i1");
  domain::BrowserUseReq req;
  req.Action = "navigate";
  req.URL = "http://a/slow";
  zb::Result<std::optional<domain::BrowserUseResp>> got = std::nullopt;
  std::thread t([&] { got = f.op->Use("i1", req); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(kUseNavigateWait);
  t.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Message, "navigate: http://a/slow (navigation still in progress after 10s)");

  std::thread t2([&] { got = f.op->Use("i1", req); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.op->OnNavigationCompleted("i1");
  t2.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Message, "navigate: http://a/slow");
}

TEST(DesktopWindowOperator, UseActionWithoutAnswerTimesOut) {
  OperatorFixture f;
  f.Create("i1");
  domain::BrowserUseReq req;
  req.Action = "click";
  req.ElementID = "e1";
  zb::Result<std::optional<domain::BrowserUseResp>> got = std::nullopt;
  std::thread t([&] { got = f.op->Use("i1", req); });
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(kUseTimeout);
  t.join();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->Success);
  EXPECT_EQ((*got)->Message, "browser.use: timeout");
  EXPECT_EQ((*got)->ErrorCode, "timeout");
}

TEST(DesktopWindowOperator, ExportWithoutWindowUsesAHiddenCookieWindow) {
  OperatorFixture f;
  auto exported = f.op->ExportCookies("i2");
  ASSERT_TRUE(exported);
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.specs.size(), 1u);
    EXPECT_TRUE(f.specs[0].hidden);
    EXPECT_EQ(f.specs[0].title, "cookie-access");
    EXPECT_EQ(f.specs[0].url, "about:blank");
    EXPECT_FALSE(f.specs[0].page_scripts);
    EXPECT_EQ(f.specs[0].place.width, 800);
    EXPECT_EQ(f.specs[0].place.height, 600);
    EXPECT_EQ(f.specs[0].profile_dir, f.data_dir + "/browser-profiles/i2");
  }
  EXPECT_EQ(f.Window("i2")->Calls(), std::vector<std::string>{"close"});
  EXPECT_FALSE(f.op->HasWindow("i2"));
  // An open window is read and stays open.
  f.Create("i1");
  {
    auto w = f.Window("i1");
    std::lock_guard lk(w->mu);
    domain::BrowserCookieEntry c;
    c.Name = "sid";
    c.Domain = ".a.test";
    w->cookies = {c, c};
  }
  exported = f.op->ExportCookies("i1");
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)[".a.test"].size(), 2u);
  EXPECT_TRUE(f.op->HasWindow("i1"));
  EXPECT_TRUE(f.Window("i1")->Calls().empty() || f.Window("i1")->Calls().back() != "close");
}

TEST(DesktopWindowOperator, ImportSkipsNamelessAndMapsSameSite) {
  OperatorFixture f;
  f.Create("i1");
  browserinstance::CookieMap map;
  auto entry = [](std::string name, std::string same_site) {
    domain::BrowserCookieEntry e;
    e.Name = std::move(name);
    e.Domain = "a.test";
    e.SameSite = std::move(same_site);
    return e;
  };
  map["a.test"] = {entry("", "Lax"), entry("a", "LAX"), entry("b", "strict"), entry("c", "none"), entry("d", "")};
  auto count = f.op->ImportCookies("i1", map);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  auto w = f.Window("i1");
  std::lock_guard lk(w->mu);
  ASSERT_EQ(w->written.size(), 4u);
  EXPECT_EQ(w->written[0].SameSite, "Lax");
  EXPECT_EQ(w->written[1].SameSite, "Strict");
  EXPECT_EQ(w->written[2].SameSite, "None");
  EXPECT_EQ(w->written[3].SameSite, "Lax");
}

TEST(DesktopWindowOperator, RegisterExternalTakesOnlyDesktopWindows) {
  OperatorFixture f;
  auto st = f.op->RegisterExternal("global", std::make_shared<ForeignWindow>());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(R"(desktop: register external window "global": unexpected window type)"),
            std::string::npos);
  ASSERT_TRUE(f.op->RegisterExternal("global", std::make_shared<FakeOperatorWindow>()));
  EXPECT_TRUE(f.op->HasWindow("global"));
  f.op->RemoveWindow("global");
  EXPECT_FALSE(f.op->HasWindow("global"));
}

}  // namespace
}  // namespace quillnest::desktop::browser
