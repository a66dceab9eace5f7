// The workflow updater's pass (see workflow_updater.h).
#include "pkg/actor/project/workflows/workflow_updater.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/cards/vars.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/workflows/workflows_wing.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/actor/project/workflowgraph/workflow_frontier.h"
#include "pkg/actor/project/workflowgraph/workflow_topo.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/actor/project/worktrees/worktree_lifecycle.h"
#include "pkg/actor/project/worktrees/worktrees_wing.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/events.h"
#include "pkg/domain/gen/workspace_agent_loaded.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Each tick builds a throwaway WorkflowUpdater and runs Tick, which lists the map cards and
// agents, clears surplus owner bindings, then handles the maps one after another in UpdateOneMap.
// That method re-reads the card, settles who the owner is, and lets GatherInputs poll the owner
// and its possible workers. The resulting Inputs decide between failing the map, messaging the
// owner and waking it. One WfDedupState travels by reference through these steps, so changes made
// by Notify, RebindStalledOwner or WakeMapOwner last only if the record is stored before the map
// is left. Binding cleanup has to come first, since the per-map step acts on the owner it finds in
// the card.
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallAgentStatus = "agent_status";
constexpr std::string_view kCallChatSubmit = "chat_submit";
constexpr std::string_view kCallAgentLoaded = "workspace.agent_loaded";
constexpr std::string_view kWorkflowMeta = "workflow";

constexpr std::string_view kLoaded = "loaded";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kFailedState = "failed";
constexpr std::string_view kPauseUser = "user";
constexpr std::string_view kGoalActive = "active";
constexpr std::string_view kGoalReady = "ready_for_review";

// A data value that is text, else "".
std::string DataText(const cards::CardRecord& card, std::string_view key) {
  if (!card.Data) return {};
  auto it = card.Data->find(std::string(key));
  // A value of another kind reads as empty too, so a map whose owner is not stored as text is
  // treated as having no owner.
  if (it == card.Data->end() || it->second.kind != cards::DataValue::Kind::kString) return {};
  return it->second.text;
}

// An owner may be written as either id, while a rebind writes the actor id, so both are compared.
// Callers rule out an empty owner first, because it would match an agent that has no actor id yet.
bool Names(const domain::AgentRef& a, std::string_view owner) { return a.ActorID == owner || a.ID == owner; }

// The first match wins. The pointer leads into the caller's vector, so it holds only while that
// vector lives unchanged.
const domain::AgentRef* FindAgent(const std::vector<domain::AgentRef>& agents, std::string_view owner) {
  for (const domain::AgentRef& a : agents) {
    if (Names(a, owner)) return &a;
  }
  return nullptr;
}

// Without a mode this gives an empty string, which makes an agent with no mode count as bound to
// no map when compared with a map's title.
std::string ModeMap(const domain::AgentRef& a) { return a.Mode ? a.Mode->ActiveWorkflowMapCardID : std::string(); }

// Paused counts as busy, so a paused owner is left without messages just like one in the middle of
// a turn.
bool Busy(const domain::AgentStatusResp& st) { return st.State == kRunning || st.State == kPaused; }

// Zero is answered before the distribution is built, since n - 1 would wrap around to the largest
// size_t. One engine per thread needs no lock.
std::size_t DefaultRandom(std::size_t n) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace

// With all flags false the owner is not among the agents, or is idle on another map. `wake` means
// it is not loaded or did not answer its poll. `busy` can be set without `bound`, but `status`,
// `workers` and `frontier` are filled only for a bound owner.
struct WorkflowUpdater::Inputs {
  bool busy = false;
  bool bound = false;
  bool wake = false;
  std::vector<WfOwnerState> workers;
  std::vector<std::string> frontier;
  std::optional<domain::AgentStatusResp> status;
};

