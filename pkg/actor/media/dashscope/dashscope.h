// Alibaba DashScope: images through its three request shapes (two
// asynchronous tasks and one synchronous multimodal call) and videos
// through the Wan video-synthesis task. Each call submits, polls the task
// every 2 s on `clock` until it ends or `ctx` ends, and fetches the media
// from the URL DashScope answers.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::dashscope {

inline constexpr std::string_view kDefaultHost = "https://dashscope.aliyuncs.com";
inline constexpr std::string_view kDefaultImageModel = "qwen-image-3.0-pro";
inline constexpr std::string_view kDefaultVideoModel = "wan-2.5-t2v-720p";

enum class Shape { kImageGeneration = 0, kText2Image = 1, kMultimodal = 2 };

zarvo::base::Result<core::ImageResult> GenerateImage(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::ImageParams& params,
                                                     wendrel::concurrency::Clock& clock);
zarvo::base::Result<core::VideoResult> GenerateVideo(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::VideoParams& params,
                                                     wendrel::concurrency::Clock& clock);

// The request shape of an image model (the model only read, never changed).
Shape SubmitShapeFor(std::string_view model, bool has_references);
// "W*H" of the image-generation shape, from the resolution preset and
// aspect ratio; of the older shapes, from the aspect ratio alone.
std::string CustomSize(std::string_view size, std::string_view aspect_ratio);
std::string LegacySize(std::string_view aspect_ratio);
// The API origin of an image request: known API suffixes cut.
std::string NormalizeImageEndpoint(std::string_view base_url);
// The API base of a video request, ending "/api/v1" unless a gateway path
// of its own is given.
std::string NormalizeVideoEndpoint(std::string_view base_url);
// The frame size of a video's aspect ratio; empty for unknown ratios.
std::string VideoSize(std::string_view aspect_ratio);

}  // namespace quillnest::media::dashscope
