// The pool actor: one runs per pool of model units, spawned by the AI manager
// as its child. It learns its pool from the manager over calls (a version
// push followed by the configuration, a lazy read before its first request,
// and a re-read every 15 s on its own loop), keeps the pool's units and
// selection strategy in memory and persists nothing. The actor of the
// automatic pool "system" also answers as the global service "aiaggregator".
//
// Guarantees:
//   - nothing is read from the manager during start-up; the first poll runs
//     15 s after start and each poll schedules the next when it has ended;
//   - a version push equal to the stored version does nothing; any other
//     value re-reads, and only a successful re-read stores the version;
//   - the version push, the pushed configuration, the poll and the lazy
//     read are not ordered against each other, so every configuration
//     carries the manager's revision and one older than the configuration
//     in force is dropped: a slow read never undoes a later push;
//   - concurrent first requests share one lazy read;
//   - the strategy is rebuilt only when the strategy name or the unit list
//     changed, so a re-read bringing the same configuration keeps
//     round-robin cursors and sticky pins;
//   - a disabled pool other than "system" is marked unavailable for 30 s in
//     the shared pool health at every apply.
//
// Concurrency: every call but the poll is a stateless handler, so calls run
// at once on several tasks. The pool's configuration, the strategy and what
// the pool learned about its units live in one PoolConfig that guards
// itself; an apply builds its unit list outside its lock. No lock that
// guards state is held across a call to another actor; only the two
// single-flight locks are, so that concurrent callers share one answer:
// config_load_mu_ across the lazy first read from the manager and
// vision_pin_mu_ across the vision binding's read from the media service,
// each bounded by its call's time limit. All times come from the runtime's
// clock, so tests drive them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/assignment_cache.h"
#include "pkg/actor/aiaggregator/callable_unit.h"
#include "pkg/actor/aiaggregator/images.h"
#include "pkg/actor/aiaggregator/media_resolve.h"
#include "pkg/actor/aiaggregator/nested.h"
#include "pkg/actor/aiaggregator/status.h"
#include "pkg/actor/aiaggregator/selection.h"
#include "pkg/actor/aiaggregator/shared_refresher.h"
#include "pkg/actor/aiaggregator/stats_cache.h"
#include "pkg/actor/aiaggregator/strategy.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/llmclient/types.h"
#include "pkg/service/aistatsquery/aistatsquery.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kActorType = "aiaggregator";
// The service domain of the calls, and the global service of the automatic
// pool's actor.
inline constexpr std::string_view kServiceName = "aiaggregator";
inline constexpr std::string_view kPollLoop = "aiagg_poll";
inline constexpr std::string_view kEventStatsRecord = "aistats.record";
inline constexpr std::string_view kStatsServiceName = "aistats";
inline constexpr std::string_view kOracleServiceName = "oracle";
inline constexpr std::string_view kCallOracleReportDiagnostic = "oracle.report_diagnostic";

// Call ids, in registration order.
inline constexpr std::string_view kCallConfigVersion = "aiaggregator.config_version";
inline constexpr std::string_view kCallConfigPoll = "aiaggregator.config_poll";
inline constexpr std::string_view kCallConfigApply = "aiaggregator.config_apply";
inline constexpr std::string_view kCallDispatch = "aiaggregator.dispatch";
inline constexpr std::string_view kCallSummarize = "aiaggregator.summarize";
inline constexpr std::string_view kCallProbeTokens = "aiaggregator.probe_tokens";
inline constexpr std::string_view kCallIntent = "aiaggregator.intent";
inline constexpr std::string_view kCallToolJudge = "aiaggregator.tool_judge";
inline constexpr std::string_view kCallStatus = "aiaggregator.status";
inline constexpr std::string_view kCallImageResolve = "aiaggregator.image_resolve";
inline constexpr std::string_view kCallVideoResolve = "aiaggregator.video_resolve";
inline constexpr std::string_view kCallImageRecognize = "aiaggregator.image_recognize";
inline constexpr std::string_view kCallProviderHealthReset = "aiaggregator.provider_health_reset";