// The order of the tests decides which event a worker yields. A pause by the user silences the
// worker even if its goal is ready, and a ready goal outranks a failed state. Failed is tested
// before dead because IsAgentDead is also true for a failed agent, which would otherwise be
// reported as dead.
std::vector<WfWorkerEvent> CollectWorkerEvents(const std::vector<WfOwnerState>& workers) {
  std::vector<WfWorkerEvent> out;
  for (const WfOwnerState& w : workers) {
    std::string_view type;
    if (w.State == kPaused && w.PauseKind == kPauseUser) {
      continue;
    } else if (w.GoalStatus == kGoalReady) {
      // A ready goal whose card is already done, failed or cancelled has nothing left to review,
      // so it becomes an orphan review. A card that could not be read leaves the status empty and
      // yields a normal review event.
      const bool resolved = w.BoundCardStatus == cards::kStatusDone || w.BoundCardStatus == cards::kStatusFailed ||
                            w.BoundCardStatus == cards::kStatusCancelled;
      type = resolved ? kWfEventOrphanReview : kWfEventReadyForReview;
    } else if (w.State == kFailedState) {
      type = kWfEventFailed;
    } else if (w.IsDead) {
      type = kWfEventDead;
    } else {
      continue;
    }
    out.push_back(WfWorkerEvent{w.ActorID, w.AgentID, w.TaskCardID, std::string(type), w.WorktreeBranch});
  }
  return out;
}

// Example: with an active goal and a last turn ended at 12:00:00, an agent that is not running is
// alive at 12:10:00 and dead at 12:10:01, since the age must exceed 600 s. A missing or unparsable
// time, or a goal that is not active, never makes it dead by age.
bool IsAgentDead(const domain::AgentStatusResp* status, const zb::Time& now) {
  if (status == nullptr || status->State == kFailedState) return true;
  if (status->State == kRunning) return false;
  if (status->LastTurnCompletedAt.empty() || !status->Goal || status->Goal->Status != kGoalActive) return false;
  std::optional<zb::Time> last = ParseWfTime(status->LastTurnCompletedAt);
  return last && now.Sub(*last) > kWfDeadAfter;
}

// Example: with task A on the frontier the owner hears of A even while a worker runs; with an
// empty frontier and one running worker it hears nothing this pass.
std::optional<std::string> UpdaterDecide(std::string_view map_id, const std::vector<std::string>& frontier,
                                         bool any_worker_running) {
  if (!frontier.empty()) return FormatFrontierMessage(map_id, frontier);
  if (!any_worker_running) return std::string(kWorkflowCompletionPrompt);
  return std::nullopt;
}

WorkflowUpdater::WorkflowUpdater(Deps deps) : deps_(std::move(deps)) {}

// A clock supplied by the context takes precedence over system time, so time-outs and throttles
// follow it. Each call reads the time anew, so one pass may see several values.
zb::Time WorkflowUpdater::Now(const wa::PureContextPtr& ctx) const {
  wa::ClockPtr clock = ctx->Clock();
  return clock ? clock->Now() : zb::Time::Now();
}

void WorkflowUpdater::Tick(const wa::PureContextPtr& ctx) {
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  // A failed listing skips the whole pass; nothing has been changed yet, and the next tick starts
  // over.
  if (!all) return;
  std::vector<cards::CardRecord> maps;
  for (cards::CardRecord& c : *all) {
    if (c.Type == workflowgraph::kWorkflowCardType) maps.push_back(std::move(c));
  }
  // Checked before the agents are listed, so a project without maps causes no agent listing and no
  // polls.
  if (maps.empty()) return;
  const std::vector<domain::AgentRef> agents = deps_.agents->ListProjectAgents(ctx);
  // A map unbound here is seen without an owner in the same pass, because UpdateOneMap reads the
  // card again.
  EnforceSingleRootBinding(ctx, maps);
  for (const cards::CardRecord& m : maps) UpdateOneMap(ctx, m, agents);
}

// The groups hold pointers into `maps`, which must stay unchanged until the end. Of several maps
// with one owner the latest modified is kept, and a tie keeps the earlier in the list: with A at
// 10:00 and B and C at 10:05, B stays and A and C are unbound.
void WorkflowUpdater::EnforceSingleRootBinding(const wa::PureContextPtr& ctx,
                                               const std::vector<cards::CardRecord>& maps) {
  // Owners in the order they are first met, each with its maps in list order.
  std::vector<std::pair<std::string, std::vector<const cards::CardRecord*>>> groups;
  for (const cards::CardRecord& m : maps) {
    const std::string owner = DataText(m, kOwnerAgentIDKey);
    if (owner.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == owner; });
    if (it == groups.end()) {
      groups.push_back({owner, {&m}});
    } else {
      it->second.push_back(&m);
    }
  }
  for (const auto& [owner, group] : groups) {
    if (group.size() < 2) continue;
    const cards::CardRecord* kept = group.front();
    for (const cards::CardRecord* m : group) {
      if (m->Modified > kept->Modified) kept = m;
    }
    for (const cards::CardRecord* m : group) {
      // The result is dropped: a map that could not be unbound still names the owner, so a later
      // pass finds the group again and retries.
      if (m != kept) (void)deps_.calls->UnbindMapOwner(m->Title);
    }
    ctx->Logger()->Info(kLogSingleRoot,
                        {"owner", owner, "kept", kept->Title, "cleared", static_cast<std::int64_t>(group.size() - 1)});
  }
}

