// The pool behind the pool actor (actor.h): the core every part shares
// (core/core.h) and the calls the actor registers, in their order. The
// actor forwards its start and stop here; the handlers it registers hold
// the pool.
//
// Guarantees and concurrency: see the actor's header for what a caller of
// the pool's calls may assume and the core's for its state and locks. The
// recognition cache, the vision binding (images.h), the child references
// and the activity table (nested.h, status.h) guard themselves. No lock
// that guards state is held across a call to another actor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/images.h"
#include "pkg/actor/aiaggregator/media_resolve.h"
#include "pkg/actor/aiaggregator/nested.h"
#include "pkg/actor/aiaggregator/status.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/llmclient/client_stack.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

class Pool final : public Core, public TextOnlyImages {
 public:
  // A pool that reaches its provider units through `protocols`.
  explicit Pool(llmclient::Registry protocols);
  ~Pool() override;

  // Starts the core, registers the 13 calls and the usage event kind and
  // schedules the first poll. Reads no configuration.
  Status Start(const wendrel::actor::ContextPtr& ctx);
  // Leaves the shared refresher; the last pool to leave waits for a refresh
  // in progress.
  Status Stop(const wendrel::actor::ContextPtr& ctx);

  // Streaming dispatch of one model conversation.
  Status HandleDispatch(const wendrel::actor::PureContextPtr& ctx, domain::SendSessionMessageReq req,
                        const wendrel::actor::EmitterPtr& emitter);

  // Images for units that take text only.
  std::pair<domain::SendSessionMessageReq, bool> SubstituteImagesForTextOnlyRetry(
      const wendrel::concurrency::ContextPtr& ctx, const domain::SendSessionMessageReq& req) override;
  domain::SendSessionMessageReq SubstituteImagesFromCache(const domain::SendSessionMessageReq& req) const override;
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

 private:
  // Images, recognition, nested pools and dispatch activity; each guards
  // itself.
  std::optional<VisionPin> FetchVisionPin();
  VisionPinCache vision_pin_;
  RecognitionCache recognition_cache_;
  ChildRefCache child_refs_;
  DispatchActivityTable activity_;
};

}  // namespace quillnest::aiaggregator
