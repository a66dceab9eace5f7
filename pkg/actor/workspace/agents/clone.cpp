// Cloning an agent: a new agent of the source's kind and project, registered
// and answered at once, whose user-mounted components and conversation
// history are copied afterwards on jobs of their own. The history comes
// either as the source's session cut at a turn, or page by page from the
// newest turns; a paged copy keeps a small record in "/clones" until its
// last page, so that one a stop interrupted goes on at the next start.
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/projects/projects_wing.h"
#include "pkg/actor/workspace/kinds/kinds_wing.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/registry/registry.h"
#include "pkg/actor/workspace/kinds/kinds.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/domain/gen/agent_component.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/session_records.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

using namespace std::chrono_literals;

// Besides being the id the handler is registered under, this prefixes the handler's own error
// texts and is passed on to the name check, the id allocation and the placeholder replacement.
constexpr std::string_view kCloneAgent = "workspace.clone_agent";
constexpr std::string_view kCoordinatorKindName = "coordinator";

// These are the ids put on the wire to an agent; the error texts below spell the same calls with
// dots, such as "agent.component.list", so a search for one form misses the other.
constexpr std::string_view kCallComponentList = "component_list";
constexpr std::string_view kCallComponentMount = "component_mount";
constexpr std::string_view kCallSessionFork = "session_fork";
constexpr std::string_view kCallSessionImport = "session_import";
constexpr std::string_view kCallSessionExportRange = "session_export_range";
constexpr std::string_view kCallSessionImportTurns = "session_import_turns";
constexpr std::string_view kCallSessionGet = "session_get";

// Used twice in the mount copy: as the filter on the source's list and as the scope the clone's
// mounts are given.
constexpr std::string_view kScopeUser = "user";
constexpr std::string_view kWorktreeMode = "builtin:mode:worktree";

// Each call to an agent gets its own limit.
constexpr auto kCloneCallTimeout = 30s;
// The first page is small so that the clone shows its latest context soon.
constexpr std::int32_t kFirstPageTurns = 5;
// If pages come back full, a source with 47 turns is copied as 5, 20, 20 and 2: one small page
// from CloneSourceSessionInto, then three from CopyCloneHistoryInBackground.
constexpr std::int32_t kLaterPageTurns = 20;

// The reply as `T`: the record itself, or its JSON.
template <class T>
std::optional<T> ReplyOf(const zs::Any& reply) {
  // The typed record is tried first and copied out; bytes are parsed as JSON. A reply of another
  // type, an empty one, or JSON that does not parse gives nullopt, which most callers turn into an
  // error naming the reply's type.
  if (const T* typed = reply.Get<T>()) return *typed;
  if (const zs::Bytes* raw = reply.Get<zs::Bytes>()) {
    T out;
    if (zarvo::transport::UnmarshalJSON(raw->str(), out)) return out;
  }
  return std::nullopt;
}

// The predicate holds a view, not a copy, so the string behind `id` must outlive it. It compares
// the id alone, without the project, and so suits lookups where the id by itself names the entry.
auto EntryWithID(std::string_view id) {
  return [id](const domain::AgentRef& a) { return a.ID == id; };
}

}  // namespace

// What the background copy of one clone works with.
struct AgentsWing::CloneCopy {
  wa::PureContextPtr ctx;  // the workspace's own: its lifetime, planner and logger
  // A CloneCopy is captured by value in each job, so these refs and ids stay usable after the
  // handler that filled them has returned.
  wa::RefPtr source, clone;
  // The clone's actor id is the key of its pending record, and the source's actor id is stored
  // inside that record. Mixing them up with the registry ids below would leave the record
  // unfindable.
  std::string source_actor_id, clone_actor_id;
  std::string source_id, clone_id;  // registry ids, for the logs
};

