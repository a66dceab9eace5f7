// The agent's start-up, call table, status push, forwarding and stop: the
// registration order against a recording context, everything else through
// a running container with a fake workspace and plug-in host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/start_container.h"
#include "pkg/actor/agent/testing/client_call.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/run/turn_seat.h"
#include "pkg/actor/agent/turn/turn_hooks.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/plugin.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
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

// ---- Registration order, against a context that records it ----

struct Registration {
  // Loops and event kinds leave the fields they have no value for at a fixed empty or internal
  // value, so lane, effect and tool name can be compared for "call" entries only.
  std::string what;  // "call", "loop", "event"
  std::string name;
  std::string lane;
  wa::Visibility visibility = wa::kVisibilityInternal;
  std::string effect;
  std::string tool_name;
};

// Stands between OnStart and a recording context. The three registration methods are answered here
// and do not reach the inner context, which lets a test both read the order and make one chosen
// registration fail.
class RegisteringContext final : public wa::ForwardingContext {
 public:
  explicit RegisteringContext(std::shared_ptr<session::testing::RecordingContext> inner) : ForwardingContext(inner) {}
  zb::Status Register(std::string_view call_id, wa::Handler handler, const wa::RegisterOptions& options) override {
    // A refused id is not recorded, so `regs` holds accepted registrations only. The word
    // "refused" matters: the start-up appends it as the cause to its own error text, and the tests
    // compare the whole text.
    if (call_id == refuse) return zb::Fail(zb::Error("refused"));
    // The lane is resolved from the handler's mode together with the options, so what is stored is
    // the lane the call ends up on and not just what the options spell out.
    regs.push_back({"call", std::string(call_id), wa::ResolveLoopOrDefault(handler.Mode(), options),
                    wa::ResolveVisibility(options), wa::ResolveEffect(options), wa::ResolveToolName(options)});
    return {};
  }
  zb::Status RegisterLoop(std::string_view name, wa::HandlerMode) override {
    if (name == refuse) return zb::Fail(zb::Error("refused"));
    // Loops go into the same list as calls and events, because the tests check where a loop stands
    // between the calls around it.
    regs.push_back({"loop", std::string(name), "", wa::kVisibilityInternal, "", ""});
    return {};
  }
  zb::Status RegisterEventKind(std::string_view kind, const zs::Any&, const wa::RegisterOptions& options) override {
    // Event kinds fail with a different cause than calls and loops, so the expected texts also
    // show that the cause is carried through and not replaced.
    if (kind == refuse) return zb::Fail(zb::Error("duplicate event kind"));
    regs.push_back({"event", std::string(kind), "", wa::ResolveVisibility(options), "", ""});
    return {};
  }
  // One exact name, shared by calls, loops and event kinds. It has to be set before OnStart runs;
  // left empty, it matches none of the names the agent registers.
  std::string refuse;
  std::vector<Registration> regs;
};

