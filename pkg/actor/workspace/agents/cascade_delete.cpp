// Deleting agent subtrees. A deletion is a saved intent followed by a
// teardown in the background: the marks are saved first, so a stopped
// process resumes them at its next start; one task then cancels the turns,
// destroys the actors from the deepest level up, releases worktrees and
// unbinds cards, and hands its outcome to the finalize self-call, the only
// step that removes records. A record leaves the registry only once its
// actor is known to be gone. Failed teardowns are retried with back-off, and
// a sweep every 30 s restarts the ones that got stuck.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

namespace {

// Ids of calls the workspace makes to itself through ctx->After. AddCascadeHandlers registers the
// handlers under the same constants, so a scheduled call and its handler cannot drift apart.
constexpr std::string_view kCallDeletionFinalize = "workspace.internal_deletion_finalize";
constexpr std::string_view kCallDeletionRetry = "workspace.internal_deletion_retry";
constexpr std::string_view kCallTurnCancel = "turn_cancel";
// The project calls a teardown makes; a project that lacks one answers an
// error, which is logged and changes nothing else.
constexpr std::string_view kCallReleaseBinding = "project.worktree_release_binding";
constexpr std::string_view kCallWikiUnbind = "project.wiki_unbind_agent";

// Agents worked on at once in each phase.
constexpr std::size_t kTeardownWidth = 4;
// Each failed teardown counts as one attempt when its result is finalized. The check is "attempts
// < 5", so failures one to four are retried and the fifth is reported as exhausted.
constexpr std::int64_t kMaxDeletionAttempts = 5;
// Covers the sending of the cancel; CancelAgentTurn closes the call without waiting for a reply.
constexpr auto kTurnCancelTimeout = 3s;
// Applies to a single call. A teardown makes two for a destroyed agent, the release and then the
// unbind, so a silent project can hold one worker for about 4 s.
constexpr auto kProjectCallTimeout = 2s;
// An in-flight mark older than this belongs to a teardown that never
// reported.
constexpr auto kStaleInFlight = 180s;
// Used when scheduling the next sweep at the normal delay has failed; see ScheduleSweepNext.
constexpr auto kSweepShortRearm = 5s;
constexpr auto kRetryBase = 2s;
constexpr auto kRetryCap = 300s;
// Bounds the shift in the back-off: 2 s * 2^7 = 256 s is the longest delay the doubling itself can
// give, which stays under the cap of 300 s.
constexpr int kRetryMaxExponent = 7;

// Prefix under which DeleteAgentState opens the store that holds the state of agents, keyed by
// actor id.
constexpr std::string_view kAgentStore = "agent";

// Runs `op` over the items, never more than `limit` at once, and returns
// when every one has finished. Workers take the items in list order.
template <class T, class Op>
void RunBounded(const std::vector<T>& items, std::size_t limit, const Op& op) {
  if (items.empty()) return;
  // A limit of zero would start no worker and leave the items undone, so it counts as one. Three
  // items with a limit of 4 get three workers.
  limit = std::max<std::size_t>(limit, 1);
  const std::size_t workers = std::min(limit, items.size());
  // The workers share this counter and take the next index from it, so an item goes to exactly one
  // worker and a slow item does not hold up the rest of the list.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  wc::WaitGroup wg;
  wg.Add(static_cast<std::int64_t>(workers));
  for (std::size_t w = 0; w < workers; ++w) {
    // The items, the operation and the wait group are captured by reference. That holds because
    // RunBounded does not return before wg.Wait() has seen every worker finish.
    wc::DefaultRunner().Go([&items, &op, next, &wg] {
      // Reports the worker as finished from a destructor, so the count also drops when the
      // operation leaves by an exception; otherwise Wait would block forever.
      struct Done {
        wc::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{wg};
      // fetch_add returns the old value, so the first worker gets index 0. At the end each worker
      // draws one index past the list and stops; the counter may exceed the size without harm.
      for (std::size_t i = next->fetch_add(1); i < items.size(); i = next->fetch_add(1)) op(items[i]);
    });
  }
  wg.Wait();
}

// Whether a registry entry is the agent a given record names: by actor id
// when the record has one, else by id within its project.
bool Names(const domain::AgentRef& given, const domain::AgentRef& entry) {
  // The actor id decides alone when it is given, since the same agent id can exist in two
  // projects. Without it, an entry with the same id and project matches even if that entry has an
  // actor.
  if (!given.ActorID.empty()) return entry.ActorID == given.ActorID;
  return entry.ID == given.ID && entry.ProjectID == given.ProjectID;
}

// Turns a stored id into a live actor reference. An empty or unparsable id gives null, just like
// an actor the lookup does not find, so callers treat these cases alike as "not there".
wa::RefPtr Resolve(const wa::PureContextPtr& ctx, std::string_view actor_id) {
  if (actor_id.empty()) return nullptr;
  Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(actor_id);
  if (!id) return nullptr;
  return ctx->LookupID(wendrel::id::From(*id));
}

// A project call awaited under its own time limit, to its final value.
Status CallProject(const wa::PureContextPtr& ctx, const wc::ContextPtr& lifecycle, const wa::RefPtr& project,
                   std::string_view call_id, const zs::Any& payload, bool& sent) {
  auto [call_ctx, cancel] = wc::WithTimeout(lifecycle, kProjectCallTimeout, *ctx->Clock());
  // Cancels the timed context on every way out of the function, so its timer does not outlive the
  // call.
  struct Release {
    wc::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  Result<wa::CallPtr> call = project->Invoke(call_ctx, call_id, payload);
  // Tells the caller whether a call was really made. Invoke can succeed and still hand back a null
  // call; that returns an OK status with sent left false, and the callers report it in their own
  // words.
  sent = call && *call;
  if (!call) return zb::Fail(call.error());
  if (!*call) return {};
  Result<zs::Any> reply = (*call)->Final(call_ctx);
  (void)(*call)->Close();
  // An end of stream without a value is a normal finish for a call that has nothing to return, so
  // it counts as success. Other errors, a timeout among them, are passed on.
  if (!reply && !reply.error().Is(zb::kEOF)) return zb::Fail(reply.error());
  return {};
}

// Joins with a bare comma for the log line: "A#1" and "B#2" become "A#1,B#2", and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

}  // namespace

// Marking ----------------------------------------------------------------------------

void AgentsWing::CascadeDelete(const wa::PureContextPtr& ctx, const std::vector<domain::AgentRef>& agents) {
  // Marks the given agents, saves the marks, then starts the teardown. The agents passed in are
  // the whole set to delete: children are not looked up here, so the caller must include the
  // subtree.
  if (agents.empty()) return;
  auto given = [&](const domain::AgentRef& entry) {
    return std::any_of(agents.begin(), agents.end(), [&](const domain::AgentRef& g) { return Names(g, entry); });
  };
  // Looks for entries and marks them within one edit of the list. The result holds only those
  // marked by this call, which is what the revert below needs to know.
  const std::vector<domain::AgentRef> marked = core_.EditAgents([&](AgentsEdit& e) {
    std::vector<domain::AgentRef> out;
    for (domain::AgentRef& a : e.list) {
      // Entries already marked are passed over, so a repeated delete yields an empty list here and
      // causes neither a save nor a change event.
      if (a.DeletionStatus == kAgentDeleting || !given(a)) continue;
      a.DeletionStatus = std::string(kAgentDeleting);
      if (!a.ActorID.empty()) e.runtime.erase(a.ActorID);
      out.push_back(a);
    }
    return out;
  });
  if (!marked.empty()) {
    // The mark is saved before any actor goes: a stopped process finds it.
    if (Status st = sources_.SaveRegistry(); !st) {
      if (logger_) {
        logger_->Error("workspace: deletion mark registry save failed; reverting in-memory marks and aborting cascade",
                       {"marked", static_cast<std::int64_t>(marked.size()), "error", st.error().Text()});
      }
      // Takes back the marks set by this call. Agents marked by an earlier deletion are not in the
      // list of newly marked ones and keep their mark, which is already saved.
      core_.EditAgents([&](AgentsEdit& e) {
        for (domain::AgentRef& a : e.list) {
          if (a.DeletionStatus != kAgentDeleting) continue;
          if (std::any_of(marked.begin(), marked.end(), [&](const domain::AgentRef& m) { return Names(m, a); })) {
            a.DeletionStatus.clear();
          }
        }
      });
      sources_.EmitAgentsChanged(ctx);
      // Leaving here means no teardown is claimed, so an actor is not destroyed for an intent that
      // a restart would not know about.
      return;
    }
    sources_.EmitAgentsChanged(ctx);
  }
  // Agents marked by an earlier deletion are handed on too; the in-flight
  // marks keep a running teardown from starting twice.
  std::vector<domain::AgentRef> doomed;
  // Reads the registry again instead of using the newly marked list, because that list lacks the
  // agents whose marks were set earlier.
  for (const domain::AgentRef& a : registry_->AgentRegistrySnapshot()) {
    if (a.DeletionStatus == kAgentDeleting && given(a)) doomed.push_back(a);
  }
  TeardownSubtreeAsync(ctx, doomed);
}

// Teardown ---------------------------------------------------------------------------

void AgentsWing::TeardownSubtreeAsync(const wa::PureContextPtr& ctx, const std::vector<domain::AgentRef>& agents) {
  std::vector<TeardownTarget> targets;
  std::vector<domain::AgentRef> kept;
  // Only claimed agents go on. Each claim carries a generation, which travels with the result so
  // that the finalize can tell a late report of an older teardown from the current one.
  for (ClaimedTeardown& claimed : core_.ClaimTeardowns(agents, ctx->Clock()->Now())) {
    const domain::AgentRef& a = claimed.agent;
    // Must be filled before the move on the next line, since the reference reads from the same
    // claimed agent.
    targets.push_back(TeardownTarget{a.ActorID, a.ID, a.ProjectID, claimed.generation});
    kept.push_back(std::move(claimed.agent));
  }
  if (targets.empty()) return;
  // Computed here rather than in the task because it reads the registry through this object; the
  // task gets plain copies and does not touch the wing.
  std::map<std::string, int> depths = ComputeDepths(kept);
  // The workspace's own context outlives the call that started the
  // deletion; the finalize is its self-call.
  wa::PureContextPtr owner = lifecycle_ctx_ ? wa::PureContextPtr(lifecycle_ctx_) : ctx;
  // The lambda is mutable so that the lists can really be moved into RunTeardown; in a const
  // lambda the moves would turn into copies.
  wc::DefaultRunner().Go([owner, targets = std::move(targets), depths = std::move(depths)]() mutable {
    RunTeardown(owner, std::move(targets), std::move(depths));
  });
}

// Counts for each agent how many ancestors within the set stand above it. With root, child and
// grandchild all in the set the depths are 0, 1 and 2; with only the grandchild in it, its depth
// is 0. Agents without an actor get no entry.
std::map<std::string, int> AgentsWing::ComputeDepths(const std::vector<domain::AgentRef>& agents) const {
  std::set<std::string> inside;
  for (const domain::AgentRef& a : agents) {
    if (!a.ActorID.empty()) inside.insert(a.ActorID);
  }
  std::map<std::string, int> depths;
  const std::vector<domain::AgentRef> all = registry_->AgentRegistrySnapshot();
  for (const domain::AgentRef& a : agents) {
    if (a.ActorID.empty()) continue;
    int n = 0;
    std::string link = a.ParentAgentID;
    // Bounded by the set's size, so a corrupt registry holding a cycle of
    // parent links cannot keep the walk going.
    while (!link.empty() && inside.contains(link) && n <= static_cast<int>(inside.size())) {
      ++n;
      // Parent links hold actor ids despite the field's name, so the parent is looked up by
      // ActorID.
      auto it = std::find_if(all.begin(), all.end(), [&](const domain::AgentRef& r) { return r.ActorID == link; });
      if (it == all.end()) break;
      link = it->ParentAgentID;
    }
    depths[a.ActorID] = n;
  }
  return depths;
}

// Runs on a background thread, in phases that each wait for the one before: cancel turns, destroy
// by level, release and unbind, report. It changes no registry entry itself; the outcome goes to
// the finalize.
void AgentsWing::RunTeardown(const wa::PureContextPtr& ctx, std::vector<TeardownTarget> targets,
                             std::map<std::string, int> depths) {
  const wc::ContextPtr lifecycle = ctx->Lifecycle();
  // The cancels go out for the whole set before the first destroy, so agents higher up are asked
  // to stop while the deeper levels are still being taken down.
  RunBounded(targets, kTeardownWidth, [&](const TeardownTarget& t) { CancelAgentTurn(ctx, lifecycle, t.actor_id); });

  struct Outcome {
    bool destroyed = false, freed = false;
    std::string destroy_error, release_error;
  };
  std::mutex mu;
  std::map<std::string, Outcome> outcomes;  // by agent id; guarded by mu
  int deepest = 0;
  for (const auto& [_, d] : depths) deepest = std::max(deepest, d);
  auto depth_of = [&](const TeardownTarget& t) {
    auto it = depths.find(t.actor_id);
    // Agents that never had an actor are missing from the depths and fall into level 0. Their
    // destroy succeeds at once, so the level does not matter to them.
    return it == depths.end() ? 0 : it->second;
  };
  // Children before their parents: a level starts once the deeper one is done.
  for (int level = deepest; level >= 0; --level) {
    std::vector<TeardownTarget> batch;
    for (const TeardownTarget& t : targets) {
      if (depth_of(t) == level) batch.push_back(t);
    }
    // RunBounded returns only when the batch is finished, which is what keeps the levels apart. A
    // failed destroy is recorded and does not stop the levels above it.
    RunBounded(batch, kTeardownWidth, [&](const TeardownTarget& t) {
      auto [destroyed, error] = DestroyAgentActor(ctx, lifecycle, t.actor_id);
      std::lock_guard lk(mu);
      outcomes[t.agent_id].destroyed = destroyed;
      outcomes[t.agent_id].destroy_error = error;
    });
  }
  // Only agents whose actor is gone lose their worktree and cards. One that could not be destroyed
  // may still be working in its worktree, so these steps wait for a later attempt.
  std::vector<TeardownTarget> gone;
  {
    std::lock_guard lk(mu);
    for (const TeardownTarget& t : targets) {
      if (outcomes[t.agent_id].destroyed) gone.push_back(t);
    }
  }
  RunBounded(gone, kTeardownWidth, [&](const TeardownTarget& t) {
    auto [freed, error] = ReleaseWorktree(ctx, lifecycle, t.project_id, t.actor_id);
    {
      std::lock_guard lk(mu);
      outcomes[t.agent_id].freed = freed;
      outcomes[t.agent_id].release_error = error;
    }
    // Runs whether or not the release succeeded, and its own failure is logged without becoming
    // part of the outcome.
    UnbindAgentCards(ctx, lifecycle, t.project_id, t.actor_id);
  });

  DeletionFinalizeReq req;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (const TeardownTarget& t : targets) {
      const Outcome& o = outcomes[t.agent_id];
      // The release fields are filled only for a destroyed agent, because the release was not
      // tried for the others.
      req.Results.push_back(DeletionNodeResult{t.agent_id, t.actor_id, t.project_id, o.destroyed,
                                               o.destroyed && o.freed, o.destroy_error,
                                               o.destroyed ? o.release_error : std::string(), t.generation});
      ids.push_back(t.agent_id);
    }
  }
  // Scheduled as a call with no delay, so the registry is changed in the workspace's own handler
  // and not on this thread. If scheduling fails, the in-flight marks remain until they are older
  // than kStaleInFlight and a sweep starts the agents again.
  if (Status st = ctx->After(0s, kCallDeletionFinalize, req); !st) {
    ctx->Logger()->Error(
        "workspace: CRITICAL — deletion finalize scheduling failed; intent persisted, sweep will recover within stale "
        "timeout",
        {"agentIds", Join(ids), "error", st.error().Text()});
  }
}

// Per-agent steps ----------------------------------------------------------------------

void AgentsWing::CancelAgentTurn(const wa::PureContextPtr& ctx, const wc::ContextPtr& lifecycle,
                                 std::string_view actor_id) {
  wa::RefPtr agent = Resolve(ctx, actor_id);
  if (!agent) return;
  auto [call_ctx, cancel] = wc::WithTimeout(lifecycle, kTurnCancelTimeout, *ctx->Clock());
  // Sent, not awaited: the destroy that follows ends the turn anyway.
  if (Result<wa::CallPtr> call = agent->Invoke(call_ctx, kCallTurnCancel, zs::Any()); call && *call) {
    (void)(*call)->Close();
  }
  cancel();
}

// Returns whether the actor is gone, with a reason if it is not. An empty actor id also counts as
// gone, which lets the record of a never-spawned agent be removed.
std::pair<bool, std::string> AgentsWing::DestroyAgentActor(const wa::PureContextPtr& ctx,
                                                           const wc::ContextPtr& lifecycle, std::string_view actor_id) {
  wa::RefPtr agent = Resolve(ctx, actor_id);
  // An actor that is not there is as good as destroyed.
  if (!agent) return {true, {}};
  // A workspace that is shutting down reports a failure instead of destroying, so the record keeps
  // its mark and the next start can resume it.
  if (lifecycle && lifecycle->Err()) {
    return {false, fmt::format("destroy actor {}: workspace lifecycle cancelled", actor_id)};
  }
  if (Status st = ctx->Destroy(agent); !st) {
    return {false, fmt::format("destroy actor {}: {}", actor_id, st.error().Text())};
  }
  return {true, {}};
}

// Returns whether the worktree is freed. Without an actor id there is no binding to name, and
// without a running project there is nobody to ask; both count as freed.
std::pair<bool, std::string> AgentsWing::ReleaseWorktree(const wa::PureContextPtr& ctx, const wc::ContextPtr& lifecycle,
                                                         std::string_view project_id, std::string_view actor_id) {
  if (actor_id.empty()) return {true, {}};
  wa::RefPtr project = Resolve(ctx, project_id);
  if (!project) return {true, {}};
  domain::ProjectWorktreeReleaseBindingReq req;
  req.AgentActorID = std::string(actor_id);
  req.ForceDelete = true;
  bool sent = false;
  Status st = CallProject(ctx, lifecycle, project, kCallReleaseBinding, req, sent);
  if (!st) return {false, fmt::format("worktree release for agent {}: {}", actor_id, st.error().Text())};
  // A call that was never made must not pass for a release, so it is reported as a failure like an
  // error reply.
  if (!sent) return {false, fmt::format("worktree release invoke returned nil for agent {}", actor_id)};
  return {true, {}};
}

// Failures end in a warning and cannot hold back the removal of the agent.
void AgentsWing::UnbindAgentCards(const wa::PureContextPtr& ctx, const wc::ContextPtr& lifecycle,
                                  std::string_view project_id, std::string_view actor_id) {
  if (actor_id.empty()) return;
  wa::RefPtr project = Resolve(ctx, project_id);
  if (!project) return;
  domain::ProjectWikiUnbindAgentReq req;
  req.AgentActorID = std::string(actor_id);
  bool sent = false;
  Status st = CallProject(ctx, lifecycle, project, kCallWikiUnbind, req, sent);
  if (!st) {
    ctx->Logger()->Warn("workspace: wiki unbind failed for agent",
                        {"agent", std::string(actor_id), "error", st.error().Text()});
  } else if (!sent) {
    ctx->Logger()->Warn("workspace: wiki unbind invoke returned nil", {"agent", std::string(actor_id)});
  }
}

// Removes what the agent store keeps under the actor id. The finalize calls it only for agents
// whose actor is gone, since a running actor could still use its state.
void AgentsWing::DeleteAgentState(std::string_view actor_id) {
  if (actor_id.empty()) return;
  // Works on a copy, so the prefix set below does not leak into the shared configuration.
  persist::PersistConfig cfg = store_config_;
  cfg.Prefix = std::string(kAgentStore);
  Result<std::shared_ptr<persist::Persist>> store = persist::New(cfg);
  // A store that cannot be opened leaves the state behind; the record goes
  // all the same, since its actor is gone.
  if (!store || !*store) {
    if (logger_) logger_->Warn("workspace: open agent store failed", {"agent", std::string(actor_id)});
    return;
  }
  (void)(*store)->Delete(actor_id);
}

// Finalize, retry, sweep ------------------------------------------------------------------

DeletionResponse AgentsWing::HandleDeletionFinalize(const wa::PureContextPtr& ctx, const DeletionFinalizeReq& req) {
  if (req.Results.empty()) return {};
  struct Retry {
    std::string agent_id;
    std::int64_t attempt = 0;
    std::chrono::seconds delay{};
  };
  struct Exhausted {
    std::string agent_id, reason;
    std::int64_t attempts = 0;
  };
  // These point into req.Results, which stays unchanged until the handler returns.
  std::vector<const DeletionNodeResult*> finalized, release_failed;
  std::vector<std::pair<std::string, std::string>> failed;  // agent id, reason
  std::map<std::string, std::int64_t> attempts_of;          // failed agent id, its attempts
  std::vector<Retry> retries;
  std::vector<Exhausted> exhausted;
  std::int64_t stale = 0;
  {
    for (const DeletionNodeResult& r : req.Results) {
      // Stays empty for a destroyed agent, which settles it as a success; a value settles it as a
      // failure with that reason.
      std::optional<std::string> reason;
      if (!r.Destroyed) {
        reason = !r.DestroyError.empty()   ? r.DestroyError
                 : !r.ReleaseError.empty() ? r.ReleaseError
                                           : std::string("unknown teardown failure");
      }
      const TeardownSettled settled = core_.SettleTeardown(r.AgentID, r.Generation, reason);
      if (settled.stale) {
        ++stale;  // a newer teardown owns the agent now
        continue;
      }
      if (r.Destroyed) {
        finalized.push_back(&r);
        if (!r.ReleaseError.empty()) release_failed.push_back(&r);
        continue;
      }
      failed.emplace_back(r.AgentID, *reason);
      attempts_of[r.AgentID] = settled.attempts;
    }
    for (const auto& [id, reason] : failed) {
      const std::int64_t attempts = attempts_of[id];
      if (attempts < kMaxDeletionAttempts) {
        // The first failure waits 2 s, then 4, 8 and 16 s: attempt 3 gives exponent 2, so 2 s * 4
        // = 8 s. The exponent is bounded before the shift.
        const int exponent = static_cast<int>(std::min<std::int64_t>(attempts - 1, kRetryMaxExponent));
        retries.push_back(Retry{id, attempts, std::min<std::chrono::seconds>(kRetryBase * (1 << exponent), kRetryCap)});
      } else {
        exhausted.push_back(Exhausted{id, reason, attempts});
      }
    }
  }
  const wa::LoggerPtr log = ctx->Logger();
  if (stale > 0) log->Debug("workspace: deletion finalize skipped stale results", {"staleCount", stale});
  for (const DeletionNodeResult* r : release_failed) {
    log->Warn("workspace: deletion worktree release failed (tombstone still removed — actor is gone)",
              {"agentId", r->AgentID, "error", r->ReleaseError});
  }
  for (const Exhausted& e : exhausted) {
    log->Error("workspace: deletion teardown exhausted retries",
               {"agentId", e.agent_id, "attempts", e.attempts, "error", e.reason, "action",
                std::string("tombstone retained until restart or manual intervention")});
  }
  // Done before the records go. If the process stops in between, the saved mark is still there,
  // and the next start runs the deletion again.
  for (const DeletionNodeResult* r : finalized) DeleteAgentState(r->ActorID);

  std::vector<domain::AgentRef> removed;
  if (!finalized.empty()) {
    auto done = [&](const domain::AgentRef& a) {
      // Stricter than Names: the record must still be marked, and a result without an actor id
      // matches only a record that has none either. A record that has gained an actor since the
      // teardown is therefore kept.
      return a.DeletionStatus == kAgentDeleting &&
             std::any_of(finalized.begin(), finalized.end(), [&](const DeletionNodeResult* r) {
               if (!r->ActorID.empty()) return a.ActorID == r->ActorID;
               return a.ActorID.empty() && a.ID == r->AgentID && a.ProjectID == r->ProjectID;
             });
    };
    core_.EditAgents([&](AgentsEdit& e) {
      std::vector<domain::AgentRef> kept;
      kept.reserve(e.list.size());
      // Removed entries are moved aside, not dropped, because a failed save below puts them back.
      for (domain::AgentRef& a : e.list) (done(a) ? removed : kept).push_back(std::move(a));
      e.list = std::move(kept);
    });
  }
  for (const Retry& r : retries) {
    // Every failed agent gets its own delayed call, since delays depend on the agent's own number
    // of attempts.
    if (Status st = ctx->After(r.delay, kCallDeletionRetry, DeletionRetryReq{{r.agent_id}}); !st) {
      log->Error("workspace: deletion retry scheduling failed; sweep will recover",
                 {"agentId", r.agent_id, "attempt", r.attempt, "error", st.error().Text()});
    } else {
      log->Info("workspace: deletion teardown retry scheduled",
                {"agentId", r.agent_id, "attempt", r.attempt, "delay", fmt::format("{}s", r.delay.count())});
    }
  }
  // When every result was stale, nothing has changed, so nothing is saved or announced.
  if (!finalized.empty() || !failed.empty()) {
    if (Status st = sources_.SaveRegistry(); !st) {
      log->Error("workspace: deletion finalize registry save failed; reverting in-memory tombstone removal",
                 {"error", st.error().Text()});
      // Puts the removed records back so that memory agrees with what is on disk. They still carry
      // the deletion mark, so a later sweep or start can find them. The check by id and project
      // avoids a duplicate entry.
      core_.EditAgents([&](AgentsEdit& e) {
        for (domain::AgentRef& a : removed) {
          const bool present = std::any_of(e.list.begin(), e.list.end(), [&](const domain::AgentRef& b) {
            return b.ID == a.ID && b.ProjectID == a.ProjectID;
          });
          if (!present) e.list.push_back(std::move(a));
        }
      });
    }
    sources_.SaveDeletions();
    sources_.EmitAgentsChanged(ctx);
  }
  if (!finalized.empty()) {
    log->Info("workspace: deletion finalized", {"finalized", static_cast<std::int64_t>(finalized.size()), "failed",
                                                static_cast<std::int64_t>(failed.size()), "stale", stale});
  }
  return {};
}

// Runs when a retry delay has passed. Ids whose record has gone or is no longer marked are
// dropped, and so are agents that another teardown has claimed in the meantime.
DeletionResponse AgentsWing::HandleDeletionRetry(const wa::PureContextPtr& ctx, const DeletionRetryReq& req) {
  if (req.AgentIDs.empty()) return {};
  const std::vector<domain::AgentRef> all = registry_->AgentRegistrySnapshot();
  std::vector<domain::AgentRef> asked;
  for (const std::string& id : req.AgentIDs) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const domain::AgentRef& a) { return a.ID == id && a.DeletionStatus == kAgentDeleting; });
    if (it != all.end()) asked.push_back(*it);
  }
  const std::vector<domain::AgentRef> selected = core_.IdleTeardowns(asked, ctx->Clock()->Now(), kStaleInFlight);
  if (selected.empty()) return {};
  ctx->Logger()->Info("workspace: retrying deletion teardown", {"count", static_cast<std::int64_t>(selected.size())});
  TeardownSubtreeAsync(ctx, selected);
  return {};
}

