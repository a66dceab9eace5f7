// The workspace's ten documents: the load with its migration of old names,
// the full save and the save of what changed, the savers of single
// documents, the debounced flush, the two change events and the boot theme
// cache.
#include "pkg/actor/workspace/cards/cards_wing.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/errors.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Error;
using zb::Result;
using zb::Status;

namespace {

constexpr std::array<std::string_view, kCardCount> kSuffixes{
    "ragents", "rmounts", "rkinds", "rprefs", "rui", "clones", "rdel", "rsubmaps", "reventwaits", "rscatter"};

// The order the load reads the documents in.
constexpr std::array<Card, kCardCount> kLoadOrder{Card::kMounts,   Card::kKinds,   Card::kPrefs,      Card::kUI,
                                                  Card::kDeletion, Card::kSubMaps, Card::kEventWaits, Card::kScatter,
                                                  Card::kClones,   Card::kAgents};
// The documents that once had a dotted name, in the order they are moved.
constexpr std::array<Card, 9> kMigrationOrder{Card::kMounts,     Card::kKinds,    Card::kPrefs,
                                              Card::kUI,         Card::kDeletion, Card::kSubMaps,
                                              Card::kEventWaits, Card::kClones,   Card::kAgents};

constexpr std::uint32_t Bit(Card card) { return 1u << static_cast<int>(card); }
constexpr std::uint32_t kAllCards = (1u << kCardCount) - 1;

// Reads `name` into `out`; a missing document leaves `out` alone.
template <class T>
Status ReadDoc(persist::Persist& store, const std::string& name, T& out, bool& found) {
  found = false;
  T value{};
  if (Status st = store.Load(name, value); !st) {
    if (st.error().Is(persist::ErrStateNotExist)) return {};
    return st;
  }
  out = std::move(value);
  found = true;
  return {};
}

}  // namespace

std::string_view CardSuffix(Card card) { return kSuffixes[static_cast<std::size_t>(card)]; }

CardsWing::CardsWing(WorkspaceCore& core, RegistryWing& registry, Settings settings, Host& host)
    : core_(core), registry_(registry), settings_(std::move(settings)), host_(host) {}

wa::Handler CardsWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallFlushState) {
    return [this](const wa::PureContextPtr&, StateFlushReq) -> StateFlushResp { return HandleStateFlush(); };
  }
  return {};
}

Result<std::vector<domain::AgentRef>> CardsWing::StoredAgentRegistry() {
  if (Status st = EnsureStore(); !st) return zb::Fail(st.error());
  std::vector<domain::AgentRef> stored;
  if (Status st = store_->Load(DocName(Card::kAgents), stored); !st) return zb::Fail(st.error());
  return stored;
}

