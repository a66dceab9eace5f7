// The instance actor against a recording operator and a stand-in registry
// that records every reported configuration.
#include "pkg/actor/browserinstance/browserinstance.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/domain.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::browserinstance {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::BrowserInstance;
using domain::BrowserInstanceConfig;

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Lines in arrival order, from any thread.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records each operation as "op id"; Create fails when told to.
class RecordingOperator final : public WindowOperator {
 public:
  Lines calls;
  bool fail_create = false;

  zb::Status Close(const std::string& id) override { return Note("close", id); }
  zb::Status Create(const std::string& id, const BrowserInstanceConfig&) override {
    Note("create", id);
    if (fail_create) return zb::Fail(zb::Error("no display"));
    return {};
  }
  zb::Status DeleteProfile(const std::string& id) override { return Note("delete_profile", id); }
  zb::Result<CookieMap> ExportCookies(const std::string& id) override {
    Note("export_cookies", id);
    CookieMap m;
    domain::BrowserCookieEntry c;
    c.Name = "sid";
    c.Value = "v";
    c.Domain = "127.0.0.1";
    m["127.0.0.1"].push_back(c);
    return m;
  }
  zb::Result<std::int64_t> ImportCookies(const std::string& id, const CookieMap& m) override {
    Note("import_cookies", id);
    return static_cast<std::int64_t>(m.size());
  }
  zb::Status Navigate(const std::string& id, const std::string&) override { return Note("navigate", id); }
  zb::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string& id) override {
    Note("observe", id);
    return std::nullopt;
  }
  zb::Status RegisterExternal(const std::string& id, std::shared_ptr<ExternalWindow>) override {
    return Note("register_external", id);
  }
  zb::Status UpdateConfig(const std::string& id, const BrowserInstanceConfig&) override {
    return Note("update_config", id);
  }
  zb::Result<std::optional<domain::BrowserUseResp>> Use(const std::string& id, const domain::BrowserUseReq&) override {
    Note("use", id);
    return std::nullopt;
  }

 private:
  zb::Status Note(std::string_view op, const std::string& id) {
    calls.Add(std::string(op) + " " + id);
    return {};
  }
};

BrowserInstanceConfig Config(std::string id, bool open, std::string mode = "") {
  BrowserInstanceConfig c;
  c.ID = std::move(id);
  c.Name = "Docs";
  c.URL = "http://127.0.0.1/start";
  c.Open = open;
  c.Mode = std::move(mode);
  return c;
}

