// Card lookup across the store and the outside sources, the dependency
// check, and the calls over the project's mounted card references and its
// component catalogue. Every call is stateless; the configuration record
// is changed only inside its own lock (UpdateConfigCard).
#include "pkg/actor/project/mounts/card_handlers.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/mounts/component_card.h"
#include "pkg/actor/project/mounts/component_catalog.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/mounts/cards_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/domain/gen/project_card.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kCallCardMount = "project.card_mount";
constexpr std::string_view kCallCardUnmount = "project.card_unmount";
constexpr std::string_view kCallCardList = "project.card_list";
constexpr std::string_view kCallComponentList = "project.component_list";
constexpr std::string_view kCallComponentGet = "project.component_get";
constexpr std::string_view kComponentListDescription =
    "List DadaVave-backed prompt, tool, skill, mode, and capability components.";
constexpr std::string_view kComponentGetDescription = "Get a DadaVave-backed component descriptor.";

zb::Error Quoted(std::string_view format, std::string_view a) {
  return zb::Error(fmt::format(fmt::runtime(format), zb::Quote(a)));
}

// Mounting widens what every agent of the project is given, so only the
// developer and administrator roles may change it.
zb::Status RequireMountRole(const wa::PureContextPtr& ctx, std::string_view wrap) {
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  if (zb::Status st = policy::RequireDeveloper(role); !st) return zb::Fail(WrapError(wrap, st.error()));
  return {};
}

}  // namespace

ExternalCardProviderPtr CardSourceFor(std::span<const ExternalCardProviderPtr> sources, std::string_view id) {
  for (const ExternalCardProviderPtr& s : sources) {
    if (s && id.starts_with(s->Prefix())) return s;
  }
  return nullptr;
}

zb::Result<cards::CardRecord> FindCardRecord(const wa::PureContextPtr& ctx, cards::CardStore* store,
                                             std::span<const ExternalCardProviderPtr> sources, std::string_view id) {
  if (store == nullptr) return zb::Fail(zb::Error(std::string(msg::kCardStoreUnavailable)));
  if (zb::Result<cards::CardRecord> stored = store->Get(id); stored) return stored;
  if (ExternalCardProviderPtr source = CardSourceFor(sources, id)) {
    zb::Result<std::string> text = source->Get(ctx, id);
    if (!text) return zb::Fail(text.error());
    return cards::DecodeCard(id, *text);
  }
  return zb::Fail(Quoted(msg::kCardRecordNotFound, id));
}

zb::Status ValidateCardDependencies(const wa::PureContextPtr& ctx, cards::CardStore* store,
                                    std::span<const ExternalCardProviderPtr> sources, std::string_view id,
                                    std::set<std::string, std::less<>>& path) {
  if (path.contains(id)) return zb::Fail(Quoted(msg::kCardDependencyCycle, id));
  auto at = path.emplace(id).first;
  // Only the current path counts: a card reached along two paths is no cycle.
  struct Leave {
    std::set<std::string, std::less<>>& path;
    std::set<std::string, std::less<>>::iterator at;
    ~Leave() { path.erase(at); }
  } leave{path, at};
  zb::Result<cards::CardRecord> card = FindCardRecord(ctx, store, sources, id);
  if (!card) return zb::Fail(card.error());
  zb::Result<std::optional<domain::ComponentDescriptor>> d = ComponentDescriptorFromCard(&*card);
  if (!d) return zb::Fail(d.error());
  if (!*d) return {};
  for (const domain::ComponentDependency& dep : (*d)->Dependencies) {
    if (!dep.Required) continue;
    if (zb::Status st = ValidateCardDependencies(ctx, store, sources, dep.CardID, path); !st) return st;
  }
  return {};
}

bool IsCardMounted(const ConfigCard& config, std::string_view id) {
  return std::any_of(config.MountedCardRefs.begin(), config.MountedCardRefs.end(),
                     [&](const domain::CardRef& r) { return r.ID == id; });
}

// The actor's calls ----------------------------------------------------------

Result<bool> CardsWing::CardMounted(std::string_view id) {
  Result<ConfigCard> config = core_.ConfigSnapshot();
  if (!config) return zb::Fail(config.error());
  return IsCardMounted(*config, id);
}