Status CardsWing::EnsureStore() {
  std::lock_guard lk(store_mu_);
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(settings_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

std::string CardsWing::DocName(Card card) const { return fmt::format("{}/{}", core_.actor_id, CardSuffix(card)); }
std::string CardsWing::DocLocation(Card card) const {
  if (auto* pather = persist::As<persist::BasePather>(store_)) {
    return (std::filesystem::path(pather->BasePath()) / (DocName(card) + ".json")).string();
  }
  return fmt::format("{}/{}", kStorePrefix, DocName(card));
}
std::string CardsWing::OldDocName(Card card) const { return fmt::format("{}.{}", core_.actor_id, CardSuffix(card)); }

// Load --------------------------------------------------------------------------

void CardsWing::MigrateCardIfNeeded(persist::Persist& store, Card card) {
  const std::string new_name = DocName(card);
  const std::string old_name = OldDocName(card);
  // The old name is read first: reading a document that does not decode
  // moves it aside, and the new name's own load must still see it fail.
  zs::RawJSON old;
  if (Status st = store.Load(old_name, old); !st) return;
  zs::RawJSON raw;
  if (Status st = store.Load(new_name, raw); st || !st.error().Is(persist::ErrStateNotExist)) return;
  if (Status st = store.Save(new_name, old); !st) return;  // the move is tried again next start
  (void)store.Delete(old_name);
}

Status CardsWing::LoadCard(persist::Persist& store, Card card) {
  const std::string name = DocName(card);
  bool found = false;
  switch (card) {
    case Card::kMounts: {
      std::vector<domain::ProjectRef> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.ReplaceMounts(std::move(v));
      return {};
    }
    case Card::kKinds: {
      std::vector<domain::AgentKindConfig> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.ReplaceKindConfigs(std::move(v));
      return {};
    }
    case Card::kPrefs: {
      domain::AccountPreferencesSnapshot v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.ReplacePrefs(std::move(v));
      return {};
    }
    case Card::kUI: {
      domain::WorkspaceUIModel v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      core_.LoadUI(found ? std::optional<domain::WorkspaceUIModel>(std::move(v)) : std::nullopt, DefaultUIModel());
      return {};
    }
    case Card::kDeletion: {
      DeletionRetryState v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.LoadDeletionRetry(std::move(v));
      return {};
    }
    case Card::kSubMaps: {
      std::vector<SubMapInstance> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.LoadSubMapInstances(std::move(v));
      return {};
    }
    case Card::kEventWaits: {
      std::vector<EventWaitRecord> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.LoadEventWaitRecords(v);
      return {};
    }
    case Card::kScatter: {
      std::vector<ScatterFanout> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.LoadScatterFanouts(std::move(v));
      return {};
    }
    case Card::kClones: {
      std::map<std::string, CloneState> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.ReplaceClones(std::move(v));
      return {};
    }
    case Card::kAgents: {
      std::vector<domain::AgentRef> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) core_.ReplaceAgents(std::move(v));
      return {};
    }
  }
  return {};
}

Status CardsWing::Load() {
  registry_card_loaded_.store(false);
  saved_docs_.Clear();
  unread_cards_.store(kAllCards);
  if (Status st = EnsureStore(); !st) return st;
  persist::Persist& store = *store_;
  for (Card card : kMigrationOrder) MigrateCardIfNeeded(store, card);
  for (Card card : kLoadOrder) {
    if (Status st = LoadCard(store, card); !st) {
      // The documents read before it are not written either: the workspace
      // does not take up its work on a part of its state.
      unread_cards_.store(kAllCards);
      return zb::Fail(
          zb::Error::Wrap(fmt::format(msg::kDocUnreadable, DocLocation(card), st.error().Text()), st.error()));
    }
    unread_cards_.fetch_and(~Bit(card));
    if (card == Card::kPrefs) host_.PrefsLoaded();
  }
  registry_card_loaded_.store(true);
  WriteBootThemeCache();
  return {};
}

// Saves -------------------------------------------------------------------------

Status CardsWing::RefuseUnread(Card card) const {
  if ((unread_cards_.load() & Bit(card)) == 0) return {};
  return zb::Fail(zb::Wrapf(kErrCardNotLoaded, "workspace: refusing to overwrite {} card: {}", CardSuffix(card),
                            kErrCardNotLoaded));
}

Status CardsWing::Save() { return SaveState(SavedDocs::Write::kAlways); }

Status CardsWing::SaveState(SavedDocs::Write write) {
  if (!registry_card_loaded_.load()) return zb::Fail(kErrRegistryNotLoaded);
  if (Status st = EnsureStore(); !st) return st;
  // The agent list is encoded in place under its lock rather than copied
  // first: with a thousand agents the copy of every entry cost more than
  // the rest of a save. Should it not encode, the copy goes to the store,
  // which fails the same way and says so.
  Result<std::string> agents_bytes = core_.EncodedAgentRegistry();
  std::vector<domain::AgentRef> agents;
  if (!agents_bytes) agents = core_.AgentRegistrySnapshot();
  const std::vector<domain::ProjectRef> mounts = core_.MountsSnapshot();
  const std::vector<domain::AgentKindConfig> kinds = core_.KindConfigsSnapshot();
  const domain::AccountPreferencesSnapshot prefs = core_.Prefs();
  const domain::WorkspaceUIModel ui = core_.UI();
  const std::map<std::string, CloneState> clones = core_.ClonesSnapshot();
  const DeletionRetryState deletion = core_.DeletionRetrySnapshot();
  const std::vector<SubMapInstance> sub_maps = core_.SubMapInstancesSnapshot();
  const std::vector<EventWaitRecord> waits = core_.EventWaitsSnapshot();
  const std::vector<ScatterFanout> scatter = core_.ScatterFanoutsSnapshot();
  std::vector<persist::Doc> docs{
      persist::Doc::Of(DocName(Card::kMounts), mounts),    persist::Doc::Of(DocName(Card::kKinds), kinds),
      persist::Doc::Of(DocName(Card::kPrefs), prefs),      persist::Doc::Of(DocName(Card::kUI), ui),
      persist::Doc::Of(DocName(Card::kClones), clones),    persist::Doc::Of(DocName(Card::kDeletion), deletion),
      persist::Doc::Of(DocName(Card::kSubMaps), sub_maps), persist::Doc::Of(DocName(Card::kEventWaits), waits),
      persist::Doc::Of(DocName(Card::kScatter), scatter),
  };
  std::vector<EncodedDoc> encoded;
  if (agents_bytes) {
    encoded.push_back({DocName(Card::kAgents), std::move(*agents_bytes)});
  } else {
    docs.insert(docs.begin(), persist::Doc::Of(DocName(Card::kAgents), agents));
  }
  if (Status st = SaveDocs(docs, write, std::move(encoded)); !st) return st;
  WriteBootThemeCacheFrom(prefs);
  return {};
}

Status CardsWing::SaveDocs(const std::vector<persist::Doc>& docs, SavedDocs::Write write,
                           std::vector<EncodedDoc> encoded) {
  // Each document is encoded here, as every store would encode it, and a
  // changed one is handed to the store as those bytes, so that it is not
  // encoded twice.
  struct Changed {
    std::string name;
    zs::RawJSON bytes;
  };
  std::vector<Changed> changed;
  changed.reserve(docs.size() + encoded.size());  // never reallocated: `writes` points into it
  std::vector<persist::Doc> writes;
  writes.reserve(docs.size() + encoded.size());
  // Encoded by the caller already, as Encode would have.
  for (EncodedDoc& doc : encoded) {
    if (!saved_docs_.Begin(doc.name, doc.bytes, write)) continue;
    const Changed& c = changed.emplace_back(Changed{std::move(doc.name), zs::RawJSON(std::move(doc.bytes))});
    writes.push_back(persist::Doc::Of(c.name, c.bytes));
  }
  for (const persist::Doc& doc : docs) {
    Result<std::string> bytes = persist::Encode(doc.Value);
    if (!bytes) {
      // The store's own encoding fails the same way and says so.
      writes.push_back(doc);
      continue;
    }
    if (!saved_docs_.Begin(doc.Name, *bytes, write)) continue;
    const Changed& c = changed.emplace_back(Changed{doc.Name, zs::RawJSON(std::move(*bytes))});
    writes.push_back(persist::Doc::Of(c.name, c.bytes));
  }
  if (writes.empty()) return {};
  Status st = persist::SaveAll(*store_, writes);
  // A failed batch may have written some of its documents: all count as
  // unknown.
  for (Changed& c : changed) saved_docs_.Written(c.name, std::move(c.bytes.text()), static_cast<bool>(st));
  return st;
}

void CardsWing::SaveOrLog() {
  if (Status st = Save(); !st) core_.LogError("workspace: save state failed", st.error());
}

Status CardsWing::SaveAgentRegistry() {
  if (!registry_card_loaded_.load()) return zb::Fail(kErrRegistryNotLoaded);
  if (Status st = EnsureStore(); !st) return st;
  if (Result<std::string> bytes = core_.EncodedAgentRegistry()) {
    return SaveDocs({}, SavedDocs::Write::kAlways, {{DocName(Card::kAgents), std::move(*bytes)}});
  }
  const std::vector<domain::AgentRef> agents = core_.AgentRegistrySnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kAgents), agents)});
}

