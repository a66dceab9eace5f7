// The chat-completions stream: decodes a 2xx response's server-sent events
// into stream events on a reader task of its own. Shared by the "openai"
// client and the full-URL endpoint client.
#pragma once

#include <memory>
#include <string>

#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient::internal {

// Records the start and the response's ids, then starts the reader task.
// `divert_think` turns on the leading think-tag diversion.
StreamPtr StartOpenAIStream(std::shared_ptr<HttpResponse> response, std::string model, bool divert_think);

}  // namespace quillnest::llmclient::internal
