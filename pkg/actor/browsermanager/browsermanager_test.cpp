// The registry with real instance actors as children, a recording window
// operator, a store in a temporary folder and a root that follows its
// events.
#include "pkg/actor/browsermanager/browsermanager.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::browsermanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace bi = browserinstance;
using domain::BrowserInstanceConfig;
using domain::BrowserManagerAsyncResult;
using Strings = std::vector<std::string>;

// Each instance an instance actor.
class BrowserInstances final : public browsermanager::InstanceMaker {
 public:
  std::shared_ptr<wa::Actor> NewInstance(const domain::BrowserInstanceConfig& cfg) override {
    return bi::NewActor(cfg);
  }
};

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  Strings Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  Strings lines_;
};

// Records every operation as "op id" (an observation without its image as
// "observe-no-image id"); ExportCookies throws when told to.
class RecordingOperator final : public bi::WindowOperator {
 public:
  Lines calls;
  std::atomic<bool> throw_on_export{false};
  std::atomic<bool> fail_observe{false};

  zb::Status Close(const std::string& id) override { return Note("close", id); }
  zb::Status Create(const std::string& id, const BrowserInstanceConfig&) override { return Note("create", id); }
  zb::Status DeleteProfile(const std::string& id) override { return Note("delete_profile", id); }
  zb::Result<bi::CookieMap> ExportCookies(const std::string& id) override {
    if (throw_on_export.exchange(false)) throw std::runtime_error("cookie store gone");
    Note("export_cookies", id);
    bi::CookieMap m;
    domain::BrowserCookieEntry c;
    c.Name = "sid";
    c.Domain = "127.0.0.1";
    m["127.0.0.1"].push_back(c);
    return m;
  }
  zb::Result<std::int64_t> ImportCookies(const std::string& id, const bi::CookieMap& m) override {
    Note("import_cookies", id);
    return static_cast<std::int64_t>(m.size());
  }
  zb::Status Navigate(const std::string& id, const std::string&) override { return Note("navigate", id); }
  zb::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) override {
    return Observe(id, bi::ObserveOptions{});
  }
  zb::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id,
                                                                    const bi::ObserveOptions& options) override {
    Note(options.screenshot ? "observe" : "observe-no-image", id);
    if (fail_observe) return zb::Fail(zb::Error("page gone"));
    domain::BrowserPageObservation o;
    o.Title = "Fixture";
    return o;
  }
  zb::Status RegisterExternal(const std::string&, std::shared_ptr<bi::ExternalWindow>) override { return {}; }
  zb::Status UpdateConfig(const std::string& id, const BrowserInstanceConfig&) override {
    return Note("update_config", id);
  }
  zb::Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id,
                                                        const domain::BrowserUseReq& req) override {
    Note("use " + req.Action, id);
    domain::BrowserUseResp r;
    r.Success = true;
    r.Message = "clicked";
    return r;
  }

 private:
  zb::Status Note(std::string op, const std::string& id) {
    calls.Add(std::string(op) + " " + id);
    return {};
  }
};