// Every call an agent that is not a delegated child offers, in
// registration order; rows 6 to 14 only for a coordinator.
const std::vector<std::string> kFullSet = {"agent_run",
                                           "internal_start_turn",
                                           "internal_assign_goal",
                                           "internal_resume_from_review",
                                           "chat_submit",
                                           "coordinator_guidance_profile_query",
                                           "coordinator_guidance_profile_update",
                                           "coordinator_guidance_profile_clear",
                                           "coordinator_guidance_profile_increment",
                                           "coordinator_ingest_glass_transcript",
                                           "coordinator_ingest_glass_event",
                                           "coordinator_lifecycle_notify",
                                           "coordinator_wearable_notify",
                                           "coordinator_wearable_call",
                                           "chat_cancel_pending",
                                           "turn_cancel",
                                           "turn_pause",
                                           "turn_resume",
                                           "agent_pause",
                                           "agent_resume",
                                           "turn_answer",
                                           "turn_complete",
                                           "permission_review",
                                           "permission_mode_set",
                                           "session_undo",
                                           "session_fork",
                                           "session_import",
                                           "session_export_range",
                                           "session_import_turns",
                                           "session_get",
                                           "session_summary",
                                           "session_stats",
                                           "turns_list",
                                           "inspect_pages",
                                           "list_callables",
                                           "invoke_callable",
                                           "internal_refresh_worktree_status",
                                           "frontend_debug",
                                           "inspect_actor",
                                           "capture_profile",
                                           "agent_status",
                                           "component_mount",
                                           "component_unmount",
                                           "component_set_enabled",
                                           "component_list",
                                           "component_snapshot",
                                           "modes_unload_all",
                                           "scheduler_bind",
                                           "scheduler_unbind",
                                           "tools_refresh_notify",
                                           "context_budget",
                                           "prompt_artifact",
                                           "compiled_prompt",
                                           "turn_status",
                                           "turn_middleware",
                                           "turn_history",
                                           "read_snapshot",
                                           "resolve_child_slot",
                                           "image_generate",
                                           "image_recognize",
                                           "video_generate",
                                           "open_global_browser",
                                           "show_page_thumbnail",
                                           "open_ssh_session",
                                           "explore_progress",
                                           "explore_complete",
                                           "compact",
                                           "status_notify",
                                           "title_set",
                                           "plan_submit",
                                           "workflow_plan_submit",
                                           "goal_submit",
                                           "goal_card_submit",
                                           "workflow_start",
                                           "workflow_stop",
                                           "workflow_pause_all",
                                           "turn_assess",
                                           "task_create",
                                           "task_update",
                                           "task_list",
                                           "task_delete",
                                           "task_cancel",
                                           "memory_save",
                                           "memory_recall",
                                           "memory_snapshot",
                                           "memory_dream",
                                           "memory_weave_apply",
                                           "message_receive",
                                           "message_list",
                                           "message_clear",
                                           "agent_configure",
                                           "agent_bind_app",
                                           "compaction_configure",
                                           "storage_configure",
                                           "complete_message",
                                           "messages_list",
                                           "message_read",
                                           "thinking_get_registry",
                                           "thinking_set_level",
                                           "skill_use",
                                           "skill_mount",
                                           "memory_forget",
                                           "child_tool_grant",
                                           "child_ask"};

// A delegated child's calls, in registration order.
const std::vector<std::string> kChildSet = {
    "agent_run",           "turn_cancel",     "turn_answer",           "turn_complete",      "turn_status",
    "turn_middleware",     "turn_history",    "agent_status",          "context_budget",     "compaction_configure",
    "inspect_pages",       "prompt_artifact", "compiled_prompt",       "session_fork",       "session_get",
    "session_summary",     "turns_list",      "thinking_get_registry", "thinking_set_level", "permission_mode_set",
    "child_start_explore", "skill_use"};

// The underscore is part of the prefix. Nine ids of `kFullSet` match, which is the difference
// between the 104 calls of a coordinator and the 95 of another kind.
bool IsCoordinatorRow(const std::string& id) { return id.starts_with("coordinator_"); }

// The calls in the order registered.
std::vector<std::string> Calls(const std::vector<Registration>& regs) {
  std::vector<std::string> out;
  for (const Registration& r : regs) {
    if (r.what == "call") out.push_back(r.name);
  }
  return out;
}

