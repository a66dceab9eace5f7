// Tests of the execute phase: batches run in call order, the permission
// decision and the user's answer, ask-user in the autonomous modes, and
// the texts of failed calls.
#include "pkg/actor/agent/turn/execute_phase.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/turn_fakes.h"
#include "pkg/actor/agent/testing/confirmation_fakes.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/mcp.h"
#include "pkg/actor/agent/testing/tool_fixture.h"
#include "pkg/actor/agent/tools/outside_content.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "pkg/converter/renderers.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::turn {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The program renders tool replies as text from its start, so the phase is
// tested that way too, whichever test of this program runs first.
[[maybe_unused]] const bool kRenderersRegistered = [] {
  converter::RegisterRenderers();
  return true;
}();

// The agent with its services: "project" and "shell" answered by the fake
// actors, the rest unknown.
class ServedContext final : public wendrel::actor::ForwardingContext {
 public:
  explicit ServedContext(std::shared_ptr<testing::AgentContext> agent)
      : ForwardingContext(agent), agent(std::move(agent)) {}
  wendrel::actor::RefPtr LookupService(std::string_view name) override {
    if (name == "project" || name == "shell" || name == "workspace" || (name == "appmanager" && with_apps)) {
      return std::make_shared<testing::NamedRef>(std::string(name));
    }
    return nullptr;
  }
  wendrel::actor::RefPtr Self() override { return std::make_shared<testing::NamedRef>("agent"); }
  wendrel::actor::ClockPtr Clock() override { return clock; }
  zb::Status EmitEvent(std::string_view kind, const zs::Any& payload) override {
    const auto* e = payload.Get<domain::StepEvent>();
    if (fail_requests && e != nullptr && e->Kind == "step.interaction_requested") {
      ++failed_requests;
      return zb::Fail(std::string("bus down"));
    }
    return ForwardingContext::EmitEvent(kind, payload);
  }
  std::shared_ptr<testing::AgentContext> agent;
  bool fail_requests = false;
  int failed_requests = 0;
  bool with_apps = false;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
};

tools::PendingToolCall ExecCall(std::string id, std::string callable, std::string effect, std::string input = "{}") {
  tools::PendingToolCall c;
  c.ID = std::move(id);
  c.LLMName = callable;
  c.CallableID = std::move(callable);
  c.EffectKind = std::move(effect);
  c.Input = std::move(input);
  c.ServiceName = c.CallableID.substr(0, c.CallableID.find('.'));
  return c;
}

// One turn whose model asks for each list of calls in turn, then stops.
// The agent is the turn's: its mode is `mode`, a request is answered with
// `answer` (or cancels the turn), approvals are kept in `granted`.
struct Turn : testing::NoTurnAgent {
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  explicit Turn(std::vector<std::vector<tools::PendingToolCall>> answers, ExecutePhaseOptions options = {}) {
    agent = std::make_shared<testing::AgentContext>();
    ctx = std::make_shared<ServedContext>(agent);
    actors = std::make_shared<testing::FakeActors>([this](const testing::SeenCall& c) -> zb::Result<zs::Any> {
      if (c.call_id == "project.info") {
        if (!project_info) return zb::Fail(zb::Error("project.info: no project answers"));
        return zs::Any(zs::Bytes(*project_info));
      }
      if (c.call_id == "project.read") {
        return zs::Any(zs::Bytes(R"({"Content":"old\n"})"));
      }
      if (c.call_id == "project.write") return zs::Any(std::string("written"));
      if (c.call_id == "project.rm") return zs::Any(zs::Bytes(R"({"Removed":["a.txt"],"Count":1})"));
      if (c.call_id == "appmanager.registration_preview") {
        if (c.payload.find("broken") != std::string::npos) return zb::Fail(zb::Error(std::string(300, 'e')));
        return zs::Any(zs::Bytes(
            R"({"Manifest":{"Id":"app1","Name":"Notes","Permissions":["db.dial","clipboard.write","x.unknown"]}})"));
      }
      if (c.call_id == "project.fail") return zb::Fail(zb::Error("wendrel.handler.error: [warning] nothing there"));
      return zs::Any(std::string("ok " + c.call_id));
    });
    agent->planner = actors;
    setup.turn_id = "t1";
    setup.project_id = "p1";
    setup.agent_id = "a1";
    setup.clock = ctx->clock;
    setup.logger = agent->logger;
    // A turn that may change files learns its project's roots.
    domain::ToolSpec write;
    write.Name = "project_write";
    write.CallableID = "project.write";
    write.ServiceName = "project";
    write.EffectKind = "mutating";
    write.InputSchema = R"({"type":"object","properties":{"Path":{"type":"string"},"Content":{"type":"string"}}})";
    setup.start_req.CompiledContext.Capabilities = domain::CompiledCapabilities{};
    setup.start_req.CompiledContext.Capabilities->PrimitiveTools = {write};
    auto queue = std::make_shared<std::vector<std::vector<tools::PendingToolCall>>>(std::move(answers));
    setup.phases.dispatch = [queue](TurnEngine& e, const Ctx& c, std::string_view id) -> zb::Status {
      if (queue->empty()) {
        e.SetLoopState(c, id, TurnLoopState::kCompleted);
        return {};
      }
      e.SetPendingCalls(queue->front());
      queue->erase(queue->begin());
      e.SetLoopState(c, id, TurnLoopState::kAudit);
      return {};
    };
    setup.phases.execute = MakeExecutePhase(std::move(options));
    setup.hooks = Hooks();
  }