// The manager's id, which names its document across starts.
constexpr std::string_view kManagerID = "0000000000000000000000000000b00c";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    dir_ = std::filesystem::temp_directory_path() / ("qn-browsermanager-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    bi::SetWindowOperator(op_);
    Boot();
  }
  // Starts the program with the manager on the store in dir_.
  void Boot() {
    Options options;
    options.store.DataDir = dir_.string();
    options.store.Prefix = std::string(kStorePrefix);
    options.instances = std::make_shared<BrowserInstances>();
    auto root = wendrel::app::WithRootActor([options, events = events_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([options] { return std::make_shared<Actor>(options); });
        auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)), "browsermanager");
        if (!made) return zb::Fail(made.error());
        return {};
      };
      r->on_start = [events](const wa::ContextPtr& ctx) -> zb::Status {
        auto sub = ctx->SubscribeEventKind(kEventKind, [events](const wa::EventEnvelope& e) {
          auto ev = As<domain::BrowserManagerEvent>(e.Payload);
          events->Add(ev.Kind + " " + ev.ID + (ev.Error.empty() ? "" : " " + ev.Error));
        });
        if (!sub) return zb::Fail(sub.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    manager_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(manager_ != nullptr);
  }
  ~ManagerTest() override {
    booted_.reset();
    bi::SetWindowOperator(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // The reply, or the error text ("" on success).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), "admin"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, manager_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::pair<BrowserManagerAsyncResult, std::string> Create(std::string name, std::string url) {
    domain::BrowserManagerCreateReq req;
    req.Name = std::move(name);
    req.URL = std::move(url);
    return Call<BrowserManagerAsyncResult>(kCallCreate, req);
  }
  std::string DocPath() const {
    return (dir_ / std::string(kStorePrefix) / (std::string(kManagerID) + ".json")).string();
  }
  // Waits for an event line; the lines so far.
  Strings AwaitEvent(const std::string& line) {
    EXPECT_TRUE(wt::Eventually([&] {
      Strings got = events_->Get();
      return std::find(got.begin(), got.end(), line) != got.end();
    })) << line;
    return events_->Get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingOperator> op_ = std::make_shared<RecordingOperator>();
  std::shared_ptr<Lines> events_ = std::make_shared<Lines>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
};

TEST_F(ManagerTest, CreateChecksNamesAndAnswersBeforeTheChildExists) {
  EXPECT_EQ(Create("", "").second, "browsermanager.create: name is required");
  EXPECT_EQ(Create("Docs", "").second, "browsermanager.create: url is required");
  auto [first, e1] = Create("Docs", "http://127.0.0.1/a");
  ASSERT_EQ(e1, "");
  EXPECT_TRUE(first.Accepted);
  EXPECT_EQ(first.Instance.Config.ID, "inst-0");
  EXPECT_TRUE(first.Instance.Status.Open);
  EXPECT_EQ(first.Instance.Config.Mode, "tab");
  EXPECT_EQ(first.Instance.Config.State.Width, 1024);
  EXPECT_EQ(first.Instance.Config.State.Height, 768);
  EXPECT_EQ(first.Instance.Status.URL, "http://127.0.0.1/a");
  EXPECT_EQ(first.Instance.Status.Title, "Docs");
  EXPECT_EQ(Create("Docs", "http://127.0.0.1/b").second, R"(browsermanager.create: name "Docs" already exists)");
  auto [second, e2] = Create("docs", "http://127.0.0.1/b");
  ASSERT_EQ(e2, "");
  EXPECT_EQ(second.Instance.Config.ID, "inst-1");
  AwaitEvent("created inst-0");
  AwaitEvent("created inst-1");
  auto [list, e3] = Call<domain::BrowserManagerListResp>(kCallList, zs::Any());
  ASSERT_EQ(e3, "");
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[1].Config.Name, "docs");
  // A tab instance gets no window of its own from its child.
  EXPECT_TRUE(op_->calls.Get().empty());
}

// Browsers that cannot be read keep the manager up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST_F(ManagerTest, AnUnreadableDocumentFailsTheManagerAndIsNeverWrittenOver) {
  booted_.reset();
  persist::document::testing::ForEachUnreadable(kServiceName, DocPath(), [&](const std::string& cause) {
    Boot();
    persist::document::testing::ExpectCause(Create("Docs", "http://127.0.0.1/a").second, cause, "create");
    persist::document::testing::ExpectCause(Call<domain::BrowserManagerListResp>(kCallList, zs::Any()).second, cause,
                                            "list");
    booted_.reset();
  });
}

TEST_F(ManagerTest, RemoveAnswersWithTheConfiguredAddressThenDeletesTheProfile) {
  ASSERT_EQ(Create("Docs", "http://127.0.0.1/a").second, "");
  AwaitEvent("created inst-0");
  domain::BrowserManagerNavigateReq nav;
  nav.ID = "inst-0";
  nav.URL = "http://127.0.0.1/elsewhere";
  ASSERT_EQ((Call<BrowserManagerAsyncResult>(kCallNavigate, nav).second), "");
  AwaitEvent("navigated inst-0");
  domain::BrowserManagerRemoveReq rm;
  rm.ID = "inst-0";
  auto [removed, err] = Call<BrowserManagerAsyncResult>(kCallRemove, rm);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(removed.Accepted);
  EXPECT_FALSE(removed.Instance.Status.Open);
  EXPECT_EQ(removed.Instance.Status.URL, "http://127.0.0.1/a");
  AwaitEvent("removed inst-0");
  EXPECT_TRUE(wt::Eventually([&] {
    Strings c = op_->calls.Get();
    return std::count(c.begin(), c.end(), "delete_profile inst-0") >= 1;
  }));
  rm.ID = "global";
  EXPECT_EQ((Call<BrowserManagerAsyncResult>(kCallRemove, rm).second),
            R"(browsermanager.remove: instance "global" not found)");
  domain::BrowserManagerGetReq get;
  get.ID = "inst-0";
  EXPECT_EQ((Call<domain::BrowserInstance>(kCallGet, get).second),
            R"(browsermanager.get: instance "inst-0" not found)");
}

