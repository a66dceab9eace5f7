// Worktree mode on the agent's side: asking the project to bind or release
// the agent's worktree, the cached binding, and the mode card kept mounted
// exactly while the agent has a worktree.
#include <fmt/format.h>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/project_part2.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The project's answer as a call result: the reply, or the call's error.
zb::Result<zs::Any> CallProject(const wa::PureContextPtr& ctx, std::string_view call_id, const zs::Any& payload,
                                const wa::ClockPtr& clock) {
  // Planner and parent are used without a check, so each caller must test both first.
  wa::PlannerPtr planner = ctx->Planner();
  wa::RefPtr parent = ctx->Parent();
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  // The time limit hangs on the actor's lifecycle, so the wait can end early with the actor;
  // without a lifecycle only the deadline bounds it.
  auto [limit, release] =
      wendrel::concurrency::WithTimeout(life ? life : wendrel::concurrency::Background(), kCallDeadline, *clock);
  zb::Result<zs::Any> reply = planner->Call(limit, parent, call_id, payload).Await();
  // Releases the timeout once the answer is in, so that it does not linger until the deadline.
  release();
  return reply;
}

}  // namespace

// Returns a copy taken under the lock, so a caller can read all fields of one binding while
// another thread replaces it.
Components::Worktree Components::WorktreeState() const {
  std::lock_guard lock(worktree_mu_);
  return worktree_;
}

// The project does the binding; this side then reads the bindings back instead of trusting the
// reply's content. The refresh runs with on_owner false, so the mode card is not touched here.
zb::Status Components::EnterWorktreeMode(const wa::ContextPtr& ctx) {
  if (!ctx->Parent() || !ctx->Planner()) return zb::Fail(zb::Error(std::string(kErrWorktreeParent)));
  zb::Result<zs::Any> reply =
      CallProject(ctx, kCallProjectWorktreeEnter, zs::Any(domain::ProjectWorktreeEnterReq{}), clock_);
  if (!reply) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrWorktreeEnter), reply.error().Text()), reply.error()));
  }
  RefreshWorktreeStatus(ctx, false);
  return {};
}

// Discards the worktree by force, with whatever is uncommitted in it. The cached binding is
// cleared only after the project agreed; on an error it stays, and the agent still counts as
// bound.
zb::Status Components::ExitWorktreeMode(const wa::ContextPtr& ctx) {
  if (!ctx->Parent() || !ctx->Planner()) return zb::Fail(zb::Error(std::string(kErrWorktreeParent)));
  domain::ProjectWorktreeExitReq req;
  req.Mode = "discard";
  req.Force = true;
  zb::Result<zs::Any> reply = CallProject(ctx, kCallProjectWorktreeExit, zs::Any(req), clock_);
  if (!reply) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrWorktreeExit), reply.error().Text()), reply.error()));
  }
  std::lock_guard lock(worktree_mu_);
  worktree_ = Worktree{};
  return {};
}

// Asks for confirmation only when something can be lost: another card, a given confirmation or an
// unbound agent passes at once.
zb::Status Components::RequireWorktreeUnmountConfirm(std::string_view card_id, bool confirm) const {
  if (card_id != kWorktreeModeCard || confirm) return {};
  const Worktree w = WorktreeState();
  if (!w.Bound()) return {};
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrUnmountWorktree), zb::Quote(w.name))));
}

