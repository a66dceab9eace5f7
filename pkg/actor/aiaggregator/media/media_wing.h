// The media wing of the pool actor: the image or video unit a generation
// tool calls by itself (media_resolve.h). No state of its own.
#pragma once

#include <string_view>

#include "pkg/actor/aiaggregator/media/media_resolve.h"
#include "pkg/domain/gen/provider.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::aiaggregator {

class Core;

class MediaWing {
 public:
  explicit MediaWing(Core& core) : core_(core) {}
  MediaWing(const MediaWing&) = delete;
  MediaWing& operator=(const MediaWing&) = delete;

  // The handler of the call table's row for "aiaggregator.image_resolve" or
  // "aiaggregator.video_resolve"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // The image or video unit a generation tool calls by itself (both answer
  // alike), or why none fits.
  zarvo::base::Result<domain::AIAggregatorImageResolveResp> ResolveMediaUnit(const MediaKind& kind,
                                                                             std::string_view provider,
                                                                             std::string_view model);

 private:
  Core& core_;
};

}  // namespace quillnest::aiaggregator
