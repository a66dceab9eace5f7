// Delegated children, the parent's side: the slot a child gets, the live
// children the turn engine tracks, asks and cancels through, the tools it
// lends them, the requests to the user it shows for them, and the rows of
// the call table the wing answers. No call to another actor is made while
// the registry's lock, the slot lock or the requests' lock is held.
#include "pkg/actor/agent/children/children_wing.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/turn/fork_children.h"
#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/step_fold.h"
#include "zarvo/transport/json.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Runs the parent's side of a delegated child's life. SpawnChild takes a model slot already
// chosen, has the project service start the agent and tracks its reference under the spawning
// tool-use id, which then serves for liveness, cancelling, completion and shown requests.
// HandlerFor routes the children's calls: progress goes into the turn's steps, while a completion
// untracks the child, closes its requests and hands the result to the turn or the memory sleep.
// The requests in asks_ are shared by the asking, answering and closing paths, which take what
// they need under asks_mu_ and release it before calling out.
constexpr std::string_view kCallAgentStatus = "agent_status";
constexpr std::string_view kCallChildTurnCancel = "turn_cancel";
constexpr std::chrono::seconds kChildStatusLimit{15};
constexpr std::string_view kProjectService = "project";
// Child progress takes a snapshot at most this often.
constexpr std::int64_t kProgressSnapshotNanos = 1'000'000'000;

// A child's progress as the page reads it from the step event.
struct ChildProgressView {
  // HandleExploreProgress fills this struct by position, so a field moved or added here must be
  // moved there as well; two neighbouring counts would swap without a compile error.
  std::string Phase;
  std::int32_t SearchCount = 0;
  std::int32_t ReadCount = 0;
  std::int32_t InputTokens = 0;
  std::int32_t OutputTokens = 0;
  std::string SummaryText;
  std::string Action;
  std::string ActionTarget;
  std::vector<domain::WorkItem> ActiveWork;
};
ZARVO_RECORD(ChildProgressView, "agent", ZARVO_FIELD(Phase, "Phase", R"(json:"phase")"),
             ZARVO_FIELD(SearchCount, "SearchCount", R"(json:"searchCount")"),
             ZARVO_FIELD(ReadCount, "ReadCount", R"(json:"readCount")"),
             ZARVO_FIELD(InputTokens, "InputTokens", R"(json:"inputTokens")"),
             ZARVO_FIELD(OutputTokens, "OutputTokens", R"(json:"outputTokens")"),
             ZARVO_FIELD(SummaryText, "SummaryText", R"(json:"summaryText")"),
             ZARVO_FIELD(Action, "Action", R"(json:"action")"),
             ZARVO_FIELD(ActionTarget, "ActionTarget", R"(json:"actionTarget")"),
             ZARVO_FIELD(ActiveWork, "ActiveWork", R"(json:"activeWork")"));

// A slot without candidates is left out of the spawn request altogether instead of being sent as
// an empty one.
std::optional<domain::ModelSlot> ChildSlotIfAny(const domain::ModelSlot& slot) {
  if (slot.Candidates.empty()) return std::nullopt;
  return slot;
}

// Calls `call_id` on `target` for at most `limit` under `ctx`'s life and
// waits for the answer; a handler that answers nothing ends its call with
// EOF, which is success.
zb::Status CallWithin(const wa::ContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                      const zs::Any& payload, std::chrono::seconds limit, wa::Clock& clock) {
  if (!target) return zb::Fail(zb::Error("no target"));
  wc::ContextPtr life = ctx->Lifecycle();
  // One deadline covers both making the call and waiting for its answer. An actor without a
  // lifecycle context gets the background one, so the wait is still bounded.
  auto [bound, release] = wc::WithTimeout(life ? life : wc::Background(), limit, clock);
  zb::Result<wa::CallPtr> call = target->Invoke(bound, call_id, payload);
  // The call can fail with an error or succeed with a null pointer; both end here, and the timeout
  // is released on this path as on the others.
  if (!call || !*call) {
    release();
    return zb::Fail(call ? zb::Error("call not made") : call.error());
  }
  zb::Result<zs::Any> reply = (*call)->Final(bound);
  release();
  if (reply || reply.error().Is(zb::kEOF)) return {};
  return zb::Fail(reply.error());
}

