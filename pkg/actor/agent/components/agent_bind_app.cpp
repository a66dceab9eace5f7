// The app binding: an app's bundles mounted with scope "app", the bundles an
// earlier binding listed and this one does not unmounted, and the app's
// prompt handed to the snapshot.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/errors.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kPluginKind = "plugin";

}  // namespace

zb::Status Components::HandleBindApp(const wa::ContextPtr& ctx, const domain::AgentBindAppReq& req) {
  if (req.AppID.empty()) return zb::Fail(zb::Error(std::string(kErrBindAppRequired)));
  const std::string& kind = session_.Who().kind;
  if (kind != kPluginKind) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrBindAppKind), zb::Quote(kind), zb::Quote(kPluginKind))));
  }
  const Before before = Remember();
  bool changed = false;
  for (const std::string& card : req.BundleCardIds) {
    if (!card.empty()) changed |= EnsureCardMounted(ctx, card, kScopeApp, true);
  }
  // Removals rebuild nothing; the new prompt reaches the snapshot through
  // the invalidation below, after the binding is stored.
  const session::BoundApp previous = session_.GetBoundApp();
  for (const std::string& card : previous.bundle_card_ids) {
    if (std::find(req.BundleCardIds.begin(), req.BundleCardIds.end(), card) != req.BundleCardIds.end()) continue;
    changed |= RemoveCardMount(card);
  }
  session_.SetBoundApp(session::BoundApp{req.AppID, req.SystemPrompt, req.BundleCardIds});
  Invalidate(ctx);
  if (changed) tools_refresh_.exchange(true);
  host_.Publish();
  if (zb::Status saved = host_.Save(ctx); !saved) {
    // Bindings come one at a time on the owner lane, so the binding set
    // above is still the current one.
    session_.SetBoundApp(previous);
    zb::Error refused = TakeBack(ctx, before, revision_.load(), kPrefixBindApp, saved.error());
    Invalidate(ctx);  // the earlier app's prompt, also when no mount moved
    return zb::Fail(std::move(refused));
  }
  ctx->Logger()->Info(kLogBoundToApp,
                      {zs::Any(std::string("appId")), zs::Any(req.AppID), zs::Any(std::string("bundles")),
                       zs::Any(zs::Int(static_cast<std::int64_t>(req.BundleCardIds.size()))),
                       zs::Any(std::string("mountsChanged")), zs::Any(changed)});
  return {};
}

bool Components::RemoveCardMount(std::string_view card_id) {
  const bool changed = Modify([&](MountLists& l) {
    bool removed = false;
    // An entry of scope "builtin" is a protected seed and stays.
    if (l.card_refs) {
      const auto before = l.card_refs->size();
      std::erase_if(*l.card_refs,
                    [&](const domain::CardRef& r) { return r.ID == card_id && r.Scope != kScopeBuiltin; });
      removed = l.card_refs->size() != before;
      if (removed) l.mounts = MountsFromCardRefs(*l.card_refs);
    } else {
      const auto before = l.mounts.size();
      std::erase_if(l.mounts, [&](const domain::AgentComponentMount& m) {
        return m.CardID == card_id && m.Scope != kScopeBuiltin;
      });
      removed = l.mounts.size() != before;
      if (removed) l.card_refs = CardRefsFromMounts(l.mounts);
    }
    return removed;
  });
  if (!changed) return false;
  Bump();
  return true;
}

}  // namespace quillnest::agent::components
