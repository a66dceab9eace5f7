// Apps in step with their processes and acting for agents: plug-in process
// reports and the host's online notice against a scripted plug-in host and
// a recording diagnostics service.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/pluginhost_proxy.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// What the scripted neighbours heard, as lines.
struct Heard {
  std::mutex mu;
  std::vector<std::string> lines;                         // guarded by mu
  std::vector<domain::OracleReportDiagnosticReq> reports;  // guarded by mu
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::vector<domain::OracleReportDiagnosticReq> Reports() {
    std::lock_guard lk(mu);
    return reports;
  }
};

// The plug-in host as the registry meets it: it notes the proxy calls and
// sends reports from its own context, as the real one does.
class ReportingHost final : public wa::Host {
 public:
  ReportingHost(std::shared_ptr<Heard> heard, std::function<zb::Status(const wa::ContextPtr&)> then)
      : heard_(std::move(heard)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto h = heard_;
    wt::MustRegister(ctx, "pluginhost.proxy_attach", [h](const wa::PureContextPtr&, domain::PluginProxyAttachReq r) {
      h->Add("attach " + r.PluginID + " " + r.Addr);
      return domain::PluginProxyAttachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.proxy_detach", [h](const wa::PureContextPtr&, domain::PluginProxyDetachReq r) {
      h->Add("detach " + r.PluginID);
      return domain::PluginProxyDetachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.event_deliver",
                     [](const wa::PureContextPtr&, domain::PluginEventDeliverReq) { return domain::PluginProxyDetachResp{}; });
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    {
      std::lock_guard lk(mu_);
      ctx_ = ctx;
    }
    return then_(ctx);
  }
  // Sends the call to the registry as this host and waits for its answer.
  std::string Send(std::string_view call_id, const zs::Any& payload) {
    wa::ContextPtr ctx;
    {
      std::lock_guard lk(mu_);
      ctx = ctx_;
    }
    wa::RefPtr manager = ctx->LookupService(kServiceName);
    if (!manager) return "no registry";
    zb::Result<wa::CallPtr> call = manager->Invoke(ctx->Lifecycle(), call_id, payload);
    if (!call) return call.error().Text();
    zb::Result<zs::Any> got = (*call)->Final(ctx->Lifecycle());
    (void)(*call)->Close();
    // A call without a reply value ends at the end of its stream.
    if (got || got.error().Is(zb::kEOF)) return "";
    return wt::WithoutHandlerErrorPrefix(got.error().Text());
  }

 private:
  std::shared_ptr<Heard> heard_;
  std::function<zb::Status(const wa::ContextPtr&)> then_;
  std::mutex mu_;
  wa::ContextPtr ctx_;  // guarded by mu_
};

// The diagnostics service, recording what it is told.
class RecordingOracle final : public wa::Host {
 public:
  explicit RecordingOracle(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
  std::string Type() const override { return "oracle"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto h = heard_;
    wt::MustRegister(ctx, "oracle.report_diagnostic",
                     [h](const wa::PureContextPtr&, domain::OracleReportDiagnosticReq r) -> zb::Status {
                       std::lock_guard lk(h->mu);
                       h->reports.push_back(std::move(r));
                       return {};
                     });
    return ctx->RegisterDomain("oracle").Expose();
  }

 private:
  std::shared_ptr<Heard> heard_;
};

state::AppRecord RunningNative(std::string id, int port, std::int64_t generation = 2) {
  state::AppRecord r = Record(std::move(id), "native", "running", "pluginhost");
  r.ArtifactPath = "/opt/plugins/" + r.Manifest.ID + ".so";
  r.Generation = generation;
  if (port > 0) {
    r.BackendPort = zs::Int(port);
    r.BackendUrl = "http://127.0.0.1:" + std::to_string(port);
    r.SessionSecret = std::string(64, 'a');
  }
  return r;
}

// A registry behind a reporting host, with a recording oracle beside it.
struct Rig {
  persist::testing::TempDir dir;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<ReportingHost> host;
  std::unique_ptr<Registry> registry;