  std::optional<std::string> LivePermissionMode() override { return mode; }
  void OnStepEvent(const domain::StepEvent& e) override {
    if (e.Kind != "step.interaction_requested") return;
    requests.push_back(e);
    if (answer) engine->ReceiveAnswer(e.RequestID, *answer);
    if (cancel_on_request) engine->Cancel();
    if (yolo_after_request) mode = "yolo";
  }
  bool HasProjectApproval(std::string_view project, std::string_view callable) override {
    return granted.contains(std::string(project) + "/" + std::string(callable));
  }
  void GrantPermission(std::string_view project, std::string_view callable) override {
    granted.insert(std::string(project) + "/" + std::string(callable));
  }
  std::string WorktreeRoot() override { return worktree; }
  std::vector<std::string> ApprovedOutsidePaths(std::string_view project) override {
    std::vector<std::string> out;
    for (const std::string& g : granted) {
      if (g.starts_with(std::string(project) + "/path:")) out.push_back(g.substr(project.size() + 6));
    }
    return out;
  }
  void ApproveOutsidePath(std::string_view project, std::string_view path) override {
    granted.insert(std::string(project) + "/path:" + std::string(path));
  }

  void Run() {
    engine = std::make_unique<TurnEngine>(std::move(setup));
    engine->Run(ctx);
  }

  // The tool results of the history, as "id text" with "!" for errors.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (const domain::ChatMessage& m : engine->History().Messages()) {
      if (m.Role != "tool") continue;
      for (const domain::ContentBlock& b : m.Content) out.push_back(b.ToolUseID + (b.IsError ? " !" : " ") + b.Text);
    }
    return out;
  }
  // The calls the tools made: the engine's own "project.info" left out.
  std::vector<std::string> CallIDs() const {
    std::vector<std::string> out;
    for (const testing::SeenCall& c : actors->Calls()) {
      if (c.call_id != "project.info") out.push_back(c.call_id);
    }
    return out;
  }
  std::vector<std::string> Payloads(std::string_view call_id) const {
    std::vector<std::string> out;
    for (const testing::SeenCall& c : actors->Calls()) {
      if (c.call_id == call_id) out.push_back(c.payload);
    }
    return out;
  }

  TurnEngineSetup setup;
  std::shared_ptr<testing::AgentContext> agent;
  std::shared_ptr<ServedContext> ctx;
  std::shared_ptr<testing::FakeActors> actors;
  std::unique_ptr<TurnEngine> engine;
  std::string mode = "permission";
  // The "project.info" reply; nullopt: the call fails.
  std::optional<std::string> project_info = R"({"Roots":[{"Path":"/p"},{"Path":"/wt"}]})";
  std::optional<std::string> answer;
  bool cancel_on_request = false;
  bool yolo_after_request = false;  // the mode turns autonomous once a request was answered
  std::string worktree;             // empty: none
  std::vector<domain::StepEvent> requests;
  std::set<std::string> granted;
};

TEST(ExecutePhaseTest, ReadOnlyBatchKeepsCallOrder) {
  tools::PendingToolCall unknown = ExecCall("c2", "", "");
  unknown.LLMName = "nope";
  unknown.UnknownTool = true;
  Turn t({{ExecCall("c1", "project.read", "none", R"({"Path":"slow"})"), unknown,
           ExecCall("c3", "project.read", "none", R"({"Path":"b"})")}});
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  ASSERT_EQ(t.Results().size(), 3u);
  EXPECT_TRUE(t.Results()[0].starts_with("c1 "));
  EXPECT_EQ(t.Results()[1], R"(c2 !unknown tool: "nope")");
  EXPECT_TRUE(t.Results()[2].starts_with("c3 "));
  EXPECT_EQ(t.engine->Steps().ByID("t1-tool-002")->State, "failed");
  EXPECT_EQ(t.engine->Steps().ByID("t1-tool-001")->State, "completed");
  EXPECT_TRUE(t.requests.empty());
}

// One answer with more read-only calls than the bound runs them a bounded
// number at a time. Each call of the first round waits until more calls
// than the bound run at once or a while has passed: with the bound kept,
// the wait runs out and the most seen at once is the bound.
TEST(ExecutePhaseTest, AReadOnlyBatchRunsABoundedNumberAtATime) {
  constexpr std::size_t kBound = 8;
  std::vector<tools::PendingToolCall> calls;
  for (std::size_t i = 0; i <= kBound; ++i) {
    calls.push_back(ExecCall(fmt::format("c{}", i), "project.read", "none", R"({"Path":"x"})"));
  }
  Turn t({calls});
  std::mutex mu;
  std::size_t running = 0, started = 0, most = 0;  // guarded by mu
  const wendrel::concurrency::Signal over_bound;
  t.actors = std::make_shared<testing::FakeActors>([&](const testing::SeenCall& c) -> zb::Result<zs::Any> {
    if (c.call_id == "project.info") return zs::Any(zs::Bytes(*t.project_info));
    if (c.call_id != "project.read") return zs::Any(std::string("ok"));
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++running);
      // Past the bound, or the call after a full first round: nobody waits.
      if (running > kBound || ++started > kBound) over_bound.Notify();
    }
    (void)over_bound.WaitFor(std::chrono::milliseconds(500));
    std::lock_guard lk(mu);
    --running;
    return zs::Any(std::string("read"));
  });
  t.agent->planner = t.actors;
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  EXPECT_EQ(t.Results().size(), kBound + 1);
  std::lock_guard lk(mu);
  EXPECT_EQ(most, kBound);
}

