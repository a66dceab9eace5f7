// The "endpoint" protocol: an OpenAI-compatible chat service reached at one
// full URL, used exactly as configured (no slash cut, no path added). The
// body is the chat-completions body and the answer is decoded as a
// chat-completions stream; what differs from the "openai" client is the URL,
// an optional key, and that a rejected call is neither logged nor tried again
// in thinking mode.
#pragma once

#include <string>
#include <string_view>

#include "pkg/llmclient/http.h"
#include "pkg/llmclient/types.h"

namespace quillnest::llmclient {

// Safe to share between tasks; holds no per-call state.
class EndpointClient final : public Client, public HTTPClientCarrier {
 public:
  // An empty key sends no "Authorization" header.
  EndpointClient(std::string endpoint, std::string api_key);

  Result<StreamPtr> Stream(const ContextPtr& ctx, Request request) override;
  void StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) override;
  void StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) override;
  void SetHTTPClient(HttpClientPtr client) override { http_.Set(std::move(client)); }

  const std::string& Endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;
  const std::string api_key_;
  HttpClientSlot http_;
};

ClientPtr NewEndpointClient(std::string_view endpoint, std::string_view api_key);

}  // namespace quillnest::llmclient