namespace {

// One call to an agent, bounded by 30 s within the workspace's lifetime;
// through the planner when the workspace has one.
Result<zs::Any> CloneCall(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
                          const zs::Any& payload) {
  // Checked before the timeout is made, so a null target costs nothing and reads to the caller
  // like a target that returned no call.
  if (!target) return zb::Fail(fmt::format("{} returned nil call", call_id));
  // The limit hangs off the workspace's lifetime, so a shutdown ends the call early. One limit
  // covers both starting the call and waiting for its reply; the two do not get 30 s each.
  auto [limit, cancel] = wc::WithTimeout(ctx->Lifecycle(), kCloneCallTimeout, *ctx->Clock());
  // Cancels the timeout context on every return path below, including the early errors, so that
  // its timer does not linger after a quick call.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  if (wa::PlannerPtr planner = ctx->Planner()) return planner->Call(limit, target, call_id, payload).Await();
  Result<wa::CallPtr> call = target->Invoke(limit, call_id, payload);
  if (!call) return zb::Fail(call.error());
  if (!*call) return zb::Fail(fmt::format("{} returned nil call", call_id));
  Result<zs::Any> reply = (*call)->Final(limit);
  (void)(*call)->Close();
  // A call that ends without sending a value counts as done, with an empty reply. That suits
  // mounts and imports, whose replies are not read; a caller that needs a record learns of it when
  // ReplyOf gives nothing.
  if (!reply && reply.error().Is(zb::kEOF)) return zs::Any();
  return reply;
}

}  // namespace

// The call ------------------------------------------------------------------------------

