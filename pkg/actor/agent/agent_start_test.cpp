// The agent's start-up, call table, snapshot, status push, forwarding,
// permission mode and title: the registration order against a recording
// context, everything else through a running container with a fake
// workspace and plug-in host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/goals/goal_rules.h"
#include "pkg/actor/agent/goals/plan_card.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/unsaved.h"
#include "pkg/runtime/topology/provider.h"
#include "pkg/runtime/topology/publish.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace start_test {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Gate;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;

using testing::AgentConfig;
using testing::FileStore;
using testing::kActorID;
using testing::ReadFile;

// ---- Registration order, against a context that records it ----

struct Registration {
  std::string what;  // "call", "loop", "event"
  std::string name;
  std::string lane;
  wa::Visibility visibility = wa::kVisibilityInternal;
  std::string effect;
  std::string tool_name;
};

class RegisteringContext final : public wa::ForwardingContext {
 public:
  explicit RegisteringContext(std::shared_ptr<session::testing::RecordingContext> inner)
      : ForwardingContext(inner) {}
  zb::Status Register(std::string_view call_id, wa::Handler handler, const wa::RegisterOptions& options) override {
    if (call_id == refuse) return zb::Fail(zb::Error("refused"));
    regs.push_back({"call", std::string(call_id),
                    wa::ResolveLoopOrDefault(handler.Mode(), options), wa::ResolveVisibility(options),
                    wa::ResolveEffect(options), wa::ResolveToolName(options)});
    return {};
  }
  zb::Status RegisterLoop(std::string_view name, wa::HandlerMode) override {
    if (name == refuse) return zb::Fail(zb::Error("refused"));
    regs.push_back({"loop", std::string(name), "", wa::kVisibilityInternal, "", ""});
    return {};
  }
  zb::Status RegisterEventKind(std::string_view kind, const zs::Any&, const wa::RegisterOptions& options) override {
    if (kind == refuse) return zb::Fail(zb::Error("duplicate event kind"));
    regs.push_back({"event", std::string(kind), "", wa::ResolveVisibility(options), "", ""});
    return {};
  }
  std::string refuse;
  std::vector<Registration> regs;
};

// Every call an agent that is not a delegated child offers, in
// registration order; rows 6 to 14 only for a coordinator.
const std::vector<std::string> kFullSet = {
    "agent_run", "internal_start_turn", "internal_assign_goal", "internal_resume_from_review", "chat_submit",
    "coordinator_guidance_profile_query", "coordinator_guidance_profile_update", "coordinator_guidance_profile_clear",
    "coordinator_guidance_profile_increment", "coordinator_ingest_glass_transcript", "coordinator_ingest_glass_event",
    "coordinator_lifecycle_notify", "coordinator_wearable_notify", "coordinator_wearable_call",
    "chat_cancel_pending", "turn_cancel", "turn_pause", "turn_resume", "agent_pause", "agent_resume", "turn_answer",
    "turn_complete", "permission_review", "permission_mode_set", "session_undo", "session_fork", "session_import",
    "session_export_range", "session_import_turns", "session_get", "session_summary", "session_stats", "turns_list",
    "inspect_pages", "list_callables", "invoke_callable", "internal_refresh_worktree_status", "frontend_debug",
    "inspect_actor", "capture_profile", "agent_status", "component_mount", "component_unmount",
    "component_set_enabled", "component_list", "component_snapshot", "modes_unload_all", "scheduler_bind",
    "scheduler_unbind", "tools_refresh_notify", "context_budget", "prompt_artifact", "compiled_prompt", "turn_status",
    "turn_middleware", "turn_history", "read_snapshot", "resolve_child_slot", "image_generate", "image_recognize",
    "video_generate", "open_global_browser", "show_page_thumbnail", "open_ssh_session", "explore_progress",
    "explore_complete", "compact", "status_notify", "title_set", "plan_submit", "workflow_plan_submit", "goal_submit",
    "goal_card_submit", "workflow_start", "workflow_stop", "workflow_pause_all", "turn_assess", "task_create",
    "task_update", "task_list", "task_delete", "task_cancel", "memory_save", "memory_recall", "memory_snapshot",
    "memory_dream", "memory_weave_apply", "message_receive", "message_list", "message_clear", "agent_configure",
    "agent_bind_app", "compaction_configure", "storage_configure", "complete_message", "messages_list",
    "message_read", "thinking_get_registry", "thinking_set_level", "skill_use", "skill_mount",
    "memory_forget"};

// A delegated child's calls, in registration order.
const std::vector<std::string> kChildSet = {
    "agent_run", "turn_cancel", "turn_answer", "turn_complete", "turn_status", "turn_middleware", "turn_history",
    "agent_status", "context_budget", "compaction_configure", "inspect_pages", "prompt_artifact", "compiled_prompt",
    "session_fork", "session_get", "session_summary", "turns_list", "thinking_get_registry", "thinking_set_level",
    "permission_mode_set", "child_start_explore", "skill_use"};

bool IsCoordinatorRow(const std::string& id) {
  return id.starts_with("coordinator_");
}

// The calls in the order registered.
std::vector<std::string> Calls(const std::vector<Registration>& regs) {
  std::vector<std::string> out;
  for (const Registration& r : regs) {
    if (r.what == "call") out.push_back(r.name);
  }
  return out;
}

TEST(AgentStartTest, RegistersLoopsEventsAndEveryRowInTableOrderOnTheirLanes) {
  TempDir dir;
  for (std::string kind : {"coder", "coordinator"}) {
    Actor a(AgentConfig(dir, kind));
    auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
    ASSERT_TRUE(a.OnStart(ctx));
    EXPECT_TRUE(a.StartDone().IsSet());
    std::vector<std::string> listed;
    for (const std::string& id : kFullSet) {
      if (kind == "coordinator" || !IsCoordinatorRow(id)) listed.push_back(id);
    }
    EXPECT_EQ(listed.size(), kind == "coordinator" ? 102u : 93u);
    const std::vector<std::string> calls = Calls(ctx->regs);
    EXPECT_EQ(calls, listed) << kind;

    // The loops and event kinds sit between the rows they come before.
    std::vector<std::string> order;
    for (const Registration& r : ctx->regs) {
      if (r.what != "call" || r.name == "agent_run" || r.name == "internal_start_turn" || r.name == "message_receive") {
        order.push_back(r.what + ":" + r.name);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"event:turn", "event:step", "loop:agent_exec", "call:agent_run",
                                               "loop:coord_event", "event:aistats.record", "call:internal_start_turn",
                                               "event:agent_message_received", "call:message_receive"}))
        << kind;

    // Each registered row carries its table lane, visibility, effect and
    // tool name.
    for (const Registration& r : ctx->regs) {
      if (r.what != "call") continue;
      const CallRow* row = nullptr;
      for (const CallRow& c : CallTable()) {
        if (c.call_id == r.name) row = &c;
      }
      ASSERT_NE(row, nullptr) << r.name;
      EXPECT_EQ(r.lane, LaneName(row->lane)) << r.name;
      EXPECT_EQ(r.visibility, row->visibility) << r.name;
      EXPECT_EQ(r.effect, row->effect) << r.name;
      const std::string tool = r.name == "task_create" ? "create_task" : r.name == "task_update" ? "update_task" : "";
      EXPECT_EQ(r.tool_name, tool) << r.name;
    }
  }
}

TEST(AgentStartTest, ADelegatedChildRegistersItsOwnSetAndNothingElse) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  cfg.identity.child = true;
  cfg.store = nullptr;
  Actor a(std::move(cfg));
  auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
  ASSERT_TRUE(a.OnStart(ctx));
  EXPECT_EQ(kChildSet.size(), 22u);
  EXPECT_EQ(Calls(ctx->regs), kChildSet);
  std::vector<std::string> others;
  for (const Registration& r : ctx->regs) {
    if (r.what != "call") others.push_back(r.what + ":" + r.name);
  }
  // No domain, no coord_event loop and no event kinds beyond the turn's.
  EXPECT_EQ(others, (std::vector<std::string>{"event:turn", "event:step", "loop:agent_exec"}));
}

TEST(AgentStartTest, TheTableHoldsEveryRowWithItsTotals) {
  int pure = 0, owner = 0, exec = 0, coord = 0, pub = 0, admin = 0, internal = 0;
  int row = 0;
  for (const CallRow& c : CallTable()) {
    EXPECT_EQ(c.row, ++row);
    pure += c.lane == Lane::kPure;
    owner += c.lane == Lane::kOwner;
    exec += c.lane == Lane::kExec;
    coord += c.lane == Lane::kCoord;
    pub += c.visibility == wa::kVisibilityPublic;
    admin += c.visibility == wa::kVisibilityAdmin;
    internal += c.visibility == wa::kVisibilityInternal;
  }
  EXPECT_EQ(row, 102);
  EXPECT_EQ((std::vector<int>{pure, owner, exec, coord}), (std::vector<int>{38, 52, 6, 6}));
  // Hand invocation and page evaluation are administrator calls.
  EXPECT_EQ((std::vector<int>{pub, admin, internal}), (std::vector<int>{67, 5, 30}));
}