TEST(ExecutePhaseTest, UserAllowsAWriteForTheProject) {
  const std::string write = R"({"Path":"a.txt","Content":"new\n"})";
  Turn t(
      {{ExecCall("tu1", "project.write", "mutating", write)}, {ExecCall("tu2", "project.write", "mutating", write)}});
  t.answer = R"({"allowed":true,"allowInProject":true})";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  // One request: the second write was approved for the project.
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_EQ(t.requests[0].StepID, "t1-permission-tu1");
  EXPECT_EQ(t.requests[0].RequestID, "tu1");
  EXPECT_EQ(t.requests[0].InteractionType, "permission");
  EXPECT_TRUE(t.granted.contains("p1/project.write"));
  EXPECT_EQ(t.Results(), (std::vector<std::string>{"tu1 written", "tu2 written"}));
  std::vector<std::string> payloads;
  for (const testing::SeenCall& c : t.actors->Calls()) {
    if (c.call_id == "project.write") payloads.push_back(c.payload);
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], R"({"Confirm":true,"Content":"new\n","Path":"a.txt"})");
  const std::vector<domain::TurnFileChange> changes = t.engine->FileChanges();
  ASSERT_EQ(changes.size(), 1u);  // the same path twice: one entry
  EXPECT_EQ(changes[0].Path, "a.txt");
  EXPECT_EQ(changes[0].Additions, 1);
  EXPECT_EQ(changes[0].Deletions, 1);
}

// A command naming a path outside the roots, allowed for the project: the
// next command naming it runs unasked, and every command's confinement
// reaches it from then on; a command's own list of paths never stands.
TEST(ExecutePhaseTest, UserAllowsAnOutsidePathForTheProject) {
  const std::string cat = R"({"Command":"cat /opt/data/table.csv","Dir":"/p"})";
  const std::string make = R"({"Command":"make","Dir":"/p","ApprovedPaths":["/home"]})";
  Turn t({{ExecCall("tu1", "shell.bash", "irreversible", cat)},
          {ExecCall("tu2", "shell.bash", "irreversible", cat)},
          {ExecCall("tu3", "shell.bash", "irreversible", make)}});
  t.mode = "yolo";
  t.answer = R"({"allowed":true,"allowInProject":true})";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_TRUE(t.granted.contains("p1/path:/opt/data/table.csv"));
  EXPECT_EQ(
      t.Payloads("shell.bash"),
      (std::vector<std::string>{
          R"({"ApprovedPaths":["/opt/data/table.csv"],"Command":"cat /opt/data/table.csv","Confirm":true,"Dir":"/p"})",
          R"({"ApprovedPaths":["/opt/data/table.csv"],"Command":"cat /opt/data/table.csv","Confirm":true,"Dir":"/p"})",
          R"({"ApprovedPaths":["/opt/data/table.csv"],"Command":"make","Confirm":true,"Dir":"/p"})"}));
}

TEST(ExecutePhaseTest, RefusalsAndCancellation) {
  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> answer;
    bool cancel;
    std::vector<std::string> results;
    TurnLoopState end;
  };
  const Case cases[] = {
      {"plain text answer", "permission", "sure", false, {"tu1 !permission denied: "}, TurnLoopState::kCompleted},
      {"not allowed",
       "permission",
       R"({"Allowed":false})",
       false,
       {"tu1 !permission denied: "},
       TurnLoopState::kCompleted},
      {"denied with a reason",
       "permission",
       R"({"allowed":false,"reason":" write c.txt instead "})",
       false,
       {"tu1 !permission denied: write c.txt instead"},
       TurnLoopState::kCompleted},
      {"cancelled while waiting", "permission", std::nullopt, true, {"tu1 !turn cancelled"}, TurnLoopState::kCancelled},
      {"registration asks even in yolo",
       "yolo",
       R"({"allowed":true,"allowInProject":true})",
       false,
       {"tu1 ok appmanager.register"},
       TurnLoopState::kCompleted},
  };
  for (const Case& c : cases) {
    const std::string callable = c.name.starts_with("registration") ? "appmanager.register" : "project.write";
    Turn t({{ExecCall("tu1", callable, "mutating", R"({"Path":"a.txt","Content":"x"})")}});
    t.mode = c.mode;
    t.answer = c.answer;
    t.cancel_on_request = c.cancel;
    t.Run();
    EXPECT_EQ(t.engine->LoopState(), c.end) << c.name << " " << t.engine->TurnError();
    EXPECT_EQ(t.Results(), c.results) << c.name;
    EXPECT_EQ(t.requests.size(), 1u) << c.name;
    EXPECT_TRUE(t.granted.empty()) << c.name;
    if (callable == "appmanager.register" && !t.requests.empty()) {
      const std::string task = zarvo::transport::MarshalJSON(t.requests[0].Task).value_or("");
      EXPECT_NE(task.find(R"("permissionNote":"appmanager service unavailable")"), std::string::npos) << task;
    }
  }
}

