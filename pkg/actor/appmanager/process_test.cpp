// Apps in step with their processes and acting for agents: plug-in process
// reports and the host's online notice against a scripted plug-in host and
// a recording diagnostics service.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/writer.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/appmanager_dev_topology.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "pkg/domain/gen/appmanager_openview.h"
#include "pkg/domain/gen/appmanager_process.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part4.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/pluginhost_proxy.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

// What the scripted neighbours heard, as lines.
struct Heard {
  // Handlers add to the lists while the test body polls them, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;                          // guarded by mu
  std::vector<domain::OracleReportDiagnosticReq> reports;  // guarded by mu
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  // Returns a copy made under the lock, so a test can compare it while handlers go on adding.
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
  // `then` is the start step that the harness passes in. OnStart runs it last, and its status
  // becomes the status of the host's own start.
  ReportingHost(std::shared_ptr<Heard> heard, std::function<zb::Status(const wa::ContextPtr&)> then)
      : heard_(std::move(heard)), then_(std::move(then)) {}
  std::string Type() const override { return "pluginhost"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handlers capture this shared pointer and not the host, so the record of what was heard
    // lives as long as any of them.
    auto h = heard_;
    wt::MustRegister(ctx, "pluginhost.proxy_attach", [h](const wa::PureContextPtr&, domain::PluginProxyAttachReq r) {
      h->Add("attach " + r.PluginID + " " + r.Addr);
      return domain::PluginProxyAttachResp{};
    });
    wt::MustRegister(ctx, "pluginhost.proxy_detach", [h](const wa::PureContextPtr&, domain::PluginProxyDetachReq r) {
      h->Add("detach " + r.PluginID);
      return domain::PluginProxyDetachResp{};
    });
    // Event deliveries are answered but not noted, so Lines holds attaches and detaches only and
    // tests can compare the whole list.
    wt::MustRegister(ctx, "pluginhost.event_deliver", [](const wa::PureContextPtr&, domain::PluginEventDeliverReq) {
      return domain::PluginProxyDetachResp{};
    });
    // The handlers are registered before the domain is exposed, so whoever finds the domain finds
    // its calls as well.
    if (zb::Status st = ctx->RegisterDomain("pluginhost").Expose(); !st) return st;
    {
      // The context is stored before `then_` runs, because Send needs it as soon as the registry
      // is up.
      std::lock_guard lk(mu_);
      ctx_ = ctx;
    }
    return then_(ctx);
  }
  // Sends the call to the registry as this host and waits for its answer.
  std::string Send(std::string_view call_id, const zs::Any& payload) {
    // The context is copied under the lock and the lock released before the call, so waiting for
    // the registry's answer never holds mu_.
    wa::ContextPtr ctx;
    {
      std::lock_guard lk(mu_);
      ctx = ctx_;
    }
    wa::RefPtr manager = ctx->LookupService(kServiceName);
    // A missing registry comes back as a text of its own, so a test that expects an empty error
    // fails with the cause in view.
    if (!manager) return "no registry";
    zb::Result<wa::CallPtr> call = manager->Invoke(ctx->Lifecycle(), call_id, payload);
    if (!call) return call.error().Text();
    zb::Result<zs::Any> got = (*call)->Final(ctx->Lifecycle());
    (void)(*call)->Close();
    // A call without a reply value ends at the end of its stream.
    if (got || got.error().Is(zb::kEOF)) return "";
    // The runtime puts a handler prefix before an error's text. Taking it off lets tests compare
    // with the registry's own words.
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
                       // Add handles lines only, so the report is appended under the lock
                       // directly.
                       std::lock_guard lk(h->mu);
                       h->reports.push_back(std::move(r));
                       return {};
                     });
    return ctx->RegisterDomain("oracle").Expose();
  }

 private:
  std::shared_ptr<Heard> heard_;
};

// A native app in state running. Port 0 gives a record without a backend, which the online notice
// must pass over. Generation starts at 2 by default, so a raised one shows as 3 and an untouched
// one still as 2.
state::AppRecord RunningNative(std::string id, int port, std::int64_t generation = 2) {
  state::AppRecord r = Record(std::move(id), "native", "running", "pluginhost");
  // The id is read back from the record because the argument has been moved from by now.
  r.ArtifactPath = "/opt/plugins/" + r.Manifest.ID + ".so";
  r.Generation = generation;
  // Port, address and secret are set together or not at all. The secret is 64 times 'a', so a test
  // can report another one simply by using a different letter.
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
  // Declared last and so destroyed first: the registry stops while its folder, its host and the
  // record of calls still exist.
  std::unique_ptr<Registry> registry;

  // The records are written to the folder before the registry is built, so it starts with them as
  // its stored state. Passing false for `oracle` leaves the diagnostics service out.
  explicit Rig(const std::vector<state::AppRecord>& seeded, bool oracle = true) {
    Seed(dir, seeded);
    Registry::Setup s;
    auto heard_copy = heard;
    if (oracle) {
      s.services.emplace_back("oracle", [heard_copy] { return std::make_shared<RecordingOracle>(heard_copy); });
    }
    // The harness calls this while the registry is being built, and it stores the host through
    // `this`. A Rig must therefore stay where it was made, and `host` can be used once the
    // constructor is done.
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
  // Decodes the registry's document afresh on each call, so the result is a snapshot and a later
  // change needs another call.
  state::AppRecord Stored(const std::string& id) {
    state::Document doc;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(registry->Document(), doc));
    return doc.Records[id];
  }
  std::vector<domain::AppAuditRecord> Audit(const std::string& app_id) {
    auto [got, err] =
        registry->Call<domain::AppManagerAuditResp>("appmanager.audit", domain::AppManagerAuditReq{.AppID = app_id});
    EXPECT_EQ(err, "");
    return got.Records;
  }
  // Lines the host heard and events published settle a moment after a
  // one-way send; wait for the count, never for a time.
  template <class F>
  void WaitFor(F done) {
    // Polls at most 2000 times with 2 ms between, about four seconds or a little more. Running out
    // of tries is not a failure here; the caller's next expectation then fails and shows what was
    // missing.
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST(ProcessReportCallTest, ARunningReportAtTheRecordedListenerChangesOnlyStateAndError) {
  state::AppRecord r = RunningNative("p", 9000);
  // The state and the old error are the only fields the report should change. Address and port
  // match the record and no secret is sent, so the route stays and the generation remains 2.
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
  // Reported again, it says what the record says: nothing is written.
  const int saves = rig.registry->Saves();
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9000"), "");
  // The save count is compared because an equal document alone would not show that it had been
  // written again.
  EXPECT_EQ(rig.registry->Saves(), saves);
}

TEST(ProcessReportCallTest, ANewSecretSwitchesTheRouteRaisesTheGenerationAndPublishesReloaded) {
  Rig rig({RunningNative("p", 9000)});
  // The address is the recorded one, so the new secret alone must cause the attach, the raised
  // generation and the event.
  const std::string secret(64, 'b');
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9000", secret), "");
  // The attach and the event arrive separately, so the wait covers both before either is checked.
  rig.WaitFor([&] { return !rig.heard->Lines().empty() && !rig.registry->Events().empty(); });
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.Generation, 3);
  EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"attach p 127.0.0.1:9000"}));
  EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{"reloaded p running"}));
  EXPECT_EQ(rig.registry->Get("p").State, "running");
}