// A container whose root stands in for the registry (service
// "browsermanager" recording every sync_instance) and spawns one instance.
class InstanceTest : public ::testing::Test {
 protected:
  void Boot(BrowserInstanceConfig cfg, bool with_operator = true) {
    if (with_operator) SetWindowOperator(op_);
    auto holder = std::make_shared<wa::RefPtr>();
    auto root = wendrel::app::WithRootActor([holder, cfg, reports = reports_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [holder, cfg](const wa::ContextPtr& ctx) -> zb::Status {
        auto made = ctx->Spawn(wa::Props([cfg] { return NewActor(cfg); }), "instance");
        if (!made) return zb::Fail(made.error());
        *holder = *made;
        return {};
      };
      r->on_start = [reports](const wa::ContextPtr& ctx) -> zb::Status {
        auto st = ctx->Register(kCallManagerSyncInstance, [reports](const wa::ContextPtr&, BrowserInstanceConfig got) {
          reports->Add(got.ID + " open=" + (got.Open ? "1" : "0") + " url=" + got.State.URL);
          return got;
        });
        if (!st) return st;
        return ctx->RegisterDomain(kManagerService).Expose();
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    instance_ = *holder;
    ASSERT_TRUE(instance_ != nullptr);
  }
  void TearDown() override {
    booted_.reset();
    SetWindowOperator(nullptr);
  }

  // The reply, or the error text ("" on success); as an administrator.
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                                    {std::string(wendrel::message::kHeaderCallerSubject), "admin"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, instance_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  BrowserInstance Must(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    auto [got, err] = Call<BrowserInstance>(call_id, payload);
    EXPECT_EQ(err, "") << call_id;
    return got;
  }
  // Waits until `n` reports arrived; the reports so far.
  std::vector<std::string> Reports(std::size_t n) {
    EXPECT_TRUE(wt::Eventually([&] { return reports_->Get().size() >= n; }));
    return reports_->Get();
  }

  std::shared_ptr<RecordingOperator> op_ = std::make_shared<RecordingOperator>();
  std::shared_ptr<Lines> reports_ = std::make_shared<Lines>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr instance_;
};

using Strings = std::vector<std::string>;

TEST_F(InstanceTest, StartOpensTheWindowOfAnOpenInstance) {
  Boot(Config("inst-1", true));
  EXPECT_EQ(op_->calls.Get(), Strings{"create inst-1"});
  BrowserInstance view = Must(kCallStatus, domain::BrowserManagerNavigateReq{});
  EXPECT_EQ(view.Status.ID, "inst-1");
  EXPECT_TRUE(view.Status.Open);
  EXPECT_EQ(view.Status.URL, "http://127.0.0.1/start");
}

TEST_F(InstanceTest, IdCheckOfEveryCallThatNamesAnId) {
  Boot(Config("inst-1", false));
  BrowserInstanceConfig other = Config("inst-2", true);
  domain::BrowserManagerNavigateReq nav;
  nav.ID = "inst-2";
  domain::BrowserManagerExportCookiesReq exp;
  exp.ID = "inst-2";
  domain::BrowserManagerImportCookiesReq imp;
  imp.ID = "inst-2";
  const struct {
    std::string_view call;
    zs::Any payload;
  } cases[] = {
      {kCallUpdateState, other}, {kCallSync, other},        {kCallNavigate, nav},
      {kCallExportCookies, exp}, {kCallImportCookies, imp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Call<BrowserInstance>(c.call, c.payload).second),
              std::string(c.call) + R"(: id mismatch "inst-2" != "inst-1")");
  }
  EXPECT_FALSE(Must(kCallStatus).Status.Open);
  EXPECT_TRUE(op_->calls.Get().empty());
  EXPECT_TRUE(reports_->Get().empty());
}

TEST_F(InstanceTest, UpdateStateWithAnEmptyIdAppliesToItselfAndReports) {
  Boot(Config("inst-1", false));
  BrowserInstanceConfig next = Config("", false);
  next.Name = "Renamed";
  BrowserInstance got = Must(kCallUpdateState, next);
  EXPECT_EQ(got.Config.ID, "inst-1");
  EXPECT_EQ(got.Status.ID, "inst-1");
  EXPECT_EQ(got.Config.Name, "Renamed");
  EXPECT_EQ(Reports(1), Strings{"inst-1 open=0 url="});
  EXPECT_TRUE(op_->calls.Get().empty());
}

TEST_F(InstanceTest, UpdateStateWindowWork) {
  auto with_proxy = [](BrowserInstanceConfig c, std::string mode, std::string proxy) {
    c.ProxyMode = std::move(mode);
    c.Proxy = std::move(proxy);
    return c;
  };
  const std::string p = "http://127.0.0.1:3128";
  const struct {
    std::string name;
    BrowserInstanceConfig start, next;
    Strings want;
  } cases[] = {
      {"closed to open", Config("i", false), Config("i", true), {"create i"}},
      {"open to closed", Config("i", true), Config("i", false), {"close i"}},
      {"proxy set on an open window", Config("i", true), with_proxy(Config("i", true), "", p), {"close i", "create i"}},
      {"proxy set on a closed one", Config("i", false), with_proxy(Config("i", false), "", p), {}},
      {"mode system to custom, same proxy",
       with_proxy(Config("i", true), "system", p),
       with_proxy(Config("i", true), "custom", p),
       {"update_config i"}},
      {"tab opened", Config("i", false, "tab"), Config("i", true, "tab"), {}},
  };
  for (const auto& c : cases) {
    Boot(c.start);
    op_->calls.Clear();
    Must(kCallUpdateState, c.next);
    EXPECT_EQ(op_->calls.Get(), c.want) << c.name;
    EXPECT_EQ(Reports(1).size(), 1u) << c.name;
    TearDown();
    reports_->Clear();
  }
}

TEST_F(InstanceTest, SyncOfANameChangeTouchesNoWindowAndReportsNothing) {
  Boot(Config("inst-1", true));
  op_->calls.Clear();
  BrowserInstanceConfig next = Config("inst-1", true);
  next.Name = "Other";
  EXPECT_EQ(Must(kCallSync, next).Config.Name, "Other");
  // A proxy change of the open window is the only thing sync acts on.
  next.Proxy = "http://127.0.0.1:3128";
  Must(kCallSync, next);
  EXPECT_EQ(op_->calls.Get(), (Strings{"close inst-1", "create inst-1"}));
  // A later, reported call shows that nothing was queued before it.
  Must(kCallClose);
  EXPECT_EQ(Reports(1), Strings{"inst-1 open=0 url="});
}

TEST_F(InstanceTest, OpenOfATabInstanceOnlyReports) {
  Boot(Config("global", false, "tab"));
  EXPECT_TRUE(Must(kCallOpen).Status.Open);
  EXPECT_EQ(Reports(1), Strings{"global open=1 url="});
  EXPECT_TRUE(op_->calls.Get().empty());
}

TEST_F(InstanceTest, NavigateWithoutAnOperatorStillChangesTheAddress) {
  Boot(Config("inst-1", true), /*with_operator=*/false);
  domain::BrowserManagerNavigateReq req;
  req.URL = "http://127.0.0.1/next";
  BrowserInstance got = Must(kCallNavigate, req);
  EXPECT_EQ(got.Status.URL, "http://127.0.0.1/next");
  EXPECT_EQ(got.Config.URL, "http://127.0.0.1/start");
  EXPECT_EQ(Reports(1), Strings{"inst-1 open=1 url=http://127.0.0.1/next"});
  auto [resp, err] =
      Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, domain::BrowserManagerExportCookiesReq{});
  EXPECT_EQ(err, "browserinstance.export_cookies: browser operator not available");
  auto [imported, err2] =
      Call<domain::BrowserManagerImportCookiesResp>(kCallImportCookies, domain::BrowserManagerImportCookiesReq{});
  EXPECT_EQ(err2, "browserinstance.import_cookies: browser operator not available");
}

TEST_F(InstanceTest, RemoveOfATabInstanceClosesAndDeletesTheProfileTwice) {
  Boot(Config("global", true, "tab"));
  EXPECT_FALSE(Must(kCallRemove).Status.Open);
  EXPECT_EQ(op_->calls.Get(), (Strings{"close global", "delete_profile global"}));
  EXPECT_EQ(Reports(1), Strings{"global open=0 url="});
  booted_.reset();  // the stop of a removed instance deletes the profile again
  EXPECT_EQ(op_->calls.Get(),
            (Strings{"close global", "delete_profile global", "close global", "delete_profile global"}));
}

TEST_F(InstanceTest, AStopKeepsTheProfileOfAnInstanceNotRemoved) {
  Boot(Config("inst-1", false));
  booted_.reset();
  EXPECT_EQ(op_->calls.Get(), Strings{"close inst-1"});
}

TEST_F(InstanceTest, AFailedWindowIsLoggedAndTheCallStands) {
  op_->fail_create = true;
  Boot(Config("inst-1", false));
  BrowserInstance got = Must(kCallOpen);
  EXPECT_TRUE(got.Status.Open);
  EXPECT_EQ(op_->calls.Get(), Strings{"create inst-1"});
  EXPECT_EQ(Reports(1), Strings{"inst-1 open=1 url="});
}

TEST_F(InstanceTest, CookiesTravelThroughTheOperator) {
  Boot(Config("inst-1", false));
  auto [exported, err] =
      Call<domain::BrowserManagerExportCookiesResp>(kCallExportCookies, domain::BrowserManagerExportCookiesReq{});
  ASSERT_EQ(err, "");
  ASSERT_EQ(exported.Cookies.count("127.0.0.1"), 1u);
  EXPECT_EQ(exported.Cookies.at("127.0.0.1").at(0).Name, "sid");
  domain::BrowserManagerImportCookiesReq imp;
  imp.ID = "inst-1";
  imp.Cookies = exported.Cookies;
  auto [imported, err2] = Call<domain::BrowserManagerImportCookiesResp>(kCallImportCookies, imp);
  ASSERT_EQ(err2, "");
  EXPECT_EQ(imported.Imported, 1);
}

}  // namespace
}  // namespace quillnest::browserinstance