void AgentsWing::StartDeletionSweep(const wa::PureContextPtr& ctx) {
  // The claim keeps a single chain of sweeps alive; a second start while one is scheduled does
  // nothing. If scheduling fails, the claim is given back so that a later start can try again.
  if (!core_.ClaimDeletionSweep()) return;
  if (Status st = ctx->After(kDeletionSweepDelay, kCallDeletionSweep, DeletionSweepReq{}); !st) {
    sources_.LogError("workspace: failed to schedule deletion sweep", st.error());
    core_.ReleaseDeletionSweep();
  }
}

DeletionResponse AgentsWing::HandleDeletionSweep(const wa::PureContextPtr& ctx) {
  // Schedules the next sweep from a destructor, so the chain goes on whichever way this handler
  // ends. The next delay counts from the end of this sweep.
  struct Rearm {
    AgentsWing* self;
    const wa::PureContextPtr& ctx;
    ~Rearm() { self->ScheduleSweepNext(ctx); }
  } rearm{this, ctx};
  const std::vector<domain::AgentRef> all = registry_->AgentRegistrySnapshot();
  std::vector<domain::AgentRef> marked;
  for (const domain::AgentRef& a : all) {
    if (a.DeletionStatus == kAgentDeleting) marked.push_back(a);
  }
  std::vector<std::string> stale;
  const std::vector<domain::AgentRef> selected =
      core_.IdleTeardowns(marked, ctx->Clock()->Now(), kStaleInFlight, kMaxDeletionAttempts, &stale);
  for (const std::string& id : stale) ctx->Logger()->Warn("workspace: clearing stale in-flight flag", {"agentId", id});
  if (!selected.empty()) {
    ctx->Logger()->Info("workspace: deletion sweep found stuck agents, re-kicking teardown",
                        {"count", static_cast<std::int64_t>(selected.size())});
    TeardownSubtreeAsync(ctx, selected);
  }
  return {};
}