// WakeAt has to survive because both the wake throttle and the grace for a dead owner are measured
// from it. The notified keys go, so events sent before do not count as already told once the owner
// is bound again.
void WorkflowUpdater::Reduce(std::string_view map_id, WfDedupState& rec) {
  WfDedupState kept;
  kept.WakeAt = rec.WakeAt;
  rec = std::move(kept);
  SaveWfDedupState(deps_.store, map_id, rec);
}

void WorkflowUpdater::UpdateOneMap(const wa::PureContextPtr& ctx, const cards::CardRecord& listed,
                                   const std::vector<domain::AgentRef>& agents) {
  const std::string map_id = listed.Title;
  cards::CardRecord map = listed;
  // The listing may be out of date by now, through the binding cleanup or the work on earlier
  // maps. If the read fails, the listed copy is used.
  if (zb::Result<cards::CardRecord> fresh = deps_.store->Get(map_id)) map = std::move(*fresh);
  WfDedupState rec = ReadWfDedupState(map);
  std::string owner = DataText(map, kOwnerAgentIDKey);

  if (owner.empty()) {
    owner = RebindStalledOwner(ctx, map, rec, agents);
    if (owner.empty()) {
      if (map.Status != cards::kStatusDone && map.Status != cards::kStatusFailed) {
        const std::vector<std::string> tasks = workflowgraph::MapTaskIDs(*deps_.topology, map_id, map);
        // The check for an empty list keeps a map without tasks from being completed as if all its
        // work were done.
        if (!tasks.empty() && workflowgraph::AllTaskCardsDone(*deps_.topology, tasks)) {
          if (!DataText(map, kOwnerWorktreeKey).empty() && deps_.lifecycle) {
            deps_.lifecycle->ClearMapOwnerWorktree(map_id);
          }
          deps_.calls->MaybeAutoCompleteRoot(ctx, map_id);
        }
      }
      // Nobody is left to notify, so the record of what was told is cleared as well.
      ResetWfDedupState(deps_.store, map_id);
      return;
    }
    // The rebind has just saved the card, so the copy is replaced before its status is used below.
    // `rec` is kept, since it already carries the WakeAt the rebind set.
    if (zb::Result<cards::CardRecord> fresh = deps_.store->Get(map_id)) map = std::move(*fresh);
  }

  // A finished map needs only its closing message, so no workers or frontier are gathered. The
  // message goes to an owner that is loaded, still on this map and idle; a busy or silent one is
  // tried again on the next pass.
  if (map.Status == cards::kStatusDone) {
    const domain::AgentRef* a = FindAgent(agents, owner);
    const bool live = a != nullptr && !a->ActorID.empty() && a->LoadState == kLoaded && ModeMap(*a) == map_id;
    if (!live) {
      ResetWfDedupState(deps_.store, map_id);
      return;
    }
    std::optional<domain::AgentStatusResp> st = PollAgentStatus(ctx, a->ActorID);
    if (st && !Busy(*st)) Notify(ctx, map_id, owner, WorkflowDoneMessage(map_id), &*st, false, "", rec);
    SaveWfDedupState(deps_.store, map_id, rec);
    return;
  }

  const std::vector<std::string> tasks = workflowgraph::MapTaskIDs(*deps_.topology, map_id, map);
  Inputs in = GatherInputs(ctx, owner, tasks, map_id, agents);

  const zb::Time now = Now(ctx);
  // `status` is set only for a bound owner, so one that is unloaded or silent is woken, not
  // failed. Example: woken at 12:00, an owner in the failed state is spared at 12:05 and its map
  // is failed at 12:11. This comes before the busy test, so being paused does not exempt an owner.
  if (in.status && IsAgentDead(&*in.status, now) && !WfTimeWithin(rec.WakeAt, now, kWfWakeGrace)) {
    deps_.calls->MaybeAutoFailRoot(ctx, map_id);
    Reduce(map_id, rec);
    return;
  }

  if (in.bound) {
    // Nothing needs storing here: the record is as it was read, or its new WakeAt was saved
    // together with the rebind.
    if (in.busy) return;
    std::vector<WfWorkerEvent> events = CollectWorkerEvents(in.workers);
    for (WfWorkerEvent& e : OrphanedPendingReviewEvents(tasks, in.workers)) events.push_back(std::move(e));
    const domain::AgentStatusResp* st = in.status ? &*in.status : nullptr;
    if (!events.empty()) {
      // Pruning has to precede the send, because whether any event is new decides if the message
      // is forced past the repeat handling.
      const bool new_keys = PruneNotifiedKeys(rec, events);
      const bool sent =
          Notify(ctx, map_id, owner, FormatWorkerEventSummary(events), st, new_keys, NudgeHintForEvents(events), rec);
      // Keys are committed only after a successful send. Committing earlier would make an
      // undelivered event look already told, and it would then go out merely as a repeat.
      if (sent && new_keys) CommitNotifiedKeys(rec, events);
    } else {
      // With no event left the keys are forgotten, so the same event counts as new if it comes
      // back later.
      rec.NotifiedKeys.clear();
      // Only the running state counts; paused workers do not hold back the completion prompt.
      const bool running =
          std::any_of(in.workers.begin(), in.workers.end(), [](const WfOwnerState& w) { return w.State == kRunning; });
      if (std::optional<std::string> msg = UpdaterDecide(map_id, in.frontier, running)) {
        Notify(ctx, map_id, owner, *msg, st, false, NudgeHintForFrontier(in.frontier.size()), rec);
      }
    }
    SaveWfDedupState(deps_.store, map_id, rec);
    return;
  }

  // Reached when the owner is not bound to this map. The wake comes before Reduce because it sets
  // WakeAt, which Reduce then stores; an owner idle on another map is not woken.
  if (in.wake) WakeMapOwner(ctx, map_id, owner, rec, agents);
  Reduce(map_id, rec);
}

