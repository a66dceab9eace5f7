// The decoder of the Messages API's server-sent events.
#pragma once

#include <memory>

#include "pkg/llmclient/internal/sse_stream.h"

namespace quillnest::llmclient::internal {

// The longest event line accepted.
inline constexpr std::size_t kAnthropicMaxLine = 1 << 20;

std::unique_ptr<SseDecoder> NewAnthropicDecoder(EventSink sink, TelemetryState& telemetry);

}  // namespace quillnest::llmclient::internal