Result<domain::AgentRef> AgentsWing::HandleCloneAgent(const wa::PureContextPtr& ctx,
                                                      const domain::WorkspaceCloneAgentReq& req) {
  // The checks from here to the project lookup run before the registry is edited, so they can
  // return without undoing anything.
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  // This is a copy of the entry as it stands now; it is read again after the source has been
  // loaded, because loading may change it.
  std::optional<domain::AgentRef> source = core_.FindAgent(EntryWithID(req.SourceAgentID));
  if (!source) {
    return zb::Fail(fmt::format("{}: source agent {} not found", kCloneAgent, zb::Quote(req.SourceAgentID)));
  }
  if (source->AgentKind == kCoordinatorKindName) {
    return zb::Fail(fmt::format("{}: coordinator is process-unique and cannot be cloned", kCloneAgent));
  }
  auto [kind, found] = kinds_->FindAgentKindConfig(source->AgentKind);
  if (!found) return zb::Fail(fmt::format("{}: unknown agent kind {}", kCloneAgent, zb::Quote(source->AgentKind)));
  if (!kind.UserCreatable) {
    return zb::Fail(fmt::format("{}: agent kind {} is not user-creatable", kCloneAgent, zb::Quote(source->AgentKind)));
  }
  // An empty project id marks an agent outside any project. It has no mount to look for and is
  // spawned through SpawnGlobalAgent further down.
  if (!source->ProjectID.empty() && !projects_->FindMountByActorID(source->ProjectID).second) {
    return zb::Fail(fmt::format("{}: project {} not found", kCloneAgent, zb::Quote(source->ProjectID)));
  }

  // The name, its check, the id and the placeholder are one edit, so no id
  // is handed out twice.
  std::string display_name;
  // Filled in by the edit below, which itself returns just a Status; both strings are needed again
  // for the spawn and the cleanup.
  std::string clone_id;
  Status registered = core_.EditAgents([&](AgentsEdit& e) -> Status {
    display_name = req.DisplayName;
    // Names are tried in order: the request's, one generated against the current list, then the
    // kind's own. Passing `e.list` lets the generator see the entries as they are inside this
    // edit.
    if (display_name.empty()) display_name = GenerateDisplayName(kind.RandomName, e.list, source->ProjectID, random_);
    if (display_name.empty()) display_name = kind.DisplayName;
    // Runs on whichever name was chosen, generated ones included. A refusal returns before the
    // push_back, so the list is left as it was.
    if (Status st = ValidateNameSegment(kCloneAgent, display_name); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCloneAgent, st.error()));
    }
    Result<std::string> id = registry_->UniqueAgentID(e.list, kCloneAgent, display_name);
    if (!id) return zb::Fail(id.error());
    clone_id = std::move(*id);
    domain::AgentRef placeholder;
    placeholder.ID = clone_id;
    placeholder.ProjectID = source->ProjectID;
    placeholder.DisplayName = display_name;
    placeholder.AgentKind = source->AgentKind;
    // The loading state together with the still empty actor id is what drop_placeholder looks for,
    // so both must hold until the real entry takes this one's place.
    placeholder.LoadState = std::string(kAgentLoading);
    placeholder.Status = "idle";
    e.list.push_back(std::move(placeholder));
    return {};
  });
  if (!registered) return zb::Fail(registered.error());
  // Each failure between here and the replacement calls this, or the list would keep an agent that
  // never finishes loading. It erases the entry only while it is still loading and has no actor
  // id, so an entry filled in meanwhile stays.
  auto drop_placeholder = [&] {
    auto same = EntryWithID(clone_id);
    (void)core_.EditAgents([&](AgentsEdit& e) {
      auto it = std::find_if(e.list.begin(), e.list.end(), same);
      if (it != e.list.end() && it->LoadState == kAgentLoading && it->ActorID.empty()) e.list.erase(it);
    });
  };

  // The source must be running; a source marked for deletion is refused by
  // its load.
  Result<domain::AgentRef> loaded = registry_->LoadAgentByID(ctx, source->ID);
  if (!loaded) {
    drop_placeholder();
    return zb::Fail(zb::Wrapf(loaded.error(), "{}: load source agent: {}", kCloneAgent, loaded.error()));
  }
  // Takes up what the load wrote to the entry, such as a new actor id, since the lookup, the spawn
  // and the copy all work from `source`. If the entry is gone, the earlier copy is kept.
  if (std::optional<domain::AgentRef> now = core_.FindAgent(
          [&](const domain::AgentRef& a) { return a.ID == source->ID && a.ProjectID == source->ProjectID; })) {
    source = std::move(*now);
  }
  // The ref is kept for the background copy, which asks the source for its mounts and its history.
  // Without a live source there would be nothing to copy from, so the clone is given up before it
  // is spawned.
  auto [source_ref, source_live] = registry_->LookupAgentRef(ctx, source->ActorID);
  if (!source_live) {
    drop_placeholder();
    return zb::Fail(fmt::format("{}: source agent actor {} not found", kCloneAgent, source->ActorID));
  }

  // This AgentRef is no registry entry; it just carries the five model slots in the form
  // SpawnGlobalAgent takes, and the project branch reads the same values from it.
  domain::AgentRef slots;
  // Each slot falls back by itself: a request that sets Fast alone gives the clone that Fast and
  // the source's Primary, Execution, Review and Summary.
  slots.Primary = req.Primary ? req.Primary : source->Primary;
  slots.Fast = req.Fast ? req.Fast : source->Fast;
  slots.Execution = req.Execution ? req.Execution : source->Execution;
  slots.Review = req.Review ? req.Review : source->Review;
  slots.Summary = req.Summary ? req.Summary : source->Summary;
  // The clone starts in the mode the workspace prefers for new agents, not in the mode the source
  // happens to be in.
  const std::string permission_mode = registry_->PermissionModePreference();
  // Starts as an empty error because a Result needs a value; one of the two branches below
  // replaces it in every case.
  Result<domain::AgentRef> spawned = zb::Fail(std::string());
  if (!source->ProjectID.empty()) {
    AgentSpawnOptions o;
    o.DisplayName = display_name;
    o.Primary = slots.Primary;
    o.Fast = slots.Fast;
    o.Execution = slots.Execution;
    o.Review = slots.Review;
    o.Summary = slots.Summary;
    o.CloneSourceActorID = source->ActorID;
    o.PermissionMode = permission_mode;
    spawned = registry_->SpawnAgentViaProject(ctx, source->ProjectID, clone_id, source->AgentKind, o);
  } else {
    spawned = registry_->SpawnGlobalAgent(ctx, clone_id, source->AgentKind, display_name, slots, "", permission_mode);
  }
  if (!spawned) {
    drop_placeholder();
    return zb::Fail(zb::Wrapf(spawned.error(), "{}: {}", kCloneAgent, spawned.error()));
  }

  // The request wins over the kind, the kind over the source.
  spawned->CompactionPolicy = source->CompactionPolicy;
  // The later assignment wins. With a policy on the source, none on the kind and one in the
  // request, the source's is set first, this line leaves it, and the request's replaces it.
  if (kind.CompactionPolicy) spawned->CompactionPolicy = kind.CompactionPolicy;
  if (req.CompactionPolicy) spawned->CompactionPolicy = req.CompactionPolicy;

  // Looked up before the placeholder is replaced, so the registry does not list a clone that the
  // copy could not reach.
  auto [clone_ref, clone_live] = registry_->LookupAgentRef(ctx, spawned->ActorID);
  if (!clone_live) {
    // No spawned agent is left without an entry.
    registry_->DestroySpawned(ctx, spawned->ActorID);
    drop_placeholder();
    return zb::Fail(fmt::format("{}: cloned agent actor {} not found", kCloneAgent, spawned->ActorID));
  }
  if (Status st = registry_->ReplacePlaceholder(ctx, kCloneAgent, clone_id, *spawned, EntryWithID(clone_id)); !st) {
    return zb::Fail(st.error());
  }

  CloneCopy copy;
  // The copy outlives this request, so it runs on the workspace's own context when there is one;
  // the request's context is the fallback.
  copy.ctx = lifecycle_ctx_ ? wa::PureContextPtr(lifecycle_ctx_) : ctx;
  copy.source = source_ref;
  copy.clone = clone_ref;
  copy.source_actor_id = source->ActorID;
  copy.clone_actor_id = spawned->ActorID;
  copy.source_id = source->ID;
  copy.clone_id = clone_id;
  // The job captures its own copies of `copy` and of the fork turn, since `req` and the locals are
  // gone once the handler returns.
  GoCloneJob([this, copy, fork = req.ForkAtTurnID] { CopyCloneInBackground(copy, fork); });
  // Success means the clone is spawned and listed. Its mounts and history may still be on their
  // way, and a later failure there shows up in the log, not in this answer.
  return *spawned;
}