// Works from the owner outwards and returns early with what it knows, so workers are polled only
// for a bound owner. Polls run one after another: ten loaded agents that never answer can take ten
// times 5 s, or 50 s, for a single map.
WorkflowUpdater::Inputs WorkflowUpdater::GatherInputs(const wa::PureContextPtr& ctx, std::string_view owner,
                                                      const std::vector<std::string>& task_ids, std::string_view map_id,
                                                      const std::vector<domain::AgentRef>& agents) {
  Inputs in;
  const domain::AgentRef* ref = owner.empty() ? nullptr : FindAgent(agents, owner);
  if (ref == nullptr) return in;
  if (ref->LoadState != kLoaded) {
    in.wake = true;
    return in;
  }
  const bool bound = ModeMap(*ref) == map_id;
  // The poll precedes the return for an unbound owner, so a loaded owner that does not answer is
  // woken whichever map it is on.
  std::optional<domain::AgentStatusResp> status = PollAgentStatus(ctx, ref->ActorID);
  if (!status) {
    in.wake = true;
    return in;
  }
  in.busy = Busy(*status);
  if (!bound) return in;
  in.bound = true;
  in.status = std::move(status);

  const std::set<std::string> members(task_ids.begin(), task_ids.end());
  for (const domain::AgentRef& a : agents) {
    // The owner is skipped so that its own goal is not taken for a worker's.
    if (Names(a, owner) || a.LoadState != kLoaded) continue;
    std::optional<domain::AgentStatusResp> st = PollAgentStatus(ctx, a.ActorID);
    // A worker that does not answer is left out, so its task counts as unclaimed and, if pending
    // review, shows up as an orphaned card.
    if (!st) continue;
    const std::string task = st->Goal ? st->Goal->BoundTaskCardID : std::string();
    if (task.empty()) continue;
    // The task list may lack a card that belongs to the map, so its parent field gets the last
    // word. Without this the worker's review or failure would go unreported; a task of another map
    // is still dropped.
    if (!members.contains(task)) {
      zb::Result<cards::CardRecord> card = deps_.store->Get(task);
      if (!card || card->Parent != map_id) continue;
      ctx->Logger()->Warn(kLogWorkerRecovered, {"map", std::string(map_id), "task", task, "agent", a.ID});
    }
    WfOwnerState w;
    w.ActorID = a.ActorID;
    w.AgentID = a.ID;
    w.TaskCardID = task;
    w.State = st->State;
    w.PauseKind = st->PauseKind;
    w.GoalStatus = st->Goal ? st->Goal->Status : std::string();
    if (w.GoalStatus == kGoalReady && !task.empty()) {
      // If this read fails the status stays empty, and CollectWorkerEvents treats the card as
      // still open.
      if (zb::Result<cards::CardRecord> card = deps_.store->Get(task)) w.BoundCardStatus = card->Status;
    }
    w.WorkflowMapCardID = ModeMap(a);
    w.LoadState = a.LoadState;
    w.IsDead = IsAgentDead(&*st, Now(ctx));
    w.WorktreeBranch = a.Mode ? LookupWorktreeBranch(a.Mode->ActiveWorkflowWorktreeID) : std::string();
    in.workers.push_back(std::move(w));
  }
  for (const domain::FrontierTaskCard& f : workflowgraph::ComputeFrontier(*deps_.topology, map_id, task_ids)) {
    in.frontier.push_back(f.ID);
  }
  return in;
}