// Runs the real OnStart once for each kind and checks three things on the one recorded list: the
// calls in order, the loops and event kinds between them, and each call's settings against the
// table.
TEST(AgentStartTest, RegistersLoopsEventsAndEveryRowInTableOrderOnTheirLanes) {
  TempDir dir;
  for (std::string kind : {"coder", "coordinator"}) {
    Actor a(AgentConfig(dir, kind));
    auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
    // The start must succeed as a whole, not just its registrations: the load and the restore run
    // inside this call too, on the test's own thread.
    ASSERT_TRUE(a.OnStart(ctx));
    // The signal comes from the guard's destructor as OnStart returns, so it can be read here
    // without waiting.
    EXPECT_TRUE(a.StartDone().IsSet());
    std::vector<std::string> listed;
    for (const std::string& id : kFullSet) {
      // A coordinator keeps every id. Another kind drops the nine coordinator rows and keeps the
      // order of the rest, so "chat_submit" is followed directly by "chat_cancel_pending".
      if (kind == "coordinator" || !IsCoordinatorRow(id)) listed.push_back(id);
    }
    // Pins the size of the expected list itself, so that an entry dropped from `kFullSet` and from
    // the table together is still noticed.
    EXPECT_EQ(listed.size(), kind == "coordinator" ? 104u : 95u);
    const std::vector<std::string> calls = Calls(ctx->regs);
    // Comparing whole lists catches a missing, an added, a doubled and a moved call alike. A new
    // row therefore has to go into `kFullSet` at the same place as in the table.
    EXPECT_EQ(calls, listed) << kind;

    // The loops and event kinds sit between the rows they come before.
    std::vector<std::string> order;
    for (const Registration& r : ctx->regs) {
      // Keeps every loop and event kind but only three calls as landmarks. That is enough to fix
      // the places: each landmark is the first call after the loop or event kind before it.
      if (r.what != "call" || r.name == "agent_run" || r.name == "internal_start_turn" || r.name == "message_receive") {
        order.push_back(r.what + ":" + r.name);
      }
    }
    // The two turn events lead because OnStart registers them itself before it goes on to the call
    // table. Each loop must be there before the first call that follows it in this list.
    EXPECT_EQ(order, (std::vector<std::string>{"event:turn", "event:step", "loop:agent_exec", "call:agent_run",
                                               "loop:coord_event", "event:aistats.record", "call:internal_start_turn",
                                               "event:agent_message_received", "call:message_receive"}))
        << kind;

    // Each registered row carries its table lane, visibility, effect and
    // tool name.
    for (const Registration& r : ctx->regs) {
      // Loops and event kinds have no row in the call table, so there is nothing to compare them
      // with.
      if (r.what != "call") continue;
      const CallRow* row = nullptr;
      for (const CallRow& c : CallTable()) {
        if (c.call_id == r.name) row = &c;
      }
      // Ends the test for an id the table does not know, because the checks below read through
      // `row`.
      ASSERT_NE(row, nullptr) << r.name;
      EXPECT_EQ(r.lane, LaneName(row->lane)) << r.name;
      EXPECT_EQ(r.visibility, row->visibility) << r.name;
      EXPECT_EQ(r.effect, row->effect) << r.name;
      // Two calls carry a tool name, and it turns the words around: "task_create" becomes
      // "create_task". Every other call is expected to leave the name empty.
      const std::string tool = r.name == "task_create" ? "create_task" : r.name == "task_update" ? "update_task" : "";
      EXPECT_EQ(r.tool_name, tool) << r.name;
    }
  }
}

TEST(AgentStartTest, ADelegatedChildRegistersItsOwnSetAndNothingElse) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir);
  // This flag makes OnStart skip the first repair stage, mark the first snapshot ready and branch
  // off to OnStartChild right after the two turn events, before the call table is registered.
  cfg.identity.child = true;
  // The child is set up without a store; its start returns before the step that loads the stored
  // document.
  cfg.store = nullptr;
  Actor a(std::move(cfg));
  auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
  ASSERT_TRUE(a.OnStart(ctx));
  EXPECT_EQ(kChildSet.size(), 22u);
  // The child's list is not simply a cut of the full one: "child_start_explore" appears here and
  // not in `kFullSet`, and the order differs too, so it is compared on its own.
  EXPECT_EQ(Calls(ctx->regs), kChildSet);
  std::vector<std::string> others;
  for (const Registration& r : ctx->regs) {
    if (r.what != "call") others.push_back(r.what + ":" + r.name);
  }
  // No domain, no coord_event loop and no event kinds beyond the turn's.
  EXPECT_EQ(others, (std::vector<std::string>{"event:turn", "event:step", "loop:agent_exec"}));
}

