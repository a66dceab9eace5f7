// The workspace's ten documents as one wing: the load with its migration
// of old names, the full save and the save of what changed, the savers of
// single documents and their logging wrappers, the debounced flush (the
// self-call "workspace.internal_flush_state"), the two change events and
// the boot theme cache. It writes the core's stored state; the other wings
// reach it through the shell.
//
// Guarantees: a document that exists but cannot be read or decoded is
// never taken for absent (the load fails naming its file); while any
// document failed to load, the full save and the agent registry save
// refuse, and each document the load never read refuses its own saver.
//
// Thread safety: every saver may run on any task. Each takes a snapshot
// through the core (under its area's lock only) and writes it with no core
// lock held. The savers of the clone records, the preferences and the
// layout copy and write under a lock of their own (clones_save_mu_,
// prefs_save_mu_, ui_save_mu_), so that two saves of one document never
// interleave and the last to write holds the newest copy; each is taken
// before the core's lock. `store_mu_` guards only the opening of the store; what each document was
// last written as has its own lock (core/saved_docs.h); the load flags are
// atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/workspace/core/records.h"
#include "pkg/actor/workspace/core/saved_docs.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

class RegistryWing;   // registry/registry_wing.h
class WorkspaceCore;  // core/workspace_core.h

inline constexpr std::string_view kStorePrefix = "workspace";
// The preference the desktop host reads before the actors answer.
inline constexpr std::string_view kPrefTheme = "theme.ai-shell.v1";
// The debounce of agent status reports: one full save for any number of
// reports in the window.
inline constexpr std::chrono::seconds kStateFlushDelay{2};

// The ten documents, in the order of the full save.
enum class Card : int {
  kAgents,
  kMounts,
  kKinds,
  kPrefs,
  kUI,
  kClones,
  kDeletion,
  kSubMaps,
  kEventWaits,
  kScatter,
};
inline constexpr int kCardCount = 10;
// "ragents", "rmounts", ...: the document name after the actor id and "/".
std::string_view CardSuffix(Card card);

class CardsWing {
 public:
  // What the load asks of the shell.
  class Host {
   public:
    virtual ~Host() = default;
    // The preferences document was read: the shell adopts a shell that
    // appeared since the last start and applies the preferred one. Called
    // with no lock of the core held.
    virtual void PrefsLoaded() = 0;
  };
  struct Settings {
    // How to open the store "workspace".
    persist::PersistConfig store;
    // The boot theme cache file; none is written when empty.
    std::string boot_theme_path;
  };

  // `core`, `registry` and `host` outlive the wing.
  CardsWing(WorkspaceCore& core, RegistryWing& registry, Settings settings, Host& host);

  // The handler of "workspace.internal_flush_state"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // Opens the store once.
  zarvo::base::Status EnsureStore();
  // "<actor id>/<suffix>".
  std::string DocName(Card card) const;

  // Migrates old document names and reads every document.
  zarvo::base::Status Load();
  // Writes all ten documents as one batch.
  zarvo::base::Status Save();
  // The ten documents, each written (kAlways, the full save) or only those
  // whose bytes differ from what they were last written as (kIfChanged: a
  // change that must be on disk before its call answers).
  zarvo::base::Status SaveState(SavedDocs::Write write);
  void SaveOrLog();
  zarvo::base::Status SaveAgentRegistry();
  // The agent list as the store holds it now.
  zarvo::base::Result<std::vector<domain::AgentRef>> StoredAgentRegistry();
  zarvo::base::Status SaveCloneState();
  // One full save kStateFlushDelay from now, unless one is due already.
  void ScheduleStateFlush(const wendrel::actor::PureContextPtr& ctx);

  zarvo::base::Status SaveMountsCard();
  void SaveMountsOrLog();
  zarvo::base::Status SaveAgentKindConfigsCard();
  void SaveAgentKindConfigsOrLog();
  // The preferences also rewrite the boot theme cache.
  zarvo::base::Status SaveAccountPrefsCard();
  void SaveAccountPrefsOrLog();
  zarvo::base::Status SaveUICard();
  void SaveUIOrLog();
  zarvo::base::Status SaveDeletionRetryCard();
  void SaveDeletionRetryOrLog();
  zarvo::base::Status SaveSubMapInstancesSnapshot(const std::vector<SubMapInstance>& list);
  zarvo::base::Status SaveEventWaitsSnapshot(const std::vector<EventWaitRecord>& list);
  zarvo::base::Status SaveScatterFanoutsSnapshot(const std::vector<ScatterFanout>& list);

  // The "mounts" and "agents_changed" events (the latter with the agent
  // list state); failures are logged.
  void EmitMounts(const wendrel::actor::PureContextPtr& ctx);
  void EmitAgentsChanged(const wendrel::actor::PureContextPtr& ctx);

 private:
  // A document the caller encoded already, as persist::Encode does.
  struct EncodedDoc {
    std::string name;
    std::string bytes;
  };

  std::string OldDocName(Card card) const;
  // The document's file (or its name in a store without files), for messages.
  std::string DocLocation(Card card) const;
  void MigrateCardIfNeeded(persist::Persist& store, Card card);
  // REQUIRES: the card's lock is not held by the caller.
  zarvo::base::Status LoadCard(persist::Persist& store, Card card);
  // The refusal of a saver whose document the load never read.
  zarvo::base::Status RefuseUnread(Card card) const;
  // Writes `docs` as `write` says, in one operation when the store offers
  // it, keeping what each was written as.
  zarvo::base::Status SaveDocs(const std::vector<persist::Doc>& docs,
                               SavedDocs::Write write = SavedDocs::Write::kAlways,
                               std::vector<EncodedDoc> encoded = {});
  StateFlushResp HandleStateFlush();
  void WriteBootThemeCache();
  void WriteBootThemeCacheFrom(const domain::AccountPreferencesSnapshot& prefs);

  WorkspaceCore& core_;
  RegistryWing& registry_;
  const Settings settings_;
  Host& host_;

  std::mutex store_mu_;                      // guards the opening of store_
  std::mutex clones_save_mu_;                // held over a clone records' copy and write
  std::mutex prefs_save_mu_;                 // held over a preferences' copy and write
  std::mutex ui_save_mu_;                    // held over a layout's copy and write
  std::shared_ptr<persist::Persist> store_;  // set once, by the first EnsureStore
  SavedDocs saved_docs_;                     // what each document was last written as
  std::atomic<bool> state_flush_pending_{false};
  std::atomic<bool> registry_card_loaded_{false};
  // Documents the load did not get to read (bit per Card), and all of them
  // once it failed; their savers refuse for the rest of the run.
  std::atomic<std::uint32_t> unread_cards_{0};
};

}  // namespace quillnest::workspace