TEST_F(ManagerTest, NavigateWithAnEmptyAddressFallsBackToTheConfiguredOne) {
  ASSERT_EQ(Create("Docs", "http://127.0.0.1/a").second, "");
  domain::BrowserManagerNavigateReq nav;
  nav.ID = "inst-0";
  auto [got, err] = Call<BrowserManagerAsyncResult>(kCallNavigate, nav);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(got.Accepted);
  EXPECT_EQ(got.Instance.Config.State.URL, "");
  EXPECT_EQ(got.Instance.Status.URL, "http://127.0.0.1/a");
  AwaitEvent("navigated inst-0");
}

TEST_F(ManagerTest, OpenGlobalAnnouncesOnlyPageAddresses) {
  const struct {
    std::string in;
    bool opened;
    std::string out;  // the Url when opened, else the Error
  } cases[] = {
      {"  C:\\Users\\a\\b.html ", true, "file:///C:/Users/a/b.html"},
      {"/tmp/x", true, "file:///tmp/x"},
      {"example.test", true, "example.test"},
      {"localhost:8080/path", true, "localhost:8080/path"},
      {"https://example.test/", true, "https://example.test/"},
      {"HTTP://example.test/", true, "HTTP://example.test/"},
      {"   ", false, "browsermanager.open_global: url is required"},
      {"javascript:alert(1)", false, R"(browsermanager.open_global: url scheme "javascript" is not allowed)"},
      {"data:text/html,<b>x</b>", false, R"(browsermanager.open_global: url scheme "data" is not allowed)"},
      {"JavaScript:alert(1)", false, R"(browsermanager.open_global: url scheme "javascript" is not allowed)"},
  };
  std::size_t announced = 0;
  for (const auto& c : cases) {
    domain::BrowserManagerOpenGlobalReq req;
    req.URL = c.in;
    auto [got, err] = Call<domain::BrowserManagerOpenGlobalResp>(kCallOpenGlobal, req, "agent");
    ASSERT_EQ(err, "") << c.in;
    EXPECT_EQ(got.Opened, c.opened) << c.in;
    EXPECT_EQ(c.opened ? got.URL : got.Error, c.out) << c.in;
    announced += c.opened ? 1 : 0;
  }
  ASSERT_TRUE(wt::Eventually([&] { return events_->Get().size() >= announced; }));
  Strings got = events_->Get();
  EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin(), got.end(), "open_global global")), announced);
}

TEST_F(ManagerTest, CookiesGoThroughTheChildAndAPanicIsContained) {
  domain::BrowserManagerExportCookiesReq req;
  EXPECT_EQ((Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req).second),
            "browsermanager.export_cookies: instance id is required");
  req.ID = "global";
  EXPECT_EQ((Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req).second),
            R"(browsermanager.export_cookies: instance "global" not found)");
  ASSERT_EQ(Create("Docs", "http://127.0.0.1/a").second, "");
  AwaitEvent("created inst-0");
  req.ID = "Docs";  // by name as well as by id
  auto [cookies, err] = Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req);
  ASSERT_EQ(err, "");
  EXPECT_EQ(cookies.Cookies.at("127.0.0.1").at(0).Name, "sid");
  op_->throw_on_export = true;
  std::string panicked = Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req).second;
  EXPECT_TRUE(panicked.ends_with("browserinstance: operator panic recovered")) << panicked;
  EXPECT_EQ((Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req).second), "");
  domain::BrowserManagerImportCookiesReq imp;
  imp.ID = "inst-0";
  imp.Cookies = cookies.Cookies;
  auto [imported, err2] = Call<domain::BrowserManagerImportCookiesResp>(kCallImportCookies, imp);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(imported.Imported, 1);
  // Only an administrator moves cookies.
  EXPECT_NE((Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, req, "developer").second), "");
}