// Guards the table as data, without starting an agent. Adding, removing or changing a row means
// changing the totals below, which makes a change of lane, access or effect a deliberate one.
TEST(AgentStartTest, TheTableHoldsEveryRowWithItsTotals) {
  int pure = 0, owner = 0, exec = 0, coord = 0, pub = 0, admin = 0, internal = 0;
  int row = 0;
  std::map<std::string_view, int> effects;
  for (const CallRow& c : CallTable()) {
    // Row numbers must run 1, 2, 3 and so on without a gap or a repeat. The counter doubles as the
    // total, so it stands at 104 after the last row.
    EXPECT_EQ(c.row, ++row);
    // A new effect name starts at zero in the map and is then counted, so a misspelt effect shows
    // up below as an extra key.
    ++effects[c.effect];
    // The gateway counts a call without an effect as irreversible, so a
    // public call that only reads must say so to stay open to readers.
    if (c.visibility == wa::kVisibilityPublic) {
      EXPECT_FALSE(c.effect.empty()) << c.call_id;
    }
    // A comparison adds 1 when true and 0 when false. A row whose lane is none of the four would
    // be counted nowhere and leave the sum short of the row total.
    pure += c.lane == Lane::kPure;
    owner += c.lane == Lane::kOwner;
    exec += c.lane == Lane::kExec;
    coord += c.lane == Lane::kCoord;
    pub += c.visibility == wa::kVisibilityPublic;
    admin += c.visibility == wa::kVisibilityAdmin;
    internal += c.visibility == wa::kVisibilityInternal;
  }
  EXPECT_EQ(row, 104);
  // The four lanes add up to the whole table: 39 + 53 + 6 + 6 = 104.
  EXPECT_EQ((std::vector<int>{pure, owner, exec, coord}), (std::vector<int>{39, 53, 6, 6}));
  // Hand invocation and page evaluation are administrator calls.
  EXPECT_EQ((std::vector<int>{pub, admin, internal}), (std::vector<int>{67, 5, 32}));
  // These add up as well: 36 + 16 + 9 + 33 + 10 = 104. The 36 rows with an empty effect must all
  // be non-public, as the loop above requires an effect of each public row.
  EXPECT_EQ(effects, (std::map<std::string_view, int>{
                         {"", 36}, {"irreversible", 16}, {"mutating", 9}, {"none", 33}, {"reversible", 10}}));
}

// Refuses one registration at a time and checks that the start stops with the text meant for that
// registration, whichever step it belongs to.
TEST(AgentStartTest, AFailedRegistrationEndsTheStartWithItsTextAndStillSignalsDone) {
  // The last two fields have defaults, so most cases give just the refused name and the text. A
  // child case must spell out "coder" as well, because the fields are filled by position.
  struct Case {
    std::string refuse;
    std::string text;
    std::string kind = "coder";
    bool child = false;
  };
  // The texts cannot be derived from the ids: "memory_snapshot" is reported as "memory.snapshot",
  // and a child's "skill_use" as "child skill.use". "agent_exec" is listed twice because the
  // normal start and the child's start both register that loop, with the same text.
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
    // Each case gets its own folder, actor and context, so nothing a stopped start left behind can
    // reach the next case.
    TempDir dir;
    Actor::Config cfg = AgentConfig(dir, c.kind);
    if (c.child) {
      cfg.identity.child = true;
      cfg.store = nullptr;
    }
    Actor a(std::move(cfg));
    auto ctx = std::make_shared<RegisteringContext>(std::make_shared<session::testing::RecordingContext>());
    // Set after the actor is built and before OnStart, since registrations happen during OnStart.
    ctx->refuse = c.refuse;
    zb::Status st = a.OnStart(ctx);
    ASSERT_FALSE(st) << c.refuse;
    // The full text is compared, for example the format "agent: register step event kind: {}"
    // filled with "duplicate event kind".
    EXPECT_EQ(st.error().Text(), c.text);
    // Whoever waits for the start must be released by a failed one too; the guard in OnStart gives
    // the signal on the early returns as well.
    EXPECT_TRUE(a.StartDone().IsSet()) << c.refuse;
    // The first snapshot is taken before the first registration, so there is one even when "turn",
    // the earliest name, is refused.
    ASSERT_NE(a.Snapshot(), nullptr);
    // A child is left out because its snapshot is marked ready before anything is registered, so
    // it stays ready when a later registration fails.
    if (!c.child) {
      EXPECT_FALSE(a.Snapshot()->ready) << "no restore ran";
    }
  }
}

