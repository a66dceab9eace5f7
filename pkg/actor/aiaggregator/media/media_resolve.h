// Finding the unit an image or video generation tool calls by itself, and
// the explanation a caller gets when no unit of the pool fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"

namespace quillnest::aiaggregator {

// What differs between the image and the video member of the family.
struct MediaKind {
  std::string_view modality;       // "image" or "video"
  std::string_view example_model;  // named in the error for an empty pool
  std::string_view error_prefix;   // "aiaggregator.image.resolve: " ...
};
extern const MediaKind kImageMedia;
extern const MediaKind kVideoMedia;

// The first unit in configuration order of `modality` that is not disabled,
// not inside its disable window at `now_unix` (seconds), and matches the
// wanted provider and model (empty: any; otherwise exact). Unit health and
// token plans play no part. Null when none fits.
const CallableUnit* FindMediaUnit(const std::vector<CallableUnit>& units, std::string_view modality,
                                  std::string_view provider, std::string_view model, std::int64_t now_unix);

// Why FindMediaUnit found nothing, in words that tell the user what to do.
std::string MediaResolveDiag(const std::vector<CallableUnit>& units, std::string_view provider, std::string_view model,
                             std::string_view modality, std::string_view example_model, std::int64_t now_unix);

}  // namespace quillnest::aiaggregator
