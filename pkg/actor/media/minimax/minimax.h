// MiniMax images: one "image_generation" request, the first image URL of
// the answer fetched.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::minimax {

inline constexpr std::string_view kDefaultBase = "https://api.minimaxi.com/v1";
inline constexpr std::string_view kDefaultModel = "image-01";

zarvo::base::Result<core::ImageResult> GenerateImage(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::ImageParams& params);

// Width and height of a resolution preset ("1K" 1024, "2K" and "4K" 2048).
std::optional<std::pair<int, int>> Size(std::string_view size);

}  // namespace quillnest::media::minimax