// The result refers into `slots`, so the caller must keep that object alive while using it. A
// value outside the enum falls through to the primary slot.
const domain::ModelSlot& SlotOf(const ModelSlots& slots, children::SlotName name) {
  switch (name) {
    case children::SlotName::kPrimary: return slots.primary;
    case children::SlotName::kFast: return slots.fast;
    case children::SlotName::kExecution: return slots.execution;
    case children::SlotName::kReview: return slots.review;
  }
  return slots.primary;
}

}  // namespace

ChildrenHost::~ChildrenHost() = default;

ChildrenWing::ChildrenWing(AgentCore& core, ChildrenHost& host, std::optional<ChildLink> link)
    : core_(core), host_(host), link_(std::move(link)) {}

ChildrenWing::~ChildrenWing() = default;

// The handlers capture this wing, so it must outlive them. An id that is none of these rows gives
// an empty handler. The completion and progress rows answer success whatever their handler found,
// so a child that reports on a step long over gets no error.
wa::Handler ChildrenWing::HandlerFor(std::string_view call_id) {
  if (call_id == children::kCallExploreComplete) {
    return [this](wa::ContextPtr ctx, children::ExploreCompleteReq req) -> zb::Status {
      HandleExploreComplete(ctx, req);
      return {};
    };
  }
  if (call_id == children::kCallExploreProgress) {
    return [this](wa::ContextPtr ctx, domain::ForkChildProgress req) -> zb::Status {
      HandleExploreProgress(ctx, req);
      return {};
    };
  }
  if (call_id == children::kCallResolveChildSlot) {
    return
        [this](wa::PureContextPtr ctx, children::ResolveChildSlotReq req) { return HandleResolveChildSlot(ctx, req); };
  }
  if (call_id == children::kCallChildStartExplore) {
    return [this](wa::ContextPtr ctx) -> zb::Status {
      HandleChildStartExplore(ctx);
      return {};
    };
  }
  if (call_id == children::kCallChildToolGrant) {
    return [this](wa::PureContextPtr ctx) { return HandleChildToolGrant(ctx); };
  }
  if (call_id == children::kCallChildAsk) {
    return [this](wa::ContextPtr ctx, children::ChildAskReq req) { return HandleChildAsk(ctx, req); };
  }
  return {};
}

zb::Result<domain::ModelSlot> ChildrenWing::ResolveChildSlot(const wa::PureContextPtr& ctx, std::string_view kind,
                                                             const std::optional<domain::ModelUnit>& unit) {
  if (unit && !unit->Model.empty()) {
    // A chosen unit is taken as it is: its reachability shows when the
    // child starts.
    domain::ModelSlot slot;
    // A model named without its provider cannot form a unit: the result is a slot with no
    // candidates, returned as success.
    if (unit->Provider.empty()) return slot;
    domain::ModelRef one;
    one.Kind = "unit";
    one.Unit = *unit;
    slot.Candidates.push_back(std::move(one));
    return slot;
  }
  // One copy of the slots serves the whole search, so the references SlotOf returns stay valid
  // through the loop.
  const ModelSlots slots = core_.Slots();
  for (children::SlotName name : children::ChildSlotOrder(kind)) {
    const domain::ModelSlot& slot = SlotOf(slots, name);
    // The first slot with a target that resolves wins, and it is returned whole, with all its
    // candidates. A reviewer tries review, fast, primary: if review resolves to nothing and fast
    // to one target, it gets fast.
    if (!core_.ResolveTargets(ctx, slot).empty()) return slot;
  }
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtNoChildTarget), kind)));
}