TEST(ProcessReportCallTest, AMovedListenerIsFollowed) {
  Rig rig({RunningNative("p", 9000)});
  // No secret is sent and only the port differs, 9300 instead of 9000. The record's address must
  // follow, and the host must be told to route to the new listener.
  EXPECT_EQ(rig.Report("p", "running", "", "127.0.0.1:9300"), "");
  rig.WaitFor([&] { return !rig.heard->Lines().empty(); });
  const state::AppRecord got = rig.Stored("p");
  EXPECT_EQ(got.BackendUrl, "http://127.0.0.1:9300");
  EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"attach p 127.0.0.1:9300"}));
}

TEST(ProcessReportCallTest, StoppedClearsTheBackendAndDetachesWithoutAnEvent) {
  Rig rig({RunningNative("p", 9000)});
  // An orderly stop is no problem to report: the backend fields are cleared and the route taken
  // away, but no event is published and the diagnostics service hears nothing.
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
  // Both end states take the same path and differ only in the word that appears in the event, the
  // audit reason and the message. Each round builds a new Rig, so it starts from a running record
  // with nothing heard.
  for (const std::string state_text : {"crashed", "failed"}) {
    SCOPED_TRACE(state_text);
    Rig rig({RunningNative("p", 9000)});
    // The cause names a path in a home folder, the kind of text that redaction changes.
    const std::string cause = "exit status 2 in /home/ann/plugins/p.so";
    const std::string redacted = state::RedactProcessCause(cause);
    // If redaction left this text alone, the checks below could not tell the redacted cause from
    // the raw one.
    ASSERT_NE(redacted, cause);
    EXPECT_EQ(rig.Report("p", state_text, cause), "");
    // Diagnostic, detach and event come by three separate ways, so all three are awaited.
    rig.WaitFor([&] {
      return !rig.heard->Reports().empty() && !rig.heard->Lines().empty() && !rig.registry->Events().empty();
    });
    const state::AppRecord got = rig.Stored("p");
    EXPECT_EQ(got.State, state_text);
    EXPECT_EQ(got.Error, redacted);
    EXPECT_EQ(got.BackendUrl, "");
    EXPECT_EQ(rig.heard->Lines(), (std::vector<std::string>{"detach p"}));
    // The event's name and the app's state are the same word, as in "crashed p crashed".
    EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{state_text + " p " + state_text}));
    const std::vector<domain::AppAuditRecord> audit = rig.Audit("p");
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Callable, "report_process_state");
    EXPECT_EQ(audit[0].Reason, state_text + ": " + redacted);
    const std::vector<domain::OracleReportDiagnosticReq> reports = rig.heard->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Severity, "error");
    EXPECT_EQ(reports[0].Source, "appmanager");
    // For the first round this reads "native plugin crashed: p: " followed by the redacted cause.
    // The raw cause must not appear in the record, the audit or the report.
    EXPECT_EQ(reports[0].Message, "native plugin " + state_text + ": p: " + redacted);
    EXPECT_EQ(reports[0].RawData, redacted);
    EXPECT_EQ(reports[0].AgentID, "");
  }
}

TEST(ProcessReportCallTest, ACrashWithoutADiagnosticsServiceStillLandsOnTheRecord) {
  // Without the oracle the report still succeeds and the record still changes; the missing service
  // leads to one log line and not to an error for the host.
  Rig rig({RunningNative("p", 9000)}, false);
  EXPECT_EQ(rig.Report("p", "crashed", "boom"), "");
  EXPECT_EQ(rig.Stored("p").State, "crashed");
  EXPECT_EQ(rig.registry->Logs("appmanager: oracle service not available; plugin problem not reported").size(), 1u);
}

TEST(ProcessReportCallTest, UnknownOrEmptyReportsChangeNothingAndAreNoError) {
  Rig rig({RunningNative("p", 9000)});
  // The whole document is compared, so a change to any record would be noticed, not just one to
  // "p".
  const std::string before = rig.registry->Document();
  EXPECT_EQ(rig.Report("ghost", "crashed", "boom"), "");
  EXPECT_EQ(rig.Report("", "crashed", "boom"), "");
  EXPECT_EQ(rig.Report("p", ""), "");
  EXPECT_EQ(rig.registry->Document(), before);
  // Three reports are ignored but just one is logged: the id "ghost" is unknown, while an empty id
  // or an empty state is dropped without this line.
  EXPECT_EQ(rig.registry->Logs("appmanager: report_process_state for unknown plugin").size(), 1u);
  EXPECT_TRUE(rig.heard->Reports().empty());
}

