// The pool behind the pool actor (actor.h): everything the actor does, for
// the actor's own sources and its tests. The actor forwards its start and
// stop here; the handlers it registers hold the pool.
//
// Guarantees and concurrency: see the actor's header for what a caller of
// the pool's calls may assume. The parts keep their own state and locks:
//   - PoolConfig (pool_config.h): the configuration, its revision and what
//     the pool learned about its units; one reader-writer lock;
//   - UnitSelector (unit_selector.h): the choice of units; no state, no lock;
//   - ProviderSession (provider_session.h): the manager link, provider
//     streams and reports; one lock for the cached diagnostics reference.
// What stays here: the identity and contexts set once in Start before any
// call is served; config_load_mu_, the pool's one lock, held across the lazy
// first read from the manager so that concurrent first requests share one
// read, bounded by its call's time limit; and the recognition cache, the
// vision binding (images.h), the child references and the activity table
// (nested.h), which guard themselves. No lock that guards state is held across
// a call to another actor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/assignment_cache.h"
#include "pkg/actor/aiaggregator/callable_unit.h"
#include "pkg/actor/aiaggregator/images.h"
#include "pkg/actor/aiaggregator/internal/provider_session.h"
#include "pkg/actor/aiaggregator/media_resolve.h"
#include "pkg/actor/aiaggregator/nested.h"
#include "pkg/actor/aiaggregator/selection.h"
#include "pkg/actor/aiaggregator/shared_refresher.h"
#include "pkg/actor/aiaggregator/stats_cache.h"
#include "pkg/actor/aiaggregator/status.h"
#include "pkg/actor/aiaggregator/strategy.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/types.h"
#include "pkg/service/aistatsquery/aistatsquery.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

class PoolConfig;
class UnitSelector;

class Pool final : public std::enable_shared_from_this<Pool> {
 public:
  // A pool that reaches its provider units through `protocols`.
  explicit Pool(llmclient::Registry protocols);
  ~Pool();

  // Joins the shared refresher of its manager's pools, registers the loop,
  // the 13 calls and the usage event kind and schedules the first poll.
  // Reads no configuration.
  Status Start(const wendrel::actor::ContextPtr& ctx);
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  Status Stop(const wendrel::actor::ContextPtr& ctx);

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
  // What a failed attempt leaves: unit health, the manager's failure report,
  // the pool's availability, and a diagnostic when the unit just degraded.
  // `unit` or `err` may be null; the steps that need them are skipped.
  void ApplyStreamOpenFailure(const CallableUnit* unit, const Error* err,
                              const llmclient::StreamOpenClassification& c);
  // The same for a side request (intents and titles, judgements, summaries,
  // image recognition, token probes), which no user waits on as on a turn:
  // its failure counts toward the unit's health only when the provider
  // itself refused or failed it (llmclient::IsProviderRefusal); any other
  // failure is only logged, so that side requests alone never cool a unit
  // down for the turns.
  void ApplySideRequestFailure(const CallableUnit* unit, const Error* err);

  // Streaming dispatch of one model conversation.
  Status HandleDispatch(const wendrel::actor::PureContextPtr& ctx, domain::SendSessionMessageReq req,
                        const wendrel::actor::EmitterPtr& emitter);