  explicit Rig(const std::vector<state::AppRecord>& seeded, bool oracle = true) {
    Seed(dir, seeded);
    Registry::Setup s;
    auto heard_copy = heard;
    if (oracle) {
      s.services.emplace_back("oracle", [heard_copy] { return std::make_shared<RecordingOracle>(heard_copy); });
    }
    s.host = [this](std::function<zb::Status(const wa::ContextPtr&)> start) {
      host = std::make_shared<ReportingHost>(heard, std::move(start));
      return host;
    };
    registry = std::make_unique<Registry>(dir, s);
  }
  std::string Report(std::string id, std::string state, std::string cause = {}, std::string addr = {},
                     std::string secret = {}) {
    domain::AppManagerReportProcessStateReq req;
    req.PluginID = std::move(id);
    req.State = std::move(state);
    req.CrashCause = std::move(cause);
    req.HttpAddr = std::move(addr);
    req.SessionSecret = std::move(secret);
    return host->Send(kCallReportProcessState, req);
  }
  state::AppRecord Stored(const std::string& id) {
    state::Document doc;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(registry->Document(), doc));
    return doc.Records[id];
  }
  std::vector<domain::AppAuditRecord> Audit(const std::string& app_id) {
    auto [got, err] = registry->Call<domain::AppManagerAuditResp>("appmanager.audit",
                                                                  domain::AppManagerAuditReq{.AppID = app_id});
    EXPECT_EQ(err, "");
    return got.Records;
  }
  // Lines the host heard and events published settle a moment after a
  // one-way send; wait for the count, never for a time.
  template <class F>
  void WaitFor(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST(ProcessReportCallTest, ARunningReportAtTheRecordedListenerChangesOnlyStateAndError) {
  state::AppRecord r = RunningNative("p", 9000);
  r.State = "starting";
  r.Error = "earlier";
  Rig rig({r});
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9000"), "");
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.State, "running");
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Generation, 2);
  EXPECT_EQ(got.BackendUrl, "http://127.0.0.1:9000");
  EXPECT_TRUE(rig.registry->Events().empty());
  EXPECT_TRUE(rig.heard->Lines().empty());
}

TEST(ProcessReportCallTest, ANewSecretSwitchesTheRouteRaisesTheGenerationAndPublishesReloaded) {
  Rig rig({RunningNative("p", 9000)});
  const std::string secret(64, 'b');
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9000", secret), "");
  rig.WaitFor([&] { return !rig.heard->Lines().empty() && !rig.registry->Events().empty(); });
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.Generation, 3);
  EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"attach p 127.0.0.1:9000"}));
  EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{"reloaded p running"}));
  EXPECT_EQ(rig.registry->Get("p").State, "running");
}

TEST(ProcessReportCallTest, AMovedListenerIsFollowed) {
  Rig rig({RunningNative("p", 9000)});
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9300"), "");
  rig.WaitFor([&] { return !rig.heard->Lines().empty(); });
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.BackendUrl, "http://127.0.0.1:9300");
  EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"attach p 127.0.0.1:9300"}));
}

TEST(ProcessReportCallTest, StoppedClearsTheBackendAndDetachesWithoutAnEvent) {
  Rig rig({RunningNative("p", 9000)});
  EXPECT_EQ(rig.Report("p", "stopped"), "");
  rig.WaitFor([&] { return !rig.heard->Lines().empty(); });
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.State, "stopped");
  EXPECT_EQ(got.BackendUrl, "");
  EXPECT_EQ(got.SessionSecret, "");
  EXPECT_EQ(got.BackendPort, zs::Int(0));
  EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"detach p"}));
  EXPECT_TRUE(rig.registry->Events().empty());
  EXPECT_TRUE(rig.heard->Reports().empty());
}

TEST(ProcessReportCallTest, ACrashIsPublishedAuditedAndReportedWithItsRedactedCause) {
  for (const std::string state_text : {"crashed", "failed"}) {
    SCOPED_TRACE(state_text);
    Rig rig({RunningNative("p", 9000)});
    const std::string cause = "exit status 2 in /home/ann/plugins/p.so";
    const std::string redacted = state::RedactProcessCause(cause);
    ASSERT_NE(redacted, cause);
    EXPECT_EQ(rig.Report("p", state_text, cause), "");
    rig.WaitFor([&] { return !rig.heard->Reports().empty() && !rig.heard->Lines().empty(); });
    const state::AppRecord got = rig.Stored("p");
    EXPECT_EQ(got.State, state_text);
    EXPECT_EQ(got.Error, redacted);
    EXPECT_EQ(got.BackendUrl, "");
    EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"detach p"}));
    EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{state_text + " p " + state_text}));
    const std::vector<domain::AppAuditRecord> audit = rig.Audit("p");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Callable, "report_process_state");
    EXPECT_EQ(audit[0].Reason, state_text + ": " + redacted);
    const std::vector<domain::OracleReportDiagnosticReq> reports = rig.heard->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Severity, "error");
    EXPECT_EQ(reports[0].Source, "appmanager");
    EXPECT_EQ(reports[0].Message, "native plugin " + state_text + ": p: " + redacted);
    EXPECT_EQ(reports[0].RawData, redacted);
    EXPECT_EQ(reports[0].AgentID, "");
  }
}

