// The agent's call table and its registration in table order, and the
// pause and resume of the agent as a whole: as the workspace relays them on
// behalf of another agent or the user, a running turn pauses as the user's
// own pause does, a workflow waiting between its turns pauses its whole
// map, and an idle agent answers that nothing was sent.
#include "pkg/actor/agent/agent_calls.h"
#include "pkg/actor/agent/core/refused_save.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/chat/chat_wing.h"
#include "pkg/actor/agent/children/children_wing.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/coordinator/coordinator_wing.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "pkg/actor/agent/config/config_wing.h"
#include "pkg/actor/agent/debug/debug_wing.h"
#include "pkg/actor/agent/handoffs/handoffs_wing.h"
#include "pkg/actor/agent/media/media_wing.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/actor/agent/session/turn_actions.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/actor/agent/tasks/tasks_wing.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"

namespace quillnest::agent {

// The JSON key is "AppId" while the member is AppID, so a sender must use the JSON spelling. An
// empty Reason is left out of the JSON. The handler of "tools_refresh_notify" reads neither field.
ZARVO_RECORD_DEFINE(AgentToolsRefreshNotifyReq, "agent", ZARVO_FIELD(AppID, "AppID", R"(json:"AppId")"),
                    ZARVO_FIELD(Reason, "Reason", R"(json:"Reason,omitempty")"));
// It has no fields, yet it is a type of its own: the handler returns it as a response record,
// unlike the rows that answer with a bare Status.
ZARVO_RECORD_DEFINE(AgentToolsRefreshNotifyResp, "agent");

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// Goes out with the registration of "open_ssh_session" through Described, so this text is what a
// caller reads about the call; a change of wording changes what callers are told.
constexpr std::string_view kSshDescription =
    "Open an interactive SSH shell session on a remote host. Before opening, check sshmanager.session_list for an "
    "existing session on the same host and reuse its sessionId with sshmanager.shell_run — do not open duplicate "
    "sessions. The desktop right panel opens a terminal tab bound to the session. Returns the session ID for "
    "shell_input/shell_stream calls. Only available in the desktop client; in headless mode the session is created "
    "but no terminal tab appears.";
constexpr std::string_view kSshHostIdDescription = "ID of the saved SSH host to connect to (from sshmanager.host_list)";
// Used by both registrations of "skill_use", the agent's and the child's, since both option
// builders pass a row's description on.
constexpr std::string_view kSkillUseDescription =
    "Invoke a mounted skill by skillId and receive its workflow instructions. The skill must be mounted first; each "
    "skill can be used at most once per session.";

constexpr Lane kPure = Lane::kPure;
constexpr Lane kOwner = Lane::kOwner;
constexpr Lane kExec = Lane::kExec;
constexpr Lane kCoord = Lane::kCoord;
constexpr wa::Visibility kPublic = wa::kVisibilityPublic;
constexpr wa::Visibility kAdmin = wa::kVisibilityAdmin;
constexpr wa::Visibility kInternal = wa::kVisibilityInternal;

// The fields not given here keep the defaults of CallRow, and the option builders skip the texts
// that are empty. A row without an effect therefore registers with no effect option at all, which
// is not the same as the effect "none".
constexpr CallRow Row(int n, std::string_view id, Lane lane, wa::Visibility visibility, std::string_view effect = {}) {
  CallRow r;
  r.row = n;
  r.call_id = id;
  r.lane = lane;
  r.visibility = visibility;
  r.effect = effect;
  return r;
}
// Takes the row by value and returns the changed copy, as the two helpers below do, so they can be
// nested around Row in a constant expression. For example, row 78 is called as "task_create" and
// carries the tool name "create_task".
constexpr CallRow Tool(CallRow r, std::string_view tool_name) {
  r.tool_name = tool_name;
  return r;
}
// Describes the call and at most one parameter. OptionsOf looks at the parameter's name alone, so
// a parameter description given without a name has no effect.
constexpr CallRow Described(CallRow r, std::string_view description, std::string_view param = {},
                            std::string_view param_description = {}) {
  r.description = description;
  r.param_name = param;
  r.param_description = param_description;
  return r;
}
// The format must hold one {} for the cause's text. It replaces the common registration error for
// this row only; it does not change the errors the call itself answers with.
constexpr CallRow Failing(CallRow r, std::string_view error_format) {
  r.error_format = error_format;
  return r;
}

// The order here is the order of registration. RegisterCalls also finds its extra steps by row
// number (1, 2, the first message row and the coordinator range), so inserting a row in the middle
// means renumbering the later ones and adjusting the constants that name those rows. Each call id
// must match, letter for letter, the id its handler is looked up by.
constexpr CallRow kTable[] = {
    Row(1, "agent_run", kExec, kInternal),
    Row(2, "internal_start_turn", kOwner, kInternal),
    Row(3, "internal_assign_goal", kOwner, kInternal),
    Row(4, "internal_resume_from_review", kOwner, kInternal),
    Row(5, "chat_submit", kOwner, kPublic, "irreversible"),
    Failing(Row(6, "coordinator_guidance_profile_query", kPure, kPublic, "none"),
            "agent: register coordinator guidance query: {}"),
    Failing(Row(7, "coordinator_guidance_profile_update", kOwner, kPublic, "mutating"),
            "agent: register coordinator guidance update: {}"),
    Failing(Row(8, "coordinator_guidance_profile_clear", kOwner, kPublic, "irreversible"),
            "agent: register coordinator guidance clear: {}"),
    Failing(Row(9, "coordinator_guidance_profile_increment", kOwner, kPublic, "mutating"),
            "agent: register coordinator guidance increment: {}"),
    Row(10, "coordinator_ingest_glass_transcript", kCoord, kInternal),
    Row(11, "coordinator_ingest_glass_event", kCoord, kInternal),
    Row(12, "coordinator_lifecycle_notify", kCoord, kInternal),
    Row(13, "coordinator_wearable_notify", kPure, kInternal),
    Row(14, "coordinator_wearable_call", kPure, kInternal),
    Row(15, "chat_cancel_pending", kOwner, kPublic, "irreversible"),
    Row(16, "turn_cancel", kOwner, kPublic, "irreversible"),
    Row(17, "turn_pause", kOwner, kPublic, "reversible"),
    Row(18, "turn_resume", kOwner, kPublic, "irreversible"),
    Row(19, "agent_pause", kOwner, kPublic, "reversible"),
    Row(20, "agent_resume", kOwner, kPublic, "irreversible"),
    Row(21, "turn_answer", kOwner, kPublic, "irreversible"),
    Row(22, "turn_complete", kOwner, kInternal),
    Row(23, "permission_review", kPure, kInternal),
    Row(24, "permission_mode_set", kOwner, kPublic, "mutating"),
    Row(25, "session_undo", kOwner, kPublic, "irreversible"),
    Row(26, "session_fork", kPure, kPublic, "none"),
    // Open as the other history calls are; the agent holds the caller to
    // its role itself.
    Row(27, "session_import", kOwner, kPublic, "irreversible"),
    Row(28, "session_export_range", kPure, kPublic, "none"),
    Row(29, "session_import_turns", kOwner, kAdmin),
    Row(30, "session_get", kPure, kPublic, "none"),
    Row(31, "session_summary", kPure, kPublic, "none"),
    Row(32, "session_stats", kPure, kPublic, "none"),
    Row(33, "turns_list", kPure, kPublic, "none"),
    Row(34, "inspect_pages", kPure, kPublic, "none"),
    Row(35, "list_callables", kPure, kPublic, "none"),
    // Administrator calls: they invoke other actors' calls by hand (in the
    // caller's name) and run any script in the user's page.
    Row(36, "invoke_callable", kPure, kAdmin),
    Row(37, "internal_refresh_worktree_status", kCoord, kInternal),
    Row(38, "frontend_debug", kPure, kAdmin),
    Row(39, "inspect_actor", kOwner, kPublic, "none"),
    Row(40, "capture_profile", kPure, kPublic, "irreversible"),
    Row(41, "agent_status", kPure, kPublic, "none"),
    Row(42, "component_mount", kOwner, kPublic, "reversible"),
    Row(43, "component_unmount", kOwner, kPublic, "reversible"),
    Row(44, "component_set_enabled", kOwner, kPublic, "reversible"),
    Row(45, "component_list", kPure, kPublic, "none"),
    Row(46, "component_snapshot", kPure, kPublic, "none"),
    Row(47, "modes_unload_all", kOwner, kPublic, "reversible"),
    Row(48, "scheduler_bind", kOwner, kPublic, "reversible"),
    Row(49, "scheduler_unbind", kOwner, kPublic, "reversible"),
    Row(50, "tools_refresh_notify", kCoord, kAdmin, "none"),
    Row(51, "context_budget", kPure, kPublic, "none"),
    Row(52, "prompt_artifact", kPure, kPublic, "none"),
    Row(53, "compiled_prompt", kPure, kPublic, "none"),
    Row(54, "turn_status", kPure, kPublic, "none"),
    Row(55, "turn_middleware", kPure, kPublic, "none"),
    Row(56, "turn_history", kPure, kPublic, "none"),
    Row(57, "read_snapshot", kPure, kPublic, "none"),
    Row(58, "resolve_child_slot", kPure, kInternal),
    Row(59, "image_generate", kPure, kInternal),
    Row(60, "image_recognize", kPure, kInternal),
    Row(61, "video_generate", kPure, kInternal),
    Row(62, "open_global_browser", kPure, kPublic, "none"),
    Row(63, "show_page_thumbnail", kOwner, kPublic, "none"),
    Described(Row(64, "open_ssh_session", kPure, kPublic, "irreversible"), kSshDescription, "HostId",
              kSshHostIdDescription),
    Row(65, "explore_progress", kOwner, kInternal),
    Row(66, "explore_complete", kOwner, kInternal),
    Row(67, "compact", kExec, kInternal),
    Row(68, "status_notify", kCoord, kInternal),
    Row(69, "title_set", kOwner, kInternal),
    Row(70, "plan_submit", kOwner, kInternal),
    Row(71, "workflow_plan_submit", kExec, kInternal),
    Row(72, "goal_submit", kOwner, kInternal),
    Row(73, "goal_card_submit", kOwner, kInternal),
    Row(74, "workflow_start", kExec, kPublic, "irreversible"),
    Row(75, "workflow_stop", kOwner, kPublic, "irreversible"),
    Row(76, "workflow_pause_all", kOwner, kPublic, "reversible"),
    Row(77, "turn_assess", kOwner, kInternal),
    Tool(Row(78, "task_create", kOwner, kPublic, "none"), "create_task"),
    Tool(Row(79, "task_update", kOwner, kPublic, "none"), "update_task"),
    Row(80, "task_list", kPure, kPublic, "none"),
    Row(81, "task_delete", kOwner, kPublic, "none"),
    Row(82, "task_cancel", kOwner, kPublic, "none"),
    Row(83, "memory_save", kOwner, kPublic, "mutating"),
    Row(84, "memory_recall", kPure, kPublic, "none"),
    Failing(Row(85, "memory_snapshot", kPure, kPublic, "none"), "agent: register memory.snapshot: {}"),
    Row(86, "memory_dream", kOwner, kPublic, "irreversible"),
    Row(87, "memory_weave_apply", kOwner, kInternal),
    Row(88, "message_receive", kOwner, kInternal),
    Row(89, "message_list", kPure, kPublic, "none"),
    Row(90, "message_clear", kOwner, kPublic, "irreversible"),
    Row(91, "agent_configure", kOwner, kAdmin),
    Row(92, "agent_bind_app", kOwner, kInternal),
    Row(93, "compaction_configure", kOwner, kPublic, "mutating"),
    Row(94, "storage_configure", kOwner, kPublic, "mutating"),
    // Completes a text with the agent's model: it spends the user's credit
    // at the provider, so it is no read.
    Row(95, "complete_message", kExec, kPublic, "mutating"),
    Row(96, "messages_list", kPure, kPublic, "none"),
    // The workspace relays reads of another agent's conversation after
    // checking the caller's right to read it; a public call would let any
    // client read around that check.
    Row(97, "message_read", kPure, kInternal),
    Row(98, "thinking_get_registry", kPure, kPublic, "none"),
    Row(99, "thinking_set_level", kOwner, kPublic, "reversible"),
    Described(Row(100, "skill_use", kOwner, kPublic, "mutating"), kSkillUseDescription),
    Failing(Row(101, "skill_mount", kExec, kPublic, "mutating"), "agent: register skill_mount compatibility: {}"),
    Row(102, "memory_forget", kOwner, kPublic, "irreversible"),
    Row(103, "child_tool_grant", kPure, kInternal),
    Row(104, "child_ask", kOwner, kInternal),
};
// Stops the build when a row is added or lost without this count being changed. It counts rows
// only, so the numbers and their order have to be kept right by hand.
static_assert(std::size(kTable) == 104);

// The error of a failed step, in its own wording.
zb::Status Wrap(std::string_view format, const zb::Error& cause) {
  // The format comes from a variable, hence fmt::runtime: placeholders are checked when the error
  // is built, not at compile time, and a format asking for more than the one argument would throw.
  // The cause goes along as an error besides being in the text.
  return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause));
}

