// The images wing of the pool actor: image recognition (by a vision unit of
// the pool, a bound unit or a bound child pool) and the images of requests
// for units that take text only, which it describes for the core
// (TextOnlyImages). It owns the recognition cache and the vision binding,
// each guarding itself (images.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/images/images.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class NestedWing;
class OneShotWing;

class ImagesWing final : public TextOnlyImages {
 public:
  ImagesWing(Core& core, OneShotWing& oneshot, NestedWing& nested) : core_(core), oneshot_(oneshot), nested_(nested) {}
  ImagesWing(const ImagesWing&) = delete;
  ImagesWing& operator=(const ImagesWing&) = delete;

  // The handler of the call table's row for "aiaggregator.image_recognize"; empty
  // for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  std::pair<domain::SendSessionMessageReq, bool> SubstituteImagesForTextOnlyRetry(
      const wendrel::concurrency::ContextPtr& ctx, const domain::SendSessionMessageReq& req) override;
  domain::SendSessionMessageReq SubstituteImagesFromCache(const domain::SendSessionMessageReq& req) const override;
  // The user's vision binding, fetched from the media service at most once
  // a minute while one exists.
  std::optional<VisionPin> ResolveVisionPin();
  zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> RecognizeImageCached(
      const wendrel::concurrency::ContextPtr& ctx, const domain::AIAggregatorImageRecognizeReq& req);
  // `call` is the caller's context, as for the one-shot calls.
  zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> HandleImageRecognize(
      const wendrel::concurrency::ContextPtr& call, domain::AIAggregatorImageRecognizeReq req);

 private:
  zarvo::base::Result<CallableUnit> SelectVisionUnit(const std::set<std::string>& tried, std::string_view provider,
                                                     std::string_view model);
  zarvo::base::Result<domain::AIAggregatorImageRecognizeResp> RecognizeViaChildAggregator(
      const wendrel::concurrency::ContextPtr& call, domain::AIAggregatorImageRecognizeReq req);
  std::optional<VisionPin> FetchVisionPin();

  Core& core_;
  OneShotWing& oneshot_;
  NestedWing& nested_;
  VisionPinCache vision_pin_;
  RecognitionCache recognition_cache_;
};

}  // namespace quillnest::aiaggregator