TEST(ExecutePhaseTest, RegistrationRequestsShowWhatWouldBeInstalled) {
  struct Case {
    std::string callable;
    std::string input;
    std::string preview;             // the request the app manager saw
    std::vector<std::string> shown;  // each in the permission request's task
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      // Each capability carries its risk and both locales' titles, in the
      // manifest's order; an id the catalogue lacks is still listed.
      {"appmanager.register_project",
       R"({"Path":"/p","Slug":"s","AppId":"x"})",
       R"({"AppDir":"","AppId":"x","CallerAgentId":"a1","Manifest":null,"ProjectId":""})",
       {R"("appId":"app1","appName":"Notes","callableId":"appmanager.register_project")",
        R"("capabilities":[)"
        R"x({"id":"db.dial","risk":"high","titles":{"en-US":"Resolve database credentials (high risk)","zh-CN":"解析数据库连接凭据（高风险）"}},)x"
        R"({"id":"clipboard.write","risk":"low","titles":{"en-US":"Write system clipboard","zh-CN":"写入系统剪贴板"}},)"
        R"({"id":"x.unknown","risk":"unknown"}])",
        R"("permissions":["db.dial","clipboard.write","x.unknown"])"},
       {"permissionNote"}},
      {"appmanager.install_local",
       R"({"Path":"broken","Slug":"s"})",
       R"({"AppDir":"","AppId":"","CallerAgentId":"a1","Manifest":null,"Path":"broken","ProjectId":""})",
       {R"("permissionNote":")" + std::string(200, 'e') + R"x(...(truncated)")x"},
       {"capabilities", "permissions", "appId"}},
  };
  for (const Case& c : cases) {
    Turn t({{ExecCall("tu1", c.callable, "mutating", c.input)}});
    t.ctx->with_apps = true;
    t.answer = R"({"allowed":false})";
    t.Run();
    ASSERT_EQ(t.requests.size(), 1u) << c.callable;
    const std::string task = zarvo::transport::MarshalJSON(t.requests[0].Task).value_or("");
    for (const std::string& part : c.shown) EXPECT_NE(task.find(part), std::string::npos) << part << "\n" << task;
    for (const std::string& key : c.absent) {
      EXPECT_EQ(task.find("\"" + key + "\""), std::string::npos) << key << "\n" << task;
    }
    std::vector<std::string> previews;
    for (const testing::SeenCall& seen : t.actors->Calls()) {
      if (seen.call_id == "appmanager.registration_preview") previews.push_back(seen.payload);
    }
    EXPECT_EQ(previews, std::vector<std::string>{c.preview}) << c.callable;
  }
}

TEST(ExecutePhaseTest, AnUnpublishedRequestFailsItsBatchInsteadOfWaiting) {
  Turn t({{ExecCall("tu1", "project.write", "mutating", R"({"Path":"a.txt","Content":"x"})")}});
  t.ctx->fail_requests = true;
  t.answer = R"({"allowed":true})";  // never given: nobody saw the request
  t.requests.clear();
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  EXPECT_EQ(t.ctx->failed_requests, 3);
  ASSERT_EQ(t.Results().size(), 1u);
  EXPECT_TRUE(t.Results()[0].starts_with("tu1 !permission request could not be shown to the user: ")) << t.Results()[0];
  for (const testing::SeenCall& c : t.actors->Calls()) EXPECT_NE(c.call_id, "project.write");
}

TEST(ExecutePhaseTest, AnInterceptedRemovalRecordsItsFileChange) {
  Turn t({{ExecCall("tu1", "shell.bash", "irreversible", R"({"Command":"rm a.txt"})")}});
  t.mode = "yolo";
  t.worktree = "/wt";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  EXPECT_EQ(t.CallIDs(), (std::vector<std::string>{"project.read", "project.rm"}));
  ASSERT_EQ(t.Results().size(), 1u);
  EXPECT_EQ(t.Results()[0], R"(tu1 {"Stdout":"removed 'a.txt'","Stderr":"","ExitCode":0})");
  const std::vector<domain::TurnFileChange> changes = t.engine->FileChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Path, "/wt/a.txt");
  EXPECT_EQ(changes[0].Deletions, 1);
}