// A child's calls, in registration order; each takes its lane and
// visibility from the table.
constexpr std::array<std::string_view, 20> kChildCalls = {
    "agent_run",       "turn_cancel",     "turn_answer",           "turn_complete",      "turn_status",
    "turn_middleware", "turn_history",    "agent_status",          "context_budget",     "compaction_configure",
    "inspect_pages",   "prompt_artifact", "compiled_prompt",       "session_fork",       "session_get",
    "session_summary", "turns_list",      "thinking_get_registry", "thinking_set_level", "permission_mode_set"};

// Searches by id rather than by number, so the child's list does not depend on the row numbers.
// The pointer leads into the constant table and stays valid for the whole run; it is null for an
// id the table lacks.
const CallRow* ChildRowOf(std::string_view call_id) {
  for (const CallRow& row : kTable) {
    if (row.call_id == call_id) return &row;
  }
  return nullptr;
}

// The same as OptionsOf but without the tool name and the parameter description. "agent_run" gets
// its visibility and the exec loop; "turn_status" gets its visibility and the effect "none".
wa::RegisterOptions ChildRowOptions(const CallRow& row) {
  wa::RegisterOptions opts{wa::WithVisibility(row.visibility)};
  // Only the exec and coordinator loops are named, the two that the agent registers itself. Pure
  // and owner rows go without a loop option.
  if (row.lane == Lane::kExec || row.lane == Lane::kCoord)
    opts.push_back(wa::WithLoop(std::string(LaneName(row.lane))));
  if (!row.effect.empty()) opts.push_back(wa::WithEffect(std::string(row.effect)));
  if (!row.description.empty()) opts.push_back(wa::WithDescription(std::string(row.description)));
  return opts;
}