TEST(ProcessReportCallTest, OnlyThePluginHostMayReport) {
  Rig rig({RunningNative("p", 9000)});
  domain::AppManagerReportProcessStateReq req;
  req.PluginID = "p";
  req.State = "running";
  // The port differs from the recorded 9000, so a report that got through would show in the
  // address checked at the end.
  req.HttpAddr = "127.0.0.1:9999";
  // Registry::Call does not go through the plug-in host, unlike Rig::Report. Only the error is
  // looked at here, so the reply type does not matter.
  auto [_, err] = rig.registry->Call<domain::AppManagerPluginhostOnlineReq>(kCallReportProcessState, req);
  EXPECT_EQ(err, "appmanager: process reports are accepted from the plug-in host only");
  auto [_2, err2] = rig.registry->Call<domain::AppManagerPluginhostOnlineReq>(kCallPluginhostOnline,
                                                                              domain::AppManagerPluginhostOnlineReq{});
  EXPECT_EQ(err2, "appmanager: process reports are accepted from the plug-in host only");
  EXPECT_EQ(rig.Stored("p").BackendUrl, "http://127.0.0.1:9000");
}

TEST(PluginhostOnlineTest, ReattachesEveryRunningNativeRecordWithABackend) {
  // Each record that must be left alone misses one condition: "s" has a backend but is stopped,
  // "z" runs with a backend but is no native app, and "n" is native and running but has no
  // backend.
  state::AppRecord stopped = RunningNative("s", 9003);
  stopped.State = "stopped";
  state::AppRecord script = Record("z", "zarvo", "running");
  script.BackendUrl = "http://127.0.0.1:9004";
  Rig rig({RunningNative("a", 9001, 1), RunningNative("b", 9002, 5), RunningNative("n", 0), stopped, script});
  EXPECT_EQ(rig.host->Send(kCallPluginhostOnline, domain::AppManagerPluginhostOnlineReq{}), "");
  // Two attaches and two events are due, one pair for "a" and one for "b".
  rig.WaitFor([&] { return rig.heard->Lines().size() >= 2 && rig.registry->Events().size() >= 2; });
  // The two that are attached again go up by one, from 1 to 2 and from 5 to 6, while "n" and "s"
  // keep the default 2.
  EXPECT_EQ(rig.Stored("a").Generation, 2);
  EXPECT_EQ(rig.Stored("b").Generation, 6);
  EXPECT_EQ(rig.Stored("n").Generation, 2);
  EXPECT_EQ(rig.Stored("s").Generation, 2);
  // The attaches are sent one way: they may arrive in either order.
  std::vector<std::string> lines = rig.heard->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"attach a 127.0.0.1:9001", "attach b 127.0.0.1:9002"}));
  // Unlike the attaches, the events are compared in order.
  EXPECT_EQ(rig.registry->Events(), (std::vector<std::string>{"reloaded a running", "reloaded b running"}));
  const std::vector<LogLine> logs =
      rig.registry->Logs("appmanager: pluginhost online; reconciled gateway proxy routes");
  ASSERT_EQ(logs.size(), 1u);
}

// Views, topology and agent actions ------------------------------------------

// A script app's runtime, the real actor on a store in the test's folder.
lifecycle::ScriptAppFactory ZarvoApps(const persist::testing::TempDir& dir) {
  // The path is copied into the factory, so the factory does not depend on the folder object it
  // was made from.
  const std::string root = dir / "zarvoapp";
  // Each call makes a new actor from the app's stored parts, with its own store object opened on
  // the same folder.
  return [root](const lifecycle::ScriptApp& app) -> wa::ActorPtr {
    zarvoapp::Options o;
    o.opened = persist::NewFSPersist(root);
    zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                           app.Assets,   app.SchemaDescriptors, app.Capabilities};
    return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(o));
  };
}

// The interface manager and the workspace as the registry meets them: each
// call heard is kept as a line, the interface manager's answer scripted.
struct Neighbours {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  bool accept = true;              // guarded by mu
  std::string reject_error;        // guarded by mu
  // Takes the lock itself, so it must not be called by code that already holds mu.
  void Add(std::string l) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

class FakeInterfaceManager final : public wa::Host {
 public:
  explicit FakeInterfaceManager(std::shared_ptr<Neighbours> n) : n_(std::move(n)) {}
  std::string Type() const override { return "interfacemanager"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto n = n_;
    wt::MustRegister(ctx, "interfacemanager.control",
                     [n](const wa::PureContextPtr&, domain::InterfaceManagerControlReq r) {
                       n->Add("control " + r.Action + " " + r.AppID + " " + r.ViewID);
                       // Taken only after Add has returned. The mutex is not recursive, and
                       // calling Add under this lock would block for good.
                       std::lock_guard lk(n->mu);
                       domain::InterfaceManagerControlResp resp;
                       resp.Accepted = n->accept;
                       resp.Error = n->reject_error;
                       return resp;
                     });
    return ctx->RegisterDomain("interfacemanager").Expose();
  }