  // Reports (none waits, none fails its caller).
  // The usage record of one attempt, as an event; none without a workspace.
  void SubmitStatsRecord(const wendrel::actor::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                         const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& telemetry);
  void ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind, const std::string& provider);
  // Marks the pool unavailable in the shared pool health while it has no
  // usable chat unit (until the last cooldown ends, at least 30 s), and
  // clears the mark otherwise. The automatic pool is never marked.
  void ReportOwnPoolHealth();

  // Images for units that take text only.
  void MarkNoImageInput(const CallableUnit& unit);
  bool UnitNeedsImageSubstitution(const CallableUnit& unit) const;
  // The request with every image block replaced by a text block: the
  // image's description (at most three recognitions, started within 90 s)
  // or the placeholder; and whether any image got a description.
  std::pair<domain::SendSessionMessageReq, bool> SubstituteImagesForTextOnlyRetry(
      const wendrel::concurrency::ContextPtr& ctx, const domain::SendSessionMessageReq& req);
  // As above from the recognition cache alone; never waits on a model.
  domain::SendSessionMessageReq SubstituteImagesFromCache(const domain::SendSessionMessageReq& req) const;
  // The user's vision binding, fetched from the media service at most once
  // a minute while one exists.
  std::optional<VisionPin> ResolveVisionPin();
  Result<domain::AIAggregatorImageRecognizeResp> RecognizeImageCached(
      const wendrel::concurrency::ContextPtr& ctx, const domain::AIAggregatorImageRecognizeReq& req);

  // One-shot calls. `call` is the caller's context: each call also ends
  // when its caller cancels or closes it, its own time limit being the
  // upper bound.
  Result<domain::ProbeTokensResp> HandleProbeTokens(const wendrel::concurrency::ContextPtr& call,
                                                    const domain::SendSessionMessageReq& req);
  // HandleProbeTokens by callback, as SummarizeAsync.
  void ProbeTokensAsync(const wendrel::concurrency::ContextPtr& call, const domain::SendSessionMessageReq& req,
                        std::function<void(Result<domain::ProbeTokensResp>)> done);
  Result<domain::SummarizeResp> HandleSummarize(const wendrel::concurrency::ContextPtr& call,
                                                domain::SendSessionMessageReq req);
  // HandleSummarize by callback: `done` gets the outcome once, possibly
  // before this returns, and no task waits for the provider meanwhile.
  void SummarizeAsync(const wendrel::concurrency::ContextPtr& call, domain::SendSessionMessageReq req,
                      std::function<void(Result<domain::SummarizeResp>)> done);
  // Serves "aiaggregator.intent" and "aiaggregator.tool_judge".
  Result<domain::SummarizeResp> HandleIntent(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::SendSessionMessageReq& req);
  // HandleIntent by callback, as SummarizeAsync.
  void IntentAsync(const wendrel::actor::PureContextPtr& ctx, const domain::SendSessionMessageReq& req,
                   std::function<void(Result<domain::SummarizeResp>)> done);
  Result<domain::AIAggregatorImageRecognizeResp> HandleImageRecognize(const wendrel::concurrency::ContextPtr& call,
                                                                      domain::AIAggregatorImageRecognizeReq req);
  domain::AIAggregatorStatusResp HandleStatus();
  // The image or video unit a generation tool calls by itself (both answer
  // alike), or why none fits.
  Result<domain::AIAggregatorImageResolveResp> ResolveMediaUnit(const MediaKind& kind, std::string_view provider,
                                                                std::string_view model);

  // The whole text of one provider stream (the slot stays the caller's);
  // `cut` ends the stream when it stays silent too long.
  struct StreamText {
    std::string text;
    std::string stop_reason;
  };
  Result<StreamText> ConsumeSummarizeStream(const CallableUnit& unit, OpenStream& open,
                                            const std::function<void()>& cut);
  Result<CallableUnit> SelectVisionUnit(const std::set<std::string>& tried, std::string_view provider,
                                        std::string_view model);
  Result<domain::AIAggregatorImageRecognizeResp> RecognizeViaChildAggregator(
      const wendrel::concurrency::ContextPtr& call, domain::AIAggregatorImageRecognizeReq req);
  Result<std::vector<CallableUnit>> SelectIntentCandidates();
  Result<CallableUnit> ResolveIntentUnit(const std::string& model, const std::string& provider,
                                         const std::string& think_level);
  // Opens `unit` for an intent call by callback: `done` gets the stream and
  // its provider slot, or why it did not open, once.
  void TryIntentUnitAsync(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                          const domain::SendSessionMessageReq& req, std::function<void(Result<OpenStream>)> done);

  // Nested pools and dispatch activity.
  Result<wendrel::actor::RefPtr> ResolveChildAggregatorRef(const std::string& id);
  // The child pool's dispatch of `req`, open once the child announced its
  // unit; the caller releases it on every path.
  Result<NestedStreamPtr> TryDispatchNestedAggregator(const wendrel::actor::PureContextPtr& hctx,
                                                      const wendrel::concurrency::ContextPtr& dctx,
                                                      const CallableUnit& unit,
                                                      const domain::SendSessionMessageReq& req);
  void SetDispatchActivity(const std::string& unit_id, std::string_view state, std::int32_t depth,
                           const std::string& aggregator_id, const domain::SendSessionMessageReq& req);
  void ClearDispatchActivity(const std::string& unit_id);
  std::optional<domain::DispatchActivity> QueryChildDispatchActivity(const std::string& child);
  std::optional<domain::DispatchActivity> AggregatedDispatchActivity(const CallableUnit& unit);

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

 private:
  wendrel::concurrency::Clock& Clock() const;
  zarvo::base::Time Now() const { return Clock().Now(); }
  void HandlePoll(const wendrel::actor::ContextPtr& ctx);

  // Set once in OnStart, before any call is served; the configuration keeps
  // its own copy, since AggHealthKey may read it from another thread
  // meanwhile.
  std::string id_;
  wendrel::actor::ContextPtr actor_ctx_;
  wendrel::actor::ClockPtr clock_;
  wendrel::concurrency::ContextPtr lifecycle_;
  std::atomic<bool> started_{false};

  // The configuration and what the pool learned about its units; guards
  // itself (internal/pool_config.h).
  const std::unique_ptr<PoolConfig> config_;
  // Chooses units over config_ (internal/unit_selector.h); stateless.
  const std::unique_ptr<UnitSelector> selector_;
  // The manager link, provider streams and reports, with the wire protocols
  // (internal/provider_session.h); bound in OnStart.
  const std::unique_ptr<ProviderSession> session_;

  std::mutex config_load_mu_;
  std::once_flag expose_once_;

  // Set once in OnStart, before any call is served, to the shared ones.
  std::shared_ptr<SharedRefresher::Membership> shared_;
  std::shared_ptr<StatsCache> stats_cache_ = std::make_shared<StatsCache>();
  std::shared_ptr<AssignmentCache> assignment_cache_ = std::make_shared<AssignmentCache>();

  // Images, recognition, nested pools and dispatch activity; each guards
  // itself.
  std::optional<VisionPin> FetchVisionPin();
  VisionPinCache vision_pin_;
  RecognitionCache recognition_cache_;
  ChildRefCache child_refs_;
  DispatchActivityTable activity_;
};

}  // namespace quillnest::aiaggregator