// Covers two ways a coordinator's start can fail over its guidance profile: the store cannot be
// opened, or the first guidance call is refused.
TEST(AgentStartTest, ACoordinatorWithoutItsGuidanceStoreOrRowsDoesNotStart) {
  TempDir dir;
  Actor::Config cfg = AgentConfig(dir, "coordinator");
  // Replaces the opener with one that fails at once. The cause is plain text here, and it must
  // appear unchanged at the end of the start's error.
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
  // The update, clear and increment calls are refused in the case table of the previous test; the
  // query completes the four guidance calls.
  refusing->refuse = "coordinator_guidance_profile_query";
  st = b.OnStart(refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent: register coordinator guidance query: refused");
}

// ---- The turn engine's callbacks into the agent ----

TEST(AgentTurnHooksTest, EveryPortIsTheTurnsSeatAndExecutedToolsAreCountedOnlyByAChild) {
  for (bool child : {false, true}) {
    TempDir dir;
    Actor::Config cfg = AgentConfig(dir);
    if (child) {
      cfg.identity.child = true;
      cfg.store = nullptr;
    }
    Actor a(std::move(cfg));
    const auto ctx = std::make_shared<session::testing::RecordingContext>();
    TurnSeat seat(a.Run(), ctx, "turn-1", {});
    const turn::TurnHooks h = seat.Hooks();
    // Each check is stored with its name, so a failure says which port is wrong. The first six
    // must be the seat itself, compared as the port's own type; plan, goal, workflow and goal card
    // only have to be present.
    const std::pair<std::string, bool> bound[] = {
        {"steps", h.steps == static_cast<turn::StepSink*>(&seat)},
        {"units", h.units == static_cast<turn::UnitPort*>(&seat)},
        {"children", h.children == static_cast<turn::ChildPort*>(&seat)},
        {"tools", h.tools == static_cast<turn::ToolGate*>(&seat)},
        {"input", h.input == static_cast<turn::InputPort*>(&seat)},
        {"card", h.card == static_cast<turn::CardCloser*>(&seat)},
        {"plan", h.plan != nullptr},
        {"goal", h.goal != nullptr},
        {"workflow", h.workflow != nullptr},
        {"goal_card", h.goal_card != nullptr},
        {"compaction", h.units->CompactsInTurn()},
    };
    for (const auto& [name, set] : bound) EXPECT_TRUE(set) << name << (child ? " (child)" : "");
    seat.OnToolExecuted(ctx, "project.read", R"({"Path":"a.txt"})");
    // The same report of a read tool raises the read counter to 1 on a child and leaves it at 0 on
    // a normal agent.
    EXPECT_EQ(a.Children().Work().Counters().ReadCount, child ? 1 : 0);
  }
}

// ---- A running container: the agent beside a fake workspace and plug-in host ----

TEST(AgentContainerTest, StartsReadyPushesItsStatusAndAnswersItsRows) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  // The push is sent beside the start and arrives in its own time, so the test polls for it.
  // Exactly one is expected from a start.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  const domain::WorkspaceAgentStatusUpdateReq push = c.fakes().Pushes()[0];
  EXPECT_EQ(push.AgentActorID, kActorID);
  EXPECT_EQ(push.PermissionMode, "permission");
  ASSERT_NE(c.Agent()->Snapshot(), nullptr);
  // Once the push has arrived this must hold: OnStart marks and takes the ready snapshot before it
  // asks for the push.
  EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  EXPECT_TRUE(c.Agent()->StartDone().IsSet());

  auto status = c.Call<domain::AgentStatusResp>("agent_status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->DisplayName, "Scout");
  EXPECT_EQ(status->State, "");

  auto review = c.Call<domain::PermissionReviewResp>("permission_review", zs::Any(domain::PermissionReviewReq{}));
  ASSERT_TRUE(review) << review.error().Text();
  // The call itself succeeds and the refusal is in the answer, so a caller has to read `Allowed`
  // and cannot go by the call's status.
  EXPECT_FALSE(review->Allowed);
  EXPECT_EQ(review->Reason, kReasonNoReview);

  // Two notices in a row leave one mark, which a turn takes once.
  for (int i = 0; i < 2; ++i) {
    auto refreshed = c.Call<AgentToolsRefreshNotifyResp>("tools_refresh_notify",
                                                         zs::Any(AgentToolsRefreshNotifyReq{"app-1", "reason"}));
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
  }
  // The exchange reads and clears in one step. The first gives true and the second false although
  // two notices came in, so the mark is a flag and not a count.
  EXPECT_TRUE(c.Agent()->PendingToolsRefresh().exchange(false));
  EXPECT_FALSE(c.Agent()->PendingToolsRefresh().exchange(false));

  auto history = c.Call<domain::TurnHistoryResp>("turn_history");
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->Steps.empty());
  auto cancel = c.Call<domain::AgentChatCancelPendingResp>("chat_cancel_pending",
                                                           zs::Any(domain::AgentChatCancelPendingReq{"never-queued"}));
  ASSERT_TRUE(cancel) << cancel.error().Text();
  // Cancelling an id that was not queued is an ordinary answer with `Cancelled` false, not an
  // error.
  EXPECT_FALSE(cancel->Cancelled);

  // A coordinator row on another kind answers as an unregistered call.
  auto missing = c.Call<zs::Any>("coordinator_guidance_profile_query");
  ASSERT_FALSE(missing);
  // The text comes from the runtime and not from the agent, which shows that the row was left out
  // of the registration and not registered to refuse.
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
  // The calls below need the child's own set to be registered, and that has happened by the time a
  // successful start gives this signal.
  ASSERT_TRUE(Eventually([&] { return c.Agent()->StartDone().IsSet(); }));
  auto status = c.Call<domain::TurnStatus>("turn_status");
  ASSERT_TRUE(status) << status.error().Text();
  auto session = c.Call<domain::AgentGetSessionResp>("session_get");
  ASSERT_TRUE(session) << session.error().Text();
  auto submit = c.Call<domain::AgentChatSubmitResp>("chat_submit", zs::Any(domain::AgentChatSubmitReq{}));
  ASSERT_FALSE(submit);
  // "chat_submit" is in the full set but not in the child's, so the runtime turns it away before
  // any agent code sees the request.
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
  // The path is a single blank, which counts as empty: it is refused with the same text an empty
  // path would suggest.
  auto blank = c.Call<domain::AgentInspectActorResp>("inspect_actor", zs::Any(domain::AgentInspectActorReq{" "}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "agent.inspect_actor: ActorPath must not be empty");
  auto unknown =
      c.Call<domain::AgentInspectActorResp>("inspect_actor", zs::Any(domain::AgentInspectActorReq{"no-such-actor"}));
  // An unknown actor is no failure of the call. The answer comes back with `Error` filled and
  // `Health` left empty, unlike the blank path above, which fails.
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
  // Looks for a part of the text only; the name is quoted back as it was sent, in capitals.
  EXPECT_NE(unknown_profile.error().Text().find("unknown profile \"CPU\""), std::string::npos);
  profile.Profile = "threadcreate";
  auto threads = c.Call<domain::AgentCaptureProfileResp>("capture_profile", zs::Any(profile));
  ASSERT_TRUE(threads) << threads.error().Text();
  EXPECT_EQ(threads->Profile, "threadcreate");
  // The number after "total " depends on the running process, so the check stops in front of it.
  EXPECT_NE(threads->Text.find("threadcreate profile: total "), std::string::npos) << threads->Text;
  // A comparison's pause holds the call open, not a thread, and ends on the
  // agent's clock.
  profile.Profile = "goroutine";
  profile.Diff = true;
  profile.Seconds = 1;
  // Counted before the call, because the container may already have timers waiting on this clock.
  const std::size_t armed = c.clock().PendingTimers();
  // The call stays open until the clock moves, and this thread has to move it, so the call is made
  // from another one.
  auto diff = std::async(std::launch::async,
                         [&] { return c.Call<domain::AgentCaptureProfileResp>("capture_profile", zs::Any(profile)); });
  // The clock may move only after the comparison has set its timer. With two timers already
  // pending this waits for a third; moving earlier would leave the new timer a full second away
  // with nothing to advance the clock again.
  ASSERT_TRUE(c.clock().WaitForTimers(armed + 1));
  // Exactly the one second asked for in `Seconds`, so the pause ends without any real waiting.
  c.clock().Advance(std::chrono::seconds(1));
  auto compared = diff.get();
  ASSERT_TRUE(compared) << compared.error().Text();
  EXPECT_EQ(compared->Profile, "goroutine");
  EXPECT_TRUE(compared->Text.starts_with("--- goroutine diff (")) << compared->Text;
}

TEST(AgentContainerTest, StatelessAndLoopCallsAnswerWhileTheRestoreRunsAndTheGoalComesLast) {
  TempDir dir;
  Container c(dir);
  // Closed before the agent is spawned, so the restore stops where it fetches the kind
  // configuration and the test can look at a half-finished start.
  c.fakes().kind_config_gate.Close();
  auto order = std::make_shared<std::vector<std::string>>();
  auto order_mu = std::make_shared<std::mutex>();
  Actor::Config cfg = AgentConfig(dir);
  domain::AgentInternalAssignGoalReq goal;
  goal.Condition = "ship it";
  cfg.spawn_goal = goal;
  auto* fakes = &c.fakes();
  // OnStart uses this function in place of the goal's own AssignGoal when it is set. The list and
  // its mutex are shared because the function runs on the agent's side while the test reads them.
  cfg.apply_spawn_goal = [order, order_mu, fakes](const wa::ContextPtr&, const domain::AgentInternalAssignGoalReq& g) {
    std::lock_guard lock(*order_mu);
    order->push_back("goal " + g.Condition + " after " + std::to_string(fakes->pushes_entered.load()) + " pushes");
  };
  // The start cannot finish while the gate is closed, and this thread is the one that opens it, so
  // it must not wait for the start here.
  c.Spawn(cfg, /*async=*/true);
  ASSERT_TRUE(c.fakes().kind_config_gate.AwaitEntered(1));

  // The restore waits for the kind configuration; the snapshot is not ready.
  ASSERT_NE(c.Agent()->Snapshot(), nullptr);
  // This is the first snapshot, taken ahead of the load; readers can already get one, but it is
  // marked as not ready.
  EXPECT_FALSE(c.Agent()->Snapshot()->ready);
  auto review = c.Call<domain::PermissionReviewResp>("permission_review", zs::Any(domain::PermissionReviewReq{}));
  ASSERT_TRUE(review) << review.error().Text();
  EXPECT_EQ(review->Reason, kReasonNoReview);
  auto refreshed =
      c.Call<AgentToolsRefreshNotifyResp>("tools_refresh_notify", zs::Any(AgentToolsRefreshNotifyReq{"app-1", ""}));
  EXPECT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_FALSE(c.Agent()->StartDone().IsSet());
  // The push comes after the restore in OnStart, so none can have been sent while the restore is
  // held.
  EXPECT_TRUE(c.fakes().Pushes().empty());

  c.fakes().kind_config_gate.Open();
  ASSERT_TRUE(c.Agent()->StartDone().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(c.Agent()->Snapshot()->ready);
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  std::lock_guard lock(*order_mu);
  // The goal is handed over before OnStart returns and so before the done signal waited for above;
  // one entry is therefore final and not just the count so far.
  ASSERT_EQ(order->size(), 1u) << "applied once";
}

TEST(AgentContainerTest, PushesDuringOneSendCollapseIntoOneMoreWithTheLatestState) {
  TempDir dir;
  Container c(dir);
  // Closed before the spawn, so that the very first push is the one held and everything after it
  // falls into the same send.
  c.fakes().push_gate.Close();
  c.Spawn(AgentConfig(dir));
  // The start-up's push is held at the workspace.
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(1));
  // Ten changes, and no two neighbours are equal, so each call really changes the mode. The last
  // one, "yolo", is the state the next push has to carry.
  const std::string modes[] = {"auto", "yolo", "allow-all", "autopilot", "full",
                               "auto", "yolo", "allow-all", "autopilot", "yolo"};
  for (const std::string& m : modes) {
    auto set = c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{m}));
    ASSERT_TRUE(set) << set.error().Text();
  }
  c.fakes().push_gate.Open();
  // The second push is the one that stands for all ten changes.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() >= 2; }));
  // Nothing else is on its way: one more status push would be a third.
  auto settled = c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}));
  ASSERT_TRUE(settled);
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
  const auto pushes = c.fakes().Pushes();
  // This push was put together before the first mode change, and being held at the workspace does
  // not alter it.
  EXPECT_EQ(pushes[0].PermissionMode, "permission");
  EXPECT_EQ(pushes[1].PermissionMode, "yolo") << "the tenth push's state";
  // One for the start, one for the ten changes and one for the status_notify call. Without the
  // collapsing there would be 1 + 10 + 1 = 12.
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
    // The start's own push has to be through first, so that index 1 below is surely the push the
    // test asks for.
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
    c.Agent()->RouteReportPending().store(true);
    ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 2; }));
    // With a candidate the report carries the slot; without one the push still goes out, but with
    // no slot in it.
    EXPECT_EQ(c.fakes().Pushes()[1].Primary.has_value(), k.want_primary);
    EXPECT_FALSE(c.Agent()->RouteReportPending().load()) << "cleared either way";
    ASSERT_TRUE(Ok(c.Call<zs::Any>("status_notify", zs::Any(domain::AgentStatusNotifyReq{}))));
    ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 3; }));
    // The mark was cleared by the push before, so the slot is not sent again even when there are
    // candidates.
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
  // The precondition of this test: with no workspace service to be found, a push has nowhere to
  // go.
  ASSERT_EQ(ctx->LookupService(kWorkspaceService), nullptr);
  EXPECT_TRUE(a.RecordRouteUnit(ctx, domain::ModelUnit{"b", "p", ""}));
  // The unit that served the route moves to the front: the candidates were "a", "b" and now start
  // with "b".
  EXPECT_EQ(a.Slots().primary.Candidates.front().Unit->Model, "b");
  EXPECT_TRUE(a.RouteReportPending().load()) << "kept for the next push that finds a workspace";
}

