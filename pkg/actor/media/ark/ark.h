// Volcengine Ark: Doubao Seedream images in one synchronous request, and
// videos through the content-generation task API, polled every 2 s on
// `clock` until the task ends or `ctx` ends.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::ark {

inline constexpr std::string_view kDefaultBase = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kDefaultImageModel = "doubao-seedream-3.0-t2i";

zarvo::base::Result<core::ImageResult> GenerateImage(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::ImageParams& params);
zarvo::base::Result<core::VideoResult> GenerateVideo(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::VideoParams& params,
                                                     wendrel::concurrency::Clock& clock);

// "WxH" from the resolution preset and the aspect ratio; empty when
// neither is given.
std::string ImageSize(std::string_view size, std::string_view aspect_ratio);

}  // namespace quillnest::media::ark