Status CardsWing::SaveCloneState() {
  if (Status st = RefuseUnread(Card::kClones); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  // Copied and written under the saver's own lock, so two clone-state
  // saves never interleave and the last to write holds the newest records.
  std::lock_guard lk(clones_save_mu_);
  const std::map<std::string, CloneState> clones = core_.ClonesSnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kClones), clones)});
}

// Savers --------------------------------------------------------------------------

Status CardsWing::SaveMountsCard() {
  if (Status st = RefuseUnread(Card::kMounts); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const std::vector<domain::ProjectRef> mounts = core_.MountsSnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kMounts), mounts)});
}

void CardsWing::SaveMountsOrLog() {
  if (Status st = SaveMountsCard(); !st) core_.LogError("workspace: save mounts card failed", st.error());
}

Status CardsWing::SaveAgentKindConfigsCard() {
  if (Status st = RefuseUnread(Card::kKinds); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const std::vector<domain::AgentKindConfig> kinds = core_.KindConfigsSnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kKinds), kinds)});
}

void CardsWing::SaveAgentKindConfigsOrLog() {
  if (Status st = SaveAgentKindConfigsCard(); !st)
    core_.LogError("workspace: save agent kind configs card failed", st.error());
}

Status CardsWing::SaveAccountPrefsCard() {
  if (Status st = RefuseUnread(Card::kPrefs); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  // Copied under the saver's lock: the last save to write holds the newest
  // preferences, and the boot theme cache follows the same copy.
  std::lock_guard lk(prefs_save_mu_);
  const domain::AccountPreferencesSnapshot prefs = core_.Prefs();
  if (Status st = SaveDocs({persist::Doc::Of(DocName(Card::kPrefs), prefs)}); !st) return st;
  WriteBootThemeCacheFrom(prefs);
  return {};
}

void CardsWing::SaveAccountPrefsOrLog() {
  if (Status st = SaveAccountPrefsCard(); !st) core_.LogError("workspace: save account prefs card failed", st.error());
}

Status CardsWing::SaveUICard() {
  if (Status st = RefuseUnread(Card::kUI); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  std::lock_guard lk(ui_save_mu_);
  const domain::WorkspaceUIModel ui = core_.UI();
  return SaveDocs({persist::Doc::Of(DocName(Card::kUI), ui)});
}

void CardsWing::SaveUIOrLog() {
  if (Status st = SaveUICard(); !st) core_.LogError("workspace: save ui card failed", st.error());
}

Status CardsWing::SaveDeletionRetryCard() {
  if (Status st = RefuseUnread(Card::kDeletion); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  const DeletionRetryState deletion = core_.DeletionRetrySnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kDeletion), deletion)});
}