zb::Result<children::ResolveChildSlotResp> ChildrenWing::HandleResolveChildSlot(
    const wa::PureContextPtr& ctx, const children::ResolveChildSlotReq& req) {
  // A request that names no kind is treated as "general", which also decides the order in which
  // slots are tried.
  const std::string_view kind = req.ChildKind.empty() ? children::kKindGeneral : std::string_view(req.ChildKind);
  zb::Result<domain::ModelSlot> slot = ResolveChildSlot(ctx, kind, req.Unit);
  if (!slot) return zb::Fail(slot.error());
  const ModelSlots slots = core_.Slots();
  children::ResolveChildSlotResp resp;
  resp.Slot = std::move(*slot);
  // These four are passed on as the parent has them; only the slot chosen above was checked for
  // targets.
  resp.Fast = slots.fast;
  resp.Execution = slots.execution;
  resp.Review = slots.review;
  resp.Summary = slots.summary;
  // The child asks and confirms as this agent does, never more freely.
  resp.PermissionMode = core_.PermissionMode();
  return resp;
}

void ChildrenWing::TrackForkChild(const wa::ContextPtr& ctx, std::string_view tool_use_id, std::string_view child_id) {
  // Both ids are needed: one is the key the child is tracked under, the other is how its reference
  // is found.
  if (tool_use_id.empty() || child_id.empty()) return;
  wa::RefPtr ref = ResolveChildRef(ctx, child_id);
  if (!ref) {
    ctx->Logger()->Warn(children::kLogForkChildUnresolved,
                        {"tool_use_id", std::string(tool_use_id), "child_id", std::string(child_id)});
  }
  // Noted before the move on the next line, after which `ref` no longer tells whether the child
  // was found.
  const bool resolved = ref != nullptr;
  // Tracked even when the reference is null; ChildLiveness and CancelChild both test for that
  // before they call the child.
  core_.ActiveChildren().Track(std::string(tool_use_id), std::move(ref));
  ctx->Logger()->Info(children::kLogTrackedForkChild, {"tool_use_id", std::string(tool_use_id), "child_id",
                                                       std::string(child_id), "ref_resolved", resolved});
  core_.NotifyWorkspaceStatus(ctx);
}

zb::Result<zb::Time> ChildrenWing::ChildLiveness(const wa::ContextPtr& ctx, std::string_view tool_use_id) {
  const wa::RefPtr ref = core_.ActiveChildren().Get(tool_use_id);
  if (!ref) return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtChildNotActive), tool_use_id)));
  wc::ContextPtr life = ctx->Lifecycle();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kChildStatusLimit, *core_.Clock());
  // The status call and the wait for its reply share the limit of 15 seconds, so a child that
  // hangs cannot hold the caller longer than that.
  zb::Result<wa::CallPtr> call = ref->Invoke(limit, kCallAgentStatus, zs::Any());
  if (!call || !*call) {
    release();
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtChildStatusUnavailable), tool_use_id)));
  }
  zb::Result<zs::Any> reply = (*call)->Final(limit);
  release();
  if (!reply) return zb::Fail(reply.error());
  // Get gives null when the reply holds another type; the error then names the type that came.
  const auto* status = reply->Get<domain::AgentStatusResp>();
  if (!status) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(children::kFmtChildStatusType), tool_use_id, reply->TypeName())));
  }
  // Zero or less means no activity was recorded. Turned into a time, 0 would read as a child
  // silent since 1970, so it is reported as an error instead.
  if (status->ChildLastActivitySec <= 0) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtChildNoActivity), tool_use_id)));
  }
  return zb::Time::Unix(status->ChildLastActivitySec);
}