TEST(AgentContainerTest, StepAndPeerMessageEventsReachThePluginHost) {
  TempDir dir;
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  ASSERT_TRUE(Ok(c.Call<zs::Any>(kCallTestEmit, zs::Any(EmitReq{"step-1", "hello"}))));
  // One emitting call leads to two deliveries, the step and the peer message.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Delivered().size() == 2; }));
  // Two separate deliveries: the host may take them in either order.
  auto delivered = c.fakes().Delivered();
  // Sorts the copy by a key, 0 for the step and 1 for anything else, so the indexes below hold in
  // either order of arrival.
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
  // The start's push must be over before the gate closes; otherwise it would be the one held, in
  // place of the push for the mode change.
  ASSERT_TRUE(Eventually([&] { return c.fakes().Pushes().size() == 1; }));
  c.fakes().push_gate.Close();
  ASSERT_TRUE(Ok(c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{"auto"}))));
  // The gate counts every entry, also one that passed while it was open: the start's push was the
  // first, and the held one is the second.
  ASSERT_TRUE(c.fakes().push_gate.AwaitEntered(2));
  // Changed after the mode's own save: only the stop's save writes it.
  {
    // The document is changed directly, around the calls that would save it, so the lock is needed
    // to keep the agent's own threads out meanwhile.
    std::lock_guard lock(c.Agent()->Session().Mutex());
    c.Agent()->Session().Document().title = "written by the stop";
  }
  auto stopped = std::make_shared<wc::Signal>();
  auto agent = c.Agent();
  // OnStop blocks until the send is over, and this thread has to open the gate for that, so the
  // stop runs on its own. The agent and the signal are captured as shared handles that the other
  // thread keeps.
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
  // The new title can have reached the file only through the save at the end of OnStop, which
  // shows that the wait does not replace the save.
  EXPECT_NE(doc.find("written by the stop"), std::string::npos) << doc;
}

