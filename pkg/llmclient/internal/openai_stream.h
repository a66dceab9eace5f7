// The chat-completions stream: decodes a 2xx response's server-sent events
// into stream events, read by the shared server-sent-event reader
// (sse_stream.h). Shared by the "openai" client and the full-URL endpoint
// client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient::internal {

// Records the start and the response's ids, then hands the body to the decoder.
// `divert_think` turns on the leading think-tag diversion. The client request
// id is read from the response header `client_request_id_header`; empty
// leaves it empty.
StreamPtr StartOpenAIStream(std::shared_ptr<HttpResponse> response, std::string model, bool divert_think,
                            std::string_view client_request_id_header);

}  // namespace quillnest::llmclient::internal
