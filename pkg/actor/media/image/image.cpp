// The image front's dispatch by protocol.
#include "pkg/actor/media/image/image.h"

#include <fmt/format.h>

#include "pkg/actor/media/ark/ark.h"
#include "pkg/actor/media/dashscope/dashscope.h"
#include "pkg/actor/media/gemini/gemini.h"
#include "pkg/actor/media/minimax/minimax.h"
#include "pkg/actor/media/openai/openai.h"
#include "zarvo/base/text.h"

namespace quillnest::media::image {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// The provider's result or error goes back unchanged, so its wording is the provider's own. Only
// the DashScope branch is given `clock`; the other four providers are called without it, so a test
// clock passed here has no effect on them.
zb::Result<core::ImageResult> Generate(const wc::ContextPtr& ctx, const core::ImageParams& p, wc::Clock& clock) {
  const std::string& protocol = p.Protocol;
  if (protocol == "qwen" || protocol == "dashscope") return dashscope::GenerateImage(ctx, p, clock);
  if (protocol == "imagex" || protocol == "doubao") return ark::GenerateImage(ctx, p);
  if (protocol == "openai" || protocol == "endpoint") return openai::GenerateImage(ctx, p);
  if (protocol == "gemini") return gemini::GenerateImage(ctx, p);
  if (protocol == "minimax") return minimax::GenerateImage(ctx, p);
  // Quoting makes an empty protocol or a stray space visible in the error, as in " qwen".
  return zb::Fail(fmt::format("imagegen: unsupported protocol {}", zb::Quote(protocol)));
}

}  // namespace quillnest::media::image