TEST(AgentStartTest, AFailedRegistrationEndsTheStartWithItsTextAndStillSignalsDone) {
  struct Case {
    std::string refuse;
    std::string text;
    std::string kind = "coder";
    bool child = false;
  };
  const Case cases[] = {
      {"step", "agent: register step event kind: duplicate event kind"},
      {"turn", "agent: register turn event kind: duplicate event kind"},
      {"agent_exec", "agent: register exec loop: refused"},
      {"coord_event", "agent: register coord_event loop: refused"},
      {"aistats.record", "agent: register event kind aistats.record: duplicate event kind"},
      {"agent_message_received", "agent: register agent_message_received event kind: duplicate event kind"},
      {"agent_status", "agent: register agent_status: refused"},
      {"internal_refresh_worktree_status", "agent: register internal_refresh_worktree_status: refused"},
      {"memory_snapshot", "agent: register memory.snapshot: refused"},
      {"skill_mount", "agent: register skill_mount compatibility: refused"},
      {"coordinator_guidance_profile_update", "agent: register coordinator guidance update: refused", "coordinator"},
      {"coordinator_guidance_profile_clear", "agent: register coordinator guidance clear: refused", "coordinator"},
      {"coordinator_guidance_profile_increment", "agent: register coordinator guidance increment: refused",
       "coordinator"},
      {"turn_status", "agent: register turn_status: refused", "coder", true},
      {"child_start_explore", "agent: register child_start_explore: refused", "coder", true},
      {"skill_use", "agent: register child skill.use: refused", "coder", true},
      {"agent_exec", "agent: register exec loop: refused", "coder", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Actor::Config cfg = AgentConfig(dir, c.kind);
    if (c.child) {
      cfg.identity.child = true;
      cfg.store = nullptr;
    }
    Actor a(std::move(cfg));
    auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
    ctx->refuse = c.refuse;
    zb::Status st = a.OnStart(ctx);
    ASSERT_FALSE(st) << c.refuse;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(a.StartDone().IsSet()) << c.refuse;
    ASSERT_NE(a.Snapshot(), nullptr);
    if (!c.child) {
      EXPECT_FALSE(a.Snapshot()->ready) << "no restore ran";
    }
  }
}

TEST(AgentStartTest, ACoordinatorWithoutItsGuidanceStoreOrRowsDoesNotStart) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir, "coordinator");
  cfg.open_guidance_store = []() -> zb::Result<std::shared_ptr<persist::Persist>> {
    return zb::Fail(std::string("disk gone"));
  };
  Actor a(std::move(cfg));
  auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
  zb::Status st = a.OnStart(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent: open coordinator guidance store: disk gone");
  EXPECT_TRUE(a.StartDone().IsSet());

  Actor b(AgentConfig(dir, "coordinator"));
  auto refusing = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
  refusing->refuse = "coordinator_guidance_profile_query";
  st = b.OnStart(refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent: register coordinator guidance query: refused");
}

// ---- The turn engine's callbacks into the agent ----

TEST(AgentTurnHooksTest, EveryBoundCallbackIsSetAndExecutedToolsAreReportedOnlyByAChild) {
  for (bool child : {false, true}) {
    TempDir dir;
    Actor::Config cfg = AgentConfig(dir);
    if (child) {
      cfg.identity.child = true;
      cfg.store = nullptr;
    }
    Actor a(std::move(cfg));
    const turn::TurnHooks h = a.Run().TurnHooksFor(std::make_shared<session::testing::RecordingContext>(), "turn-1", {},
                                             nullptr);
    const std::pair<std::string, bool> bound[] = {
        {"resolveTargets", bool(h.resolveTargets)},
        {"onChildTimeout", bool(h.onChildTimeout)},
        {"onChildLiveness", bool(h.onChildLiveness)},
        {"onChildTrack", bool(h.onChildTrack)},
        {"onCostRate", bool(h.onCostRate)},
        {"onStatsRecord", bool(h.onStatsRecord)},
        {"assessValidator", bool(h.assessValidator)},
        {"onForcedIOContract", bool(h.onForcedIOContract)},
        {"onForcedIOComplete", bool(h.onForcedIOComplete)},
        {"allocSeq", bool(h.allocSeq)},
        {"onStepEvent", bool(h.onStepEvent)},
        {"onEventForward", bool(h.onEventForward)},
        {"onImageRecognized", bool(h.onImageRecognized)},
        {"onToolResult", bool(h.onToolResult)},
        {"onAfterFlush", bool(h.onAfterFlush)},
        {"onAfterFlushForce", bool(h.onAfterFlushForce)},
        {"saveSnapshot", bool(h.saveSnapshot)},
        {"onInteractionRequested", bool(h.onInteractionRequested)},
        {"onPlanResolveApproval", bool(h.onPlanResolveApproval)},
        {"onPlanExpire", bool(h.onPlanExpire)},
        {"onGoalResolveSubmit", bool(h.onGoalResolveSubmit)},
        {"onGoalExpire", bool(h.onGoalExpire)},
        {"onGoalBlockRefresh", bool(h.onGoalBlockRefresh)},
        {"onWorkflowStartResolveSubmit", bool(h.onWorkflowStartResolveSubmit)},
        {"onWorkflowStartExpire", bool(h.onWorkflowStartExpire)},
        {"onGoalCardResolveSubmit", bool(h.onGoalCardResolveSubmit)},
        {"onGoalCardExpire", bool(h.onGoalCardExpire)},
    };
    static_assert(std::size(bound) == 27);
    for (const auto& [name, set] : bound) EXPECT_TRUE(set) << name << (child ? " (child)" : "");
    EXPECT_EQ(bool(h.onToolExecuted), child);
  }
}

// ---- A running container: the agent beside a fake workspace and plug-in host ----

// What the fake services saw, and what they answer.
struct Fakes {
  std::mutex mu;  // guards the lists and the kind configuration
  std::vector<domain::WorkspaceAgentStatusUpdateReq> pushes;
  std::vector<domain::PluginEventDeliverReq> delivered;
  std::optional<domain::AgentKindConfig> kind_config;  // none: unknown kind
  int kind_config_asks = 0;
  Gate push_gate;         // holds back "workspace.agent_status_update" while closed
  Gate kind_config_gate;  // holds back "workspace.get_agent_kind_config" while closed
  std::atomic<int> pushes_entered{0};

  Fakes() {
    push_gate.Open();
    kind_config_gate.Open();
  }
  std::vector<domain::WorkspaceAgentStatusUpdateReq> Pushes() {
    std::lock_guard lock(mu);
    return pushes;
  }
  std::vector<domain::PluginEventDeliverReq> Delivered() {
    std::lock_guard lock(mu);
    return delivered;
  }
};

// The agent with one test call that publishes what a turn would.
struct EmitReq {
  std::string StepID;
  std::string MessageText;
};
ZARVO_RECORD(EmitReq, "agenttest", ZARVO_FIELD(StepID, "StepID", R"(json:"stepId")"),
             ZARVO_FIELD(MessageText, "MessageText", R"(json:"messageText")"));
constexpr std::string_view kCallTestEmit = "test_emit";

class TestAgent final : public Actor {
 public:
  using Actor::Actor;
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    zb::Status st = Actor::OnStart(ctx);
    if (!st) return st;
    MustRegister(ctx, kCallTestEmit, [this](wa::ContextPtr c, EmitReq req) -> zb::Status {
      domain::StepEvent e;
      e.Kind = std::string(domain::kStepOpened);
      e.StepID = req.StepID;
      e.TurnID = "turn-1";
      e.Role = "assistant";
      e.StepType = "text";
      if (zb::Status s = RecordActorStepEvent(c, e); !s) return s;
      domain::AgentMessage m;
      m.ID = "m-1";
      m.Text = req.MessageText;
      return EmitAgentMessageReceived(c, m);
    });
    return {};
  }
};

// A call's outcome as a test assertion, with the error text on failure.
::testing::AssertionResult Ok(const zb::Result<zs::Any>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

class Container {
 public:
  explicit Container(const TempDir& dir, std::vector<wendrel::app::Option> options = {}) : dir_(dir) {
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(options));
    auto fakes = fakes_;
    workspace_ = *booted_->app->Spawn(
        Scripted("workspace", std::make_shared<wendrel::app::testing::Journal>(),
                 [fakes](wa::testing::ScriptedActor& a) {
                   a.on_start = [fakes](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                     MustRegister(ctx, kCallWorkspaceAgentStatusUpdate,
                                  [fakes](wa::PureContextPtr, domain::WorkspaceAgentStatusUpdateReq req) -> zb::Status {
                                    ++fakes->pushes_entered;
                                    fakes->push_gate.Pass();
                                    std::lock_guard lock(fakes->mu);
                                    fakes->pushes.push_back(std::move(req));
                                    return {};
                                  });
                     MustRegister(ctx, kCallWorkspaceGetAgentKindConfig,
                                  [fakes](wa::PureContextPtr, domain::WorkspaceGetAgentKindConfigReq req)
                                      -> zb::Result<domain::AgentKindConfig> {
                                    fakes->kind_config_gate.Pass();
                                    std::lock_guard lock(fakes->mu);
                                    ++fakes->kind_config_asks;
                                    if (!fakes->kind_config) {
                                      return zb::Fail(zb::Error("workspace.get_agent_kind_config: unknown agent kind \"" +
                                                                req.Kind + "\""));
                                    }
                                    return *fakes->kind_config;
                                  });
                     return {};
                   };
                 }),
        "workspace");
    pluginhost_ = *booted_->app->Spawn(
        Scripted("pluginhost", std::make_shared<wendrel::app::testing::Journal>(),
                 [fakes](wa::testing::ScriptedActor& a) {
                   a.on_start = [fakes](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain(session::kPluginHostService).Expose(); !st) return st;
                     MustRegister(ctx, session::kCallPluginEventDeliver,
                                  [fakes](wa::PureContextPtr, domain::PluginEventDeliverReq req) -> zb::Status {
                                    std::lock_guard lock(fakes->mu);
                                    fakes->delivered.push_back(std::move(req));
                                    return {};
                                  });
                     return {};
                   };
                 }),
        "pluginhost");
    session_ = *booted_->app->SpawnGatewaySession("client");
  }

  // Spawns the agent; with `async`, returns before its start-up ends.
  void Spawn(Actor::Config config, bool async = false, std::string name = "agent") {
    config.clock = clock_;
    auto holder = std::make_shared<std::shared_ptr<TestAgent>>();
    wa::Props props([config, holder] {
      auto a = std::make_shared<TestAgent>(config);
      *holder = a;
      return a;
    });
    props = props.WithRole("system").WithPlanner();
    if (async) props = props.WithAsyncStart();
    auto ref = booted_->app->Spawn(props, name);
    ASSERT_TRUE(ref) << ref.error().Text();
    ref_ = *ref;
    ASSERT_TRUE(Eventually([&] { return *holder != nullptr; }));
    agent_ = *holder;
  }

  // The reply of `call_id`, or the error text without the handler prefix.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload = zs::Any()) {
    return agent::testing::ClientCall<Resp>(*booted_->app, session_, ref_, call_id, payload);
  }

  zb::Status Destroy() {
    zb::Status st = booted_->app->Tree()->Destroy(ref_);
    agent_.reset();
    return st;
  }

  const std::shared_ptr<TestAgent>& Agent() const { return agent_; }
  const wa::RefPtr& Ref() const { return ref_; }
  Fakes& fakes() { return *fakes_; }
  wc::testing::FakeClock& clock() { return *clock_; }
  std::shared_ptr<wendrel::app::App> app() { return booted_->app; }

 private:
  const TempDir& dir_;
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr workspace_, pluginhost_, session_, ref_;
  std::shared_ptr<TestAgent> agent_;
};