void ChildrenWing::CancelChild(const wa::ContextPtr& ctx, std::string_view tool_use_id) {
  // Fetched before the entry is removed, since the next line takes away the only way to find the
  // child by this id.
  const wa::RefPtr ref = core_.ActiveChildren().Get(tool_use_id);
  core_.ActiveChildren().Remove(tool_use_id);
  // Comes before the test for a null reference, so the requests shown for a child that was never
  // resolved are closed too.
  CloseAsksOf(ctx, tool_use_id);
  if (!ref) return;
  wc::ContextPtr life = ctx->Lifecycle();
  // The child cancels its turn and ends itself; nobody waits for that here.
  zb::Result<wa::CallPtr> call = ref->Invoke(life ? life : wc::Background(), kCallChildTurnCancel, zs::Any());
  // Closing the handle without asking for the final answer lets this return at once, which is also
  // why the call needs no timeout.
  if (call && *call) (void)(*call)->Close();
  core_.NotifyWorkspaceStatus(ctx);
}

void ChildrenWing::HandleExploreComplete(const wa::ContextPtr& ctx, const children::ExploreCompleteReq& req) {
  const domain::ForkResult& result = req.Result;
  ctx->Logger()->Info(
      children::kLogExplorationComplete,
      {"summary_len", static_cast<std::int64_t>(result.Summary.size()), "search_count",
       static_cast<std::int64_t>(result.SearchCount), "read_count", static_cast<std::int64_t>(result.ReadCount),
       "iterations", static_cast<std::int64_t>(result.Iterations)});
  // The child is untracked and its open requests are closed before the result goes out, so the
  // turn does not go on waiting for the user on behalf of a child that has ended.
  core_.ActiveChildren().Remove(req.ToolUseID);
  CloseAsksOf(ctx, req.ToolUseID);
  core_.NotifyWorkspaceStatus(ctx);
  // The dream's end belongs to the memory sleep.
  if (req.ToolUseID == kMemorySleepChild) {
    host_.FinishDream(ctx, result.Summary);
  } else {
    // Only the stored record gets the placeholder text for an empty summary.
    const std::string_view summary = result.Summary.empty() ? children::kNoFindings : std::string_view(result.Summary);
    const std::string now = core_.Clock()->Now().UTC().FormatRFC3339();
    // The session hands over its list and takes back the edited one; the time is read beforehand,
    // so nothing but the edit runs inside the callback.
    core_.Session().UpdateExploreResults([&](std::vector<domain::ExploreResult> results) {
      children::RecordExploreResult(results, req.ParentTurnID, req.ParentStepID, summary, result, now);
      return results;
    });
    // Only the turn that spawned the child receives its result. If the child of turn A ends while
    // turn B runs, the result stays in the session record and B is not given it.
    if (core_.GetActiveTurnRef() == req.ParentTurnID) {
      // The turn gets the result as the child sent it: an empty summary
      // stays empty there.
      std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
      if (!engine) {
        ctx->Logger()->Warn(children::kLogNoTurnForResult, {"turnID", req.ParentTurnID});
      } else {
        // The last member carries no error here: the child did answer, even if its summary is
        // empty.
        engine->Children().Deliver(turn::ChildResult{req.ToolUseID, result, std::nullopt});
      }
    } else {
      ctx->Logger()->Info(children::kLogResultPersisted, {"turnID", req.ParentTurnID});
    }
  }
  core_.TakeSnapshot();
}