// Timing.
inline constexpr std::chrono::seconds kPollInterval{15};
inline constexpr std::chrono::seconds kManagerCallTimeout{15};
inline constexpr std::chrono::seconds kDisabledPoolMark{30};
inline constexpr std::chrono::seconds kStatsRefreshInterval{10};
inline constexpr std::chrono::seconds kUsageRefreshInterval{2};
inline constexpr std::chrono::seconds kAssignmentRefreshInterval{5};
inline constexpr std::chrono::seconds kRefreshTimeout{2};
// How long a dispatch's stream may stay silent: until its first event, the
// longer first window when the model is to submit a plan or goal (it may
// think long before it answers), and between events.
inline constexpr std::chrono::seconds kIdleFirstWindow{180};
inline constexpr std::chrono::seconds kIdleSubmitWindow{900};
inline constexpr std::chrono::seconds kIdleWindow{90};

// Fixed error texts.
inline constexpr std::string_view kErrTokenPlanExhausted = "aiaggregator: all matching units have exhausted token plan";
inline constexpr std::string_view kErrStatsUnavailable = "aistats actor not available";
inline constexpr std::string_view kErrAllUnusable = "aiaggregator: all matching units are cooling down or disabled";
inline constexpr std::string_view kErrActorContextUnavailable = "aiaggregator: actor context unavailable";
inline constexpr std::string_view kErrOracleUnavailable = "aiaggregator: global oracle actor not available";
// An intent call with the caller's own instruction whose answer held only
// the model's thinking.
inline constexpr std::string_view kErrNoAnswerText = "aiaggregator.intent: model returned no answer text";
// What a dispatch ends with when every unit it could try has failed;
// callers test for it with Is().
extern const Error ErrPoolExhausted;  // "aiaggregator: pool exhausted, no failover candidates"

// A provider stream opened for one attempt and the provider gate slot held
// for it; the holder closes the stream and calls release exactly once.
struct OpenStream {
  llmclient::StreamPtr stream;
  std::function<void()> release;
};

class PoolConfig;
class UnitSelector;
class ProviderSession;

// A new pool actor, for the manager's spawn properties.
wendrel::actor::ActorPtr NewActor();

class Actor final : public wendrel::actor::Base, public std::enable_shared_from_this<Actor> {
 public:
  Actor();
  // A pool that reaches its provider units through `protocols` instead of
  // the built-in wire protocols (a test stands in a provider's client so).
  explicit Actor(llmclient::Registry protocols);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  // Joins the shared refresher of its manager's pools, registers the loop,
  // the 13 calls and the usage event kind and schedules the first poll.
  // Reads no configuration.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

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
  // What a failed attempt leaves: unit health, the manager's failure report,
  // the pool's availability, and a diagnostic when the unit just degraded.
  // `unit` or `err` may be null; the steps that need them are skipped.
  void ApplyStreamOpenFailure(const CallableUnit* unit, const Error* err,
                              const llmclient::StreamOpenClassification& c);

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
  Result<domain::SummarizeResp> HandleSummarize(const wendrel::concurrency::ContextPtr& call,
                                                domain::SendSessionMessageReq req);
  // Serves "aiaggregator.intent" and "aiaggregator.tool_judge".
  Result<domain::SummarizeResp> HandleIntent(const wendrel::actor::PureContextPtr& ctx,
                                             const domain::SendSessionMessageReq& req);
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
  Result<OpenStream> TryIntentUnit(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                                   const domain::SendSessionMessageReq& req);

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
  std::mutex vision_pin_mu_;
  std::optional<VisionPin> vision_pin_;  // guarded by vision_pin_mu_
  zarvo::base::Time vision_pin_at_;      // guarded by vision_pin_mu_
  RecognitionCache recognition_cache_;
  ChildRefCache child_refs_;
  DispatchActivityTable activity_;
};

}  // namespace quillnest::aiaggregator