// A pending review normally reaches the owner through the worker whose goal names the card. This
// finds the cards no gathered worker names, so a review is not lost with its worker. Such events
// carry only the task id and type, with no agent, actor or branch.
std::vector<WfWorkerEvent> WorkflowUpdater::OrphanedPendingReviewEvents(const std::vector<std::string>& task_ids,
                                                                        const std::vector<WfOwnerState>& workers) {
  std::vector<WfWorkerEvent> out;
  if (deps_.store == nullptr) return out;
  std::set<std::string> named;
  for (const WfOwnerState& w : workers) {
    if (!w.TaskCardID.empty()) named.insert(w.TaskCardID);
  }
  for (const std::string& id : task_ids) {
    if (named.contains(id)) continue;
    zb::Result<cards::CardRecord> card = deps_.store->Get(id);
    if (!card || card->Status != cards::kStatusPendingReview) continue;
    WfWorkerEvent e;
    e.TaskCardID = id;
    e.EventType = std::string(kWfEventOrphanedCard);
    out.push_back(std::move(e));
  }
  return out;
}

// Picks the first loaded agent whose mode still points at this map and writes its actor id into
// the card. An empty return means no owner was bound, whether through the throttle, no candidate,
// a card bound meanwhile, or a failed read, validation or save.
std::string WorkflowUpdater::RebindStalledOwner(const wa::PureContextPtr& ctx, const cards::CardRecord& map,
                                                WfDedupState& rec, const std::vector<domain::AgentRef>& agents) {
  const zb::Time now = Now(ctx);
  if (WfTimeWithin(rec.WakeAt, now, kWfWakeThrottle)) return {};
  const std::string& map_id = map.Title;
  const domain::AgentRef* candidate = nullptr;
  for (const domain::AgentRef& a : agents) {
    if (a.LoadState == kLoaded && !a.ActorID.empty() && ModeMap(a) == map_id) {
      candidate = &a;
      break;
    }
  }
  if (candidate == nullptr) return {};
  // Set before the record is encoded below, so the saved card holds the new owner and the time of
  // the attempt together.
  rec.WakeAt = FormatWfTime(now);
  const std::string modified = now.UTC().FormatRFC3339();
  {
    // From the fresh read to the save under the card's lock, so that a
    // status or binding saved since the pass read the map is kept.
    std::lock_guard lock(deps_.store->LockTitle(map_id));
    zb::Result<cards::CardRecord> fresh = deps_.store->Get(map_id);
    if (!fresh) return {};
    if (!DataText(*fresh, kOwnerAgentIDKey).empty()) return {};  // bound meanwhile
    // The edits go into the raw text read under the lock, not into parsed data, so the rest of the
    // card is carried over as it stands.
    std::string text = workflowgraph::SetKeyInDataBlock(fresh->Raw, kOwnerAgentIDKey, candidate->ActorID);
    if (std::optional<std::string> encoded = EncodeWfDedupState(rec); encoded && !rec.Empty()) {
      text = workflowgraph::SetCardDataFieldInRaw(text, kWfDedupKey, *encoded);
    }
    // Checked before the save, so an edit that breaks the card leaves the stored one unchanged.
    if (zb::Status st = ValidateCard(map_id, text); !st) {
      ctx->Logger()->Warn(kLogRebindValidation,
                          {"card", map_id, "owner", candidate->ActorID, "error", st.error().Text()});
      return {};
    }
    text = cards::EnsureCardMeta(map_id, text, now.UTC());
    cards::CardRecord next = std::move(*fresh);
    next.Raw = std::move(text);
    // The parsed values predate the edited text, so they are dropped lest the old owner travel
    // along with the new raw text.
    next.Data.reset();
    if (zb::Status st = deps_.store->SaveLocked(next); !st) {
      ctx->Logger()->Warn(kLogRebindSave, {"card", map_id, "error", st.error().Text()});
      return {};
    }
  }
  // Logged and announced only after the save has succeeded and the card's lock is released, so
  // listeners do not hold up others that need the card.
  ctx->Logger()->Info(kLogRebound, {"card", map_id, "owner", candidate->ActorID});
  (void)ctx->EmitEvent(kEventCardChanged, zs::Any(domain::WikiCardChangedEvent{map_id, modified}));
  return candidate->ActorID;
}