TEST(AgentContainerTest, StartsReadyPushesItsStatusAndAnswersItsRows) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  const domain::WorkspaceAgentStatusUpdateReq push = c.fakes().Pushes()[0];
  EXPECT_EQ(push.AgentActorID, kActorID);
  EXPECT_EQ(push.PermissionMode, "permission");
  ASSERT_NE(c.Agent()->Snapshot(), nullptr);
  EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  EXPECT_TRUE(c.Agent()->StartDone().IsSet());

  auto status = c.Call<domain::AgentStatusResp>("agent_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->DisplayName, "Scout");
  EXPECT_EQ(status->State, "");

  auto review = c.Call<domain::PermissionReviewResp>("permission_review", zs::Any(domain::PermissionReviewReq{}));
  ASSERT_TRUE(review) << review.error().Text();
  EXPECT_FALSE(review->Allowed);
  EXPECT_EQ(review->Reason, kReasonNoReview);

  // Two notices in a row leave one mark, which a turn takes once.
  for (int i = 0; i < 2; ++i) {
    auto refreshed = c.Call<AgentToolsRefreshNotifyResp>("tools_refresh_notify",
                                                         zs::Any(AgentToolsRefreshNotifyReq{"app-1", "reason"}));
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
  }
  EXPECT_TRUE(c.Agent()->PendingToolsRefresh().exchange(false));
  EXPECT_FALSE(c.Agent()->PendingToolsRefresh().exchange(false));

  auto history = c.Call<domain::TurnHistoryResp>("turn_history");
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->Steps.empty());
  auto cancel = c.Call<domain::AgentChatCancelPendingResp>("chat_cancel_pending",
                                                           zs::Any(domain::AgentChatCancelPendingReq{"never-queued"}));
  ASSERT_TRUE(cancel) << cancel.error().Text();
  EXPECT_FALSE(cancel->Cancelled);

  // A coordinator row on another kind answers as an unregistered call.
  auto missing = c.Call<zs::Any>("coordinator_guidance_profile_query");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "wendrel.cell: call ID \"coordinator_guidance_profile_query\" not registered");

  // The public components are the published copy.
  auto pub = c.Agent()->Published();
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->TurnState, "idle");
  EXPECT_EQ(pub->DisplayName, "Scout");
}

TEST(AgentContainerTest, ADelegatedChildAnswersItsQueriesButNotTheMessageEntryPoint) {
  TempDir dir;
  Container c(dir);
  Actor::Config cfg = AgentConfig(dir);
  cfg.identity.child = true;
  cfg.store = nullptr;
  c.Spawn(cfg);
  ASSERT_TRUE(Eventually([&] { return c.Agent()->StartDone().IsSet(); }));
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  auto submit = c.Call<domain::AgentChatSubmitResp>("chat_submit", zs::Any(domain::AgentChatSubmitReq{}));
  ASSERT_FALSE(submit);
  EXPECT_EQ(submit.error().Text(), "wendrel.cell: call ID \"chat_submit\" not registered");
}

// The debug calls answer through the agent's registered rows: the
// inspection reads the container's own cell statistics of the agent.
TEST(AgentContainerTest, DebugCallsAnswerThroughTheirRows) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.Agent()->StartDone().IsSet(); }));

  auto listed = c.Call<domain::AgentListCallablesResp>("list_callables", zs::Any(domain::AgentListCallablesReq{}));
  ASSERT_TRUE(listed) << listed.error().Text();
  auto blank = c.Call<domain::AgentInspectActorResp>("inspect_actor", zs::Any(domain::AgentInspectActorReq{" "}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "agent.inspect_actor: ActorPath must not be empty");
  auto unknown =
      c.Call<domain::AgentInspectActorResp>("inspect_actor", zs::Any(domain::AgentInspectActorReq{"no-such-actor"}));
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_NE(unknown->Error, "");
  EXPECT_EQ(unknown->Health, "");

  auto page = c.Call<domain::AgentFrontendDebugResp>("frontend_debug", zs::Any(domain::AgentFrontendDebugReq{}));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Text(), "agent.frontend_debug: frontend runtime not available (not desktop mode)");

  domain::AgentCaptureProfileReq profile;
  profile.Profile = "CPU";
  auto unknown_profile = c.Call<domain::AgentCaptureProfileResp>("capture_profile", zs::Any(profile));
  ASSERT_FALSE(unknown_profile);
  EXPECT_NE(unknown_profile.error().Text().find("unknown profile \"CPU\""), std::string::npos);
  profile.Profile = "threadcreate";
  auto threads = c.Call<domain::AgentCaptureProfileResp>("capture_profile", zs::Any(profile));
  ASSERT_TRUE(threads) << threads.error().Text();
  EXPECT_EQ(threads->Profile, "threadcreate");
  EXPECT_NE(threads->Text.find("threadcreate profile: total "), std::string::npos) << threads->Text;
  // A comparison's pause holds the call open, not a thread, and ends on the
  // agent's clock.
  profile.Profile = "goroutine";
  profile.Diff = true;
  profile.Seconds = 1;
  const std::size_t armed = c.clock().PendingTimers();
  auto diff = std::async(std::launch::async,
                         [&] { return c.Call<domain::AgentCaptureProfileResp>("capture_profile", zs::Any(profile)); });
  ASSERT_TRUE(c.clock().WaitForTimers(armed + 1));
  c.clock().Advance(std::chrono::seconds(1));
  auto compared = diff.get();
  ASSERT_TRUE(compared) << compared.error().Text();
  EXPECT_EQ(compared->Profile, "goroutine");
  EXPECT_TRUE(compared->Text.starts_with("--- goroutine diff (")) << compared->Text;
}

TEST(AgentContainerTest, StatelessAndLoopCallsAnswerWhileTheRestoreRunsAndTheGoalComesLast) {
  TempDir dir;
  Container c(dir);
  c.fakes().kind_config_gate.Close();
  auto order = std::make_shared<std::vector<std::string>>();
  auto order_mu = std::make_shared<std::mutex>();
  Actor::Config cfg = AgentConfig(dir);
  domain::AgentInternalAssignGoalReq goal;
  goal.Condition = "ship it";
  cfg.spawn_goal = goal;
  auto* fakes = &c.fakes();
  cfg.apply_spawn_goal = [order, order_mu, fakes](const wa::ContextPtr&, const domain::AgentInternalAssignGoalReq& g) {
    std::lock_guard lock(*order_mu);
    order->push_back("goal " + g.Condition + " after " + std::to_string(fakes->pushes_entered.load()) + " pushes");
  };
  c.Spawn(cfg, /*async=*/true);
  ASSERT_TRUE(c.fakes().kind_config_gate.AwaitEntered(1));

  // The restore waits for the kind configuration; the snapshot is not ready.
  ASSERT_NE(c.Agent()->Snapshot(), nullptr);
  EXPECT_FALSE(c.Agent()->Snapshot()->ready);
  auto review = c.Call<domain::PermissionReviewResp>("permission_review", zs::Any(domain::PermissionReviewReq{}));
  ASSERT_TRUE(review) << review.error().Text();
  EXPECT_EQ(review->Reason, kReasonNoReview);
  auto refreshed = c.Call<AgentToolsRefreshNotifyResp>("tools_refresh_notify",
                                                       zs::Any(AgentToolsRefreshNotifyReq{"app-1", ""}));
  EXPECT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_FALSE(c.Agent()->StartDone().IsSet());
  EXPECT_TRUE(c.fakes().Pushes().empty());

  c.fakes().kind_config_gate.Open();
  ASSERT_TRUE(c.Agent()->StartDone().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  std::lock_guard lock(*order_mu);
  ASSERT_EQ(order->size(), 1u) << "applied once";
}

TEST(AgentContainerTest, PushesDuringOneSendCollapseIntoOneMoreWithTheLatestState) {
  TempDir dir;
  Container c(dir);
  c.fakes().push_gate.Close();
  c.Spawn(AgentConfig(dir));
  // The start-up's push is held at the workspace.
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(1));
  const std::string modes[] = {"auto", "yolo", "allow-all", "autopilot", "full",
                               "auto", "yolo", "allow-all", "autopilot", "yolo"};
  for (const std::string& m : modes) {
    auto set = c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{m}));
    ASSERT_TRUE(set) << set.error().Text();
  }
  c.fakes().push_gate.Open();
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() >= 2; }));
  // Nothing else is on its way: one more status push would be a third.
  auto settled = c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}));
  ASSERT_TRUE(settled);
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
  const auto pushes = c.fakes().Pushes();
  EXPECT_EQ(pushes[0].PermissionMode, "permission");
  EXPECT_EQ(pushes[1].PermissionMode, "yolo") << "the tenth push's state";
  EXPECT_EQ(c.fakes().pushes_entered.load(), 3);
}