// The copy ------------------------------------------------------------------------------

void AgentsWing::GoCloneJob(std::function<void()> job) {
  // Counted before the job is handed to the runner. Counting inside the job would let a waiter on
  // clone_jobs_ see zero while a job is queued but has not begun.
  clone_jobs_.Add(1);
  wc::DefaultRunner().Go([this, job = std::move(job)] {
    // The destructor takes the job off the count even if `job` throws, so a waiter is not left
    // hanging.
    struct Done {
      wc::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{clone_jobs_};
    job();
  });
}

// The mounts go first, then the session, one after the other on this job. The steps are
// independent: a failed mount copy is logged and the session is still copied.
void AgentsWing::CopyCloneInBackground(const CloneCopy& copy, std::string fork_at_turn_id) {
  const wa::LoggerPtr log = copy.ctx->Logger();
  if (Status st = CopyCloneComponentMounts(copy); !st) {
    log->Error("workspace: async clone component mount copy failed",
               {"clone", copy.clone_id, "source", copy.source_id, "error", st.error().Text()});
  }
  if (Status st = CloneSourceSessionInto(copy, fork_at_turn_id); !st) {
    log->Error("workspace: async clone session copy failed",
               {"clone", copy.clone_id, "source", copy.source_id, "error", st.error().Text()});
  }
}

// Reads the source's mounts and repeats the eligible ones on the clone. Only a failed or
// unreadable list is an error; a single mount that fails is logged and the rest go on, so an OK
// status does not mean that every mount arrived.
Status AgentsWing::CopyCloneComponentMounts(const CloneCopy& copy) {
  Result<zs::Any> reply =
      CloneCall(copy.ctx, copy.source, kCallComponentList, zs::Any(domain::AgentComponentListReq{}));
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "agent.component.list on source: {}", reply.error()));
  std::optional<domain::AgentComponentListResp> list = ReplyOf<domain::AgentComponentListResp>(*reply);
  if (!list) return zb::Fail(fmt::format("agent.component.list returned {}", reply->TypeName()));
  // Only what the user mounted goes over; the worktree mode belongs to the
  // source's own worktree.
  for (const domain::AgentComponentMount& m : list->Items) {
    // For example, a user-mounted card that is switched off is skipped, and so is an enabled card
    // of another scope.
    if (m.Scope != kScopeUser || !m.Enabled || m.CardID == kWorktreeMode) continue;
    // The source's order value is carried over, so the clone's mounts keep their relative order
    // even when one between them was skipped.
    domain::AgentComponentMountReq mount{m.CardID, true, m.Order, std::string(kScopeUser)};
    if (Result<zs::Any> done = CloneCall(copy.ctx, copy.clone, kCallComponentMount, zs::Any(mount)); !done) {
      copy.ctx->Logger()->Warn("workspace: clone component mount skipped",
                               {"card", m.CardID, "error", done.error().Text()});
    }
  }
  return {};
}