// A second spelling of one member, in the model's input or beside a member
// the engine writes, is refused in every mode before anything is decided
// or sent: the decision and the service can never read two different
// values.
TEST(ExecutePhaseTest, AMemberNamedTwiceIsRefusedInEveryMode) {
  struct Case {
    tools::PendingToolCall call;
    std::string result;
  };
  const Case cases[] = {
      {ExecCall("tu1", "project.write", "mutating", R"({"Path":"/p/a","path":"/etc/x","Content":"x"})"),
       R"(tu1 !tool input: duplicate member "path")"},
      {ExecCall("tu1", "shell.bash", "irreversible", R"({"Command":"ls","dir":"/etc"})"),
       R"(tu1 !tool input: duplicate member "dir")"},
  };
  for (const char* mode : {"permission", "auto", "autopilot", "yolo", "allow-all"}) {
    for (const Case& c : cases) {
      Turn t({{c.call}});
      t.mode = mode;
      t.answer = R"({"allowed":true})";
      t.worktree = "/wt";
      t.Run();
      EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << mode << " " << t.engine->TurnError();
      EXPECT_EQ(t.Results(), std::vector<std::string>{c.result}) << mode;
      EXPECT_TRUE(t.requests.empty()) << mode;
      for (const testing::SeenCall& seen : t.actors->Calls()) {
        EXPECT_EQ(seen.call_id, "project.info") << mode << " sent " << seen.payload;
      }
    }
  }
}

// When no project tells the turn its roots, they are unknown: a write to
// any path asks in every mode, and only the user's yes lets "Confirm":true
// reach the service.
TEST(ExecutePhaseTest, UnknownRootsPutEveryWriteToTheUser) {
  for (const char* mode : {"permission", "auto", "autopilot", "yolo", "allow-all"}) {
    for (const char* path : {"/etc/cron.d/x", "a.txt", "/p/a"}) {
      for (const bool allowed : {false, true}) {
        Turn t({{ExecCall("tu1", "project.write", "mutating", fmt::format(R"({{"Path":"{}","Content":"x"}})", path))}});
        t.project_info = std::nullopt;
        t.mode = mode;
        t.answer = allowed ? R"({"allowed":true})" : R"({"allowed":false})";
        t.Run();
        const std::string name = fmt::format("{} {} {}", mode, path, allowed);
        EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << name << " " << t.engine->TurnError();
        ASSERT_EQ(t.requests.size(), 1u) << name;
        EXPECT_EQ(t.Payloads("project.info").size(), 1u) << name;
        const std::vector<std::string> writes = t.Payloads("project.write");
        if (!allowed) {
          EXPECT_TRUE(writes.empty()) << name;
          continue;
        }
        EXPECT_EQ(writes,
                  std::vector<std::string>{fmt::format(R"({{"Confirm":true,"Content":"x","Path":"{}"}})", path)})
            << name;
      }
    }
  }
}

// A turn whose tools all only read learns its roots too: in the modes that
// ask nothing else, a read of the user's key outside them is put to the
// user, and so is any path while no project tells the roots, or a path of
// the project outside the worktree the agent is bound to. Refused, it
// reaches no actor; allowed, it carries the mark of a confirmed path.
TEST(ExecutePhaseTest, AReadOnlyTurnPutsReadsOutsideItsRootsToTheUser) {
  domain::ToolSpec read;
  read.Name = "project_read";
  read.CallableID = "project.read";
  read.ServiceName = "project";
  read.EffectKind = "none";
  read.InputSchema = R"({"type":"object","properties":{"Path":{"type":"string"}}})";
  struct Case {
    std::string path;
    bool roots_known;
    std::string worktree;
    bool asked;
  };
  const Case cases[] = {
      {"/home/u/.ssh/id_ed25519", true, "", true},
      {"/home/u/.ssh/id_ed25519", false, "", true},
      {"src/a.c", false, "", true},
      {"/p/a.c", true, "/w/agent", true},
      {"src/a.c", true, "/w/agent", false},
      {"/p/a.c", true, "", false},
  };
  for (const char* mode : {"yolo", "autopilot"}) {
    for (const Case& c : cases) {
      for (const bool allowed : {false, true}) {
        Turn t({{ExecCall("tu1", "project.read", "none", fmt::format(R"({{"Path":"{}","confirm":true}})", c.path))}});
        t.setup.start_req.CompiledContext.Capabilities->PrimitiveTools = {read};
        if (!c.roots_known) t.project_info = std::nullopt;
        t.worktree = c.worktree;
        t.mode = mode;
        t.answer = allowed ? R"({"allowed":true})" : R"({"allowed":false})";
        t.Run();
        const std::string name = fmt::format("{} {} {} {} {}", mode, c.path, c.roots_known, c.worktree, allowed);
        EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << name << " " << t.engine->TurnError();
        EXPECT_EQ(t.Payloads("project.info").size(), 1u) << name;
        const std::vector<std::string> sent = t.Payloads("project.read");
        if (!c.asked) {
          EXPECT_TRUE(t.requests.empty()) << name;
          EXPECT_EQ(sent, std::vector<std::string>{fmt::format(R"({{"Confirm":true,"Path":"{}"}})", c.path)}) << name;
          continue;
        }
        ASSERT_EQ(t.requests.size(), 1u) << name;
        const std::string* reason = t.requests[0].Task.at("reason").Get<std::string>();
        ASSERT_NE(reason, nullptr) << name;
        EXPECT_TRUE(reason->ends_with(" is outside all configured roots")) << name << ": " << *reason;
        if (!allowed) {
          EXPECT_TRUE(sent.empty()) << name;
          EXPECT_EQ(t.Results(), std::vector<std::string>{"tu1 !permission denied: "}) << name;
          continue;
        }
        EXPECT_EQ(sent, std::vector<std::string>{fmt::format(R"({{"Confirm":true,"Path":"{}"}})", c.path)}) << name;
      }
    }
  }
}