void ChildrenWing::HandleExploreProgress(const wa::ContextPtr& ctx, const domain::ForkChildProgress& p) {
  const std::string turn_id = core_.GetActiveTurnRef();
  std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
  // Without an active turn, an engine and a step id there is no place to show the report; the
  // snapshot check below still runs.
  if (!turn_id.empty() && engine && !p.StepID.empty()) {
    // A false answer means the step takes no more progress, so the report is logged and neither
    // emitted nor stored.
    if (!engine->Children().ReportProgress(p.StepID)) {
      ctx->Logger()->Info(children::kLogStaleProgress, {"stepID", p.StepID});
    } else {
      ChildProgressView view{p.Phase,       p.SearchCount, p.ReadCount,    p.InputTokens, p.OutputTokens,
                             p.SummaryText, p.Action,      p.ActionTarget, p.ActiveWork};
      domain::StepEvent event;
      event.Kind = std::string(children::kProgressEventKind);
      event.StepID = p.StepID;
      event.TurnID = turn_id;
      // If the view cannot be written as JSON, the event still goes out, with an empty progress
      // text.
      event.Progress = zarvo::transport::MarshalJSON(zs::Any(view)).value_or(std::string());
      engine->Steps().EmitChildProgress(std::move(event));
      // The event is emitted first and flushed at once. A failed flush is only logged, and the
      // session still notes the progress.
      if (zb::Status st = engine->Steps().Flush(ctx); !st) {
        ctx->Logger()->Error(children::kLogFlushProgressFailed, {"error", st.error().Text()});
      }
      core_.Session().NoteExploreProgress(turn_id, p.StepID, p.SummaryText, p.SearchCount, p.ReadCount,
                                          core_.Clock()->Now().UTC().FormatRFC3339());
    }
  }
  const std::int64_t now = core_.Clock()->Now().UnixNano();
  // After a snapshot at 10.0 s, a report at 10.6 s takes none and one at 11.0 s does. A skipped
  // one is not made up by a timer: a later report or the child's completion takes the next.
  if (now - progress_snapshot_at_ >= kProgressSnapshotNanos) {
    progress_snapshot_at_ = now;
    core_.TakeSnapshot();
  }
}

zb::Result<std::string> ChildrenWing::SpawnChild(const wa::ContextPtr& ctx, const ChildSpawn& spawn) {
  // A turn named by the caller wins; otherwise the child belongs to the turn active now, which may
  // be none.
  const std::string turn_id = spawn.parent_turn_id.empty() ? core_.GetActiveTurnRef() : spawn.parent_turn_id;
  wa::RefPtr project = ctx->LookupService(kProjectService);
  if (!project) return zb::Fail(zb::Error(std::string(children::kErrSpawnNoProject)));
  // The atomic counter gives each attempt its own number, so two children of one tool-use id still
  // get different names: "dream-1-memory-sleep", then "dream-2-memory-sleep". The number of a
  // failed spawn is not given back.
  const std::uint64_t n = name_seq_.fetch_add(1) + 1;
  const ModelSlots slots = core_.Slots();
  domain::ProjectSpawnAgentReq req;
  req.SpawnName = children::ChildSpawnName(spawn.name_prefix, n, spawn.tool_use_id);
  req.AgentKind = spawn.kind;
  req.WorkspaceID = core_.WorkspaceID();
  req.DisplayName = children::PickChildDisplayName(spawn.kind);
  // The child's primary slot is the one chosen for it, not the parent's primary: a reviewer that
  // resolved to the fast slot runs with that as its primary.
  req.Primary = spawn.slot;
  req.Fast = ChildSlotIfAny(slots.fast);
  req.Execution = ChildSlotIfAny(slots.execution);
  req.Review = ChildSlotIfAny(slots.review);
  req.Summary = ChildSlotIfAny(slots.summary);
  req.ParentAgentID = core_.ActorID();
  // The child asks and confirms as its parent does, never more freely.
  req.PermissionMode = core_.PermissionMode();
  // These ids come back in the child's calls: HandleExploreComplete matches the turn and the
  // tool-use id, and HandleChildAsk checks the step as well.
  domain::ChildSpawnConfig cc;
  cc.ParentActorID = core_.ActorID();
  cc.ParentTurnID = turn_id;
  cc.ParentStepID = spawn.parent_step_id;
  cc.ParentToolUseID = spawn.tool_use_id;
  cc.Task = spawn.task;
  cc.Prompt = spawn.prompt;
  cc.MaxIterations = spawn.max_iterations;
  req.ChildConfig = std::move(cc);

  auto [limit, release] = wc::WithTimeout(ctx->Lifecycle() ? ctx->Lifecycle() : wc::Background(),
                                          children::kSpawnCallLimit, *core_.Clock());
  zb::Result<wa::CallPtr> call = project->Invoke(limit, children::kCallProjectSpawnAgent, zs::Any(req));
  if (!call || !*call) {
    release();
    return zb::Fail(zb::Error(std::string(children::kErrSpawnUnavailable)));
  }
  zb::Result<zs::Any> reply = (*call)->Final(limit);
  release();
  // Unlike in CallWithin, a call that ends with EOF is a failure here, since the new agent's id is
  // needed from the reply.
  if (!reply) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(children::kFmtSpawnFailed), reply.error().Text()), reply.error()));
  }
  domain::ProjectSpawnAgentResp resp;
  if (const auto* typed = reply->Get<domain::ProjectSpawnAgentResp>()) {
    resp = *typed;
  } else {
    // A reply of another type is converted through JSON, matched by field names.
    zb::Result<std::string> json = zarvo::transport::MarshalJSON(*reply);
    if (!json) {
      return zb::Fail(
          zb::Error::Wrap(fmt::format(fmt::runtime(children::kFmtSpawnMarshal), json.error().Text()), json.error()));
    }
    if (zb::Status st = zarvo::transport::UnmarshalJSON(*json, resp); !st) {
      return zb::Fail(
          zb::Error::Wrap(fmt::format(fmt::runtime(children::kFmtSpawnUnmarshal), st.error().Text()), st.error()));
    }
  }
  // Catches a reply that converted without error but carried no id; there would be nothing to
  // track.
  if (resp.ActorID.empty()) return zb::Fail(zb::Error(std::string(children::kErrSpawnEmptyID)));
  wa::RefPtr ref = ResolveChildRef(ctx, resp.ActorID);
  // Not finding the reference is only a warning: the child has been started by now, and the caller
  // still gets its id.
  if (!ref) ctx->Logger()->Warn(children::kLogChildUnresolved, {"kind", spawn.kind, "child_id", resp.ActorID});
  // The child is tracked only after the project has answered, so its first request can arrive
  // earlier; HandleChildAsk allows for that by looking at the open spawn step.
  core_.ActiveChildren().Track(spawn.tool_use_id, std::move(ref));
  ctx->Logger()->Info(children::kLogChildSpawned,
                      {"kind", spawn.kind, "child_id", resp.ActorID, "task", spawn.task, "slot_candidates",
                       static_cast<std::int64_t>(spawn.slot.Candidates.size())});
  core_.NotifyWorkspaceStatus(ctx);
  return resp.ActorID;
}

