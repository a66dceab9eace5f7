// The workspace's ten documents: the load with its migration of old names,
// the full save and the save of what changed, the debounced flush, the two
// change events and the boot theme cache.
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/workspace/calls.h"
#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/registry/registry_wing.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/errors.h"
#include "pkg/util/shell.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

constexpr std::array<std::string_view, kCardCount> kSuffixes{
    "ragents", "rmounts", "rkinds", "rprefs", "rui", "clones", "rdel", "rsubmaps", "reventwaits", "rscatter"};

// The order the load reads the documents in.
constexpr std::array<Card, kCardCount> kLoadOrder{Card::kMounts,  Card::kKinds,   Card::kPrefs,      Card::kUI,
                                                  Card::kDeletion, Card::kSubMaps, Card::kEventWaits, Card::kScatter,
                                                  Card::kClones,  Card::kAgents};
// The documents that once had a dotted name, in the order they are moved.
constexpr std::array<Card, 9> kMigrationOrder{Card::kMounts,     Card::kKinds,  Card::kPrefs,
                                              Card::kUI,         Card::kDeletion, Card::kSubMaps,
                                              Card::kEventWaits, Card::kClones, Card::kAgents};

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

Status Actor::EnsureStore() {
  std::lock_guard lk(store_mu_);
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

std::string Actor::DocName(Card card) const { return fmt::format("{}/{}", actor_id_, CardSuffix(card)); }
std::string Actor::DocLocation(Card card) const {
  if (auto* pather = persist::As<persist::BasePather>(store_)) {
    return (std::filesystem::path(pather->BasePath()) / (DocName(card) + ".json")).string();
  }
  return fmt::format("{}/{}", kStorePrefix, DocName(card));
}
std::string Actor::OldDocName(Card card) const { return fmt::format("{}.{}", actor_id_, CardSuffix(card)); }

void Actor::LogError(std::string_view message, const Error& error) const {
  if (logger_) logger_->Error(message, {"error", error.Text()});
}

// Load --------------------------------------------------------------------------

void Actor::MigrateCardIfNeeded(persist::Persist& store, Card card) {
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

Status Actor::LoadCard(persist::Persist& store, Card card) {
  const std::string name = DocName(card);
  bool found = false;
  switch (card) {
    case Card::kMounts: {
      std::vector<domain::ProjectRef> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(mount_mu_);
        mounts_ = std::move(v);
      }
      return {};
    }
    case Card::kKinds: {
      std::vector<domain::AgentKindConfig> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(kind_configs_mu_);
        kind_configs_ = std::move(v);
      }
      return {};
    }
    case Card::kPrefs: {
      domain::AccountPreferencesSnapshot v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(mu_);
        account_prefs_ = std::move(v);
      }
      return {};
    }
    case Card::kUI: {
      domain::WorkspaceUIModel v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      std::unique_lock lk(mu_);
      if (found) ui_ = std::move(v);
      if (ui_.WorkspaceID.empty()) ui_ = DefaultUIModel();
      return {};
    }
    case Card::kDeletion: {
      DeletionRetryState v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(deletion_mu_);
        deletion_errors_ = std::move(v.Errors);
        deletion_attempts_ = std::move(v.Attempts);
      }
      return {};
    }
    case Card::kSubMaps: {
      std::vector<SubMapInstance> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(sub_map_mu_);
        sub_map_instances_ = std::move(v);
      }
      return {};
    }
    case Card::kEventWaits: {
      std::vector<EventWaitRecord> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) LoadEventWaitRecords(v);
      return {};
    }
    case Card::kScatter: {
      std::vector<ScatterFanout> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(scatter_mu_);
        scatter_fanouts_ = std::move(v);
      }
      return {};
    }
    case Card::kClones: {
      std::map<std::string, CloneState> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::lock_guard lk(clone_persist_mu_);
        clones_ = std::move(v);
      }
      return {};
    }
    case Card::kAgents: {
      std::vector<domain::AgentRef> v;
      if (Status st = ReadDoc(store, name, v, found); !st) return st;
      if (found) {
        std::unique_lock lk(agents_mu_);
        agents_ = std::move(v);
      }
      return {};
    }
  }
  return {};
}

Status Actor::Load() {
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
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kDocUnreadable, DocLocation(card), st.error().Text()), st.error()));
    }
    unread_cards_.fetch_and(~Bit(card));
    if (card == Card::kPrefs) {
      if (AdoptShellAfterLoad()) RefreshKindShellEnvironments();
      std::shared_lock lk(mu_);
      if (!account_prefs_.Preferences.empty()) {
        auto it = account_prefs_.Preferences.find(std::string(kPrefShell));
        Shell().SetPreference(it == account_prefs_.Preferences.end() ? std::string() : it->second);
      }
    }
  }
  registry_card_loaded_.store(true);
  WriteBootThemeCache();
  return {};
}

// Saves -------------------------------------------------------------------------

Status Actor::RefuseUnread(Card card) const {
  if ((unread_cards_.load() & Bit(card)) == 0) return {};
  return zb::Fail(zb::Wrapf(kErrCardNotLoaded, "workspace: refusing to overwrite {} card: {}", CardSuffix(card),
                            kErrCardNotLoaded));
}

Status Actor::Save() { return SaveState(SavedDocs::Write::kAlways); }