// Tries the normal delay first and then a short one. When both fail the claim is released, since a
// claim held without a scheduled call would keep the sweep from ever starting again.
void AgentsWing::ScheduleSweepNext(const wa::PureContextPtr& ctx) {
  Status st = ctx->After(kDeletionSweepDelay, kCallDeletionSweep, DeletionSweepReq{});
  if (st) return;
  ctx->Logger()->Warn("workspace: deletion sweep re-schedule failed, trying short re-arm",
                      {"error", st.error().Text()});
  Status again = ctx->After(kSweepShortRearm, kCallDeletionSweep, DeletionSweepReq{});
  if (again) return;
  ctx->Logger()->Error("workspace: deletion sweep short re-arm also failed; flag cleared, will retry on next OnStart",
                       {"error", again.error().Text()});
  core_.ReleaseDeletionSweep();
}

// Picks up the marks that were saved before the process stopped. An agent whose actor is not
// running counts as destroyed, so its record goes with the first finalize.
void AgentsWing::ResumeDeletionIntents(const wa::ContextPtr& ctx) {
  std::vector<domain::AgentRef> marked;
  for (const domain::AgentRef& a : registry_->AgentRegistrySnapshot()) {
    if (a.DeletionStatus == kAgentDeleting) marked.push_back(a);
  }
  // A start gives every marked agent fresh attempts; the last reasons stay.
  std::vector<std::string> marked_ids;
  for (const domain::AgentRef& a : marked) marked_ids.push_back(a.ID);
  // Comes before the teardown claims the agents, so that failures from this start are counted from
  // one.
  core_.ResetTeardowns(marked_ids);
  if (marked.empty()) return;
  ctx->Logger()->Info("workspace: resuming deletion intents", {"count", static_cast<std::int64_t>(marked.size())});
  TeardownSubtreeAsync(ctx, marked);
}