zb::Result<std::string> ChildrenWing::SpawnDreamChild(const wa::ContextPtr& ctx, std::string_view prompt) {
  zb::Result<domain::ModelSlot> slot = ResolveChildSlot(ctx, children::kKindDreamer, std::nullopt);
  if (!slot) return zb::Fail(slot.error());
  ChildSpawn spawn;
  spawn.kind = std::string(children::kKindDreamer);
  spawn.task = std::string(children::kDreamTask);
  spawn.prompt = std::string(prompt);
  spawn.slot = std::move(*slot);
  // One iteration is all a dream gets. No parent turn is set, so SpawnChild falls back to the
  // active one.
  spawn.max_iterations = 1;
  // HandleExploreComplete compares against this same constant to send the result to FinishDream,
  // so both places must keep using it.
  spawn.tool_use_id = std::string(kMemorySleepChild);
  spawn.name_prefix = std::string(children::kDreamNamePrefix);
  return SpawnChild(ctx, spawn);
}

children::ChildToolGrant ChildrenWing::HandleChildToolGrant(const wa::PureContextPtr& ctx) {
  // Nothing here fails: an agent with an empty surface gives an empty grant, and WithinGrant then
  // leaves the child no tools.
  children::ChildToolGrant grant = children::GrantOf(host_.ToolSurface(ctx));
  // An agent in child mode has no mode of its own to lend: it lends the one
  // it runs under.
  grant.PermissionMode = ParentPermissionMode().value_or(core_.PermissionMode());
  grant.AutoAllowTools = host_.AutoAllowTools(ctx);
  return grant;
}