// A failed call or an unreadable reply counts as success and keeps the cached binding, so a
// project that is briefly unreachable does not look like a released worktree. A readable reply
// without this agent does clear it.
zb::Status Components::RefreshWorktreeStatus(const wa::ContextPtr& ctx, bool on_owner, std::string_view call) {
  if (!ctx->Parent() || !ctx->Planner()) return {};
  zb::Result<zs::Any> reply =
      CallProject(ctx, kCallProjectWorktreeBindings, zs::Any(domain::ProjectWorktreeAgentBindingsReq{}), clock_);
  if (!reply) return {};
  std::optional<domain::ProjectWorktreeAgentBindingsResp> resp =
      DecodeReply<domain::ProjectWorktreeAgentBindingsResp>(*reply);
  if (!resp) return {};
  Worktree w;
  for (const domain::ProjectWorktreeAgentBinding& b : resp->Bindings) {
    if (b.AgentActorID != session_.Who().actor_id) continue;
    w = Worktree{b.WorktreeID, b.Name, b.Status, b.WorktreePath};
    break;
  }
  {
    // The lock ends with this block because SyncWorktreeModeCard reads the state through
    // WorktreeState, which takes the same mutex.
    std::lock_guard lock(worktree_mu_);
    worktree_ = std::move(w);
  }
  // Only a caller on the owner may change the card lists directly; others get an empty status here
  // and leave the card to a later call.
  zb::Status synced = on_owner ? SyncWorktreeModeCard(ctx, call) : zb::Status();
  Invalidate(ctx);
  return synced;
}

// Brings the card in line with the cached binding, so that cache must be refreshed first. Child
// agents are left alone, and when card and binding already agree nothing is published or saved.
zb::Status Components::SyncWorktreeModeCard(const wa::ContextPtr& ctx, std::string_view call) {
  if (session_.Who().child) return {};
  const bool bound = WorktreeState().Bound();
  if (bound == CardRefEnabled(kWorktreeModeCard)) return {};
  // Taken before any change, because TakeBack needs the earlier state if saving fails.
  const Before before = Remember();
  bool changed = false;
  if (bound) {
    changed = EnsureCardMounted(ctx, kWorktreeModeCard, kScopeBuiltin, true);
  } else {
    // The card follows the binding: whatever its scope, it goes with it.
    changed = Modify([](MountLists& l) {
      // The refs lead when they exist and the mounts are rebuilt from them; otherwise it goes the
      // other way. Either way both lists lose the card together.
      if (l.card_refs) {
        std::erase_if(*l.card_refs, [](const domain::CardRef& r) { return r.ID == kWorktreeModeCard; });
        l.mounts = MountsFromCardRefs(*l.card_refs);
      } else {
        std::erase_if(l.mounts, [](const domain::AgentComponentMount& m) { return m.CardID == kWorktreeModeCard; });
        l.card_refs = CardRefsFromMounts(l.mounts);
      }
      return true;
    });
    if (changed) {
      Bump();
      Invalidate(ctx);
    }
  }
  if (!changed) return {};
  tools_refresh_.exchange(true);
  host_.Publish();
  zb::Status saved = host_.Save(ctx);
  // The change is already published at this point, so a failed save has to be taken back, and the
  // status is pushed only after a successful one.
  if (!saved) return zb::Fail(TakeBack(ctx, before, revision_.load(), call, saved.error()));
  host_.PushStatus(ctx);
  return {};
}

// Does the work of the sync without touching the lists: it queues a mount or unmount call to the
// agent itself with no delay. The status is pushed in every case, also for a child or when nothing
// differs.
void Components::RefreshWorktreeOffOwner(const wa::ContextPtr& ctx) {
  RefreshWorktreeStatus(ctx, false);
  if (!session_.Who().child) {
    const bool bound = WorktreeState().Bound();
    const bool mounted = CardRefEnabled(kWorktreeModeCard);
    if (bound && !mounted) {
      domain::AgentComponentMountReq req;
      req.CardID = std::string(kWorktreeModeCard);
      req.Enabled = true;
      req.Scope = std::string(kScopeBuiltin);
      (void)ctx->After(wendrel::concurrency::Duration::zero(), kCallComponentMount, zs::Any(req));
    } else if (!bound && mounted) {
      // Confirm is not set here; the worktree check needs none once the refreshed state shows no
      // binding.
      domain::AgentComponentUnmountReq req;
      req.CardID = std::string(kWorktreeModeCard);
      (void)ctx->After(wendrel::concurrency::Duration::zero(), kCallComponentUnmount, zs::Any(req));
    }
  }
  host_.PushStatus(ctx);
}

}  // namespace quillnest::agent::components