// Adds an option only for what the row sets. "task_create" ends with three: visibility, effect and
// tool name. "open_ssh_session" ends with four: visibility, effect, description and the parameter
// "HostId".
wa::RegisterOptions OptionsOf(const CallRow& row) {
  wa::RegisterOptions opts{wa::WithVisibility(row.visibility)};
  if (row.lane == Lane::kExec || row.lane == Lane::kCoord)
    opts.push_back(wa::WithLoop(std::string(LaneName(row.lane))));
  if (!row.effect.empty()) opts.push_back(wa::WithEffect(std::string(row.effect)));
  if (!row.tool_name.empty()) opts.push_back(wa::WithToolName(std::string(row.tool_name)));
  if (!row.description.empty()) opts.push_back(wa::WithDescription(std::string(row.description)));
  if (!row.param_name.empty()) {
    opts.push_back(wa::WithParams({wa::ParamDesc{std::string(row.param_name), std::string(row.param_description)}}));
  }
  return opts;
}

}  // namespace

// Gives the whole table, which is more than a given agent may have registered: the coordinator's
// rows and the rows without a handler are in it too. The span looks at constant data and never
// dangles.
std::span<const CallRow> CallTable() { return kTable; }

std::string_view LaneName(Lane lane) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a lane is added.
  switch (lane) {
    case Lane::kPure: return wa::kLoopPure;
    case Lane::kOwner: return wa::kLoopOwner;
    case Lane::kExec: return kLoopExec;
    case Lane::kCoord: return kLoopCoord;
  }
  // Reached only by a value outside the four lanes; it then falls back to the owner loop.
  return wa::kLoopOwner;
}