 private:
  std::shared_ptr<Neighbours> n_;
};

class FakeWorkspace final : public wa::Host {
 public:
  explicit FakeWorkspace(std::shared_ptr<Neighbours> n) : n_(std::move(n)) {}
  std::string Type() const override { return "workspace"; }
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    auto n = n_;
    // Each app agent made here gets the id "agent-own", which the tests use to recognise it. The
    // call is not noted, so Lines shows only what agent actions caused.
    wt::MustRegister(ctx, "workspace.create_app_agent",
                     [](const wa::PureContextPtr&, domain::WorkspaceCreateAppAgentReq) {
                       domain::WorkspaceEnsureAppAgentResp resp;
                       resp.AgentID = "agent-own";
                       resp.ActorID = "agent-own";
                       return resp;
                     });
    wt::MustRegister(ctx, "workspace.remove_app_agent",
                     [](const wa::PureContextPtr&, domain::WorkspaceRemoveAppAgentReq) { return domain::AgentRef{}; });
    wt::MustRegister(ctx, "workspace.create_agent",
                     [n](const wa::PureContextPtr& c, domain::WorkspaceCreateAgentReq r) {
                       // The caller's role is part of the line, so a test can see under which
                       // identity the registry itself makes the call.
                       n->Add("create " + r.AgentKind + " " + r.DisplayName + " as " + c->Identity().Role.Text());
                       return domain::AgentRef{};
                     });
    wt::MustRegister(ctx, "workspace.load_agent", [n](const wa::PureContextPtr&, domain::WorkspaceLoadAgentReq r) {
      n->Add("load " + r.AgentID);
      return domain::AgentRef{};
    });
    wt::MustRegister(
        ctx, "workspace.agent_send_message",
        [n](const wa::PureContextPtr&, domain::AgentMessageSendReq r) -> zb::Result<domain::AgentMessageSendResp> {
          // The text "refuse" makes the workspace fail. It is checked before the line is added, so
          // a refused message leaves no trace in Lines.
          if (r.Text == "refuse") return zb::Fail("workspace.agent_send_message: no grant");
          n->Add("message to " + r.ToAgentID + " from " + r.CallerAgentID + ": " + r.Text);
          return domain::AgentMessageSendResp{};
        });
    return ctx->RegisterDomain("workspace").Expose();
  }

 private:
  std::shared_ptr<Neighbours> n_;
};

domain::AppEntrypoint Entry(std::string kind, std::string id, std::string route = {}) {
  domain::AppEntrypoint e;
  e.Kind = std::move(kind);
  e.ID = std::move(id);
  // The title is taken from the field because the argument has been moved from.
  e.Title = e.ID;
  e.Route = std::move(route);
  return e;
}

// An app with a panel and two views, running, whose policy lets it create
// coders and reviewers, switch and message; `own_agent`: it declares an
// agent of its own.
state::AppRecord ActingApp(std::string id, bool own_agent = false) {
  // Generation 3 is the number that the panel address tests expect back as "?v=3".
  state::AppRecord r = RunningNative(std::move(id), 9000, 3);
  // The panel comes first on purpose: a default of "main" then shows that the first view is chosen
  // and not the first entrypoint. "main" has no route, so its address falls back to index.html.
  r.Manifest.Entrypoints = {Entry("panel", "side", "side.html"), Entry("view", "main"),
                            Entry("view", "second", "index.html")};
  r.Manifest.AgentBinding.emplace();
  r.Manifest.AgentBinding->FreeAgent = domain::FreeAgentBinding{
      .AllowCreate = true, .AllowSwitch = true, .AllowMessage = true, .AgentKinds = {"coder", "reviewer"}};
  if (own_agent) {
    domain::PluginAgentBinding slot;
    slot.Name = "helper";
    r.Manifest.AgentBinding->PluginAgents.push_back(slot);
  }
  return r;
}

// A registry with the two fakes beside it and no scripted plug-in host. Either fake can be left
// out to see how the registry reports a missing service. The registry is declared last, so it goes
// before the folder and the shared record.
struct ViewRig {
  persist::testing::TempDir dir;
  std::shared_ptr<Neighbours> n = std::make_shared<Neighbours>();
  std::unique_ptr<Registry> registry;
  ViewRig(const std::vector<state::AppRecord>& seeded, bool ui = true, bool workspace = true) {
    Seed(dir, seeded);
    Registry::Setup s;
    auto n_copy = n;
    if (ui)
      s.services.emplace_back("interfacemanager", [n_copy] { return std::make_shared<FakeInterfaceManager>(n_copy); });
    if (workspace) s.services.emplace_back("workspace", [n_copy] { return std::make_shared<FakeWorkspace>(n_copy); });
    registry = std::make_unique<Registry>(dir, s);
  }
  // Opening a view reports a refusal inside the reply, so the call itself must come back without
  // an error whatever the outcome.
  domain::AppManagerOpenViewResp Open(std::string id, std::string view = {}) {
    auto [got, err] = registry->Call<domain::AppManagerOpenViewResp>(
        kCallOpenView, domain::AppManagerOpenViewReq{.ID = std::move(id), .ViewID = std::move(view)}, "agent");
    EXPECT_EQ(err, "");
    return got;
  }
  // Returns only the call's error, which is empty for an accepted action. The role matters: with
  // the default "admin" the unbound "user-1" may act for an app, while a caller with the role
  // "agent" has to be bound to it.
  std::string Act(domain::AppManagerAgentActionReq req, std::string role = "admin") {
    return registry->Call<domain::AppManagerAgentActionResp>(kCallAgentAction, req, std::move(role)).second;
  }
  std::vector<domain::AppAuditRecord> Audit(const std::string& app_id) {
    auto [got, err] =
        registry->Call<domain::AppManagerAuditResp>("appmanager.audit", domain::AppManagerAuditReq{.AppID = app_id});
    EXPECT_EQ(err, "");
    return got.Records;
  }
};