TEST(AgentContainerTest, APendingRouteReportCarriesThePrimarySlotOnceWhenItHasCandidates) {
  struct Case {
    bool candidates;
    bool want_primary;
  };
  for (Case k : {Case{true, true}, Case{false, false}}) {
    TempDir dir;
    Container c(dir);
    Actor::Config cfg = AgentConfig(dir);
    if (k.candidates) {
      domain::ModelRef ref;
      ref.Kind = "unit";
      cfg.slots.primary.Candidates.push_back(ref);
    }
    c.Spawn(cfg);
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
    c.Agent()->RouteReportPending().store(true);
    ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 2; }));
    EXPECT_EQ(c.fakes().Pushes()[1].Primary.has_value(), k.want_primary);
    EXPECT_FALSE(c.Agent()->RouteReportPending().load()) << "cleared either way";
    ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
    EXPECT_FALSE(c.fakes().Pushes()[2].Primary.has_value());
  }
}

TEST(AgentRouteReportTest, WithoutAWorkspaceAReorderWaitsForALaterPush) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  for (std::string model : {"a", "b"}) {
    domain::ModelRef ref;
    ref.Kind = "unit";
    ref.Unit = domain::ModelUnit{model, "p", ""};
    cfg.slots.primary.Candidates.push_back(ref);
  }
  Actor a(cfg);
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  ASSERT_EQ(ctx->LookupService(kWorkspaceService), nullptr);
  EXPECT_TRUE(a.RecordRouteUnit(ctx, domain::ModelUnit{"b", "p", ""}));
  EXPECT_EQ(a.Slots().primary.Candidates.front().Unit->Model, "b");
  EXPECT_TRUE(a.RouteReportPending().load()) << "kept for the next push that finds a workspace";
}

TEST(AgentContainerTest, StepAndPeerMessageEventsReachThePluginHost) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Ok(c.Call<zs::Any>(kCallTestEmit, zs::Any(EmitReq{"step-1", "hello"}))));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Delivered().size() == 2; }));
  // Two separate deliveries: the host may take them in either order.
  auto delivered = c.fakes().Delivered();
  std::ranges::sort(delivered, {}, [](const auto& d) { return d.Kind == "step" ? 0 : 1; });
  EXPECT_EQ(delivered[0].Kind, "step");
  domain::StepEvent step;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(delivered[0].Payload, step)) << delivered[0].Payload;
  EXPECT_EQ(step.StepID, "step-1");
  EXPECT_EQ(delivered[1].Kind, "agent_message_received");
  domain::AgentMessage message;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(delivered[1].Payload, message)) << delivered[1].Payload;
  EXPECT_EQ(message.Text, "hello");
}

TEST(AgentContainerTest, StopDuringASendReturnsAfterItThenSaves) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  c.fakes().push_gate.Close();
  ASSERT_TRUE(Ok(c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{"auto"}))));
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(2));
  // Changed after the mode's own save: only the stop's save writes it.
  {
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Document().title = "written by the stop";
  }
  auto stopped = std::make_shared<wc::Signal>();
  auto agent = c.Agent();
  wc::Go([agent, stopped, ctx = std::make_shared<session::testing::RecordingContext>()] {
    (void)agent->OnStop(ctx);
    stopped->Notify();
  });
  // The stop waits on the clock beside the send's deadline.
  ASSERT_TRUE(Eventually([&] { return c.clock().PendingTimers() >= 2; }));
  EXPECT_FALSE(stopped->IsSet()) << "waits for the send";
  c.fakes().push_gate.Open();
  ASSERT_TRUE(stopped->WaitFor(std::chrono::seconds(10)));
  const std::string doc = ReadFile(fs::path(dir / ".actors") / "agent" / (std::string(kActorID) + ".json"));
  EXPECT_NE(doc.find("written by the stop"), std::string::npos) << doc;
}

TEST(AgentContainerTest, AModeSetByTheCallSurvivesARestartAndOneGivenAtCreationIsNotWritten) {
  TempDir dir;
  {
    Container c(dir);
    Actor::Config cfg = AgentConfig(dir);
    cfg.permission_mode = "yolo";
    c.Spawn(cfg);
    EXPECT_EQ(c.Agent()->PermissionMode(), "yolo");
    ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"first"}))));
    const std::string doc = ReadFile(fs::path(dir / ".actors") / "agent" / (std::string(kActorID) + ".json"));
    EXPECT_EQ(doc.find("permissionMode"), std::string::npos) << doc;
    ASSERT_TRUE(Ok(c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{"allow-all"}))));
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  EXPECT_EQ(c.Agent()->PermissionMode(), "allow-all");
  EXPECT_EQ(c.Agent()->Title(), "first");
}

// The requests of "goal_submit" and "plan_submit", as a caller writes them.
struct GoalSubmitReq {
  std::string InterpretedGoal;
};
ZARVO_RECORD(GoalSubmitReq, "agentstarttest",
             ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));
struct PlanSubmitReq {
  std::string Title;
  std::string Body;
};
ZARVO_RECORD(PlanSubmitReq, "agentstarttest", ZARVO_FIELD(Title, "Title", R"(json:"Title")"),
             ZARVO_FIELD(Body, "Body", R"(json:"Body")"));
struct ResumeFromReviewReq {
  std::string Feedback;
};
ZARVO_RECORD(ResumeFromReviewReq, "agentstarttest", ZARVO_FIELD(Feedback, "Feedback", R"(json:"Feedback")"));

// Spawns the agent on `c` over a store that refuses every save while the
// flag it answers is set, failing with `reason`; once set, the first
// `pass_first` saves still go through.
std::shared_ptr<std::atomic<bool>> SpawnOverRefusingStore(Container& c, const TempDir& dir, std::string_view reason,
                                                         int pass_first = 0) {
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Actor::Config cfg = AgentConfig(dir);
  cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, refuse, std::string(reason), pass_first);
  c.Spawn(cfg);
  return refuse;
}

// Gives `rec` a completed user turn "user-turn-a" and, as its head, the
// assistant's turn "turn-b" paused by the user. REQUIRES: the session lock.
void PutAskedAndPausedTurns(session::SessionRecord& rec) {
  domain::Turn asked;
  asked.ID = "user-turn-a";
  asked.Role = "user";
  asked.State = "completed";
  domain::Turn paused;
  paused.ID = "turn-b";
  paused.Role = "assistant";
  paused.State = "paused";
  paused.PauseReason = "user";
  rec.Turns().Turns = {asked, paused};
  rec.Turns().ActiveHead = 1;
}

// Makes `call` while the store refuses: it fails with the refused-save text
// of `prefix` and the store's `reason`.
void ExpectRefused(Container& c, std::atomic<bool>& refuse, std::string_view call, const zs::Any& payload,
                   std::string_view prefix, std::string_view reason) {
  refuse.store(true);
  zb::Result<zs::Any> got = c.Call<zs::Any>(call, payload);
  refuse.store(false);
  ASSERT_FALSE(got) << call;
  EXPECT_NE(got.error().Text().find(fmt::format(fmt::runtime(kFmtChangeNotSaved), prefix, reason)), std::string::npos)
      << got.error().Text();
}

// While the store refuses to save, each call that changes the agent's mode,
// title, goal or plan (a reviewed goal sent back to work included) fails with the store's error and leaves the agent as
// the store holds it.
TEST(AgentContainerTest, AChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.Status = std::string(goals::kStatusReadyForReview);
    goal.TurnCount = 3;
    s.Record().Raw().Goal = goal;
    domain::AgentComponentMount plan_skill;
    plan_skill.CardID = std::string(goals::kPlanModuleSkill);
    plan_skill.Enabled = true;
    s.Document().component_mounts.push_back(plan_skill);
  }
  // Mode, title, goal, plan status and pending approval.
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    const domain::SessionGoal& goal = *s.Record().Raw().Goal;
    return fmt::format("{}/{}/{}/{}/{}/{}/{}/{}", doc.permission_mode, doc.permission_mode_override, doc.title,
                       goal.InterpretedGoal, goal.Status, goal.TurnCount, doc.plan.Status, doc.plan_approval_pending);
  };
  const std::string before = state();
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
  } cases[] = {
      {"permission_mode_set", zs::Any(SetPermissionModeReq{"yolo"}), kPrefixPermissionModeSet},
      {"title_set", zs::Any(SetTitleReq{"a title"}), kPrefixTitleSet},
      {"goal_submit", zs::Any(GoalSubmitReq{"all tests green"}), kPrefixGoalSubmit},
      {"plan_submit", zs::Any(PlanSubmitReq{"The plan", "1. do it"}), kPrefixPlanSubmit},
      {"internal_resume_from_review", zs::Any(ResumeFromReviewReq{"needs a test"}), kPrefixResumeFromReview},
  };
  for (const auto& k : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kDiskFull));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A reviewed goal sent back to work whose new turn the store refuses to
// save fails its call: the turn is withdrawn and not run, and the goal stays
// back at work, as the save before stored it.
TEST(AgentContainerTest, AReviewedGoalWhoseNewTurnTheStoreRefusesRunsNothing) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  // The goal's return to work is saved; the disk is full by its new turn.
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull, 1);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.Status = std::string(goals::kStatusReadyForReview);
    goal.TurnCount = 3;
    s.Record().Raw().Goal = goal;
  }
  const auto turns = [&] {
    std::lock_guard lock(s.Mutex());
    const domain::Session& t = std::as_const(s.Record()).Turns();
    return fmt::format("turns {} head {} steps {} starting {}", t.Turns.size(), t.ActiveHead,
                       s.Record().Steps().size(), s.Record().Status().StartingTurn);
  };
  const std::string before = turns();
  refuse->store(true);
  zb::Result<zs::Any> got = c.Call<zs::Any>("internal_resume_from_review", zs::Any(ResumeFromReviewReq{"needs a test"}));
  refuse->store(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixResumeFromReview, kDiskFull));
  EXPECT_EQ(turns(), before);
  std::lock_guard lock(s.Mutex());
  EXPECT_EQ(s.Record().Raw().Goal->Status, goals::kStatusActive);
}