TEST(ProcessReportCallTest, ACrashWithoutADiagnosticsServiceStillLandsOnTheRecord) {
  Rig rig({RunningNative("p", 9000)}, false);
  EXPECT_EQ(rig.Report("p", "crashed", "boom"), "");
  EXPECT_EQ(rig.Stored("p").State, "crashed");
  EXPECT_EQ(rig.registry->Logs("appmanager: oracle service not available; plugin problem not reported").size(), 1u);
}

TEST(ProcessReportCallTest, UnknownOrEmptyReportsChangeNothingAndAreNoError) {
  Rig rig({RunningNative("p", 9000)});
  const std::string before = rig.registry->Document();
  EXPECT_EQ(rig.Report("ghost", "crashed", "boom"), "");
  EXPECT_EQ(rig.Report("", "crashed", "boom"), "");
  EXPECT_EQ(rig.Report("p", ""), "");
  EXPECT_EQ(rig.registry->Document(), before);
  EXPECT_EQ(rig.registry->Logs("appmanager: report_process_state for unknown plugin").size(), 1u);
  EXPECT_TRUE(rig.heard->Reports().empty());
}

TEST(ProcessReportCallTest, OnlyThePluginHostMayReport) {
  Rig rig({RunningNative("p", 9000)});
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = "p";
  req.State = "running";
  req.HttpAddr = "127.0.0.1:9999";
  auto [_, err] = rig.registry->Call<domain::AppManagerPluginhostOnlineReq>(kCallReportProcessState, req);
  EXPECT_EQ(err, "appmanager: process reports are accepted from the plug-in host only");
  auto [_2, err2] = rig.registry->Call<domain::AppManagerPluginhostOnlineReq>(kCallPluginhostOnline,
                                                                             domain::AppManagerPluginhostOnlineReq{});
  EXPECT_EQ(err2, "appmanager: process reports are accepted from the plug-in host only");
  EXPECT_EQ(rig.Stored("p").BackendUrl, "http://127.0.0.1:9000");
}

TEST(PluginhostOnlineTest, ReattachesEveryRunningNativeRecordWithABackend) {
  state::AppRecord stopped = RunningNative("s", 9003);
  stopped.State = "stopped";
  state::AppRecord script = Record("z", "zarvo", "running");
  script.BackendUrl = "http://127.0.0.1:9004";
  Rig rig({RunningNative("a", 9001, 1), RunningNative("b", 9002, 5), RunningNative("n", 0), stopped, script});
  EXPECT_EQ(rig.host->Send(kCallPluginhostOnline, domain::AppManagerPluginhostOnlineReq{}), "");
  rig.WaitFor([&] { return rig.heard->Lines().size() >= 2 && rig.registry->Events().size() >= 2; });
  EXPECT_EQ(rig.Stored("a").Generation, 2);
  EXPECT_EQ(rig.Stored("b").Generation, 6);
  EXPECT_EQ(rig.Stored("n").Generation, 2);
  EXPECT_EQ(rig.Stored("s").Generation, 2);
  // The attaches are sent one way: they may arrive in either order.
  std::vector<std::string> lines = rig.heard->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"attach a 127.0.0.1:9001", "attach b 127.0.0.1:9002"}));
  EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{"reloaded a running", "reloaded b running"}));
  const std::vector<LogLine> logs = rig.registry->Logs("appmanager: pluginhost online; reconciled gateway proxy routes");
  ASSERT_EQ(logs.size(), 1u);
}

}  // namespace
}  // namespace quillnest::appmanager
