// The video front's dispatch by protocol.
#include "pkg/actor/media/video/video.h"

#include <fmt/format.h>

#include "pkg/actor/media/ark/ark.h"
#include "pkg/actor/media/dashscope/dashscope.h"
#include "pkg/actor/media/gemini/gemini.h"
#include "zarvo/base/text.h"

namespace quillnest::media::video {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// Each back end gets `ctx`, `p` and `clock` unchanged, and its result or error goes back as it is.
// The comparisons do no case folding, so "Ark" falls through to the last line.
zb::Result<core::VideoResult> Generate(const wc::ContextPtr& ctx, const core::VideoParams& p, wc::Clock& clock) {
  const std::string& protocol = p.Protocol;
  if (protocol == "ark") return ark::GenerateVideo(ctx, p, clock);
  if (protocol == "qwen") return dashscope::GenerateVideo(ctx, p, clock);
  if (protocol == "gemini") return gemini::GenerateVideo(ctx, p, clock);
  // These two names are known but have nothing to run them, so the error tells the user which
  // Kinds do work.
  if (protocol == "openai" || protocol == "endpoint") {
    return zb::Fail(
        fmt::format("videogen: protocol {} has no dedicated backend; use a provider with Kind ark, gemini, or qwen",
                    zb::Quote(protocol)));
  }
  return zb::Fail(fmt::format("videogen: unsupported protocol {}", zb::Quote(protocol)));
}

}  // namespace quillnest::media::video