zb::Status ChildrenWing::HandleChildAsk(const wa::ContextPtr& ctx, const children::ChildAskReq& req) {
  // The child is identified by the call's sender, not by a field of the request; this id is what
  // the checks below compare.
  const wa::RefPtr caller = ctx->Caller();
  if (!caller) return zb::Fail(zb::Error(std::string(children::kErrAskNoCaller)));
  const std::string child_id = caller->ID().String();
  const std::string request_id = children::ParentRequestID(req.ToolUseID, req.Event.RequestID);

  // Handled ahead of the turn checks, so a request can still be closed after the turn it was shown
  // in has ended.
  if (req.Event.Kind == domain::kStepInteractionResolved) {
    std::optional<ShownAsk> ask;
    {
      std::lock_guard lock(asks_mu_);
      auto it = asks_.find(request_id);
      // Only the child that opened the request may close it; a matching id from another sender
      // leaves the entry in place.
      if (it != asks_.end() && it->second.child_id == child_id) {
        ask = std::move(it->second);
        asks_.erase(it);
      }
    }
    // Answered here first, or never shown: nothing is left open.
    if (ask) CloseShownAsk(ctx, *ask, req.Event.Task);
    return {};
  }
  // Other kinds of event, and requests without an id to answer by, are accepted and ignored.
  if (req.Event.Kind != domain::kStepInteractionRequested || req.Event.RequestID.empty()) return {};

  // Only a child the running turn waits for shows a request in it: the one
  // tracked for the spawn call, or, while the spawning batch still runs and
  // nothing is tracked for the call yet, a caller naming the open spawn step.
  const std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
  bool waits = engine && !req.ParentTurnID.empty() && core_.GetActiveTurnRef() == req.ParentTurnID;
  if (waits) {
    if (const wa::RefPtr tracked = core_.ActiveChildren().Get(req.ToolUseID)) {
      waits = tracked->ID().String() == child_id;
    } else {
      const std::optional<domain::TurnAction> step = engine->Steps().ByID(req.ParentStepID);
      // The step must still be open, and its tool-use id either not filled in yet or equal to the
      // caller's: an open step with an empty id passes, one that holds another call's id does not.
      waits = step && step->CompletedAt.empty() && (step->ToolUseID.empty() || step->ToolUseID == req.ToolUseID);
    }
  }
  if (!waits) {
    ctx->Logger()->Warn(children::kLogAskNotShown, {"child_id", child_id, "tool_use_id", req.ToolUseID});
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(children::kFmtAskNotAChild), child_id)));
  }

  domain::StepEvent shown = children::ParentAskEvent(req, child_id);
  {
    std::lock_guard lock(asks_mu_);
    // A request sent again is shown once.
    if (asks_.contains(shown.RequestID)) return {};
    // Stored before the event is recorded, so a repeated request or a quick answer already finds
    // it. The caller's reference is kept because AnswerChildAsk sends the answer through it. The
    // fields are filled by position.
    asks_.emplace(shown.RequestID, ShownAsk{req.ToolUseID, req.Event.RequestID, req.ParentStepID, shown.StepID,
                                            shown.TurnID, shown.InteractionType, shown.RequestID, child_id, caller});
  }
  if (zb::Status st = core_.RecordActorStepEvent(ctx, shown); !st) {
    std::lock_guard lock(asks_mu_);
    // Taken out again when the event could not be recorded; otherwise the child's next try would
    // count as already shown.
    asks_.erase(shown.RequestID);
    return st;
  }
  // The child is silent while the user thinks: that is no sign of its end.
  engine->Children().SetAwaitingUser(req.ParentStepID, true);
  ctx->Logger()->Info(children::kLogAskShown, {"child_id", child_id, "requestID", shown.RequestID});
  return {};
}