// A row without a response answers empty success (a reply, not a one-way
// message), so its handlers return a Status.
wa::Handler Actor::HandlerFor(std::string_view call_id) {
  // Each wing is asked in turn and gives an empty handler for a row that is not its own. The first
  // handler found wins, so if two wings answered the same id the earlier one would take it, and
  // the ids compared further down are reached only when every wing has declined.
  if (wa::Handler chat = chat_->HandlerFor(call_id)) return chat;
  if (wa::Handler skill = skills_->HandlerFor(call_id)) return skill;
  if (wa::Handler config = config_->HandlerFor(call_id)) return config;
  if (wa::Handler goal = goal_->HandlerFor(call_id)) return goal;
  if (wa::Handler memory = memory_->HandlerFor(call_id)) return memory;
  if (wa::Handler task = tasks_->HandlerFor(call_id)) return task;
  if (wa::Handler coordinator = coordinator_->HandlerFor(call_id)) return coordinator;
  if (wa::Handler plan = plans_->HandlerFor(call_id)) return plan;
  if (wa::Handler workflow = workflows_->HandlerFor(call_id)) return workflow;
  if (wa::Handler pause = PauseResumeHandlerFor(call_id)) return pause;
  if (wa::Handler core = core_calls_->HandlerFor(call_id)) return core;
  if (wa::Handler handoff = handoffs_->HandlerFor(call_id)) return handoff;
  if (wa::Handler image = media_->HandlerFor(call_id)) return image;
  if (wa::Handler debug = debug_->HandlerFor(call_id)) return debug;
  if (wa::Handler child = children_->HandlerFor(call_id)) return child;
  if (wa::Handler run = run_->HandlerFor(call_id)) return run;
  if (call_id == context::kCallAgentRun) {
    // Answers nothing, so it is never waited for: a turn started at the end
    // of a run, on this same loop, queues behind it instead of being refused
    // as a wait on itself.
    // The turn's messages wait beside the call (TakeHandedMessages): the
    // run takes them first, so that a stale run does not leave them behind.
    return [this](wa::ContextPtr ctx, domain::TurnStartReq req) { (void)HandleRun(ctx, std::move(req)); };
  }
  if (call_id == session::kCallChatCancelPending) {
    return [this](wa::ContextPtr ctx,
                  domain::AgentChatCancelPendingReq req) -> zb::Result<domain::AgentChatCancelPendingResp> {
      zb::Result<domain::AgentChatCancelPendingResp> resp = session::HandleCancelPendingSubmit(ctx, Session(), req);
      // The store's refusal; a request without a message id fails as it is.
      if (!resp && !req.MessageID.empty()) return zb::Fail(ChangeNotSaved(kPrefixChatCancelPending, resp.error()));
      // Pushed only when a submit was really cancelled; a request that succeeds without cancelling
      // anything leaves the status alone.
      if (resp && resp->Cancelled) NotifyWorkspaceStatus(ctx);  // the list shows the queued submits
      return resp;
    };
  }
  // Refuses whatever is asked, without reading the request or the agent's state. The refusal is a
  // successful answer with Allowed false and a reason, so the caller gets a verdict to act on and
  // not a failed call.
  if (call_id == "permission_review") {
    return [](wa::PureContextPtr, domain::PermissionReviewReq) {
      domain::PermissionReviewResp resp;
      resp.Allowed = false;
      resp.Reason = std::string(kReasonNoReview);
      return resp;
    };
  }
  if (call_id == "permission_mode_set") {
    return
        [this](wa::ContextPtr ctx, SetPermissionModeReq req) -> zb::Status { return SetPermissionMode(ctx, req.Mode); };
  }
  // Only raises the flag and answers at once; no refresh is done here. Several notices that arrive
  // before the flag is taken down count as one.
  if (call_id == "tools_refresh_notify") {
    return [this](wa::ContextPtr, AgentToolsRefreshNotifyReq) {
      PendingToolsRefresh().store(true);
      return AgentToolsRefreshNotifyResp{};
    };
  }
  if (call_id == "read_snapshot") {
    return [this](wa::PureContextPtr, session::ReadSnapshotReq req) { return Storage().HandleReadSnapshot(req); };
  }
  // The request serves as a nudge and carries nothing the handler reads. Success means the push
  // was asked for, not that the workspace has received it.
  if (call_id == "status_notify") {
    return [this](wa::ContextPtr ctx, domain::AgentStatusNotifyReq) -> zb::Status {
      NotifyWorkspaceStatus(ctx);
      return {};
    };
  }
  if (call_id == components::kCallComponentMount) {
    return [this](wa::ContextPtr ctx, domain::AgentComponentMountReq req) { return Mounted().HandleMount(ctx, req); };
  }
  // Only the card's id and the confirmation are handed on; the other component calls that take a
  // request pass it whole.
  if (call_id == components::kCallComponentUnmount) {
    return [this](wa::ContextPtr ctx, domain::AgentComponentUnmountReq req) {
      return Mounted().HandleUnmount(ctx, req.CardID, req.Confirm);
    };
  }
  if (call_id == components::kCallComponentSetEnabled) {
    return [this](wa::ContextPtr ctx, domain::AgentComponentSetEnabledReq req) {
      return Mounted().HandleSetEnabled(ctx, req);
    };
  }
  if (call_id == components::kCallComponentList) {
    return [this](wa::PureContextPtr ctx, domain::AgentComponentListReq) { return Mounted().HandleList(ctx); };
  }
  // Answers from the snapshot already published, so this read on the pure lane does not ask for a
  // new one to be built.
  if (call_id == components::kCallComponentSnapshot) {
    return [this](wa::PureContextPtr, domain::AgentComponentSnapshotReq) {
      domain::AgentComponentSnapshotResp resp;
      resp.Snapshot = Mounted().PublishedSnapshot();
      return resp;
    };
  }
  if (call_id == components::kCallModesUnloadAll) {
    return [this](wa::ContextPtr ctx, domain::AgentModesUnloadAllReq) { return Mounted().HandleModesUnloadAll(ctx); };
  }
  if (call_id == components::kCallBindApp) {
    return [this](wa::ContextPtr ctx, domain::AgentBindAppReq req) { return Mounted().HandleBindApp(ctx, req); };
  }
  // Its row is on the coordinator lane, so the refresh does not hold up the owner loop. The call
  // takes no request and answers empty success once the refresh returns.
  if (call_id == components::kCallRefreshWorktreeStatus) {
    return [this](wa::ContextPtr ctx) -> zb::Status {
      Mounted().RefreshWorktreeOffOwner(ctx);
      return {};
    };
  }
  // The response is empty, so success tells the caller that the offer raised no error but not
  // which title the agent now shows.
  if (call_id == "title_set") {
    return [this](wa::ContextPtr ctx, SetTitleReq req) -> zb::Result<SetTitleResp> {
      if (zb::Status st = OfferInferredTitle(ctx, req.Title); !st) return zb::Fail(st.error());
      return SetTitleResp{};
    };
  }
  // An empty handler makes RegisterCalls pass over the row without an error. A table id that
  // matches no wing and no branch above is thus simply absent from the agent's calls.
  return {};
}