// With a fork turn, the whole session moves in one import and no record is kept, so a stop in the
// middle is not resumed. Without one, the first page is copied here and the rest on a further job.
Status AgentsWing::CloneSourceSessionInto(const CloneCopy& copy, const std::string& fork_at_turn_id) {
  if (!fork_at_turn_id.empty()) {
    Result<zs::Any> reply =
        CloneCall(copy.ctx, copy.source, kCallSessionFork, zs::Any(domain::AgentSessionForkReq{fork_at_turn_id}));
    if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "agent.session.fork on source: {}", reply.error()));
    std::optional<domain::AgentSessionForkResp> fork = ReplyOf<domain::AgentSessionForkResp>(*reply);
    if (!fork) return zb::Fail(fmt::format("agent.session.fork returned {}", reply->TypeName()));
    domain::AgentSessionImportReq import;
    import.Session = std::move(fork->Session);
    import.SummarySegments = std::move(fork->SummarySegments);
    import.ExploreResults = std::move(fork->ExploreResults);
    import.Steps = std::move(fork->Steps);
    import.Goal = std::move(fork->Goal);
    import.NextIdx = fork->NextIdx;
    import.NextSeq = fork->NextSeq;
    import.NextTurnOrder = fork->NextTurnOrder;
    if (Result<zs::Any> done = CloneCall(copy.ctx, copy.clone, kCallSessionImport, zs::Any(import)); !done) {
      return zb::Fail(zb::Wrapf(done.error(), "agent.session.import on clone (fork): {}", done.error()));
    }
    return {};
  }

  // No cursor is set, which asks for the newest turns; later pages work backwards from there.
  domain::AgentSessionExportRangeReq first;
  first.Limit = kFirstPageTurns;
  Result<zs::Any> reply = CloneCall(copy.ctx, copy.source, kCallSessionExportRange, zs::Any(first));
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "agent.session.export_range on source: {}", reply.error()));
  std::optional<domain::AgentSessionExportRangeResp> page = ReplyOf<domain::AgentSessionExportRangeResp>(*reply);
  if (!page) return zb::Fail(fmt::format("agent.session.export_range returned {}", reply->TypeName()));
  // A source without turns leaves the clone with an empty history: nothing is imported and no
  // record is made.
  if (page->Turns.empty()) return {};
  // This first import also tells the clone its source, the source's total turns and the next
  // counters. Later pages leave these out, and ResumeCloneHistory sends them again after a
  // restart.
  domain::AgentSessionImportTurnsReq import;
  import.Turns = std::move(page->Turns);
  import.Steps = std::move(page->Steps);
  import.SummarySegments = std::move(page->SummarySegments);
  import.ExploreResults = std::move(page->ExploreResults);
  import.IsFinal = !page->HasMore;
  import.SourceAgentID = copy.source_actor_id;
  import.SourceTotalTurns = page->TotalTurns;
  import.NextSeq = page->NextSeq;
  import.NextIdx = page->NextIdx;
  // A failure here returns before a record exists, so the copy is not taken up again at the next
  // start.
  if (Result<zs::Any> done = CloneCall(copy.ctx, copy.clone, kCallSessionImportTurns, zs::Any(import)); !done) {
    return zb::Fail(zb::Wrapf(done.error(), "agent.session.import_turns on clone: {}", done.error()));
  }
  if (!page->HasMore) return {};
  // Recorded only once the first page has landed, and only when more pages follow. The moves above
  // emptied the page's lists; its counts, flag and cursor are plain reads and still hold their
  // values.
  core_.PutClone(copy.clone_actor_id,
                 CloneState{copy.source_actor_id, page->TotalTurns, true, page->NextSeq, page->NextIdx});
  // A failed save does not stop the copy, which goes on from the record in memory; what is lost is
  // the ability to resume it after a restart.
  if (Status st = sources_.SaveClones(); !st) {
    copy.ctx->Logger()->Error("workspace: failed to save clone state", {"error", st.error().Text()});
  }
  // Started from inside a running job, so clone_jobs_ is raised before the present job is taken
  // off it and does not touch zero between the two.
  GoCloneJob([this, copy, cursor = page->NextBeforeTurnID] { CopyCloneHistoryInBackground(copy, cursor); });
  return {};
}

