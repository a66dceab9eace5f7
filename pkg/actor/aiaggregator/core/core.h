// What every part of the pool actor shares: its identity and contexts, the
// clock, the pool's configuration and how it is kept in sync with the
// manager, the callable units, the choice of a unit and one attempt on it,
// what a failed attempt leaves behind, the reports, and the strategies. The
// pool behind the actor (the shell's pool.h) is a Core; each wing of calls
// holds a reference to it.
//
// Guarantees and concurrency: see the actor's header for what a caller of
// the pool's calls may assume. The parts keep their own state and locks:
//   - PoolConfig (pool_config.h): the configuration, its revision and what
//     the pool learned about its units; one reader-writer lock;
//   - UnitSelector (unit_selector.h): the choice of units; no state, no lock;
//   - ProviderSession (provider_session.h): the manager link, provider
//     streams and reports; one lock for the cached diagnostics reference.
// What stays here: the identity and contexts set once in Start before any
// call is served; config_load_mu_, the core's one lock, held across the
// lazy first read from the manager so that concurrent first requests share
// one read, bounded by its call's time limit; and the shared caches, set
// once in Start. No lock that guards state is held across a call to
// another actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/shared_refresher.h"
#include "pkg/actor/aiaggregator/strategy/strategy.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/actor/aiaggregator/usage/assignment_cache.h"
#include "pkg/actor/aiaggregator/usage/stats_cache.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/types.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

class PoolConfig;
class UnitSelector;
class ConversationMemos;  // units/request.h

// What a request for a unit that takes text only needs of the images
// concern. Answered by the part of the pool that describes images; set
// once, before the start.
class TextOnlyImages {
 public:
  virtual ~TextOnlyImages() = default;
  // The request with every image block replaced by a text block: the
  // image's description (at most three recognitions, started within 90 s)
  // or the placeholder; and whether any image got a description.
  virtual std::pair<domain::SendSessionMessageReq, bool> SubstituteImagesForTextOnlyRetry(
      const wendrel::concurrency::ContextPtr& ctx, const domain::SendSessionMessageReq& req) = 0;
  // As above from the recognition cache alone; never waits on a model.
  virtual domain::SendSessionMessageReq SubstituteImagesFromCache(const domain::SendSessionMessageReq& req) const = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // A pool that reaches its provider units through `protocols`.
  explicit Core(llmclient::Registry protocols);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  virtual ~Core();

  // Takes the identity and contexts, binds the manager link, registers the
  // service domain and the poll loop and joins the shared refresher of its
  // manager's pools. Reads no configuration.
  Status Start(const wendrel::actor::ContextPtr& ctx);
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  void Leave();
  // The part that describes images for units that take text only; set
  // once, before the start.
  void SetImages(TextOnlyImages& images) { images_ = &images; }

  // Configuration sync.
  // Makes sure a configuration is present before a request is served: one
  // read shared by concurrent callers; a failed read is logged and the
  // request goes on without configuration. Never fails.
  void EnsureConfigLoaded();
  // The id of the configuration applied last, or the actor's own id.
  std::string AggHealthKey() const;
  // Reads the pool's configuration from the manager and applies it.
  Status ResolveConfig();
  // Applies a configuration unless its revision is lower than that of the
  // configuration in force; false when it was dropped so.
  bool ApplyResolvedConfig(const domain::AIManagerAggregatorResolveResp& config);
  Status HandleVersionPush(std::int64_t version);
  // Re-reads the configuration and schedules the next poll.
  void HandlePoll(const wendrel::actor::ContextPtr& ctx);

  // Callable units.
  // A copy of the pool's chat units at the current time.
  std::vector<CallableUnit> ChatUnits() const;
  // A unit outside the pool's configuration, resolved through the manager;
  // only the automatic pool has them.
  Result<CallableUnit> SelectOnDemandUnit(const domain::ModelUnit& unit, bool pinned);
  Result<CallableUnit> ResolveOnDemandUnit(const domain::ModelUnit& unit);
  // The unit's API key, fetched anew for every use; empty for a nested pool.
  Result<std::string> ResolveUnitToken(const CallableUnit& unit);
  // Tells the manager a call to the provider succeeded; does not wait.
  void ReportProviderSuccess(const std::string& provider);