std::optional<zb::Status> ChildrenWing::AnswerChildAsk(const wa::ContextPtr& ctx, std::string_view answers,
                                                       std::string_view request_id) {
  std::optional<ShownAsk> ask;
  {
    // Marked before the answer leaves: a second answer given here is
    // refused, whatever the child does with the first.
    std::lock_guard lock(asks_mu_);
    auto it = asks_.find(std::string(request_id));
    // No value means that no child's request has this id, which the caller can tell apart from a
    // refusal or a success.
    if (it == asks_.end()) return std::nullopt;
    if (it->second.answered) {
      zb::Status refused = zb::Fail(zb::Error(std::string(children::kErrAskAnswered)));
      return refused;
    }
    it->second.answered = true;
    // Copied, not moved: the entry stays in the map until the child reports the request resolved
    // or the call below fails.
    ask = it->second;
  }
  domain::TurnAnswerReq answer;
  answer.AnswersJson = std::string(answers);
  // The child knows the request by its own id, not by the derived one it is shown under here.
  answer.RequestID = ask->child_request_id;
  const zb::Status taken = CallWithin(ctx, ask->child, children::kCallTurnAnswer, zs::Any(answer),
                                      children::kAnswerCallLimit, *core_.Clock());
  if (!taken) {
    // Nobody waits for it any more: closed here, as the child did or will.
    bool open = false;
    {
      std::lock_guard lock(asks_mu_);
      // The lock was released during the call, so the child's own report or CloseAsksOf may have
      // closed the request meanwhile. The erase count tells: 0 means it is already closed, and it
      // is not closed twice.
      open = asks_.erase(ask->request_id) > 0;
    }
    const std::string why = taken.error().Text();
    if (open) {
      CloseShownAsk(ctx, *ask,
                    {{std::string(children::kTaskAnswer), zs::Any(std::string())},
                     {std::string(children::kTaskClosed), zs::Any(why)}});
    }
    zb::Status refused =
        zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(children::kFmtAskNotWaiting), why), taken.error()));
    return refused;
  }
  // The child's own record of the answer (a permission's "allowed" among
  // it) closes the request here once the child has taken it.
  return zb::Status{};
}

// The entry must be out of asks_ before this is called, or the scan below would find the request
// itself and the step would stay marked as waiting.
void ChildrenWing::CloseShownAsk(const wa::ContextPtr& ctx, const ShownAsk& ask, std::map<std::string, zs::Any> task) {
  (void)core_.RecordActorStepEvent(
      ctx, children::ParentAnswerEvent(ask.step_id, ask.turn_id, ask.request_id, ask.type, std::move(task)));
  bool open = false;
  {
    std::lock_guard lock(asks_mu_);
    // Several requests can hang on one step. With two open, closing the first finds the second and
    // keeps the mark; closing the second finds none and clears it.
    for (const auto& [id, other] : asks_) open = open || other.parent_step_id == ask.parent_step_id;
  }
  if (open) return;
  const std::shared_ptr<turn::TurnEngine> engine = core_.TurnEngine();
  // Once another turn is active, the mark is left alone, as the step belongs to the earlier one.
  if (engine && core_.GetActiveTurnRef() == ask.turn_id) engine->Children().SetAwaitingUser(ask.parent_step_id, false);
}

void ChildrenWing::CloseAsksOf(const wa::ContextPtr& ctx, std::string_view tool_use_id) {
  std::vector<ShownAsk> ended;
  {
    std::lock_guard lock(asks_mu_);
    for (auto it = asks_.begin(); it != asks_.end();) {
      if (it->second.tool_use_id == tool_use_id) {
        // All of the child's requests leave the map before the first is closed, so none is
        // mistaken for one still open when the step's mark is decided.
        ended.push_back(std::move(it->second));
        it = asks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const ShownAsk& ask : ended) {
    // The empty answer and the closing reason stand in for a reply by the user, who can no longer
    // give one to a child that has ended.
    CloseShownAsk(ctx, ask,
                  {{std::string(children::kTaskAnswer), zs::Any(std::string())},
                   {std::string(children::kTaskClosed), zs::Any(std::string(children::kClosedChildDone))}});
  }
}

}  // namespace quillnest::agent