void AgentsWing::CopyCloneHistoryInBackground(const CloneCopy& copy, std::string cursor) {
  // Every stop leaves the record pending: the next start takes it up again.
  const wc::ContextPtr life = copy.ctx->Lifecycle();
  // Checked before each page, so a shutdown ends the copy between pages; a shutdown during a call
  // ends that call, and the error returns below.
  while (life && !life->Err()) {
    domain::AgentSessionExportRangeReq req{cursor, kLaterPageTurns};
    Result<zs::Any> reply = CloneCall(copy.ctx, copy.source, kCallSessionExportRange, zs::Any(req));
    if (!reply) return;
    std::optional<domain::AgentSessionExportRangeResp> page = ReplyOf<domain::AgentSessionExportRangeResp>(*reply);
    if (!page || page->Turns.empty()) return;
    domain::AgentSessionImportTurnsReq import;
    import.Turns = std::move(page->Turns);
    import.Steps = std::move(page->Steps);
    import.SummarySegments = std::move(page->SummarySegments);
    import.ExploreResults = std::move(page->ExploreResults);
    import.IsFinal = !page->HasMore;
    // The page is imported before the record is advanced. If the last page fails to land, the
    // record therefore still says that history is pending.
    if (!CloneCall(copy.ctx, copy.clone, kCallSessionImportTurns, zs::Any(import))) return;
    // The record holds no cursor, just whether more is to come; a resumed copy finds its place
    // from the clone's oldest turn. When no record is present any more, the copy ends here.
    const bool present = core_.AdvanceClone(copy.clone_actor_id, page->HasMore);
    if (present) (void)sources_.SaveClones();
    if (!present || !page->HasMore) return;
    // A cursor that does not move would ask for the same page for ever.
    if (page->NextBeforeTurnID.empty() || page->NextBeforeTurnID == cursor) return;
    // Cursors move towards older turns: if the page before turn "t40" answers "t20", the next
    // round asks for the page before "t20".
    cursor = page->NextBeforeTurnID;
  }
}

// Resumption ----------------------------------------------------------------------------

void AgentsWing::ResumePendingClones(const wa::ContextPtr& ctx,
                                     const std::map<std::string, std::string>& agent_by_actor) {
  const wa::LoggerPtr log = ctx->Logger();
  // A copy, so the erasing and re-keying in the loop below do not disturb the iteration over it.
  const std::map<std::string, CloneState> pending = sources_.Clones();
  if (pending.empty()) return;
  // Changes the records in memory; the one SaveClones after the loop writes out all erasures and
  // moves together.
  auto erase = [this](const std::string& key) { (void)core_.EraseClone(key); };
  const std::vector<domain::AgentRef> registry = registry_->AgentRegistrySnapshot();
  // Turns an actor id into a registry id, first through the caller's map and then through the
  // snapshot; an empty result means neither knows it. The check for an empty ActorID keeps an
  // empty key from matching an entry that has no actor yet.
  auto registry_id = [&](const std::string& actor_id) -> std::string {
    if (auto it = agent_by_actor.find(actor_id); it != agent_by_actor.end()) return it->second;
    auto it = std::find_if(registry.begin(), registry.end(),
                           [&](const domain::AgentRef& a) { return !a.ActorID.empty() && a.ActorID == actor_id; });
    return it == registry.end() ? std::string() : it->ID;
  };
  struct Job {
    CloneCopy copy;
    CloneState state;
  };
  // Jobs are gathered first and started after the save, so that no copy advances and saves its
  // record while this loop is still moving records.
  std::vector<Job> jobs;
  const wa::PureContextPtr owner = ctx;
  for (const auto& [clone_actor_id, state] : pending) {
    // The history had already arrived in full, so the record has nothing left to say.
    if (!state.PendingHistory) {
      erase(clone_actor_id);
      continue;
    }
    const std::string source_id = registry_id(state.SourceActorID);
    // With no registry entry for the source there is nothing to load, now or by this record later,
    // so it is cleared. The same holds for the clone below.
    if (source_id.empty()) {
      log->Error("workspace: clone source actor not found; clearing clone state",
                 {"sourceActorID", state.SourceActorID});
      erase(clone_actor_id);
      continue;
    }
    const std::string clone_id = registry_id(clone_actor_id);
    if (clone_id.empty()) {
      log->Error("workspace: cloned agent actor not found; clearing clone state", {"cloneActorID", clone_actor_id});
      erase(clone_actor_id);
      continue;
    }
    // A failed load leaves the record for the next start.
    Result<domain::AgentRef> source = registry_->LoadAgentByID(owner, source_id);
    if (!source) {
      log->Error("workspace: failed to load clone source agent",
                 {"sourceAgentID", source_id, "error", source.error().Text()});
      continue;
    }
    // The actor id is taken from the loaded entry rather than from the record, because loading may
    // have given the agent a different one.
    auto [source_ref, source_live] = registry_->LookupAgentRef(owner, source->ActorID);
    if (!source_live) {
      log->Error("workspace: clone source actor ref not found after load",
                 {"sourceAgentID", source_id, "actorID", source->ActorID});
      continue;
    }
    Result<domain::AgentRef> clone = registry_->LoadAgentByID(owner, clone_id);
    if (!clone) {
      log->Error("workspace: failed to load cloned agent", {"cloneAgentID", clone_id, "error", clone.error().Text()});
      continue;
    }
    auto [clone_ref, clone_live] = registry_->LookupAgentRef(owner, clone->ActorID);
    if (!clone_live) {
      log->Error("workspace: cloned agent actor ref not found after load",
                 {"cloneAgentID", clone_id, "actorID", clone->ActorID});
      continue;
    }
    CloneState moved = state;
    moved.SourceActorID = source->ActorID;
    // Files the record under the clone's present actor id. Were it left under the old key,
    // AdvanceClone would look for the new id, find nothing and end the copy after one page.
    core_.MoveClone(clone_actor_id, clone->ActorID, moved);
    Job job;
    job.copy = CloneCopy{owner, source_ref, clone_ref, source->ActorID, clone->ActorID, source_id, clone_id};
    job.state = moved;
    jobs.push_back(std::move(job));
  }
  // Reached even when no job was gathered, since records may have been erased.
  if (Status st = sources_.SaveClones(); !st) {
    log->Error("workspace: failed to save clone state after resume", {"error", st.error().Text()});
  }
  for (Job& job : jobs) {
    GoCloneJob([this, job = std::move(job)] { ResumeCloneHistory(job.copy, job.state); });
  }
}