// Walks the table once and slips the loops and event kinds in just before the rows they are tied
// to. The first failure ends the walk and is returned; what was registered before it is not taken
// back here.
zb::Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  (void)ctx->RegisterDomain(kDomainAgent);  // no service: the calls carry no domain prefix
  // Read once before the walk, so every row is judged by the same kind.
  const bool coordinator = Session().Who().kind == kCoordinatorKind;
  auto register_row = [&](const CallRow& row) -> zb::Status {
    wa::Handler handler = HandlerFor(row.call_id);
    if (!handler) return {};
    if (zb::Status st = ctx->Register(row.call_id, std::move(handler), OptionsOf(row)); !st) {
      // A row made with Failing has its own wording: a refused "memory_snapshot" reads "agent:
      // register memory.snapshot: " and then the cause. The other rows share one format, which
      // needs the call id as well to tell them apart.
      if (!row.error_format.empty()) return Wrap(row.error_format, st.error());
      return zb::Fail(zb::Error::Wrap(fmt::format(kErrRegisterCall, row.call_id, st.error().Text()), st.error()));
    }
    return {};
  };
  for (const CallRow& row : kTable) {
    // The exec loop has to exist before the first row, as "agent_run" is itself registered on it.
    if (row.row == 1) {
      if (zb::Status st = ctx->RegisterLoop(kLoopExec, wa::kStateful); !st)
        return Wrap(kErrRegisterExecLoop, st.error());
    }
    // The coordinator loop is registered for every kind of agent, not just coordinators: rows such
    // as "status_notify" and "tools_refresh_notify" run on it too.
    if (row.row == 2) {
      if (zb::Status st = ctx->RegisterLoop(kLoopCoord, wa::kStateful); !st) {
        return Wrap(kErrRegisterCoordLoop, st.error());
      }
      // Visible internally only, whereas the kind for received messages further down is public.
      if (zb::Status st = ctx->RegisterEventKind(kAIStatsEventKind, zarvo::schema::Any(domain::AIStatsRecord{}),
                                                 {wa::WithVisibility(wa::kVisibilityInternal)});
          !st) {
        return Wrap(kErrRegisterAIStatsKind, st.error());
      }
    }
    // Comes ahead of the first message row, so the event kind is known by the time the message
    // calls can be reached.
    if (row.row == kFirstMessageRow) {
      if (zb::Status st = ctx->RegisterEventKind(kAgentMessageReceivedKind, zarvo::schema::Any(domain::AgentMessage{}),
                                                 {wa::WithVisibility(wa::kVisibilityPublic)});
          !st) {
        return Wrap(kErrRegisterMessageKind, st.error());
      }
    }
    // Both ends belong to the range. For an agent of another kind the rows are skipped before the
    // store is opened, so it never touches the guidance store.
    const bool coordinator_row = row.row >= kFirstCoordinatorRow && row.row <= kLastCoordinatorRow;
    if (coordinator_row && !coordinator) continue;
    // The coordinator's guidance store opens with its rows: a coordinator
    // that cannot keep profiles does not start.
    if (row.row == kFirstCoordinatorRow) {
      if (zb::Status st = coordinator_->OpenGuidance(); !st) return st;
    }
    if (zb::Status st = register_row(row); !st) return st;
  }
  return {};
}

