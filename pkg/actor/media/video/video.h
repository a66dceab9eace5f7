// Video generation: one job routed by its protocol to the provider that
// runs it. The call blocks its caller for the whole job (submit, polls
// every 2 s on `clock`, download) until it ends or `ctx` ends.
#pragma once

#include "pkg/actor/media/core/params.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::video {

// "ark", "qwen" and "gemini" reach their providers (compared exactly);
// "openai" and "endpoint" have no dedicated back end; anything else fails
// "videogen: unsupported protocol %q". Both refusals come before any
// request.
zarvo::base::Result<core::VideoResult> Generate(const wendrel::concurrency::ContextPtr& ctx,
                                                const core::VideoParams& params,
                                                wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());

}  // namespace quillnest::media::video