// While the store refuses to save, resuming a paused turn fails its call
// with the store's error: the turn stays paused, as stored, and nothing runs.
TEST(AgentContainerTest, AResumeTheStoreRefusesFailsItsCallAndLeavesTheTurnPaused) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    PutAskedAndPausedTurns(s.Record());
    s.Record().Status().State = "paused";
    s.Record().Status().PauseKind = "user";
  }
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const domain::Session& t = std::as_const(s.Record()).Turns();
    return fmt::format("{} {} | status {}/{} turn {} | active {}", t.Turns[1].State, t.Turns[1].Revision,
                       s.Record().Status().State, s.Record().Status().PauseKind, s.Record().Status().TurnID,
                       c.Agent()->GetActiveTurnRef());
  };
  const std::string before = state();
  const struct {
    std::string_view call;
    zs::Any payload;
  } cases[] = {{"turn_resume", zs::Any()}, {"agent_resume", zs::Any(domain::AgentResumeReq{})}};
  for (const auto& k : cases) {
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, kPrefixTurnResume, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// While the store refuses to save, a goal assigned by a service, an answer
// given after a restart, a history change (an import, an undo) or a setting
// fails its call with the store's error and leaves the agent as the store
// holds it.
TEST(AgentContainerTest, AGoalAnswerHistoryOrSettingTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::SessionGoal goal;
    goal.Condition = "the tests pass";
    goal.InterpretedGoal = "all tests green";
    s.Record().Raw().Goal = goal;
    domain::Turn asked;
    asked.ID = "user-turn-a";
    asked.Role = "user";
    asked.State = "completed";
    domain::Turn answered;
    answered.ID = "turn-b";
    answered.Role = "assistant";
    answered.State = "completed";
    s.Record().Turns().Turns = {asked, answered};
    s.Record().Turns().ActiveHead = 1;
    domain::AgentComponentMount plan_skill;
    plan_skill.CardID = std::string(goals::kPlanModuleSkill);
    plan_skill.Enabled = true;
    s.Document().component_mounts.push_back(plan_skill);
    s.Document().plan.Status = std::string(goals::kPlanPendingApproval);
    s.Document().plan.RequestID = "plan-1";
    s.Document().plan_approval_pending = true;
  }
  c.Agent()->Mounted().PublishLists();
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    const domain::RawSession& raw = s.Record().Raw();
    const domain::Session& turns = std::as_const(s.Record()).Turns();
    std::string goal = raw.Goal ? fmt::format("{}/{}/{}", raw.Goal->Condition, raw.Goal->Confirmed, raw.Goal->Status)
                                : std::string("none");
    std::string pending = doc.pending_interaction ? doc.pending_interaction->Type : std::string("none");
    return fmt::format("goal {} | title {} | thinking {} | turns {} head {} steps {} | plan {} {} | asked {} | mounts {}",
                       goal, doc.title, doc.thinking_registry.size(), turns.Turns.size(), turns.ActiveHead,
                       s.Record().Steps().size(), doc.plan.Status, doc.plan_approval_pending, pending,
                       doc.component_mounts.size());
  };
  const auto ask = [&](std::string type, std::string request_id) {
    return [&s, type, request_id] {
      std::lock_guard lock(s.Mutex());
      s.Document().pending_interaction = session::PendingInteraction{"", "q-" + request_id, request_id, type, {}};
    };
  };
  domain::AgentInternalAssignGoalReq assign;
  assign.Condition = "the build is green";
  domain::SetThinkingLevelReq thinking;
  thinking.Unit = domain::ModelUnit{"m1", "p1", ""};
  thinking.Level = domain::ThinkingLevel{"effort", "high", 0};
  domain::AgentConfigureReq configure;
  configure.Title = "configured";
  domain::AgentSessionImportReq import;
  domain::Turn imported;
  imported.ID = "user-turn-9";
  imported.Role = "user";
  imported.State = "completed";
  import.Session.Turns = {imported};
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"internal_assign_goal", zs::Any(assign), kPrefixAssignGoal, {}},
      {"thinking_set_level", zs::Any(thinking), kPrefixThinkingSetLevel, {}},
      {"agent_configure", zs::Any(configure), kPrefixAgentConfigure, {}},
      {"session_import", zs::Any(import), kPrefixSessionImport, {}},
      {"session_undo", zs::Any(domain::AgentSessionUndoReq{}), kPrefixSessionUndo, {}},
      {"turn_answer", zs::Any(domain::TurnAnswerReq{R"({"decision":"approve"})", "goal-1"}), kPrefixTurnAnswer,
       ask("goal_submit", "goal-1")},
      {"turn_answer", zs::Any(domain::TurnAnswerReq{R"({"decision":"approve"})", "plan-1"}), kPrefixTurnAnswer,
       ask("plan_approval", "plan-1")},
  };
  for (const auto& k : cases) {
    if (k.prime) k.prime();
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// While the store refuses to save, a message queued for a paused turn, a
// queued message's cancel, a peer's message (queued or starting a turn) and
// the mailbox's clearing fail their call with the store's error and leave
// the queue, the mailbox and the turns as the store holds them.
TEST(AgentContainerTest, AQueuedMessageOrAMailboxChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kDiskFull = "write agent document: No space left on device";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kDiskFull);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    PutAskedAndPausedTurns(s.Record());
    domain::PendingSubmit queued;
    queued.ID = "ps-1";
    queued.Text = "later";
    s.Document().pending_submits["turn-b"] = {queued};
    domain::AgentMessage kept;
    kept.ID = "m-1";
    kept.Text = "hello";
    s.Document().mailbox = {kept};
  }
  s.SetActiveTurnRef("turn-b");
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    const session::DocumentState& doc = s.Document();
    std::string queue;
    for (const auto& [turn, submits] : doc.pending_submits) {
      for (const domain::PendingSubmit& submit : submits) queue += fmt::format("{}:{} ", turn, submit.ID);
    }
    std::string mailbox;
    for (const domain::AgentMessage& m : doc.mailbox) mailbox += m.ID + " ";
    const domain::Session& turns = std::as_const(s.Record()).Turns();
    return fmt::format("queue {}| mailbox {}| turns {} head {} steps {}", queue, mailbox, turns.Turns.size(),
                       turns.ActiveHead, s.Record().Steps().size());
  };
  domain::AgentChatSubmitReq submit;
  submit.Text = "one more thing";
  domain::AgentChatCancelPendingReq cancel;
  cancel.MessageID = "ps-1";
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  // With no turn to queue for, a peer's message starts a turn of its own.
  const auto end_paused_turn = [&] {
    {
      std::lock_guard lock(s.Mutex());
      s.Record().Turns().Turns[1].State = "completed";
    }
    s.SetActiveTurnRef({});
  };
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"chat_submit", zs::Any(submit), kPrefixChatSubmit, {}},
      {"chat_cancel_pending", zs::Any(cancel), kPrefixChatCancelPending, {}},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive, {}},
      {"message_clear", zs::Any(), kPrefixMessageClear, {}},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive, end_paused_turn},
  };
  for (const auto& k : cases) {
    if (k.prime) k.prime();
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kDiskFull));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A peer's message whose turn the store keeps but whose start as the head it
// refuses fails its call with the store's error: the message and its turn
// are taken back and nothing runs.
TEST(AgentContainerTest, APeersTurnWhoseStartTheStoreRefusesFailsItsCallAndRunsNothing) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  TempDir dir;
  Container c(dir);
  // The message and its turn are saved; the disk is full by the turn's start.
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly, 1);
  session::AgentSession& s = c.Agent()->Session();
  {
    std::lock_guard lock(s.Mutex());
    domain::Turn done;
    done.ID = "user-turn-a";
    done.Role = "user";
    done.State = "completed";
    s.Record().Turns().Turns = {done};
    s.Record().Turns().ActiveHead = 0;
  }
  const auto state = [&] {
    std::lock_guard lock(s.Mutex());
    std::string mailbox;
    for (const domain::AgentMessage& m : s.Document().mailbox) mailbox += m.ID + " ";
    const domain::Session& turns = std::as_const(s.Record()).Turns();
    return fmt::format("mailbox {}| turns {} head {} steps {} starting {}", mailbox, turns.Turns.size(),
                       turns.ActiveHead, s.Record().Steps().size(), s.Record().Status().StartingTurn);
  };
  const std::string before = state();
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  ASSERT_NO_FATAL_FAILURE(
      ExpectRefused(c, *refuse, "message_receive", zs::Any(peer), kPrefixMessageReceive, kReadOnly));
  EXPECT_EQ(state(), before);
}

// A turn withdrawn because the store refused its save leaves nothing in the
// step logs either: after it and a turn that the store keeps, the session
// read back after a restart holds only the kept turn's content.
TEST(AgentContainerTest, AWithdrawnTurnLeavesNothingInItsStepLog) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  domain::AgentChatSubmitReq dream;
  dream.Text = "/dream";
  domain::AgentMessageReceiveReq peer;
  peer.FromAgentID = "peer-1";
  peer.FromName = "Helper";
  peer.Text = "done on my side";
  domain::AgentChatSubmitReq kept;
  kept.Text = "hello there";
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
  } cases[] = {
      {"chat_submit", zs::Any(dream), kPrefixChatSubmit},
      {"message_receive", zs::Any(peer), kPrefixMessageReceive},
  };
  for (const auto& k : cases) {
    TempDir dir;
    {
      Container c(dir);
      auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
      ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
      ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(kept)))) << k.call;
      ASSERT_TRUE(c.Destroy());
    }
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    const auto users = [](const auto& steps) {
      std::string out;
      for (const domain::Step& st : steps) {
        if (st.Role != "user") continue;
        for (const domain::ContentBlock& b : st.Content) out += b.Text + "; ";
      }
      return out;
    };
    const std::string logged = users(c.Agent()->Storage().LoadStepFiles());
    session::AgentSession& s = c.Agent()->Session();
    std::lock_guard lock(s.Mutex());
    std::string shown;
    for (const domain::Turn& t : std::as_const(s.Record()).Turns().Turns) {
      if (t.Role == "user") shown += t.UserInput + "; ";
    }
    EXPECT_EQ(shown, "hello there; ") << k.call;
    EXPECT_EQ(users(s.Record().Steps()), "hello there; ") << k.call;
    EXPECT_EQ(logged, "hello there; ") << k.call;
  }
}

