// The wire protocols a provider unit can speak, by the names units are
// configured with, and the factory that makes each protocol's client from a
// base URL (for "endpoint": the full URL) and an API key. An aggregator
// registers these four into its registry when it starts.
#pragma once

#include <string_view>

#include "pkg/llmclient/client_stack.h"

namespace quillnest::llmclient {

namespace protocol {
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kOpenAI = "openai";
inline constexpr std::string_view kEndpoint = "endpoint";
inline constexpr std::string_view kResponses = "responses";
}  // namespace protocol

Factory NewAnthropicFactory();
Factory NewOpenAIFactory();
Factory NewEndpointFactory();
Factory NewResponsesFactory();

}  // namespace quillnest::llmclient
