// The diagnostics service: the one list of problems every component reports
// to. A report becomes a `Diagnostic` with an id and a time stamp, joins the
// newest 200, is saved at once in the store "oracle" (one document named by
// the actor's id) and is published as the event "diagnostic". The actors
// the runtime keeps up in a failed state (one whose stored state cannot be
// read) head the list while they are so, each as an error of its own that
// is never stored: the runtime's list of them is read at every answer. Crash logs
// found at start become diagnostics the same way; every 60 s a watchdog
// reads the event bus's statistics and records a warning for each
// subscriber that lost frames. The service also answers agents' questions:
// which of some tool names an agent kind may use, how a callable is meant
// to be used, and which services run.
//
// Guarantees:
//   - no secret is stored or served: before a diagnostic is kept, the
//     values of JSON members with a sensitive name (pkg/util) in its raw
//     data, input and output are masked;
//   - a replayed crash log is saved among the diagnostics before its file
//     is moved, and a moved file never replaces an older one;
//   - one watchdog chain: every tick carries the chain's generation, and
//     only a tick of the current generation reads and schedules the next;
//   - a recorded diagnostic reaches the store within half a second (at
//     once when none was written in the last half second), and at stop;
//     a replayed crash is written before its file moves.
//
// Concurrency: reports and ticks run one at a time on the loop "diag_ops";
// the reading calls and the document's paced write are stateless and run
// concurrently. `mu_` guards the
// list (exclusive to append, shared to copy); `save_mu_` orders the store's
// opening and writes and is taken before `mu_`. `cache_mu_` guards the two
// answer caches, `pace_mu_` when the document was last written. No lock is held across a call to another actor, an
// event or the store's I/O, except `save_mu_` over the store's own write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/observation.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/failed.h"
#include "wendrel/actor/host.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::oracle {

using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kActorType = "oracle";
inline constexpr std::string_view kServiceName = "oracle";
inline constexpr std::string_view kStorePrefix = "oracle";
inline constexpr std::string_view kLoopDiagOps = "diag_ops";
inline constexpr std::string_view kEventDiagnostic = "diagnostic";

// Call ids, in the order they are registered.
inline constexpr std::string_view kCallCapabilityDiscover = "oracle.capability_discover";
inline constexpr std::string_view kCallCapabilityExplain = "oracle.capability_explain";
inline constexpr std::string_view kCallReportDiagnostic = "oracle.report_diagnostic";
inline constexpr std::string_view kCallEventsStatsTick = "oracle.events_stats_tick";
inline constexpr std::string_view kCallListDiagnostics = "oracle.list_diagnostics";
inline constexpr std::string_view kCallGetDiagnostic = "oracle.get_diagnostic";
inline constexpr std::string_view kCallSearchServices = "oracle.search_services";
inline constexpr std::string_view kCallRefreshCapabilityCache = "oracle.refresh_capability_cache";
// The self-call that writes the document a pause after a burst.
inline constexpr std::string_view kCallSaveTick = "oracle.save_tick";
// Calls made.
inline constexpr std::string_view kCallEventsStats = "wendrel.events.stats";
inline constexpr std::string_view kCallListServices = "runtime.list_services";
inline constexpr std::string_view kCallGetAgentKindConfig = "workspace.get_agent_kind_config";
inline constexpr std::string_view kWorkspaceService = "workspace";

// The document is written at most this often while reports come in, and
// always at stop: a whole-document write of a full list takes tens of
// milliseconds, and a burst of reports must not wait on one per report.
inline constexpr std::chrono::milliseconds kSaveEvery{500};

// Bounds.
// Reports queued on "diag_ops": reporters send one-way and never learn of a
// refusal, so the loop takes a burst (a failing provider, a panicking tool
// round) far larger than the 64 calls a named loop usually queues; it is
// still bounded, as every queue an outside caller can fill is.
inline constexpr std::size_t kDiagOpsQueue = 1024;
inline constexpr std::size_t kMaxDiagnostics = 200;
inline constexpr std::size_t kMaxRawData = 32768;
inline constexpr std::string_view kTruncatedMarker = "\n... [truncated]";
// The id of an actor kept up in a failed state, as the list gives it, is
// this and the actor's id.
inline constexpr std::string_view kFailedActorIDPrefix = "failed-actor-";
inline constexpr std::int32_t kDefaultLimit = 50;

// Fixed texts.
inline constexpr std::string_view kErrNotFound = "oracle.get_diagnostic: diagnostic {} not found";
inline constexpr std::string_view kErrAgentKindRequired = "oracle.capability_discover: agentKind is required";
inline constexpr std::string_view kErrIDRequired = "oracle.capability_explain: id is required";
inline constexpr std::string_view kErrNoPlanner = "oracle.search_services: planner not available";
inline constexpr std::string_view kErrListServices = "oracle.search_services: list services failed: ";
inline constexpr std::string_view kErrDecodeListServices = "oracle.search_services: decode list services: ";
inline constexpr std::string_view kWhenToUse = "Use this capability when the task matches its responsibility.";

// The payload of a watchdog tick: the chain it belongs to.
struct OracleEventsStatsTick {
  std::uint64_t Generation = 0;
};
ZARVO_RECORD_DECLARE(OracleEventsStatsTick);

// One subscriber of the runtime's event store, as the statistics give it.
struct StoreSubStat {
  std::string ActorID;
  std::vector<std::string> Kinds;
  std::uint64_t Dropped = 0;
  std::int64_t BufferCap = 0;
};