// A step taken back whose log the disk then refused to rewrite stays in that
// log through a stop; the next start leaves it out and rewrites the log:
// one whose turn no stored index holds, past the document's sequence, and
// one whose id a later kept step reused.
TEST(AgentContainerTest, AWithdrawnStepALogStillHoldsStaysOutAfterARestart) {
  TempDir dir;
  std::string steps_dir;
  domain::Step hello;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    for (std::string text : {"first words", "hello there"}) {
      domain::AgentChatSubmitReq req;
      req.Text = text;
      ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(req)))) << text;
    }
    steps_dir = c.Agent()->Storage().StepsDir();
    ASSERT_TRUE(c.Destroy());
  }
  // The logs as a start reads them.
  const auto logged = [&] {
    std::vector<domain::Step> out;
    for (const auto& entry : fs::directory_iterator(steps_dir)) {
      for (domain::Step& s : session::SessionStorage::ParseStepFile(entry.path().string())) out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const domain::Step& a, const domain::Step& b) { return a.Seq < b.Seq; });
    return out;
  };
  for (const domain::Step& s : logged()) {
    if (s.Role == "user" && !s.Content.empty() && s.Content[0].Text == "hello there") hello = s;
  }
  ASSERT_GE(hello.Seq, 2);
  const auto line = [](domain::Step s, std::string id, std::int64_t seq, std::string text) {
    s.ID = s.TurnID = std::move(id);
    s.Seq = seq;
    s.Content[0].Text = std::move(text);
    return *zarvo::transport::MarshalJSON(zs::Any(s)) + "\n";
  };
  // Never kept: its turn is in no index, its sequence past the document's.
  std::ofstream(fs::path(steps_dir) / "user-turn-99.jsonl") << line(hello, "user-turn-99", hello.Seq + 1000, "never kept");
  // Reused: the withdrawn step was logged before the kept one of its id.
  const fs::path reused = fs::path(steps_dir) / (hello.TurnID + ".jsonl");
  const std::string kept_log = ReadFile(reused);
  std::ofstream(reused) << line(hello, hello.ID, hello.Seq - 1, "taken back") << kept_log;

  const auto users = [](const auto& steps) {
    std::string out;
    for (const domain::Step& st : steps) {
      if (st.Role != "user") continue;
      for (const domain::ContentBlock& b : st.Content) out += b.Text + "; ";
    }
    return out;
  };
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    {
      session::AgentSession& s = c.Agent()->Session();
      std::lock_guard lock(s.Mutex());
      EXPECT_EQ(users(s.Record().Steps()), "first words; hello there; ");
    }
    EXPECT_EQ(users(logged()), "first words; hello there; ") << "the logs are rewritten";
    domain::AgentChatSubmitReq more;
    more.Text = "and more";
    ASSERT_TRUE(Ok(c.Call<zs::Any>("chat_submit", zs::Any(more))));
    ASSERT_TRUE(c.Destroy());
  }
  // A step still kept is not appended again by a later save.
  EXPECT_EQ(users(logged()), "first words; hello there; and more; ");
}

// While the store refuses to save, a component's mount, unmount or switch,
// and a slash command that mounts a built-in mode, fail their call with the
// store's error and leave the mounts as the store holds them.
TEST(AgentContainerTest, AMountChangeTheStoreRefusesFailsItsCallAndIsTakenBack) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  constexpr std::string_view kGoalMode = "builtin:mode:goal";
  TempDir dir;
  Container c(dir);
  auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
  session::AgentSession& s = c.Agent()->Session();
  const auto state = [&] {
    std::string out;
    {
      std::lock_guard lock(s.Mutex());
      for (const domain::AgentComponentMount& m : s.Document().component_mounts) {
        out += fmt::format("{}:{}:{} ", m.CardID, m.Enabled, m.Scope);
      }
      out += s.Record().Raw().Goal ? "| goal" : "| no goal";
    }
    return out + fmt::format(" | published {}", c.Agent()->Mounted().Lists()->mounts.size());
  };
  domain::AgentComponentMountReq mount;
  mount.CardID = std::string(kGoalMode);
  mount.Enabled = true;
  domain::AgentChatSubmitReq slash;
  slash.Text = "/goal";
  domain::AgentComponentSetEnabledReq disable;
  disable.CardID = std::string(kGoalMode);
  domain::AgentComponentUnmountReq unmount;
  unmount.CardID = std::string(kGoalMode);
  // The goal mode mounted and a goal set, as the store then holds them.
  const auto mounted = [&] {
    ASSERT_TRUE(Ok(c.Call<zs::Any>("component_mount", zs::Any(mount))));
    std::lock_guard lock(s.Mutex());
    s.Record().Raw().Goal = domain::SessionGoal{};
  };
  const struct {
    std::string_view call;
    zs::Any payload;
    std::string_view prefix;
    std::function<void()> prime;
  } cases[] = {
      {"component_mount", zs::Any(mount), kPrefixComponentMount, {}},
      {"chat_submit", zs::Any(slash), kPrefixChatSubmit, {}},
      {"component_set_enabled", zs::Any(disable), kPrefixComponentSetEnabled, mounted},
      {"component_unmount", zs::Any(unmount), kPrefixComponentUnmount, {}},
  };
  for (const auto& k : cases) {
    if (k.prime) {
      ASSERT_NO_FATAL_FAILURE(k.prime());
    }
    const std::string before = state();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(c, *refuse, k.call, k.payload, k.prefix, kReadOnly));
    EXPECT_EQ(state(), before) << k.call;
  }
}

// A final save the store refuses is listed as unsaved state for the
// program's exit, which then says so and fails; a later stop that saves
// clears it.
TEST(AgentContainerTest, AStopWhoseSaveFailsLeavesTheAgentListedAsUnsaved) {
  constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  const std::string owner = fmt::format("{} {}", session::kUnsavedOwner, kActorID);
  const auto unsaved = [&] {
    for (const auto& [who, error] : persist::Unsaved()) {
      if (who == owner) return error;
    }
    return std::string();
  };
  TempDir dir;
  {
    Container c(dir);
    auto refuse = SpawnOverRefusingStore(c, dir, kReadOnly);
    refuse->store(true);
    (void)c.Destroy();
  }
  EXPECT_EQ(unsaved(), kReadOnly);
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    ASSERT_TRUE(c.Destroy());
  }
  EXPECT_EQ(unsaved(), "");
}

TEST(AgentModeTest, OnlyTheFourNamedModesAreKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"Auto", "permission"}, {" auto", "permission"}, {"full", "permission"}, {"", "permission"},
      {"auto", "auto"},       {"yolo", "yolo"},         {"allow-all", "allow-all"},
      {"autopilot", "autopilot"}, {"permission", "permission"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePermissionMode(in), want) << in;
}

TEST(AgentTitleTest, ATitleKeepsItsFirst64CharactersNotBytes) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "\u4e2d";  // three bytes each
  const std::string cut = LimitTitle(seventy);
  EXPECT_EQ(cut.size(), 64u * 3u);
  EXPECT_EQ(LimitTitle("short"), "short");
}

TEST(AgentContainerTest, ASecondInferredTitleIsDroppedAGoalTitleReplacesItAndAnEqualOnePushesNothing) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"first"}))));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"second"}))));
  EXPECT_EQ(c.Agent()->Title(), "first");
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 2; }));

  auto ctx = std::make_shared<session::testing::RecordingContext>();
  ctx->services[std::string(kWorkspaceService)] = c.app()->LookupService(kWorkspaceService);
  c.Agent()->ApplyGoalTitle(ctx, "", "the goal's condition");
  EXPECT_EQ(c.Agent()->Title(), "the goal's condition");
  EXPECT_EQ(c.Agent()->Published()->Title, "the goal's condition");
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
  c.Agent()->ApplyGoalTitle(ctx, "the goal's condition", "");
  ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 4; }));
  EXPECT_EQ(c.fakes().pushes_entered.load(), 4) << "the equal goal title pushed nothing";
}

// ---- The snapshot and the status rules, on a bare record ----

TEST(AgentSnapshotTest, TurnStateAndPauseKindFollowTheLiveState) {
  struct Case {
    std::string state, pause_kind;
    int tasks;
    std::string turn_state, shown_pause;
  };
  const Case cases[] = {
      {"", "", 0, "idle", ""},
      {"paused", "", 1, "paused", "task"},
      {"paused", "", 0, "paused", ""},
      {"paused", "ask_user", 1, "paused", "ask_user"},
      {"running", "ask_user", 1, "running", ""},
  };
  for (const Case& k : cases) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    {
      std::lock_guard lock(a.Session().Mutex());
      a.Session().Record().Status().State = k.state;
      a.Session().Record().Status().PauseKind = k.pause_kind;
      for (int i = 0; i < k.tasks; ++i) a.Session().Record().Raw().Tasks.push_back(domain::TurnTask{});
    }
    a.TakeSnapshot();
    EXPECT_EQ(a.Published()->TurnState, k.turn_state) << k.state;
    EXPECT_EQ(a.Published()->TurnPauseKind, k.shown_pause) << k.state << "/" << k.pause_kind;
    EXPECT_EQ(a.Snapshot()->status_state, k.state);
    EXPECT_EQ(a.Snapshot()->status_pause_kind, k.shown_pause);
  }
}