// Reminds the clone of its source, asks it for its oldest turn and continues from there. Each
// early return leaves the record as it is, so the next start tries again.
void AgentsWing::ResumeCloneHistory(const CloneCopy& copy, const CloneState& state) {
  const wa::LoggerPtr log = copy.ctx->Logger();
  // The clone learns again where its history comes from.
  domain::AgentSessionImportTurnsReq reactivate;
  // These values come from the record saved with the first page; no turns are sent along, so this
  // import adds no history.
  reactivate.SourceAgentID = state.SourceActorID;
  reactivate.SourceTotalTurns = state.SourceTotalTurns;
  reactivate.NextSeq = state.SourceNextSeq;
  reactivate.NextIdx = state.SourceNextIdx;
  if (Result<zs::Any> done = CloneCall(copy.ctx, copy.clone, kCallSessionImportTurns, zs::Any(reactivate)); !done) {
    log->Error("workspace: failed to reactivate clone agent",
               {"cloneActorID", copy.clone_actor_id, "error", done.error().Text()});
    return;
  }
  // The session is read from the clone, not the source: its first turn is the oldest one that has
  // arrived. If it has none, the empty cursor starts the copy at the source's newest turns.
  Result<zs::Any> reply = CloneCall(copy.ctx, copy.clone, kCallSessionGet, zs::Any());
  if (!reply) {
    log->Error("workspace: failed to get clone session for resume",
               {"cloneActorID", copy.clone_actor_id, "error", reply.error().Text()});
    return;
  }
  std::optional<domain::AgentGetSessionResp> session = ReplyOf<domain::AgentGetSessionResp>(*reply);
  if (!session) {
    log->Error("workspace: unexpected session response type",
               {"cloneActorID", copy.clone_actor_id, "type", std::string(reply->TypeName())});
    return;
  }
  // The copy goes on before the clone's oldest turn.
  CopyCloneHistoryInBackground(copy, session->Turns.empty() ? std::string() : session->Turns.front().ID);
}

// Calls ---------------------------------------------------------------------------------

void AgentsWing::AddCloneHandlers(HandlerMap& h) {
  // The request is taken by value, so it lives through the whole call while the guard and the
  // inner lambda refer to it.
  h.emplace(kCloneAgent,
            [this](const wa::PureContextPtr& c, domain::WorkspaceCloneAgentReq req) -> Result<domain::AgentRef> {
              return panicprobe::Guard(c, kCloneAgent, req,
                                       [&]() -> Result<domain::AgentRef> { return HandleCloneAgent(c, req); });
            });
}

}  // namespace quillnest::workspace