// Spawns the owner again from its listed attributes and then tells the workspace. The outcome is
// not returned: the caller stores `rec`, and a later pass sees whether the owner is loaded.
void WorkflowUpdater::WakeMapOwner(const wa::PureContextPtr& ctx, std::string_view map_id, std::string_view owner,
                                   WfDedupState& rec, const std::vector<domain::AgentRef>& agents) {
  const zb::Time now = Now(ctx);
  if (WfTimeWithin(rec.WakeAt, now, kWfWakeThrottle)) return;
  // Set before anything can fail, so a failed spawn is throttled too: after an attempt at 12:00:00
  // the pass at 12:00:30 does nothing. It also starts the 600 s during which the owner is not
  // declared dead.
  rec.WakeAt = FormatWfTime(now);
  const domain::AgentRef* a = FindAgent(agents, owner);
  if (a == nullptr || a->ID.empty()) return;
  // An owner that merely missed its status poll still has a live reference, and a second spawn
  // would duplicate it.
  if (a->LoadState == kLoaded && !a->ActorID.empty() && deps_.agents->LiveAgentRef(ctx, a->ActorID)) return;

  domain::ProjectSpawnAgentReq req;
  req.SpawnName = a->ID;
  req.ProjectID = SelfActorID(ctx);
  req.AgentKind = a->AgentKind;
  req.ActorID = a->ActorID;
  req.DisplayName = a->DisplayName;
  req.Primary = a->Primary;
  req.Fast = a->Fast;
  req.Execution = a->Execution;
  req.Review = a->Review;
  req.Summary = a->Summary;
  // The bound worktree is looked up by actor id, so an agent that has none yet starts with an
  // empty worktree id.
  req.WorktreeID = a->ActorID.empty() ? std::string() : deps_.tables->BoundWorktree(a->ActorID);
  req.ParentAgentID = a->ParentAgentID;
  req.PermissionMode = deps_.agents->GlobalPermissionMode(ctx);
  // The spawn binds the worktree and persists its manifest itself.
  zb::Result<domain::ProjectSpawnAgentResp> spawned = deps_.spawn(ctx, std::move(req));
  if (!spawned) {
    ctx->Logger()->Warn(kLogSpawnOwnerFailed,
                        {"map", std::string(map_id), "owner", std::string(owner), "error", spawned.error().Text()});
    return;
  }
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  // The owner is already spawned at this point; without a workspace service only the announcement
  // is left out.
  if (!workspace) return;
  domain::WorkspaceAgentLoadedReq loaded;
  loaded.AgentID = a->ID;
  // Taken from the spawn's answer, since the listed agent may have had no actor id.
  loaded.ActorID = spawned->ActorID;
  loaded.ProjectID = SelfActorID(ctx);
  if (zb::Result<wa::CallPtr> call =
          workspace->Invoke(LimitedContext(ctx, kWfAgentLoadedLimit), kCallAgentLoaded, zs::Any(std::move(loaded)));
      call && *call) {
    (void)(*call)->Close();
  }
  ctx->Logger()->Info(kLogOwnerSpawned,
                      {"map", std::string(map_id), "owner", std::string(owner), "actorID", spawned->ActorID});
}