// A kind's auto-allowed tools never run a shell, a removal or a push
// unasked: in "permission" the user is asked, in "auto" the review decides
// (none answers here, so nothing runs); a write the kind allows still runs.
TEST(ExecutePhaseTest, AutoAllowNeverCoversIrreversibleCalls) {
  const permission::PermissionPolicyView policy{
      "confirm", {"project.shell_exec", "project.rm", "project.git_push", "project.write"}};
  struct Case {
    tools::PendingToolCall call;
    bool runs;
  };
  const Case cases[] = {
      {ExecCall("tu1", "project.shell_exec", "irreversible", R"({"Command":"rm -rf build"})"), false},
      {ExecCall("tu1", "project.rm", "irreversible", R"({"Path":"src","Recursive":true})"), false},
      {ExecCall("tu1", "project.git_push", "irreversible", R"({"Remote":"origin"})"), false},
      {ExecCall("tu1", "project.write", "reversible", R"({"Path":"a.txt","Content":"x"})"), true},
  };
  for (const char* mode : {"permission", "auto"}) {
    for (const Case& c : cases) {
      ExecutePhaseOptions options;
      options.policy = [policy] { return std::optional<permission::PermissionPolicyView>(policy); };
      Turn t({{c.call}}, std::move(options));
      t.mode = mode;
      t.answer = R"({"allowed":false})";
      t.Run();
      const std::string name = fmt::format("{} {}", mode, c.call.CallableID);
      EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << name << " " << t.engine->TurnError();
      if (c.runs) {
        EXPECT_TRUE(t.requests.empty()) << name;
        EXPECT_EQ(t.Payloads(c.call.CallableID).size(), 1u) << name;
        continue;
      }
      EXPECT_EQ(t.requests.size(), std::string(mode) == "permission" ? 1u : 0u) << name;
      EXPECT_TRUE(t.CallIDs().empty()) << name;
      ASSERT_EQ(t.Results().size(), 1u) << name;
      EXPECT_TRUE(t.Results()[0].starts_with("tu1 !permission denied: ")) << name << ": " << t.Results()[0];
    }
  }
}

// Through the real phase, in the mode that asks nothing else: a removal of
// a protected folder, put to the user first since it names a path outside
// the roots, is refused on both shell roads even once allowed and reaches
// no actor; a removal of a folder runs as a recursive project call.
TEST(ExecutePhaseTest, ShellRoadsRefuseRootRemovalsAndRemoveFoldersRecursively) {
  const std::string refused = R"( !{"Stdout":"","Stderr":"shell: dangerous rm invocation blocked","ExitCode":126})";
  for (const char* callable : {"shell.exec", "shell.bash"}) {
    std::vector<tools::PendingToolCall> calls;
    for (const char* line : {"rm -r /", "rm -R /", "rm -rf /", "rm -rf ~"}) {
      calls.push_back(ExecCall(fmt::format("c{}", calls.size()), callable, "irreversible",
                               fmt::format(R"({{"Command":"{}"}})", line)));
    }
    calls.push_back(ExecCall("c4", callable, "irreversible", R"({"Command":"rm","Args":["-R","/"]})"));
    calls.push_back(ExecCall("c5", callable, "irreversible", R"({"Command":"rm -R dir"})"));
    Turn t({calls});
    t.mode = "yolo";
    t.answer = R"({"allowed":true})";
    t.Run();
    EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
    EXPECT_EQ(t.requests.size(), 5u) << callable;
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(fmt::format("c{}{}", i, refused));
    expected.push_back(R"(c5 {"Stdout":"removed 'a.txt'","Stderr":"","ExitCode":0})");
    EXPECT_EQ(t.Results(), expected) << callable;
    std::vector<std::string> seen;
    for (const testing::SeenCall& c : t.actors->Calls()) {
      if (c.call_id != "project.info") seen.push_back(c.call_id + " " + c.payload);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{R"(project.read {"Path":"dir"})",
                                        R"(project.rm {"Path":"dir","Recursive":true,"Confirm":false,"Force":true})"}))
        << callable;
  }
}

TEST(ExecutePhaseTest, AutonomousAskUserIsRefusedAndTheRestRuns) {
  Turn t({{ExecCall("q1", "ask_user", "irreversible", R"({"questions":[]})")},
          {ExecCall("c1", "project.read", "none", R"({"Path":"x"})")}});
  t.mode = "yolo";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  ASSERT_EQ(t.Results().size(), 2u);
  EXPECT_EQ(t.Results()[0], std::string("q1 !") + std::string(kTextAskUserBlocked));
  EXPECT_TRUE(t.requests.empty());
}