TEST(AgentSnapshotTest, DebouncedBuildsWaitAHundredMillisecondsAfterAnyBuild) {
  TempDir dir;
  auto clock = std::make_shared<wc::testing::FakeClock>();
  Actor::Config cfg = AgentConfig(dir);
  cfg.clock = clock;
  Actor a(cfg);
  a.TakeSnapshotDebounced();  // never built: builds
  const auto first = a.Snapshot();
  ASSERT_NE(first, nullptr);
  struct Step {
    int advance_ms;
    bool builds;
  };
  for (Step s : {Step{40, false}, Step{50, false}, Step{10, true}, Step{99, false}, Step{1, true}}) {
    clock->Advance(std::chrono::milliseconds(s.advance_ms));
    const auto before = a.Snapshot();
    a.TakeSnapshotDebounced();
    EXPECT_EQ(a.Snapshot() != before, s.builds) << s.advance_ms;
  }
}

// A step that opens right after a build (a tool call that delegates to a
// child, which then works on for long) has its debounced build skipped; the
// page that reads the conversation again meanwhile must see the step at
// once, not when it next changes.
TEST(AgentSnapshotTest, ReadingCallsSeeAStepWhoseDebouncedBuildWasSkipped) {
  struct Case {
    std::string name;
    std::function<zb::Result<std::vector<domain::Step>>(Container&)> steps;
  };
  const Case cases[] = {
      {"turns_list",
       [](Container& c) -> zb::Result<std::vector<domain::Step>> {
         auto r = c.Call<domain::AgentTurnsListResp>("turns_list", zs::Any(domain::AgentTurnsListReq{}));
         if (!r) return zb::Fail(r.error());
         return r->Steps;
       }},
      {"session_summary",
       [](Container& c) -> zb::Result<std::vector<domain::Step>> {
         auto r = c.Call<domain::AgentSessionSummaryResp>("session_summary", zs::Any(domain::AgentSessionSummaryReq{}));
         if (!r) return zb::Fail(r.error());
         return r->Steps;
       }},
  };
  for (const Case& k : cases) {
    TempDir dir;
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    const std::shared_ptr<TestAgent>& a = c.Agent();
    {
      std::lock_guard lock(a->Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      a->Session().Record().Turns().Turns.push_back(t);
    }
    a->TakeSnapshot();
    // What the turn engine does at a commit: the step goes into the session,
    // then the build is asked for, within the debounce of the last one (the
    // fake clock stands still).
    domain::StepEvent opened;
    opened.Kind = std::string(domain::kStepOpened);
    opened.StepID = "turn-1-tool-002";
    opened.TurnID = "turn-1";
    opened.Role = "assistant";
    opened.StepType = "text";
    opened.Seq = a->Session().AllocSeq();
    a->Session().ApplyStepEvent(opened);
    const auto before = a->Snapshot();
    a->TakeSnapshotDebounced();
    ASSERT_EQ(a->Snapshot(), before) << k.name << ": the debounced build is skipped";

    zb::Result<std::vector<domain::Step>> steps = k.steps(c);
    ASSERT_TRUE(steps) << k.name << ": " << steps.error().Text();
    const bool listed = std::any_of(steps->begin(), steps->end(),
                                    [](const domain::Step& s) { return s.ID == "turn-1-tool-002"; });
    EXPECT_TRUE(listed) << k.name << ": the open step is missing from " << steps->size() << " steps";
  }
}

TEST(AgentStatusTest, TheErrorComesFromTheLatestFailedTurnWithATextOnlyWhileFailed) {
  struct Case {
    std::string state;
    std::string want;
  };
  for (const Case& k : {Case{"failed", "older reason"}, Case{"running", ""}}) {
    TempDir dir;
    Actor a(AgentConfig(dir));
    {
      std::lock_guard lock(a.Session().Mutex());
      auto& turns = a.Session().Record().Turns().Turns;
      domain::Turn older;
      older.ID = "t1";
      older.State = "failed";
      older.Error = "older reason";
      older.StartedAt = "2026-01-01T00:00:00Z";
      domain::Turn latest;
      latest.ID = "t2";
      latest.State = "failed";
      domain::Turn bare;
      bare.ID = "t3";
      turns = {older, latest, bare};
      a.Session().Record().Status().State = k.state;
      domain::TurnTask empty_subject, named;
      empty_subject.Status = named.Status = "in_progress";
      named.Subject = "write the tests";
      a.Session().Record().Raw().Tasks = {empty_subject, named};
    }
    const domain::WorkspaceAgentStatusUpdateReq req = a.BuildStatusUpdate();
    EXPECT_EQ(req.Error, k.want) << k.state;
    EXPECT_EQ(req.CurrentTaskSummary, "write the tests");
    EXPECT_EQ(req.LastActivity, "2026-01-01T00:00:00Z") << "turns without times are passed over";
    const domain::AgentStatusResp status = a.Status();
    EXPECT_EQ(status.State, k.state) << "no snapshot yet: the live state";
    EXPECT_EQ(status.ActiveTurnRef, "");
    EXPECT_EQ(status.ChildLastActivitySec, 0);
  }
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A turn file that exists but cannot be read (a folder in its place reads as
// EISDIR even for root) or decoded ends the agent's start with the file
// named, and the stop writes nothing over the stored session.
TEST(AgentContainerTest, AnUnreadableTurnFileEndsTheStartNamingItAndIsNeverRewritten) {
  const struct {
    std::string_view file;  // under turns/
    std::string_view text;  // empty: a folder stands where the file is
    std::string_view cause;
  } cases[] = {
      {"index.json", "", "Is a directory"},
      {"index.json", R"({"turnIds":["turn-1")", "index.json"},
      {"turn-1.json", "{", "turn-1.json"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path turns = fs::path(dir / ".actors") / "agent" / std::string(kActorID) / "turns";
    fs::create_directories(turns);
    const std::string index = R"({"turnIds":["turn-1","user-turn-2"],"activeHead":0})";
    const std::string turn = R"({"id":"turn-1","userInput":"first question","state":"completed"})";
    persist::testing::WriteFile((turns / "index.json").string(), index);
    persist::testing::WriteFile((turns / "turn-1.json").string(), turn);
    const fs::path broken = turns / std::string(c.file);
    fs::remove(broken);
    if (c.text.empty()) {
      fs::create_directories(broken);
    } else {
      persist::testing::WriteFile(broken.string(), std::string(c.text));
    }
    {
      Container container(dir);
      Actor::Config cfg = AgentConfig(dir);
      auto holder = std::make_shared<std::shared_ptr<Actor>>();
      wa::Props props([cfg, holder] {
        *holder = std::make_shared<Actor>(cfg);
        return *holder;
      });
      auto ref = container.app()->Spawn(props.WithRole("system").WithPlanner(), "agent");
      ASSERT_FALSE(ref) << c.file;
      ASSERT_NE(*holder, nullptr);
      std::optional<zb::Error> load = (*holder)->Storage().LoadError();
      ASSERT_TRUE(load) << c.file;
      EXPECT_TRUE(load->Text().starts_with(fmt::format("agent: {} cannot be read (", broken.string()))) << load->Text();
      EXPECT_NE(load->Text().find(c.cause), std::string::npos) << load->Text();
    }
    EXPECT_FALSE(fs::exists(testing::DocPath(dir))) << "no document was written";
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(broken));
    } else {
      EXPECT_EQ(testing::ReadFile(broken), c.text);
    }
    if (c.file != "index.json") {
      EXPECT_EQ(testing::ReadFile(turns / "index.json"), index);
    }
    if (c.file != "turn-1.json") {
      EXPECT_EQ(testing::ReadFile(turns / "turn-1.json"), turn);
    }
  }
}

TEST(AgentContainerTest, AnOpenStepOfTheDocumentComesBackAfterARestart) {
  TempDir dir;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    // Opened and never closed: it lives only in the document's open steps.
    ASSERT_TRUE(Ok(c.Call<zs::Any>(kCallTestEmit, zs::Any(EmitReq{"step-open", "hello"}))));
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  auto snap = c.Agent()->Snapshot();
  ASSERT_NE(snap, nullptr);
  EXPECT_TRUE(snap->ready);
  bool found = false;
  for (const domain::Step& s : snap->steps) found = found || s.ID == "step-open";
  EXPECT_TRUE(found) << "steps after the restart: " << snap->steps.size();
  EXPECT_GT(snap->next_seq, 1) << "the next number is raised above the stored step";
}

TEST(AgentContainerTest, StepNumbersGoOnFromTheStoredNextSeqAfterARestart) {
  TempDir dir;
  {
    Container c(dir);
    c.Spawn(AgentConfig(dir));
    EXPECT_EQ(c.Agent()->Session().AllocSeq(), 1);
    EXPECT_EQ(c.Agent()->Session().AllocSeq(), 2);
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  EXPECT_EQ(c.Agent()->Session().AllocSeq(), 3);
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A workspace whose every call faults inside the sender.
class FaultingRef final : public wa::Ref {
 public:
  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view, const zs::Any&,
                                 const std::vector<wendrel::message::Headers>&) const override {
    ++calls;
    throw std::runtime_error("workspace link broke");
  }
  mutable std::atomic<int> calls{0};
};

TEST(AgentStatusTest, ASenderThatFaultsClearsItsFlagSoStopDoesNotWaitAndTheNextPushSends) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  cfg.clock = std::make_shared<wc::testing::FakeClock>();  // never moves: a stop cannot time out
  Actor a(cfg);
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  auto workspace = std::make_shared<FaultingRef>();
  ctx->services[std::string(kWorkspaceService)] = workspace;
  a.NotifyWorkspaceStatus(ctx);
  ASSERT_TRUE(Eventually([&] { return workspace->calls.load() == 1; }));
  // Returns only once the faulted sender has given its done signal.
  ASSERT_TRUE(a.OnStop(ctx));
  a.NotifyWorkspaceStatus(ctx);
  EXPECT_TRUE(Eventually([&] { return workspace->calls.load() == 2; })) << "a new sender started";
  ASSERT_TRUE(a.OnStop(ctx));
}

TEST(AgentContainerTest, StopWaitsForAHeldSendAtMostOneSendsDeadline) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  c.fakes().push_gate.Close();
  ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(2));
  auto stopped = std::make_shared<wc::Signal>();
  auto agent = c.Agent();
  wc::Go([agent, stopped, ctx = std::make_shared<session::testing::RecordingContext>()] {
    (void)agent->OnStop(ctx);
    stopped->Notify();
  });
  // The send's deadline and the stop's wait are both armed on the clock.
  ASSERT_TRUE(Eventually([&] { return c.clock().PendingTimers() >= 2; }));
  EXPECT_FALSE(stopped->IsSet());
  c.clock().Advance(kStatusSendDeadline);
  EXPECT_TRUE(stopped->WaitFor(std::chrono::seconds(10))) << "the send is still held, the stop is not";
  c.fakes().push_gate.Open();
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

TEST(AgentContainerTest, ThePublicComponentsAreReadThroughTheRuntimesProjection) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"a title"}))));
  struct Case {
    std::string component, want;
  };
  for (const Case& k : {Case{"TurnState", "\"idle\""}, Case{"Title", "\"a title\""}, Case{"DisplayName", "\"Scout\""},
                        // The kind's built-in bundles seeded at start are one revision.
                        Case{"ComponentRevision", "1"}}) {
    zb::Result<zs::Any> v = c.app()
                                ->InvokeAsCaller(nullptr, c.app()->Self(), wendrel::app::kCallProjectionGet,
                                                 wendrel::app::ProjectionGetReq{c.Ref()->ID().String(), k.component, 0})
                                ->Final(wc::Background());
    ASSERT_TRUE(v) << k.component << ": " << v.error().Text();
    const std::string shown = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_EQ(shown, k.want) << k.component;
  }
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