TEST_F(ManagerTest, InternalCreateTwiceKeepsTheNameAndRecreatesAWindow) {
  BrowserInstanceConfig cfg;
  cfg.ID = "crawl-1";
  cfg.Name = "Crawl";
  cfg.URL = "http://127.0.0.1/login";
  cfg.Mode = "window";
  cfg.Hidden = true;
  auto [first, e1] = Call<domain::BrowserInstance>(kCallInternalCreate, cfg);
  ASSERT_EQ(e1, "");
  EXPECT_TRUE(first.Status.Open);
  ASSERT_TRUE(wt::Eventually([&] { return op_->calls.Get() == Strings{"create crawl-1"}; }));
  cfg.Name = "Ignored";
  cfg.Hidden = false;
  auto [second, e2] = Call<domain::BrowserInstance>(kCallInternalCreate, cfg);
  ASSERT_EQ(e2, "");
  EXPECT_EQ(second.Config.Name, "Crawl");
  EXPECT_FALSE(second.Config.Hidden);
  EXPECT_EQ(op_->calls.Get(), (Strings{"create crawl-1", "close crawl-1", "create crawl-1"}));
  // A reported state keeps the stored name; no event comes of either call.
  cfg.Name = "Other";
  cfg.State.URL = "http://127.0.0.1/home";
  auto [synced, e3] = Call<domain::BrowserInstance>(kCallSyncInstance, cfg);
  ASSERT_EQ(e3, "");
  EXPECT_EQ(synced.Config.Name, "Crawl");
  EXPECT_EQ(synced.Status.URL, "http://127.0.0.1/home");
  EXPECT_TRUE(events_->Get().empty());
}

TEST_F(ManagerTest, InternalUpdateStateKeepsTheNameAndAnnouncesOnlyPageMoves) {
  BrowserInstanceConfig cfg;
  cfg.ID = "win-1";
  cfg.Name = "Window";
  cfg.URL = "http://127.0.0.1/start";
  cfg.Mode = "window";
  ASSERT_EQ((Call<domain::BrowserInstance>(kCallInternalCreate, cfg).second), "");
  // A window's new place is stored under the kept name and says nothing.
  cfg.Name = "Renamed";
  cfg.State.X = 40;
  cfg.State.Width = 700;
  auto [placed, e1] = Call<domain::BrowserInstance>(kCallInternalUpdateState, cfg);
  ASSERT_EQ(e1, "");
  EXPECT_EQ(placed.Config.Name, "Window");
  EXPECT_EQ(placed.Config.State.X, 40);
  EXPECT_EQ(placed.Config.State.Width, 700);
  // A new page, title or history entry is announced, once per report.
  const struct {
    std::string url, title;
    std::size_t history;
  } moves[] = {{"http://127.0.0.1/a", "", 0}, {"http://127.0.0.1/a", "A", 0}, {"http://127.0.0.1/a", "A", 1}};
  for (const auto& m : moves) {
    cfg.State.URL = m.url;
    cfg.State.Title = m.title;
    cfg.State.History.resize(m.history);
    ASSERT_EQ((Call<domain::BrowserInstance>(kCallInternalUpdateState, cfg).second), "") << m.title;
  }
  ASSERT_EQ((Call<domain::BrowserInstance>(kCallInternalUpdateState, cfg).second), "");  // nothing moved
  // Another instance's page move comes after whatever the calls above said.
  BrowserInstanceConfig other = cfg;
  other.ID = "win-2";
  other.Name = "Second";
  other.State = {};
  ASSERT_EQ((Call<domain::BrowserInstance>(kCallInternalCreate, other).second), "");
  other.State.URL = "http://127.0.0.1/b";
  ASSERT_EQ((Call<domain::BrowserInstance>(kCallInternalUpdateState, other).second), "");
  EXPECT_EQ(AwaitEvent("navigated win-2"),
            (Strings{"navigated win-1", "navigated win-1", "navigated win-1", "navigated win-2"}));
  auto [listed, e2] = Call<domain::BrowserManagerListResp>(kCallList, zs::Any());
  ASSERT_EQ(e2, "");
  const auto it = std::find_if(listed.Items.begin(), listed.Items.end(),
                               [](const domain::BrowserInstance& i) { return i.Config.ID == "win-1"; });
  ASSERT_NE(it, listed.Items.end());
  EXPECT_EQ(it->Config.State.Title, "A");
  EXPECT_EQ(it->Config.State.History.size(), 1u);
  cfg.ID = "nope";
  EXPECT_EQ((Call<domain::BrowserInstance>(kCallInternalUpdateState, cfg).second),
            R"(browsermanager.internal.update_state: instance "nope" not found)");
}