TEST(ExecutePhaseTest, AskUserWaitsForTheAnswer) {
  const std::string questions =
      R"({"questions":[{"header":"Database","question":"Which engine?","options":[{"label":"Postgres","description":"x"}]}]})";
  Turn t({{ExecCall("q1", "ask_user", "irreversible", questions)}, {ExecCall("q2", "ask_user", "irreversible", "{}")}});
  t.answer = R"({"0":"Postgres"})";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_EQ(t.requests[0].StepID, "t1-ask-q1");
  EXPECT_EQ(t.Results(), (std::vector<std::string>{R"(q1 {"0":"Postgres"})",
                                                   "q2 !ask_user format error: missing 'questions' field. The "
                                                   "'questions' field must be an array of objects, each with "
                                                   "'header', 'question', 'options' (array of {label, description}), "
                                                   "and 'multiSelect'."}));
}

TEST(ExecutePhaseTest, ErrorTextsAndPausedResults) {
  struct Case {
    std::string text;
    std::string want;
    std::string severity;
  };
  const Case cases[] = {
      {"wendrel.handler.error: [warning] file not found: a", "file not found: a", "warning"},
      {R"({"Stdout":"","Stderr":"x","ExitCode":2})", R"({"Stdout":"","Stderr":"x","ExitCode":2})", "warning"},
      {R"({"ExitCode":0})", R"({"ExitCode":0})", "error"},
      {"boom", "boom", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeToolError(c.text), std::make_pair(c.want, c.severity)) << c.text;
  }
  std::vector<ToolExecutionResult> results(2);
  results[0].out = std::string(tools::kErrCallCancelled);
  results[0].is_error = true;
  results[1].out = std::string(tools::kErrCallCancelled);  // not an error: left alone
  RewritePausedResults(results, false);
  EXPECT_EQ(results[0].out, tools::kErrCallCancelled);
  RewritePausedResults(results, true);
  EXPECT_EQ(results[0].out, "Tool execution paused by user.");
  EXPECT_EQ(results[1].out, tools::kErrCallCancelled);
  EXPECT_EQ(ParsePermissionAnswer(R"({"ALLOWED":true})").allowed, true);
  EXPECT_EQ(ParsePermissionAnswer("yes").allowed, false);
}

// A delegated child is decided under its parent's live permission mode:
// its write asks while the parent asks, and runs once the parent has
// switched to an autonomous mode.
TEST(ExecutePhaseTest, ADelegatedChildFollowsItsParentsLiveMode) {
  const std::string write = R"({"Path":"a.txt","Content":"new\n"})";
  Turn t(
      {{ExecCall("tu1", "project.write", "mutating", write)}, {ExecCall("tu2", "project.write", "mutating", write)}});
  t.setup.suppress_event_emit = true;  // a child's events go to its parent
  t.answer = R"({"allowed":true})";
  t.yolo_after_request = true;
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  ASSERT_EQ(t.requests.size(), 1u);
  EXPECT_EQ(t.requests[0].RequestID, "tu1");
  EXPECT_EQ(t.Results(), (std::vector<std::string>{"tu1 written", "tu2 written"}));
}

// A spawn through the workspace tracks the child; the next dispatch waits
// for it, and the child's progress and result (delivered by the agent as
// the workspace reports them) close the spawn call.
TEST(ExecutePhaseTest, SpawnedChildrenAreAwaitedAndTheirResultsTaken) {
  // The child works on its own task and reports back through the agent.
  struct Spawning final : Turn {
    using Turn::Turn;
    void TrackChild(const Ctx&, std::string_view tool_use_id, std::string_view child_id) override {
      tracked.push_back(std::string(tool_use_id) + "=" + std::string(child_id));
      child = std::thread([this, id = std::string(tool_use_id)] {
        std::string step;
        for (const std::string& s : engine->Steps().Order()) step = s;
        engine->Children().ReportProgress(step);
        ChildResult done{id, {}, std::nullopt};
        done.result.Summary = "two findings";
        done.result.OutputTokens = 40;
        engine->Children().Deliver(done);
      });
    }
    std::thread child;
    std::vector<std::string> tracked;
  } t({{ExecCall("tu1", "workspace.agent_spawn_by_type", "reversible", R"({"AgentKind":"reviewer"})")}});
  t.actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zb::Result<zs::Any> {
    if (c.call_id == "workspace.agent_spawn_by_type") {
      return zs::Any(zs::Bytes(R"({"ChildActorId":"child-1","DisplayName":"Reviewer"})"));
    }
    return zb::Fail(zb::Error("unexpected " + c.call_id));
  });
  t.agent->planner = t.actors;
  t.mode = "yolo";
  t.setup.fork_kind_map = {{"workspace.agent_spawn_by_type", "reviewer"}};
  std::thread& child = t.child;
  const std::vector<std::string>& tracked = t.tracked;
  auto dispatch = t.setup.phases.dispatch;
  t.setup.phases.dispatch = [dispatch](TurnEngine& e, const Ctx& c, std::string_view id) -> zb::Status {
    if (e.Children().HasPending()) {
      if (zb::Status st = e.Children().Wait(c, e.DoneSignal(), e.PauseDone()); !st) return st;
    }
    return dispatch(e, c, id);
  };
  t.Run();
  if (child.joinable()) child.join();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  EXPECT_EQ(tracked, std::vector<std::string>{"tu1=child-1"});
  EXPECT_FALSE(t.engine->Children().HasPending());
  EXPECT_EQ(t.Results(), std::vector<std::string>{"tu1 two findings"});
  const std::vector<std::string> order = t.engine->Steps().Order();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(t.engine->Steps().ByID(order.back())->Title, "Review Result");
  EXPECT_EQ(t.engine->Steps().ByID(order.back())->State, "completed");
}