// Empty means no usable answer, from a missing reference to a failed reply. Callers read that
// differently: a silent owner is woken, a silent worker is skipped, and the owner of a finished
// map waits for the next pass.
std::optional<domain::AgentStatusResp> WorkflowUpdater::PollAgentStatus(const wa::PureContextPtr& ctx,
                                                                        std::string_view agent) {
  wa::RefPtr ref = deps_.agents->LookupAgentRef(ctx, agent);
  if (!ref) return std::nullopt;
  // One limited context serves both the invoke and the wait for the reply, so the 5 s cover the
  // two together.
  wc::ContextPtr limited = LimitedContext(ctx, kWfStatusPollLimit);
  zb::Result<wa::CallPtr> call = ref->Invoke(limited, kCallAgentStatus, zs::Any());
  if (!call || !*call) return std::nullopt;
  zb::Result<zs::Any> v = (*call)->Final(limited);
  (void)(*call)->Close();
  if (!v) return std::nullopt;
  return ReplyAs<domain::AgentStatusResp>(*v);
}

// Ties this updater's means of sending, unbinding, time and chance to the shared repeat handling,
// which updates `rec` in place. The callbacks borrow `ctx` and `this`, so the notifier must not
// outlive this call. Storing `rec` is left to the caller.
bool WorkflowUpdater::Notify(const wa::PureContextPtr& ctx, std::string_view map_id, std::string_view owner,
                             std::string_view message, const domain::AgentStatusResp* status, bool forced,
                             std::string_view hint, WfDedupState& rec) {
  OwnerNotifier n;
  n.send = [&](std::string_view to, std::string_view text) { return NotifyOwner(ctx, to, text); };
  n.unbind = [this](std::string_view id) { return deps_.calls->UnbindMapOwner(id); };
  n.logger = ctx->Logger();
  n.now = Now(ctx);
  n.random = deps_.random;
  return NotifyOwnerWithDedup(n, map_id, owner, message, status, forced, hint, rec);
}

// True means the submit call was opened, not that the owner acted on the text, as no reply is
// read. Callers use it to decide whether event keys may be committed.
bool WorkflowUpdater::NotifyOwner(const wa::PureContextPtr& ctx, std::string_view owner, std::string_view text) {
  wa::RefPtr ref = deps_.agents->LookupAgentRef(ctx, owner);
  if (!ref) return false;
  domain::AgentChatSubmitReq req;
  req.Text = std::string(text);
  req.Meta = std::string(kWorkflowMeta);
  zb::Result<wa::CallPtr> call =
      ref->Invoke(LimitedContext(ctx, kWfChatSubmitLimit), kCallChatSubmit, zs::Any(std::move(req)));
  if (!call || !*call) return false;
  (void)(*call)->Close();
  return true;
}

std::string WorkflowUpdater::LookupWorktreeBranch(std::string_view worktree_id) {
  if (worktree_id.empty() || deps_.tables == nullptr) return {};
  std::shared_lock lock(deps_.tables->worktree_parent_mu);
  auto it = deps_.tables->worktrees.find(std::string(worktree_id));
  // The branch is copied while the lock is held, so the result stays valid if the table changes
  // afterwards. An unknown worktree gives an empty branch.
  return it == deps_.tables->worktrees.end() ? std::string() : it->second.Branch;
}

// With a required part absent the tick does nothing and still reports success. The updater borrows
// raw pointers and `this` for one synchronous pass, so it must not be kept beyond this call.
zb::Status WorkflowsWing::UpdaterTick(const wa::PureContextPtr& ctx, TimerAgents* agents) {
  if (!core_.store_ || !workflow_ || !workflow_calls_ || !agents) return {};
  WorkflowUpdater::Deps deps;
  deps.store = core_.store_.get();
  deps.topology = workflow_.get();
  deps.calls = workflow_calls_.get();
  deps.agents = agents;
  deps.tables = &core_.tables_;
  deps.lifecycle = worktrees_.Lifecycle();
  deps.spawn = [this](const wa::PureContextPtr& c, domain::ProjectSpawnAgentReq req) {
    return core_.SpawnAgent(c, std::move(req));
  };
  deps.random = DefaultRandom;
  WorkflowUpdater(std::move(deps)).Tick(ctx);
  return {};
}

}  // namespace quillnest::project