void CardsWing::AppendCardHandlers(std::vector<Registration>& out) {
  out.push_back(
      {kCallCardMount,
       [this](const wa::PureContextPtr& ctx, domain::ProjectCardMountReq req) -> Result<domain::ProjectCardMountResp> {
         if (Status st = RequireMountRole(ctx, msg::kCardMount); !st) return zb::Fail(st.error());
         const domain::CardRef& ref = req.Ref;
         if (ref.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kCardRefIDRequired)));
         if (!ref.Scope.empty() && ref.Scope != kCardScopeProject) {
           return zb::Fail(zb::Error(
               fmt::format(fmt::runtime(msg::kCardRefInvalidScope), zb::Quote(ref.ID), zb::Quote(ref.Scope))));
         }
         if (Result<cards::CardRecord> card = FindCardRecord(ctx, core_.CardStore(), core_.external_providers_, ref.ID);
             !card) {
           return zb::Fail(card.error());
         }
         std::set<std::string, std::less<>> path;
         if (Status st = ValidateCardDependencies(ctx, core_.CardStore(), core_.external_providers_, ref.ID, path);
             !st) {
           return zb::Fail(st.error());
         }
         domain::CardRef answer;
         Status st = core_.UpdateConfigCard([&](ConfigCard& c) {
           for (const domain::CardRef& r : c.MountedCardRefs) {
             if (r.ID == ref.ID) {
               answer = r;
               return;
             }
           }
           answer = domain::CardRef{.ID = ref.ID,
                                    .Version = ref.Version,
                                    .Source = ref.Source,
                                    .Scope = std::string(kCardScopeProject),
                                    .Order = ref.Order,
                                    .Disabled = ref.Disabled};
           c.MountedCardRefs.push_back(answer);
         });
         if (!st) return zb::Fail(st.error());
         return domain::ProjectCardMountResp{std::move(answer)};
       },
       {}});
  out.push_back({kCallCardUnmount,
                 [this](const wa::PureContextPtr& ctx,
                        domain::ProjectCardUnmountReq req) -> Result<domain::ProjectCardUnmountResp> {
                   if (Status st = RequireMountRole(ctx, msg::kCardUnmount); !st) return zb::Fail(st.error());
                   if (req.ID.empty()) return zb::Fail(zb::Error(std::string(msg::kCardRefIDRequired)));
                   bool removed = false;
                   Status st = core_.UpdateConfigCard([&](ConfigCard& c) {
                     auto it = std::find_if(c.MountedCardRefs.begin(), c.MountedCardRefs.end(),
                                            [&](const domain::CardRef& r) { return r.ID == req.ID; });
                     if (it == c.MountedCardRefs.end()) return;
                     c.MountedCardRefs.erase(it);
                     removed = true;
                   });
                   if (!st) return zb::Fail(st.error());
                   if (!removed) return zb::Fail(Quoted(msg::kCardRefNotMounted, req.ID));
                   return domain::ProjectCardUnmountResp{std::move(req.ID)};
                 },
                 {}});
  out.push_back({kCallCardList,
                 [this](const wa::PureContextPtr&, domain::ProjectCardListReq) -> Result<domain::ProjectCardListResp> {
                   Result<ConfigCard> config = core_.ConfigSnapshot();
                   if (!config) return zb::Fail(config.error());
                   return domain::ProjectCardListResp{std::move(config->MountedCardRefs)};
                 },
                 {}});
  out.push_back({kCallComponentList,
                 [this](const wa::PureContextPtr& ctx,
                        domain::ProjectComponentListReq) -> Result<domain::ProjectComponentListResp> {
                   auto items = ListComponentDescriptors(ctx, core_.CardStore(), core_.external_providers_);
                   if (!items) return zb::Fail(items.error());
                   return domain::ProjectComponentListResp{std::move(*items)};
                 },
                 {wa::WithDescription(std::string(kComponentListDescription))}});
  out.push_back({kCallComponentGet,
                 [this](const wa::PureContextPtr& ctx,
                        domain::ProjectComponentGetReq req) -> Result<domain::ProjectComponentGetResp> {
                   auto d = ComponentDescriptorByID(ctx, core_.CardStore(), core_.external_providers_, req.CardID);
                   if (!d) return zb::Fail(d.error());
                   return domain::ProjectComponentGetResp{std::move(*d)};
                 },
                 {wa::WithDescription(std::string(kComponentGetDescription))}});
}

void CardsWing::AppendHandlers(std::vector<Registration>& out) {
  AppendCardValidationHandlers(out);
  AppendCardHandlers(out);
}

}  // namespace quillnest::project