TEST(AgentContainerTest, AFetchedKindConfigurationIsCachedAndAFailedOneIsAskedForAgain) {
  for (bool known : {true, false}) {
    TempDir dir;
    Container c(dir);
    if (known) {
      domain::AgentKindConfig cfg;
      cfg.Kind = "coder";
      cfg.DisplayName = "Coder from the workspace";
      std::lock_guard lock(c.fakes().mu);
      c.fakes().kind_config = cfg;
    }
    c.Spawn(AgentConfig(dir));
    // The start-up's views refresh uses it again (its instructions and tool
    // surface): it finds the cached configuration, or asks again after a
    // failure.
    c.Agent()->Run().Request().Prompts().WaitRefreshIdle();
    {
      std::lock_guard lock(c.fakes().mu);
      if (known) {
        EXPECT_EQ(c.fakes().kind_config_asks, 1);
      } else {
        EXPECT_GE(c.fakes().kind_config_asks, 2);
      }
    }
    // A context without a planner can reach nothing: only the cache answers.
    auto no_planner = std::make_shared<session::testing::RecordingContext>();
    const domain::AgentKindConfig got = c.Agent()->FetchAgentKindConfig(no_planner);
    EXPECT_EQ(got.DisplayName, known ? "Coder from the workspace" : "") << known;
  }
}

// A session left mid-turn with a queued message: the start-up's repair
// pauses the turn, which keeps its queue; the page withdraws the message and
// reads the turn's actions.
TEST(AgentContainerTest, AQueuedMessageOfARecoveredTurnCanBeWithdrawnAndItsStepsRead) {
  TempDir dir;
  {
    Actor writer(AgentConfig(dir));
    writer.Storage().MarkStepsRebuilt();
    {
      std::lock_guard lock(writer.Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      t.Revision = 1;
      writer.Session().Record().Turns().Turns.push_back(t);
      domain::Step step;
      step.ID = "s1";
      step.TurnID = "turn-1";
      step.Role = "assistant";
      step.Type = "text";
      step.Closed = true;
      step.Seq = 1;
      domain::ContentBlock text;
      text.Type = "text";
      text.Text = "working on it";
      step.Content.push_back(text);
      writer.Session().Record().AppendStep(step);
      domain::PendingSubmit queued;
      queued.ID = "ps-1";
      queued.Text = "one more thing";
      writer.Session().Document().pending_submits["turn-1"] = {queued};
    }
    writer.Storage().SaveMailbox(std::make_shared<session::testing::RecordingContext>());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  EXPECT_EQ(c.Agent()->GetActiveTurnRef(), "turn-1");

  auto history = c.Call<domain::TurnHistoryResp>("turn_history");
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_EQ(history->Steps.size(), 1u);
  EXPECT_EQ(history->Steps[0].Kind, "assistant_text");
  EXPECT_EQ(history->Steps[0].Text, "working on it");

  auto empty = c.Call<domain::AgentChatCancelPendingResp>("chat_cancel_pending",
                                                          zs::Any(domain::AgentChatCancelPendingReq{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "MessageId is required");
  for (bool want : {true, false}) {
    auto cancelled = c.Call<domain::AgentChatCancelPendingResp>(
        "chat_cancel_pending", zs::Any(domain::AgentChatCancelPendingReq{"ps-1"}));
    ASSERT_TRUE(cancelled) << cancelled.error().Text();
    EXPECT_EQ(cancelled->Cancelled, want);
  }
}

// The page reads the status, the turn list and the session as soon as the
// load returns, while the start-up still runs: each answers with the
// repaired session, not the stored one (a turn cut by a crash still
// "running") or the empty one shown before the load.
TEST(AgentContainerTest, StatusTurnListAndSessionReadDuringTheStartUpShowTheRecoveredTurn) {
  TempDir dir;
  {
    Actor writer(AgentConfig(dir));
    writer.Storage().MarkStepsRebuilt();
    {
      std::lock_guard lock(writer.Session().Mutex());
      domain::Turn t;
      t.ID = "turn-1";
      t.Role = "assistant";
      t.State = "running";
      t.TurnOrder = 1;
      t.Revision = 1;
      writer.Session().Record().Turns().Turns.push_back(t);
    }
    writer.Storage().SaveMailbox(std::make_shared<session::testing::RecordingContext>());
  }
  Container c(dir);
  c.fakes().kind_config_gate.Close();
  c.Spawn(AgentConfig(dir), /*async=*/true);
  ASSERT_TRUE(c.fakes().kind_config_gate.AwaitEntered(1));
  ASSERT_FALSE(c.Agent()->Snapshot()->ready);

  auto status = std::async(std::launch::async, [&] { return c.Call<domain::AgentStatusResp>("agent_status"); });
  auto turns = std::async(std::launch::async, [&] {
    return c.Call<domain::AgentTurnsListResp>("turns_list", zs::Any(domain::AgentTurnsListReq{}));
  });
  auto session = std::async(std::launch::async, [&] { return c.Call<domain::AgentGetSessionResp>("session_get"); });
  // Room for an answer that does not wait to come before the restore ends.
  (void)status.wait_for(std::chrono::milliseconds(100));
  c.fakes().kind_config_gate.Open();

  zb::Result<domain::AgentStatusResp> st = status.get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->State, "paused");
  EXPECT_EQ(st->PauseKind, "recovery");
  EXPECT_EQ(st->ActiveTurnRef, "turn-1");
  zb::Result<domain::AgentTurnsListResp> listed = turns.get();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Turns.size(), 1u);
  EXPECT_EQ(listed->Turns[0].State, "paused");
  EXPECT_EQ(listed->Turns[0].PauseReason, "recovery");
  zb::Result<domain::AgentGetSessionResp> got = session.get();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Turns.size(), 1u);
  EXPECT_EQ(got->Turns[0].ID, "turn-1");
  EXPECT_EQ(got->Turns[0].State, "paused");
}

}  // namespace start_test
}  // namespace quillnest::agent

namespace quillnest::agent {
namespace start_test {

// A topology provider that is only looked up.
class FakeTopology final : public topology::TopologyProvider {
 public:
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  std::vector<topology::ActorNode> Snapshot() override { return {}; }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }
};

TEST(AgentContainerTest, TheTopologyResourceIsFoundWhenTheContainerOffersOne) {
  for (bool offered : {true, false}) {
    TempDir dir;
    auto fake = std::make_shared<FakeTopology>();
    std::vector<wendrel::app::Option> options;
    if (offered) {
      options.push_back(wendrel::app::WithResource<std::shared_ptr<topology::TopologyProvider>>(
          std::string(topology::kResourceName), fake));
    }
    Container c(dir, std::move(options));
    c.Spawn(AgentConfig(dir));
    EXPECT_EQ(c.Agent()->Topology() == fake, offered);
    EXPECT_EQ(c.Agent()->Topology() == nullptr, !offered) << "a missing resource leaves it empty";
    EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  }
}

TEST(AgentLogTest, TheStartTheModeAndADroppedTitleAreLogged) {
  TempDir dir;
  Actor a(AgentConfig(dir));
  auto ctx = std::make_shared<session::testing::RecordingContext>();
  ASSERT_TRUE(a.OnStart(ctx));
  a.SetPermissionMode(ctx, "Yolo");
  a.OfferInferredTitle(ctx, "first");
  a.OfferInferredTitle(ctx, "second");
  struct Want {
    std::string level, message, key, value;
  };
  const Want wants[] = {
      {"info", std::string(kLogStarting), "id", std::string(kActorID)},
      {"info", std::string(kLogStarting), "kind", "coder"},
      {"info", std::string(kLogPermissionModeSet), "mode", "permission"},
      {"debug", std::string(kLogInferredTitleDropped), "existing", "first"},
      {"debug", std::string(kLogInferredTitleDropped), "inferred", "second"},
  };
  const auto logs = ctx->Logs();
  for (const Want& w : wants) {
    bool found = false;
    for (const auto& l : logs) {
      found = found || (l.level == w.level && l.message == w.message && session::testing::Field(l.args, w.key) == w.value);
    }
    EXPECT_TRUE(found) << w.message << " " << w.key << "=" << w.value;
  }
  EXPECT_EQ(a.Title(), "first");
  EXPECT_EQ(a.PermissionMode(), "permission");
}

}  // namespace start_test
}  // namespace quillnest::agent
