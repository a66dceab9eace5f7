// Google Gemini: images from a "generateContent" call of an image model
// (the last non-thought inline image of the answer), and videos through
// the long-running "predictLongRunning" operation, polled every 2 s on
// `clock` until it is done or `ctx` ends.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::gemini {

inline constexpr std::string_view kDefaultHost = "https://generativelanguage.googleapis.com";

zarvo::base::Result<core::ImageResult> GenerateImage(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::ImageParams& params);
zarvo::base::Result<core::VideoResult> GenerateVideo(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::VideoParams& params,
                                                     wendrel::concurrency::Clock& clock);

// The API origin: "/v1" or "/v1beta" at its end cut (any case).
std::string NormalizeEndpoint(std::string_view base_url);
// "imageSize" of a preset: "2K" and "4K" themselves, any other text "1K",
// nothing for nothing.
std::string MapImageSize(std::string_view size);
// A model id escaped as one URL path segment.
std::string PathSegment(std::string_view model);

}  // namespace quillnest::media::gemini