TEST_F(ManagerTest, UseResolvesTheTargetAndReobservesAfterAnAction) {
  auto use = [&](std::string target, std::string action) {
    domain::BrowserUseReq req;
    req.InstanceID = std::move(target);
    req.Action = std::move(action);
    return Call<domain::BrowserUseResp>(kCallUse, req).first;
  };
  bi::SetWindowOperator(nullptr);
  domain::BrowserUseResp r = use("nobody", "observe");
  EXPECT_EQ(r.ErrorCode, "instance_not_found");
  EXPECT_EQ(r.Message, R"(browsermanager.use: instance "nobody" not found)");
  ASSERT_EQ(Create("Docs", "http://127.0.0.1/a").second, "");
  AwaitEvent("created inst-0");
  r = use("Docs", "click");
  EXPECT_EQ(r.ErrorCode, "operator_not_bound");
  EXPECT_EQ(r.Message, "browsermanager.use: browser operator not available");

  bi::SetWindowOperator(op_);
  r = use("Docs", "Observe");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "observe completed");
  ASSERT_TRUE(r.Observation.has_value());
  EXPECT_EQ(r.Observation->Title, "Fixture");
  r = use("Docs", " observe");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "clicked");
  op_->fail_observe = true;
  r = use("inst-0", "click");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "clicked; action ok, re-observe failed: page gone");
  r = use("", "read");  // the shared tab, without the list
  EXPECT_EQ(r.ErrorCode, "observe_failed");
  EXPECT_EQ(r.Message, "browsermanager.use: observe failed: page gone");
  EXPECT_EQ(op_->calls.Get(), (Strings{"observe inst-0", "use  observe inst-0", "observe inst-0", "use click inst-0",
                                       "observe inst-0", "observe global"}));
}

TEST_F(ManagerTest, UseLeavesThePageImageOutOnlyForACallerThatAsks) {
  ASSERT_EQ(Create("Docs", "http://127.0.0.1/a").second, "");
  AwaitEvent("created inst-0");
  const struct {
    std::string action;
    bool skip_screenshot;
    Strings calls;
  } cases[] = {
      {"observe", false, {"observe inst-0"}},
      {"observe", true, {"observe-no-image inst-0"}},
      {"navigate", false, {"use navigate inst-0", "observe inst-0"}},
      {"navigate", true, {"use navigate inst-0", "observe-no-image inst-0"}},
  };
  for (const auto& c : cases) {
    const std::size_t before = op_->calls.Get().size();
    domain::BrowserUseReq req;
    req.InstanceID = "inst-0";
    req.Action = c.action;
    req.URL = "http://127.0.0.1/b";
    req.SkipScreenshot = c.skip_screenshot;
    domain::BrowserUseResp r = Call<domain::BrowserUseResp>(kCallUse, req).first;
    EXPECT_TRUE(r.Success) << c.action << ": " << r.Message;
    EXPECT_TRUE(r.Observation.has_value()) << c.action;
    const Strings calls = op_->calls.Get();
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls)
        << c.action << (c.skip_screenshot ? " without the image" : "");
  }
}

TEST(TidyLoadedListTest, DropsGlobalForcesTabsAndMovesTheNextNumber) {
  auto cfg = [](std::string id, std::string mode) {
    BrowserInstanceConfig c;
    c.ID = std::move(id);
    c.Mode = std::move(mode);
    return c;
  };
  LoadedList a = TidyLoadedList({cfg("global", "tab"), cfg("inst-0", "window"), cfg("inst-7x", "tab")}, 2);
  ASSERT_EQ(a.instances.size(), 2u);
  EXPECT_EQ(a.instances[0].ID, "inst-0");
  EXPECT_EQ(a.instances[0].Mode, "tab");
  EXPECT_EQ(a.next_id, 8);
  EXPECT_EQ(TidyLoadedList({cfg("inst-0", ""), cfg("inst-7", "")}, 9).next_id, 9);
  EXPECT_EQ(TidyLoadedList({}, 0).next_id, 0);
}

TEST(URLSchemeTest, AHostWithAPortHasNoScheme) {
  const struct {
    std::string url, scheme;
  } cases[] = {
      {"example.test:8080", ""},     {"example.test:8080/x", ""}, {"mailto:a@b", "mailto"},
      {"Data:text/plain,x", "data"}, {"no-scheme", ""},           {"view-source:http://x", "view-source"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLScheme(c.url), c.scheme) << c.url;
}

}  // namespace
}  // namespace quillnest::browsermanager
