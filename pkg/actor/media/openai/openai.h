// OpenAI-style images: "/images/generations" for a text prompt,
// "/images/edits" (a multipart form) when inline references are given, and
// once, after a 404 from the images API, a chat completion that asks the
// model for an image.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::openai {

zarvo::base::Result<core::ImageResult> GenerateImage(const wendrel::concurrency::ContextPtr& ctx,
                                                     const core::ImageParams& params);

// The "quality" sent for a preset: "quality" high, "balanced" medium,
// anything else low.
std::string MapQuality(std::string_view quality);
// The "size" sent; empty (none sent) for gpt-image-2 models.
std::string MapSize(std::string_view model, std::string_view aspect_ratio);

}  // namespace quillnest::media::openai