TEST(OpenViewTest, EachRefusalIsTheReplysErrorAndTheFirstViewIsTheDefault) {
  state::AppRecord fresh = ActingApp("fresh");
  // A record with an empty state is reported as "registered", as the second case expects.
  fresh.State.clear();
  state::AppRecord bare = RunningNative("bare", 9001);
  ViewRig rig({ActingApp("a"), fresh, bare});
  struct Case {
    std::string id, view;
    bool opened;
    std::string want_view, error;
  };
  // "side" exists but is a panel, so asking for it as a view fails just as an unknown name would.
  // An empty view takes the first view entrypoint, here "main".
  const Case cases[] = {
      {"ghost", "", false, "", "appmanager: app \"ghost\" not found"},
      {"fresh", "", false, "", "appmanager: app \"fresh\" is \"registered\", not running"},
      {"a", "side", false, "", "appmanager: app \"a\" has no view entrypoint \"side\""},
      {"bare", "", false, "", "appmanager: app \"bare\" has no view entrypoints"},
      {"a", "", true, "main", ""},
      {"a", "second", true, "second", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.view);
    const domain::AppManagerOpenViewResp got = rig.Open(c.id, c.view);
    EXPECT_EQ(got.Opened, c.opened);
    EXPECT_EQ(got.ViewID, c.want_view);
    EXPECT_EQ(got.Error, c.error);
  }
  // Only the two accepted cases reached the interface manager; the four refusals were decided
  // before any call was made.
  EXPECT_EQ(rig.n->Lines(),
            (std::vector<std::string>{"control open_app_view a main", "control open_app_view a second"}));
}

TEST(OpenViewTest, ARejectionKeepsTheChosenViewAndAMissingInterfaceManagerIsNamed) {
  {
    ViewRig rig({ActingApp("a")});
    {
      // The handler reads these fields when a call arrives, so the test changes them under the
      // same lock.
      std::lock_guard lk(rig.n->mu);
      rig.n->accept = false;
    }
    domain::AppManagerOpenViewResp got = rig.Open("a");
    EXPECT_FALSE(got.Opened);
    // The view had been chosen before the interface manager was asked, so the reply still names
    // it. The refusals in the test above come earlier and leave it empty.
    EXPECT_EQ(got.ViewID, "main");
    // A rejection without a text gets this general one; once the interface manager gives its own
    // error, as below, that text is passed on unchanged.
    EXPECT_EQ(got.Error, "interface manager rejected open_app_view");
    {
      std::lock_guard lk(rig.n->mu);
      rig.n->reject_error = "interfacemanager.control: busy";
    }
    EXPECT_EQ(rig.Open("a").Error, "interfacemanager.control: busy");
  }
  // The interface manager is left out here and the workspace kept, so the error must name the
  // interface manager.
  ViewRig rig({ActingApp("a")}, false);
  const domain::AppManagerOpenViewResp got = rig.Open("a");
  EXPECT_FALSE(got.Opened);
  EXPECT_EQ(got.Error, "appmanager: interfacemanager service not available");
}

// Sets the gateway address for one test and puts it back.
class GatewayAddrScope {
 public:
  // The old address is saved while the members are initialised, before the body changes anything.
  // The configuration and the environment belong to the whole process, so scopes in parallel
  // threads would disturb each other.
  explicit GatewayAddrScope(std::string addr) : before_(config::Get().GatewayAddr) {
    const char* env = std::getenv(config::kGatewayAddrEnv.data());
    // Copied into a string at once, because the pointer from getenv may not outlive the unsetenv
    // that follows.
    if (env) env_before_ = env;
    ::unsetenv(config::kGatewayAddrEnv.data());
    config::Update([&](config::Config& c) { c.GatewayAddr = addr; });
  }
  // Restores both sources. The variable is set again only if it was there before, so one that was
  // unset does not come back as an empty value.
  ~GatewayAddrScope() {
    config::Update([&](config::Config& c) { c.GatewayAddr = before_; });
    if (env_before_) ::setenv(config::kGatewayAddrEnv.data(), env_before_->c_str(), 1);
  }

 private:
  std::string before_;
  std::optional<std::string> env_before_;
};