void AgentsWing::AddCascadeHandlers(HandlerMap& h) {
  // The handlers hold a plain pointer to this wing, so it must outlive the map they are put in.
  h.emplace(kCallDeletionFinalize, [this](const wa::PureContextPtr& c, DeletionFinalizeReq req) -> DeletionResponse {
    return HandleDeletionFinalize(c, req);
  });
  h.emplace(kCallDeletionRetry, [this](const wa::PureContextPtr& c, DeletionRetryReq req) -> DeletionResponse {
    return HandleDeletionRetry(c, req);
  });
  h.emplace(kCallDeletionSweep, [this](const wa::PureContextPtr& c, DeletionSweepReq) -> DeletionResponse {
    return HandleDeletionSweep(c);
  });
}

// Deletes the agents of one project. Their ProjectID holds the actor id of the project, which is
// why it is compared with that. Agents already marked are passed along too and are not marked
// twice.
void AgentsWing::StopAgentsForProject(const wa::PureContextPtr& ctx, const std::string& project_actor_id) {
  std::vector<domain::AgentRef> doomed;
  for (const domain::AgentRef& a : registry_->AgentRegistrySnapshot()) {
    if (a.ProjectID == project_actor_id) doomed.push_back(a);
  }
  if (!doomed.empty()) CascadeDelete(ctx, doomed);
}

}  // namespace quillnest::workspace