// A child's start-up: its smaller call set, the status push, the built-in
// mounts, then its task scheduled.
zb::Status Actor::OnStartChild(const wa::ContextPtr& ctx) {
  // A child registers the exec loop but no coordinator loop. An id added to kChildCalls must
  // therefore not be on the coordinator lane, or its registration would name a loop the child does
  // not have. "agent_run" needs the exec loop, so this comes first.
  if (zb::Status st = ctx->RegisterLoop(kLoopExec, wa::kStateful); !st) return Wrap(kErrRegisterExecLoop, st.error());
  for (std::string_view call_id : kChildCalls) {
    const CallRow* row = ChildRowOf(call_id);
    wa::Handler handler = HandlerFor(call_id);
    if (!row || !handler) continue;  // not built: never offered
    if (zb::Status st = ctx->Register(call_id, std::move(handler), ChildRowOptions(*row)); !st) {
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(children::kFmtRegisterChildCall), call_id, st.error().Text()), st.error()));
    }
  }
  // This call is registered apart from the list above, with its options written out here and not
  // taken from a table row. It is internal, and a failure is worded like that of any other child
  // call.
  if (zb::Status st =
          ctx->Register(children::kCallChildStartExplore, children_->HandlerFor(children::kCallChildStartExplore),
                        {wa::WithVisibility(wa::kVisibilityInternal)});
      !st) {
    return zb::Fail(zb::Error::Wrap(
        fmt::format(fmt::runtime(children::kFmtRegisterChildCall), children::kCallChildStartExplore, st.error().Text()),
        st.error()));
  }

  // Raised only when the primary slot has at least one candidate, and before the status push on
  // the next line, so that the push comes with the flag already set.
  if (!Slots().primary.Candidates.empty()) RouteReportPending().store(true);
  NotifyWorkspaceStatus(ctx);
  // A child carries its kind's built-in bundles as well; it saves nothing.
  skills_->SeedBuiltinComponentMounts(ctx, SeedKindConfig(ctx));
  // Follows the built-in mounts, so that the published lists take them in.
  Mounted().PublishLists();

  // Registered after the mounts and outside kChildCalls, with an error text of its own. The lane,
  // visibility and description still come from the table's row.
  if (const CallRow* row = ChildRowOf(skills::kCallSkillUse)) {
    if (zb::Status st =
            ctx->Register(skills::kCallSkillUse, skills_->HandlerFor(skills::kCallSkillUse), ChildRowOptions(*row));
        !st) {
      return Wrap(children::kFmtRegisterChildSkill, st.error());
    }
  }
  // Stays last: the task may start only when the child's calls and mounts are in place. Each
  // failure above returns earlier, so a child that could not register its calls never has its task
  // scheduled.
  children_->ScheduleTask(ctx);
  return {};
}