TEST(PanelTopologyTest, ThePanelUrlCarriesTheRouteAndGeneration) {
  // Declared before the rig, so the address is in place when the registry starts and is put back
  // only after the registry is gone.
  const GatewayAddrScope gateway("127.0.0.1:18080");
  state::AppRecord zero = ActingApp("z");
  // Generation 0 adds no "?v=" to the address; the other apps carry their 3.
  zero.Generation = 0;
  state::AppRecord slash = ActingApp("s");
  // The route is added after "/plugin/s/" as it stands, so its own leading slash shows up as a
  // second one.
  slash.Manifest.Entrypoints = {Entry("view", "main", "/index.html")};
  state::AppRecord dev = ActingApp("d");
  // An app without a session secret gets one more note on authorisation, four instead of three.
  dev.SessionSecret.clear();
  ViewRig rig({ActingApp("a"), zero, slash, dev});
  struct Case {
    std::string id, url;
    std::size_t notes;
  };
  const Case cases[] = {
      {"a", "http://127.0.0.1:18080/plugin/a/index.html?v=3", 3},
      {"z", "http://127.0.0.1:18080/plugin/z/index.html", 3},
      {"s", "http://127.0.0.1:18080/plugin/s//index.html?v=3", 3},
      {"d", "http://127.0.0.1:18080/plugin/d/index.html?v=3", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [got, err] = rig.registry->Call<domain::AppManagerPanelTopologyResp>(
        kCallPanelTopology, domain::AppManagerPanelTopologyReq{.ID = c.id}, "agent");
    ASSERT_EQ(err, "");
    EXPECT_EQ(got.AppID, c.id);
    EXPECT_EQ(got.State, "running");
    EXPECT_EQ(got.GatewayBase, "http://127.0.0.1:18080");
    EXPECT_EQ(got.PanelURL, c.url);
    // The listener is the record's backend address, which is direct access and does not pass
    // through the gateway.
    EXPECT_EQ(got.PluginListener, "http://127.0.0.1:9000");
    ASSERT_EQ(got.AuthNotes.size(), c.notes);
    // A position of 0 means the note begins with this text, so the rest of its wording is left
    // open. The expected codes below are checked in the same way.
    EXPECT_EQ(got.AuthNotes[1].find("Plugin listener hop (direct http://127.0.0.1:9000 access)"), 0u)
        << got.AuthNotes[1];
    ASSERT_EQ(got.ExpectedCodes.size(), 4u);
    EXPECT_EQ(got.ExpectedCodes[0].rfind("GET  {PanelUrl} -> 200", 0), 0u);
    EXPECT_EQ(got.ExpectedCodes[2].rfind("POST {PluginListener}/invoke/", 0), 0u);
    EXPECT_EQ(got.ExpectedCodes[3].rfind("GET  {PluginListener}/events", 0), 0u);
  }
  auto [_, err] = rig.registry->Call<domain::AppManagerPanelTopologyResp>(
      kCallPanelTopology, domain::AppManagerPanelTopologyReq{.ID = "ghost"}, "agent");
  // An unknown app fails the call itself here, while opening a view puts the error in its reply.
  EXPECT_EQ(err, "app \"ghost\" is not registered");
}

TEST(PanelTopologyTest, WithoutAGatewayAddressTheUrlsAreEmptyAndTheNotesStay) {
  const GatewayAddrScope gateway("");
  ViewRig rig({ActingApp("a")});
  auto [got, err] = rig.registry->Call<domain::AppManagerPanelTopologyResp>(
      kCallPanelTopology, domain::AppManagerPanelTopologyReq{.ID = "a"}, "agent");
  ASSERT_EQ(err, "");
  // Without a gateway there is nothing to build an address from. That is no error: the addresses
  // come back empty, and the notes and expected codes are still given.
  EXPECT_EQ(got.GatewayBase, "");
  EXPECT_EQ(got.PanelURL, "");
  EXPECT_EQ(got.AuthNotes.size(), 3u);
  EXPECT_EQ(got.ExpectedCodes.size(), 4u);
}

// The default agent "user-1" is not bound to an app by these tests, and the fixed request id lets
// them find it again in the audit.
domain::AppManagerAgentActionReq Action(std::string app, std::string action, std::string kind = {},
                                        std::string agent = "user-1") {
  domain::AppManagerAgentActionReq r;
  r.ID = std::move(app);
  r.Action = std::move(action);
  r.Kind = std::move(kind);
  r.AgentID = std::move(agent);
  r.RequestID = "req-1";
  return r;
}

TEST(AgentActionTest, RefusalsNameTheirCauseAndAreAuditedFromTheIdentityCheckOn) {
  state::AppRecord closed = ActingApp("closed");
  // Without an agent binding there is no policy that could allow an action, even for an admin.
  closed.Manifest.AgentBinding.reset();
  ViewRig rig({ActingApp("a"), closed});
  domain::AppManagerAgentActionReq stolen = Action("a", "create", "admin-kind");
  domain::AppManagerAgentActionReq other_kind = Action("a", "create", "coder");
  // The request's own kind, "coder", is allowed, but the payload names another. The payload's kind
  // must be checked as well, or a permitted kind could cover for one that is not.
  other_kind.Payload["agentKind"] = zs::Any(std::string("coordinator"));
  domain::AppManagerAgentActionReq twice = Action("a", "create", "coder");
  twice.Payload["DisplayName"] = zs::Any(std::string("A"));
  // The two keys differ only in letter case and count as one key, so the payload is refused and
  // neither value is preferred over the other.
  twice.Payload["displayname"] = zs::Any(std::string("B"));
  struct Case {
    std::string name;
    domain::AppManagerAgentActionReq req;
    std::string role, error;
  };
  const Case cases[] = {
      {"no caller", Action("a", "create", "coder", ""), "admin",
       "appbinding.identity_incomplete: appmanager: agent identity is required"},
      {"unknown action", Action("a", "jump"), "admin", "appbinding.denied.free_agent: unknown action jump"},
      {"unbound agent", Action("a", "message", "coder", "agent-x"), "agent",
       "appbinding.denied.binding_missing: agent agent-x is not bound to app a"},
      {"no policy", Action("closed", "switch"), "admin",
       "appbinding.denied.binding_missing: no free-agent binding for app closed agent user-1"},
      {"kind outside the policy", stolen, "admin", "appbinding.denied.free_agent: agent kind not allowed: admin-kind"},
      {"no kind while kinds are listed", Action("a", "switch"), "admin",
       "appbinding.denied.free_agent: agent kind not allowed: "},
      {"payload names another kind", other_kind, "admin",
       "appbinding.denied.free_agent: agent kind not allowed: coordinator"},
      {"payload repeats a key", twice, "admin", "appmanager: agent action payload repeats the key \"displayname\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.Act(c.req, c.role), c.error);
  }
  // A refused action must stop before the workspace hears of it.
  EXPECT_TRUE(rig.n->Lines().empty());
  const std::vector<domain::AppAuditRecord> audit = rig.Audit("a");
  // Seven of the eight cases concern "a"; the one for "closed" is audited under its own id below.
  ASSERT_EQ(audit.size(), 7u);
  // Counting back from the last case, index 0 is the repeated key, 4 the unbound agent, 5 the
  // unknown action "jump" and 6 the missing caller.
  const domain::AppAuditRecord& jump = audit[5];  // newest first
  EXPECT_EQ(jump.Callable, "agent.jump");
  EXPECT_FALSE(jump.Allowed);
  EXPECT_EQ(jump.RequestID, "req-1");
  EXPECT_EQ(jump.AgentID, "user-1");
  EXPECT_EQ(rig.Audit("closed").size(), 1u);
  // An app that is not registered fails before anything is audited, so it has no trail.
  EXPECT_EQ(rig.Act(Action("ghost", "create", "coder")), "appmanager: app \"ghost\" not found");
  EXPECT_TRUE(rig.Audit("ghost").empty());
}

TEST(AgentActionTest, AcceptedActionsReachTheWorkspaceAsChecked) {
  // Registered, so that its own agent is made and bound before the first
  // action.
  ViewRig rig({});
  // The first registry is destroyed before another is built on the same folder, so the two never
  // share the store.
  rig.registry.reset();
  Registry::Setup s;
  s.own_runtime_start = true;
  s.script_apps = ZarvoApps(rig.dir);
  auto n = rig.n;
  s.services.emplace_back("workspace", [n] { return std::make_shared<FakeWorkspace>(n); });
  rig.registry = std::make_unique<Registry>(rig.dir, s);
  domain::AppManagerRegisterReq pkg;
  // Only the manifest is taken from the record. Its runtime is changed to "zarvo" because this app
  // is registered with modules and not with a binary.
  pkg.Manifest = ActingApp("a", true).Manifest;
  pkg.Manifest.Runtime = "zarvo";
  pkg.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  pkg.Manifest.Callables.push_back(ping);
  pkg.EntryModule = "main";
  // The module exports the function "ping" to go with the callable declared above.
  pkg.Modules = {{"main", "export fun ping(): string { return \"pong\" }\n"}};
  ASSERT_EQ((rig.registry->Call<domain::AppStatus>(kCallRegister, pkg).second), "");
  // The app's own agent is bound to it and may act for it.
  const domain::AppManagerAgentActionReq from_own = Action("a", "switch", "coder", "agent-own");
  // The caller has the role "agent" and passes because "agent-own" is bound to the app. No target
  // is given, so the switch falls to the app's own agent and is heard as "load agent-own".
  EXPECT_EQ(rig.Act(from_own, "agent"), "");
  domain::AppManagerAgentActionReq create = Action("a", "create", "coder");
  create.Payload["DisplayName"] = zs::Any(std::string("Ann"));
  EXPECT_EQ(rig.Act(create), "");
  // A target given keeps the payload's own "AgentId", even an empty one.
  domain::AppManagerAgentActionReq kept = Action("a", "switch", "coder");
  kept.TargetAgentID = "agent-t";
  kept.Payload["AgentId"] = zs::Any(std::string());
  EXPECT_EQ(rig.Act(kept), "");
  domain::AppManagerAgentActionReq targeted = Action("a", "message", "coder");
  targeted.TargetAgentID = "agent-t";
  targeted.Payload["Text"] = zs::Any(std::string("hello"));
  EXPECT_EQ(rig.Act(targeted), "");
  // Without a target the app's own agent gets it; the sender stays the
  // caller, whatever the payload claims.
  domain::AppManagerAgentActionReq own = Action("a", "message", "reviewer");
  own.Payload["Text"] = zs::Any(std::string("status?"));
  own.Payload["ToAgentId"] = zs::Any(std::string());
  own.Payload["CallerAgentId"] = zs::Any(std::string("agent-t"));
  EXPECT_EQ(rig.Act(own), "");
  domain::AppManagerAgentActionReq refused = Action("a", "message", "coder");
  refused.TargetAgentID = "agent-t";
  refused.Payload["Text"] = zs::Any(std::string("refuse"));
  // The workspace's own error, as the runtime hands it on.
  EXPECT_TRUE(rig.Act(refused).ends_with("workspace.agent_send_message: no grant"));
  // Six actions give five lines, since the refused message is not noted. The agent is created "as
  // system" although the caller was an admin, so the registry calls the workspace under its own
  // role.
  EXPECT_EQ(rig.n->Lines(), (std::vector<std::string>{"load agent-own", "create coder Ann as system", "load ",
                                                      "message to agent-t from user-1: hello",
                                                      "message to agent-own from user-1: status?"}));
  const std::vector<domain::AppAuditRecord> audit = rig.Audit("a");  // newest first
  // The six actions are the newest entries, so older ones could only come after index 5. Index 0
  // is the refused message, 4 the create and 5 the first switch.
  ASSERT_GE(audit.size(), 6u);
  EXPECT_EQ(audit[4].Callable, "agent.create");
  EXPECT_TRUE(audit[4].Allowed);
  EXPECT_EQ(audit[4].Reason, "");
  EXPECT_EQ(audit[5].Callable, "agent.switch");
  EXPECT_TRUE(audit[5].Allowed);
  EXPECT_FALSE(audit[0].Allowed);
  // The workspace's failure is audited too: the policy allowed the action, yet the entry says not
  // allowed and gives the workspace's error as its reason.
  EXPECT_TRUE(audit[0].Reason.ends_with("workspace.agent_send_message: no grant")) << audit[0].Reason;
}

TEST(AgentActionTest, WithoutAWorkspaceTheActionFailsAudited) {
  ViewRig rig({ActingApp("a")}, true, false);
  // The action passes the policy and fails only when the workspace is looked up, and that error
  // must still reach the audit.
  EXPECT_EQ(rig.Act(Action("a", "create", "coder")), "appmanager: workspace service not available");
  const std::vector<domain::AppAuditRecord> audit = rig.Audit("a");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Reason, "appmanager: workspace service not available");
}

// Artifacts put back at start -------------------------------------------------

TEST(HealMissingArtifactsTest, TheStartPutsBackWhatItCanVerifyAndLogsTheRest) {
  persist::testing::TempDir dir;
  const std::string inv = dir / "inv";
  // The literal is split so that the E of "ELF" is not read as another digit of the hex escape.
  const std::string binary =
      "\x7f"
      "ELF plug-in";
  domain::PluginAbi abi;
  abi.Name = "h";
  abi.Version = 1;
  domain::AppManifest m;
  m.ID = "h";
  m.Name = "h";
  m.Version = "1.0.0";
  m.Runtime = "native";
  packages::ModuleMap modules;
  packages::AssetMap assets;
  packages::ExportContent c;
  c.Manifest = &m;
  c.Modules = &modules;
  c.Assets = &assets;
  c.Abi = &abi;
  c.ArtifactName = "h.so";
  c.Artifact = binary;
  zb::Result<std::string> zip = packages::BuildExportZip(c);
  ASSERT_TRUE(zip) << zip.error().Text();
  // Only the packages folder is made here, and no artifact is written by the test, so all three
  // records start with their binary missing.
  fs::create_directories(inv + "/packages");
  persist::testing::WriteFile(inv + "/packages/h.zip", *zip);
  const auto native = [&](std::string id, std::string artifact, std::string package) {
    state::AppRecord r = Record(std::move(id), "native", "stopped");
    r.Abi = abi;
    r.ArtifactPath = std::move(artifact);
    r.PackagePath = std::move(package);
    // The hash of the true binary is what a restored artifact can be checked against.
    r.ArtifactHash = packages::Sha256Hex(binary);
    return r;
  };
  // One record for each outcome: "h" has its package and a place inside the inventory, "g" has no
  // package, and "o" wants its artifact outside the inventory. For "o" the package exists and the
  // hash fits, so the path alone must stop it.
  state::AppRecord healed = native("h", inv + "/artifacts/h.so", inv + "/packages/h.zip");
  state::AppRecord no_zip = native("g", inv + "/artifacts/g.so", inv + "/packages/gone.zip");
  state::AppRecord outside = native("o", dir / "project/o.so", inv + "/packages/h.zip");
  Seed(dir, {healed, no_zip, outside});
  Registry::Setup s;
  s.inventory_root = inv;
  // The artifacts are put back while the registry starts, so the file and the logs can be checked
  // as soon as it is built.
  Registry registry(dir, s);
  EXPECT_EQ(persist::testing::ReadFile(healed.ArtifactPath), binary);
  EXPECT_FALSE(fs::exists(outside.ArtifactPath));
  const std::vector<LogLine> restored = registry.Logs("appmanager: restored missing artifact from package zip");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].fields.at("app"), "h");
  const std::vector<LogLine> skipped =
      registry.Logs("appmanager: artifact self-heal skipped — package zip missing (no self-heal possible)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, "warn");
  EXPECT_EQ(skipped[0].fields.at("app"), "g");
  EXPECT_EQ(skipped[0].fields.at("package"), no_zip.PackagePath);
  EXPECT_EQ(registry
                .Logs("appmanager: artifact self-heal skipped — no recorded artifact hash or artifact outside the "
                      "inventory")
                .size(),
            1u);
  // The two skipped records are expected outcomes and must not be logged as failed attempts.
  EXPECT_TRUE(registry.Logs("appmanager: artifact self-heal failed").empty());
}