// The warnings one reading of the statistics gives against the counts seen
// at the previous reading, and the counts to compare the next one with:
// an actor absent from the reading is forgotten, and a count that went
// down becomes the new baseline without a warning.
struct DropReading {
  std::vector<std::string> warnings;
  std::map<std::string, std::uint64_t> baseline;
};
DropReading ReadDrops(const std::map<std::string, std::uint64_t>& previous, const std::vector<StoreSubStat>& subs);

struct Options {
  // How to open the service's store.
  persist::PersistConfig store;
  // Where crash logs are looked for at start.
  std::string logs_dir;
  // Time stamps and cache lives; the runtime's clock when null. Must
  // outlive the actor.
  wendrel::concurrency::Clock* clock = nullptr;
  // The watchdog's period.
  std::chrono::nanoseconds events_stats_every = std::chrono::seconds(60);
};

// Options from the installation's settings: the store "oracle" of the
// configured backend under the actors' data folder, the logs folder under
// the data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }

  // Opens the store and loads the list; fails only when the store cannot
  // be opened (an unreadable document is logged and leaves the list empty).
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the loop, the calls, the event and the service, starts the
  // watchdog and replays the crash logs.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves; the save's result.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  Status Load() override;
  Status Save() override;

 private:
  struct KindEntry {
    std::vector<std::string> allowed;
    zarvo::base::Time fetched_at;
  };

  zarvo::base::Time Now() const;
  // Masks, cuts, stamps and appends `d`, publishes it and saves.
  void Record(const wendrel::actor::PureContextPtr& ctx, domain::Diagnostic d);
  // Masks, cuts, stamps and appends `d`; the kept entry.
  std::shared_ptr<const domain::Diagnostic> Append(const wendrel::actor::PureContextPtr& ctx, domain::Diagnostic d);
  // The list as it is now, oldest first (the pointers copied under mu_).
  std::vector<std::shared_ptr<const domain::Diagnostic>> Entries() const;
  void SaveOrLog();
  // Has the document written at once, or half a second after the last
  // write when that was less than half a second ago.
  void SaveSoon(const wendrel::actor::PureContextPtr& ctx);
  void HandleSaveTick();
  Status OpenStoreLocked();

  void ScheduleTick(const wendrel::actor::PureContextPtr& ctx, std::uint64_t generation);
  void HandleTick(const wendrel::actor::ContextPtr& ctx, const OracleEventsStatsTick& tick);
  void ReplayCrashFiles(const wendrel::actor::ContextPtr& ctx);

  // The actors kept up in a failed state as diagnostics, newest first.
  std::vector<domain::Diagnostic> FailedActorDiagnostics() const;
  Result<domain::OracleListDiagnosticsResp> HandleList(const domain::OracleListDiagnosticsReq& req);
  Result<domain::Diagnostic> HandleGet(const domain::OracleGetDiagnosticReq& req);
  Result<domain::OracleCapabilityDiscoverResp> HandleDiscover(const wendrel::actor::PureContextPtr& ctx,
                                                              const domain::OracleCapabilityDiscoverReq& req);
  Result<domain::OracleSearchServicesResp> HandleSearch(const wendrel::actor::PureContextPtr& ctx,
                                                        const domain::OracleSearchServicesReq& req);
  std::vector<std::string> AllowedCallables(const wendrel::actor::PureContextPtr& ctx, const std::string& kind);
  Result<std::vector<domain::ServiceInfo>> ServiceList(const wendrel::actor::PureContextPtr& ctx);

  const Options options_;
  std::mutex save_mu_;                       // orders the store's opening and writes; taken before mu_
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_; opened on first use
  // The diagnostics' document; guarded by save_mu_, made by the first load
  // that knows the actor's id.
  std::unique_ptr<persist::document::Document> doc_;
  // Whether the document was found unreadable. Takes save_mu_.
  bool Unreadable();
  mutable std::shared_mutex mu_;
  // Guarded by mu_; oldest first. Entries are never changed once kept, so
  // readers copy the pointers under the lock and read the entries outside it.
  std::vector<std::shared_ptr<const domain::Diagnostic>> diagnostics_;
  std::string actor_id_;                          // set by OnInit
  wendrel::actor::ClockPtr runtime_clock_;        // set by OnInit; keeps the clock alive
  wendrel::concurrency::Clock* clock_ = nullptr;  // set by OnInit
  wendrel::actor::LoggerPtr logger_;              // set by OnInit
  wendrel::actor::ContextPtr actor_ctx_;          // set by OnStart
  // The runtime's actors kept up in a failed state; set by OnStart before
  // the calls are registered, empty without such a list.
  wendrel::actor::FailedActorsSource failed_actors_;

  // Touched only by ticks, one at a time on "diag_ops", and by OnStart
  // before the first tick is scheduled.
  std::atomic<std::uint64_t> tick_generation_{0};
  std::map<std::string, std::uint64_t> last_store_drops_;

  std::mutex pace_mu_;
  bool save_pending_ = false;                                // guarded by pace_mu_
  std::optional<wendrel::concurrency::MonoTime> last_save_;  // guarded by pace_mu_

  std::mutex cache_mu_;
  std::map<std::string, KindEntry> kind_allowed_;      // guarded by cache_mu_
  std::vector<domain::ServiceInfo> services_;          // guarded by cache_mu_
  std::optional<zarvo::base::Time> services_fetched_;  // guarded by cache_mu_
};

// A new actor with the options from the installation's settings.
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::oracle