// MCP and app calls through the execute phase, against stand-in "mcp" and
// "appmanager" services: the tool's image is shown to the model after the
// tool results, and the app call is split by the running app's id.
TEST(ExecutePhaseTest, McpImagesAreShownAndAppCallsReachTheRunningApp) {
  Turn t({{ExecCall("tu1", "mcp.charts.draw.bar", "none", " "),
           ExecCall("tu2", "app.team.notes.add", "none", R"({"text":"hi"})")}});
  t.actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zb::Result<zs::Any> {
    if (c.call_id == "mcp.call_tool") {
      domain::McpCallToolResp resp;
      domain::McpToolContent text, image;
      text.Type = "text";
      text.Text = "chart drawn";
      image.Type = "image";
      image.Data = zarvo::base::Base64Encode("PNGDATA");
      image.MimeType = "image/png";
      resp.Content = {text, image};
      return zs::Any(resp);
    }
    if (c.call_id == "appmanager.list") {
      return zs::Any(zs::Bytes(R"({"Items":[{"Id":"team.notes","State":"running"}]})"));
    }
    if (c.call_id == "appmanager.invoke") {
      domain::AppManagerInvokeReq req;
      if (!zarvo::transport::UnmarshalJSON(c.payload, req)) return zb::Fail(zb::Error("bad invoke"));
      domain::AppManagerInvokeResp resp;
      resp.Payload = zs::Bytes(req.ID + "/" + req.Callable + " got " + req.Payload.str());
      return zs::Any(resp);
    }
    return zb::Fail(zb::Error("unexpected " + c.call_id));
  });
  t.agent->planner = t.actors;
  t.ctx->with_apps = true;
  t.mode = "yolo";
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  const std::vector<std::string> results = t.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].starts_with(
      "tu1 chart drawn\n[image content block: type=image/png, 12 base64 chars, attached in the following message]"))
      << results[0];
  EXPECT_EQ(results[1], R"(tu2 team.notes/add got {"text":"hi"})");
  bool shown = false;
  for (const domain::ChatMessage& m : t.engine->History().Messages()) {
    if (m.Role == "user" && !m.Content.empty() &&
        m.Content[0].Text == tools::MarkOutsideContent("mcp.charts.draw.bar", "[mcp tool image: image/png, 7 bytes]")) {
      shown = m.Content.size() == 2 && m.Content[1].Type == "image";
    }
  }
  EXPECT_TRUE(shown);
  std::vector<std::string> sent;
  for (const testing::SeenCall& c : t.actors->Calls()) {
    if (c.call_id == "mcp.call_tool") sent.push_back(c.payload);
  }
  EXPECT_EQ(sent, std::vector<std::string>{R"({"Id":"charts","Tool":"draw.bar","Arguments":{}})"});
}

// Submissions through the execute phase: in an autonomous mode a plan is
// approved at once with its tasks, and a batch that mixes a goal with a
// goal card fails the turn before anything is submitted.
TEST(ExecutePhaseTest, SubmissionsAreConfirmedOrRefusedByTheirBatch) {
  Turn t({{ExecCall("tu1", "plan_submit", "none", R"({"Title":"Plan"})")}});
  t.mode = "yolo";
  struct Plan final : testing::NoPlanConfirmation {
    zb::Result<std::string> SubmitPlan(const Ctx&, std::string_view) override {
      ++submitted;
      return std::string("req-1");
    }
    interact::PlanResolution AnswerPlanApproval(const Ctx&, std::string_view answer) override {
      domain::Task task;
      task.ID = "1";
      task.Subject = "write it";
      task.Status = "pending";
      return interact::PlanResolution{
          answer == interact::kAutoApproveAnswer ? "approve" : "reject", {task}, "req-1", "", std::nullopt};
    }
    int submitted = 0;
  } plan;
  t.setup.hooks.plan = &plan;
  t.Run();
  EXPECT_EQ(t.engine->LoopState(), TurnLoopState::kCompleted) << t.engine->TurnError();
  EXPECT_EQ(plan.submitted, 1);
  EXPECT_TRUE(t.requests.empty());
  const std::vector<std::string> results = t.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "tu1 Plan approved. Proceed with execution.");

  Turn mixed({{ExecCall("g1", "goal_submit", "none"), ExecCall("g2", "goal_card_submit", "none")}});
  struct Goal final : testing::NoGoalConfirmation {
    zb::Result<std::string> SubmitGoal(const Ctx&, std::string_view) override {
      ++submits;
      return std::string("r");
    }
    int submits = 0;
  } goal;
  mixed.setup.hooks.goal = &goal;
  mixed.Run();
  EXPECT_EQ(mixed.engine->LoopState(), TurnLoopState::kFailed);
  EXPECT_EQ(mixed.engine->TurnError(), interact::kErrGoalAndGoalCard);
  EXPECT_EQ(goal.submits, 0);
}

}  // namespace
}  // namespace quillnest::agent::turn
