// The full-URL chat-completions client.
#include "pkg/llmclient/endpoint.h"

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/http_transport.h"
#include "pkg/llmclient/internal/openai_stream.h"
#include "pkg/llmclient/openai.h"

namespace quillnest::llmclient {

using zarvo::base::Fail;

EndpointClient::EndpointClient(std::string endpoint, std::string api_key)
    : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)) {}

Result<StreamPtr> EndpointClient::Stream(const ContextPtr& ctx, Request request) {
  auto body = LowerOpenAIChat(request);
  if (!body) return Fail(body.error());
  internal::HttpRequest http;
  http.url = endpoint_;
  http.headers = {{"Content-Type", "application/json"},
                  {"User-Agent", request.user_agent.empty() ? DefaultUserAgent() : request.user_agent}};
  if (!api_key_.empty()) http.headers.emplace_back("Authorization", "Bearer " + api_key_);
  http.body = std::move(*body);
  auto response = internal::Send(ctx, *http_.Get(), std::move(http));
  if (!response) return Fail(response.error());
  const int status = (*response)->StatusCode();
  if (status >= 200 && status <= 299) {
    // Compatible services differ in how they mark reasoning, so content is
    // passed through as text, think tags included.
    return internal::StartOpenAIStream(std::move(*response), request.model, false, "");
  }
  const std::string error_body = internal::ReadErrorBody(**response);
  return Fail(UpstreamErrorFromResponse(status, (*response)->Header(), error_body));
}

ClientPtr NewEndpointClient(std::string_view endpoint, std::string_view api_key) {
  return std::make_shared<EndpointClient>(std::string(endpoint), std::string(api_key));
}

}  // namespace quillnest::llmclient