void CardsWing::SaveDeletionRetryOrLog() {
  if (Status st = SaveDeletionRetryCard(); !st)
    core_.LogError("workspace: save deletion retry card failed", st.error());
}

Status CardsWing::SaveSubMapInstancesSnapshot(const std::vector<SubMapInstance>& list) {
  if (Status st = RefuseUnread(Card::kSubMaps); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kSubMaps), list)});
}

Status CardsWing::SaveEventWaitsSnapshot(const std::vector<EventWaitRecord>& list) {
  if (Status st = RefuseUnread(Card::kEventWaits); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kEventWaits), list)});
}

Status CardsWing::SaveScatterFanoutsSnapshot(const std::vector<ScatterFanout>& list) {
  if (Status st = RefuseUnread(Card::kScatter); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  return SaveDocs({persist::Doc::Of(DocName(Card::kScatter), list)});
}

// Debounced flush ------------------------------------------------------------------

void CardsWing::ScheduleStateFlush(const wa::PureContextPtr& ctx) {
  bool expected = false;
  if (!state_flush_pending_.compare_exchange_strong(expected, true)) return;  // one is due already
  if (Status st = ctx->After(kStateFlushDelay, kCallFlushState, StateFlushReq{}); !st) {
    state_flush_pending_.store(false);
    SaveOrLog();
  }
}

StateFlushResp CardsWing::HandleStateFlush() {
  // Cleared first: a change during the save schedules the next flush.
  state_flush_pending_.store(false);
  SaveOrLog();
  return {};
}

// Events ------------------------------------------------------------------------

void CardsWing::EmitMounts(const wa::PureContextPtr& ctx) {
  if (Status st = ctx->EmitEvent(kEventMounts, domain::WorkspaceMountsEvent{core_.MountsSnapshot()}); !st) {
    core_.LogError("workspace: emit mounts failed", st.error());
  }
}

void CardsWing::EmitAgentsChanged(const wa::PureContextPtr& ctx) {
  if (Status st = ctx->EmitEvent(kEventAgentsChanged, domain::WorkspaceAgentsChangedEvent{}); !st) {
    core_.LogError(msg::kEmitAgentsChangedFailed, st.error());
  }
  registry_.EmitAgentListState(ctx, false);
}

// Boot theme cache ------------------------------------------------------------------

void CardsWing::WriteBootThemeCache() { WriteBootThemeCacheFrom(core_.Prefs()); }

void CardsWing::WriteBootThemeCacheFrom(const domain::AccountPreferencesSnapshot& prefs) {
  if (settings_.boot_theme_path.empty()) return;
  std::string value;
  if (auto it = prefs.Preferences.find(std::string(kPrefTheme)); it != prefs.Preferences.end()) value = it->second;
  // Failures are ignored: the desktop host then asks the workspace instead.
  if (value.empty()) {
    std::error_code ec;
    std::filesystem::remove(settings_.boot_theme_path, ec);
    return;
  }
  (void)persist::WriteFileAtomic(settings_.boot_theme_path, value, 0644);
}

}  // namespace quillnest::workspace
