// The protocol factories.
#include "pkg/llmclient/protocols.h"

#include "pkg/llmclient/anthropic.h"
#include "pkg/llmclient/endpoint.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/responses.h"

namespace quillnest::llmclient {

// Each function returns a Factory wrapping one protocol's client maker; no client is built, and no
// URL or key is needed, until that Factory is called.
Factory NewAnthropicFactory() { return NewAnthropicClient; }
Factory NewOpenAIFactory() { return NewOpenAIClient; }
Factory NewEndpointFactory() { return NewEndpointClient; }
Factory NewResponsesFactory() { return NewResponsesClient; }

}  // namespace quillnest::llmclient