// ---- Pausing and resuming the agent as a whole ----

namespace {

// These two ids must equal those of rows 19 and 20, as HandlerFor is asked with the table's text.
constexpr std::string_view kCallAgentPause = "agent_pause";
constexpr std::string_view kCallAgentResume = "agent_resume";

constexpr std::string_view kFmtPauseFailed = "agent.agent_pause: {}";
constexpr std::string_view kFmtResumeFailed = "agent.agent_resume: {}";
// The one workflow state in which a pause of the agent reaches the workflow. With no turn running,
// an active workflow in any other state is answered as nothing sent.
constexpr std::string_view kStateWaiting = "waiting";

constexpr std::string_view kLogPauseDispatching = "agent: agent_pause dispatching user-level turn_pause";
constexpr std::string_view kLogPauseAllDispatched = "agent: agent_pause dispatched workflow pause-all";
constexpr std::string_view kLogPauseNoOp = "agent: agent_pause idempotent no-op";

// Builds the same kind of error as Wrap but returns it bare, since the handlers below answer with
// a Result and wrap it in Fail themselves.
zb::Error PauseWrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace

wa::Handler Actor::PauseResumeHandlerFor(std::string_view call_id) {
  if (call_id == kCallAgentPause) {
    // The request names the target and the caller for the workspace's
    // checks; the agent itself reads none of it.
    return [this](wa::ContextPtr ctx, domain::AgentPauseReq) -> zb::Result<domain::AgentPauseResp> {
      // The running turn is looked at first. A workflow that is in the middle of a turn is thus
      // paused through that turn, and the pause of the whole map is left for the time between
      // turns.
      if (TurnEngine()) {
        ctx->Logger()->Info(kLogPauseDispatching, {"turn", GetActiveTurnRef()});
        if (zb::Status st = run_->HandleTurnPause(ctx); !st) return zb::Fail(PauseWrapped(kFmtPauseFailed, st.error()));
        return domain::AgentPauseResp{.Sent = true};
      }
      // One call gives both values, so the test below does not pair a flag from one moment with a
      // state from another.
      const auto [workflow_active, state] = Session().WorkflowActiveAndState();
      if (workflow_active && state == kStateWaiting) {
        zb::Result<domain::AgentWorkflowPauseAllResp> paused = workflows_->HandleWorkflowPauseAll(ctx);
        if (!paused) return zb::Fail(PauseWrapped(kFmtPauseFailed, paused.error()));
        ctx->Logger()->Info(kLogPauseAllDispatched, {"paused", paused->PausedCount, "skipped", paused->SkippedCount});
        // Sent says that the pause was dispatched, not that something stopped: it is true even
        // when PausedCount is 0. The counts go to the log only.
        return domain::AgentPauseResp{.Sent = true};
      }
      // An agent with nothing to pause is no error: the caller gets success with Sent false, and
      // the log keeps the state that led to it.
      ctx->Logger()->Info(kLogPauseNoOp, {"state", state, "workflowActive", workflow_active});
      return domain::AgentPauseResp{.Sent = false};
    };
  }
  if (call_id == kCallAgentResume) {
    return [this](wa::ContextPtr ctx, domain::AgentResumeReq) -> zb::Result<domain::AgentResumeResp> {
      // Unlike the pause, the resume does not look at the agent's state first. Every request goes
      // to the run wing, and a refusal there comes back as an error under this call's prefix, so
      // an answer with Sent false never occurs.
      if (zb::Status st = run_->HandleTurnResume(ctx); !st) return zb::Fail(PauseWrapped(kFmtResumeFailed, st.error()));
      return domain::AgentResumeResp{.Sent = true};
    };
  }
  // Tells HandlerFor that the row is not one of these two, and it goes on to ask the core's calls.
  return {};
}

}  // namespace quillnest::agent
