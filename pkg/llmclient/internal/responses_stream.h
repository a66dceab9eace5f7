// The decoder of the Responses API's streamed events.
#pragma once

#include <memory>

#include "pkg/llmclient/internal/sse_stream.h"

namespace quillnest::llmclient::internal {

// The longest event line accepted.
inline constexpr std::size_t kResponsesMaxLine = 2 << 20;

std::unique_ptr<SseDecoder> NewResponsesDecoder(EventSink sink, TelemetryState& telemetry);

}  // namespace quillnest::llmclient::internal