TEST(AgentActionTest, ReRegisteringWithoutAFreeAgentBindingTakesThePolicyAway) {
  persist::testing::TempDir dir;
  auto n = std::make_shared<Neighbours>();
  Registry::Setup s;
  s.own_runtime_start = true;
  s.script_apps = ZarvoApps(dir);
  s.services.emplace_back("workspace", [n] { return std::make_shared<FakeWorkspace>(n); });
  Registry registry(dir, s);
  domain::AppManagerRegisterReq pkg;
  pkg.Manifest.ID = "messenger";
  pkg.Manifest.Name = "Messenger";
  pkg.Manifest.Namespace = "ns.messenger";
  pkg.Manifest.Version = "1.0.0";
  pkg.Manifest.Runtime = "zarvo";
  pkg.Manifest.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  pkg.Manifest.Callables.push_back(ping);
  pkg.Manifest.AgentBinding.emplace();
  pkg.Manifest.AgentBinding->FreeAgent.emplace();
  // Messages are allowed and no agent kinds are listed, so an action without a kind passes here.
  // In the refusal test above the same omission fails because that policy lists kinds.
  pkg.Manifest.AgentBinding->FreeAgent->AllowMessage = true;
  pkg.EntryModule = "main";
  pkg.Modules = {{"main", "export fun ping(): string { return \"pong\" }\n"}};
  ASSERT_EQ((registry.Call<domain::AppStatus>(kCallRegister, pkg).second), "");
  domain::AppManagerAgentActionReq message = Action("messenger", "message");
  message.TargetAgentID = "agent-t";
  message.Payload["Text"] = zs::Any(std::string("hi"));
  EXPECT_EQ((registry.Call<domain::AppManagerAgentActionResp>(kCallAgentAction, message).second), "");
  // The same app is registered again under a new version and without its binding. The new manifest
  // must replace the old policy, not be merged with it.
  pkg.Manifest.AgentBinding.reset();
  pkg.Manifest.Version = "1.0.1";
  ASSERT_EQ((registry.Call<domain::AppStatus>(kCallRegister, pkg).second), "");
  EXPECT_EQ((registry.Call<domain::AppManagerAgentActionResp>(kCallAgentAction, message).second),
            "appbinding.denied.binding_missing: no free-agent binding for app messenger agent user-1");
  // The same request was sent twice and heard once, so the second was stopped by the registry and
  // never reached the workspace.
  EXPECT_EQ(n->Lines(), (std::vector<std::string>{"message to agent-t from user-1: hi"}));
}

}  // namespace
}  // namespace quillnest::appmanager