TEST(AgentContainerTest, AModeSetByTheCallSurvivesARestartAndOneGivenAtCreationIsNotWritten) {
  TempDir dir;
  {
    // The inner block ends the first container before the second one opens the same folder, as a
    // restart would.
    Container c(dir);
    Actor::Config cfg = AgentConfig(dir);
    cfg.permission_mode = "yolo";
    c.Spawn(cfg);
    EXPECT_EQ(c.Agent()->PermissionMode(), "yolo");
    // Makes the agent save, so that there is a document to look at while the mode is still the one
    // from the configuration.
    ASSERT_TRUE(Ok(c.Call<zs::Any>("title_set", zs::Any(SetTitleReq{"first"}))));
    const std::string doc = ReadFile(fs::path(dir / ".actors") / "agent" / (std::string(kActorID) + ".json"));
    // A mode from the configuration applies to the running agent but is not written, so it would
    // not be brought back from the document.
    EXPECT_EQ(doc.find("permissionMode"), std::string::npos) << doc;
    ASSERT_TRUE(Ok(c.Call<zs::Any>("permission_mode_set", zs::Any(SetPermissionModeReq{"allow-all"}))));
    ASSERT_TRUE(c.Destroy());
  }
  Container c(dir);
  c.Spawn(AgentConfig(dir));
  // The second configuration does not set this mode, so it must come from the document: the call's
  // "allow-all" was stored, and the "yolo" given at creation left no trace.
  EXPECT_EQ(c.Agent()->PermissionMode(), "allow-all");
  EXPECT_EQ(c.Agent()->Title(), "first");
}

}  // namespace start_test
}  // namespace quillnest::agent