  // Requests.
  llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req) const;
  // The same with the messages handed beside the request.
  llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                     domain::MessageView messages) const;
  // Marks a unit key ("provider::model") as a reasoning unit for the
  // actor's life.
  void MarkUnitReasoning(std::string_view unit_key);

  // Selection.
  // The unit for a request: the usable chat units matching it (healthy ones
  // first), or an on-demand unit of the automatic pool; then the strategy.
  // Re-evaluates the pool's own availability on every way out.
  Result<CallableUnit> SelectUnit(const SelectRequest& req);
  // The unit to fail over to: any untried chat unit except units whose
  // health is "disabled" and unavailable nested pools; cooling units only
  // when nothing healthy is left, soonest first.
  Result<CallableUnit> SelectUnitExcluding(const std::set<std::string>& tried, const SelectRequest& req);
  // Opens a provider unit's stream under `ctx`: its key, a client, a slot of
  // the provider gate and the built request. Holds nothing on failure.
  Result<OpenStream> TryDispatchUnit(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                                     const domain::SendSessionMessageReq& req);
  // The same by callback: the wait for the service's answer holds no task.
  void TryDispatchUnitAsync(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                            const domain::SendSessionMessageReq& req, std::function<void(Result<OpenStream>)> done);
  // Both with the messages handed beside the request, which must live until
  // the stream is open or has failed to open.
  Result<OpenStream> TryDispatchUnit(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                                     const domain::SendSessionMessageReq& req, domain::MessageView messages);
  void TryDispatchUnitAsync(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                            const domain::SendSessionMessageReq& req, domain::MessageView messages,
                            std::function<void(Result<OpenStream>)> done);
  // What a failed attempt leaves: unit health, the manager's failure report,
  // the pool's availability, and a diagnostic when the unit just degraded.
  // `unit` or `err` may be null; the steps that need them are skipped.
  void ApplyStreamOpenFailure(const CallableUnit* unit, const Error* err, const llmclient::StreamOpenClassification& c);
  // The same for a side request (intents and titles, judgements, summaries,
  // image recognition, token probes), which no user waits on as on a turn:
  // its failure counts toward the unit's health only when the provider
  // itself refused or failed it (llmclient::IsProviderRefusal); any other
  // failure is only logged, so that side requests alone never cool a unit
  // down for the turns.
  void ApplySideRequestFailure(const CallableUnit* unit, const Error* err);

  // Reports (none waits, none fails its caller).
  // The usage record of one attempt, as an event; none without a workspace.
  void SubmitStatsRecord(const wendrel::actor::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                         const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& telemetry);
  void ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind, const std::string& provider);
  // Marks the pool unavailable in the shared pool health while it has no
  // usable chat unit (until the last cooldown ends, at least 30 s), and
  // clears the mark otherwise. The automatic pool is never marked.
  void ReportOwnPoolHealth();

  // What the pool learned about units that take text only.
  void MarkNoImageInput(const CallableUnit& unit);
  bool UnitNeedsImageSubstitution(const CallableUnit& unit) const;

  // Strategies.
  // A new strategy for a pool's strategy name.
  StrategyPtr ResolveStrategy(std::string_view name);
  StrategyPtr CurrentStrategy() const;

  // What the pool holds now (copies).
  // The actor's own id (32 hexadecimal digits); empty before the start.
  const std::string& ID() const { return id_; }
  std::vector<CallableUnit> Units() const;
  std::int64_t LocalVersion() const;
  std::string Name() const;
  bool Disabled() const;
  // The caches the pools of one manager share (shared_refresher.h); the
  // pool's own until it starts.
  const std::shared_ptr<StatsCache>& Stats() const { return stats_cache_; }
  const std::shared_ptr<AssignmentCache>& Assignments() const { return assignment_cache_; }

  // The parts and contexts the wings work with. The contexts are set once
  // in Start, before any call is served.
  PoolConfig& Config() const { return *config_; }
  UnitSelector& Selector() const { return *selector_; }
  ProviderSession& Session() const { return *session_; }
  const wendrel::actor::ContextPtr& ActorContext() const { return actor_ctx_; }
  const wendrel::actor::ClockPtr& ClockRef() const { return clock_; }
  const wendrel::concurrency::ContextPtr& Lifecycle() const { return lifecycle_; }
  wendrel::concurrency::Clock& Clock() const;
  zarvo::base::Time Now() const { return Clock().Now(); }

 protected:
  // Set once in Start, before any call is served; the configuration keeps
  // its own copy, since AggHealthKey may read it from another thread
  // meanwhile.
  std::string id_;
  wendrel::actor::ContextPtr actor_ctx_;
  wendrel::actor::ClockPtr clock_;
  wendrel::concurrency::ContextPtr lifecycle_;
  std::atomic<bool> started_{false};

  // The configuration and what the pool learned about its units; guards
  // itself (pool_config.h).
  const std::unique_ptr<PoolConfig> config_;
  // Chooses units over config_ (unit_selector.h); stateless.
  const std::unique_ptr<UnitSelector> selector_;
  // The manager link, provider streams and reports, with the wire protocols
  // (provider_session.h); bound in Start.
  const std::unique_ptr<ProviderSession> session_;

 private:
  // The provider request of one attempt at `unit`.
  llmclient::Request BuildUnitRequest(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                                      const domain::SendSessionMessageReq& req, domain::MessageView messages);
  std::mutex config_load_mu_;
  std::once_flag expose_once_;

  // Set once in Start, before any call is served, to the shared ones.
  std::shared_ptr<SharedRefresher::Membership> shared_;
  std::shared_ptr<StatsCache> stats_cache_ = std::make_shared<StatsCache>();
  std::shared_ptr<AssignmentCache> assignment_cache_ = std::make_shared<AssignmentCache>();

  // Set once, before the start (SetImages).
  TextOnlyImages* images_ = nullptr;
  // What the conversations' requests were lowered to; guards itself.
  const std::shared_ptr<ConversationMemos> memos_;
  // Empties memos_ once the program rests (a util::IdleTrim subscription,
  // held opaquely so that this header needs none of it); declared after
  // memos_ so that it ends first.
  const std::shared_ptr<void> memos_release_;
};

}  // namespace quillnest::aiaggregator
