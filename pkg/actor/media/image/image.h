// Image generation: one request routed by its protocol to the provider
// that speaks it. The call blocks its caller until the image is in memory,
// the provider fails or `ctx` ends; `clock` paces the providers' task
// polls.
#pragma once

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::image {

// "qwen" and "dashscope" DashScope, "imagex" and "doubao" Ark, "openai" and
// "endpoint" OpenAI-style, "gemini", "minimax"; compared exactly. Any other
// protocol fails "imagegen: unsupported protocol %q" before any request.
zarvo::base::Result<core::ImageResult> Generate(const wendrel::concurrency::ContextPtr& ctx,
                                                const core::ImageParams& params,
                                                wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

}  // namespace quillnest::media::image