Status Actor::SaveState(SavedDocs::Write write) {
  if (!registry_card_loaded_.load()) return zb::Fail(kErrRegistryNotLoaded);
  if (Status st = EnsureStore(); !st) return st;
  // The agent list is encoded in place under its lock rather than copied
  // first: with a thousand agents the copy of every entry cost more than
  // the rest of a save. Should it not encode, the copy goes to the store,
  // which fails the same way and says so.
  Result<std::string> agents_bytes = EncodedAgentRegistry();
  std::vector<domain::AgentRef> agents;
  if (!agents_bytes) agents = AgentRegistrySnapshot();
  const std::vector<domain::ProjectRef> mounts = MountsSnapshot();
  const std::vector<domain::AgentKindConfig> kinds = KindConfigsSnapshot();
  domain::AccountPreferencesSnapshot prefs;
  domain::WorkspaceUIModel ui;
  {
    // The preference and UI handlers change both at any time.
    std::shared_lock lk(mu_);
    prefs = account_prefs_;
    ui = ui_;
  }
  const std::map<std::string, CloneState> clones = ClonesSnapshot();
  const DeletionRetryState deletion = DeletionRetrySnapshot();
  const std::vector<SubMapInstance> sub_maps = SubMapInstancesSnapshot();
  const std::vector<EventWaitRecord> waits = EventWaitsSnapshot();
  const std::vector<ScatterFanout> scatter = ScatterFanoutsSnapshot();
  std::vector<persist::Doc> docs{
      persist::Doc::Of(DocName(Card::kMounts), mounts),
      persist::Doc::Of(DocName(Card::kKinds), kinds),       persist::Doc::Of(DocName(Card::kPrefs), prefs),
      persist::Doc::Of(DocName(Card::kUI), ui),             persist::Doc::Of(DocName(Card::kClones), clones),
      persist::Doc::Of(DocName(Card::kDeletion), deletion), persist::Doc::Of(DocName(Card::kSubMaps), sub_maps),
      persist::Doc::Of(DocName(Card::kEventWaits), waits), persist::Doc::Of(DocName(Card::kScatter), scatter),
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

Status Actor::SaveDocs(const std::vector<persist::Doc>& docs, SavedDocs::Write write,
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

void Actor::SaveOrLog() {
  if (Status st = Save(); !st) LogError("workspace: save state failed", st.error());
}

Status Actor::SaveAgentRegistry() {
  if (!registry_card_loaded_.load()) return zb::Fail(kErrRegistryNotLoaded);
  if (Status st = EnsureStore(); !st) return st;
  if (Result<std::string> bytes = EncodedAgentRegistry()) {
    return SaveDocs({}, SavedDocs::Write::kAlways, {{DocName(Card::kAgents), std::move(*bytes)}});
  }
  const std::vector<domain::AgentRef> agents = AgentRegistrySnapshot();
  return SaveDocs({persist::Doc::Of(DocName(Card::kAgents), agents)});
}

Status Actor::SaveCloneState() {
  if (Status st = RefuseUnread(Card::kClones); !st) return st;
  if (Status st = EnsureStore(); !st) return st;
  // Held across the write, so two clone-state saves never interleave.
  std::lock_guard lk(clone_persist_mu_);
  return SaveDocs({persist::Doc::Of(DocName(Card::kClones), clones_)});
}

// Debounced flush ------------------------------------------------------------------

void Actor::ScheduleStateFlush(const wa::PureContextPtr& ctx) {
  bool expected = false;
  if (!state_flush_pending_.compare_exchange_strong(expected, true)) return;  // one is due already
  if (Status st = ctx->After(kStateFlushDelay, kCallFlushState, StateFlushReq{}); !st) {
    state_flush_pending_.store(false);
    SaveOrLog();
  }
}

StateFlushResp Actor::HandleStateFlush() {
  // Cleared first: a change during the save schedules the next flush.
  state_flush_pending_.store(false);
  SaveOrLog();
  return {};
}

// Events ------------------------------------------------------------------------

void Actor::EmitMounts(const wa::PureContextPtr& ctx) {
  if (Status st = ctx->EmitEvent(kEventMounts, domain::WorkspaceMountsEvent{MountsSnapshot()}); !st) {
    LogError("workspace: emit mounts failed", st.error());
  }
}

void Actor::EmitAgentsChanged(const wa::PureContextPtr& ctx) {
  if (Status st = ctx->EmitEvent(kEventAgentsChanged, domain::WorkspaceAgentsChangedEvent{}); !st) {
    LogError(msg::kEmitAgentsChangedFailed, st.error());
  }
  registry_->EmitAgentListState(ctx, false);
}

// Boot theme cache ------------------------------------------------------------------

void Actor::WriteBootThemeCache() {
  domain::AccountPreferencesSnapshot prefs;
  {
    std::shared_lock lk(mu_);
    prefs = account_prefs_;
  }
  WriteBootThemeCacheFrom(prefs);
}

void Actor::WriteBootThemeCacheFrom(const domain::AccountPreferencesSnapshot& prefs) {
  if (options_.boot_theme_path.empty()) return;
  std::string value;
  if (auto it = prefs.Preferences.find(std::string(kPrefTheme)); it != prefs.Preferences.end()) value = it->second;
  // Failures are ignored: the desktop host then asks the workspace instead.
  if (value.empty()) {
    std::error_code ec;
    std::filesystem::remove(options_.boot_theme_path, ec);
    return;
  }
  (void)persist::WriteFileAtomic(options_.boot_theme_path, value, 0644);
}

}  // namespace quillnest::workspace
