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

namespace {

Result<internal::StreamOpen> EndpointOpen(const std::string& endpoint, const std::string& api_key,
                                          const Request& request) {
  auto body = internal::LowerOpenAIChatBody(request);
  if (!body) return Fail(body.error());
  internal::StreamOpen open;
  open.http.url = endpoint;
  open.http.headers = {{"Content-Type", "application/json"},
                       {"User-Agent", request.user_agent.empty() ? DefaultUserAgent() : request.user_agent}};
  if (!api_key.empty()) open.http.headers.emplace_back("Authorization", "Bearer " + api_key);
  open.http.body = std::move(*body);
  // Compatible services differ in how they mark reasoning, so content is
  // passed through as text, think tags included.
  open.start = [model = request.model](std::shared_ptr<internal::HttpResponse> response) {
    return internal::StartOpenAIStream(std::move(response), model, false, "");
  };
  open.reject = [](int status, const Headers& headers, const std::string& text) {
    return UpstreamErrorFromResponse(status, headers, text);
  };
  return open;
}

}  // namespace

Result<StreamPtr> EndpointClient::Stream(const ContextPtr& ctx, Request request) {
  auto open = EndpointOpen(endpoint_, api_key_, request);
  if (!open) return Fail(open.error());
  return internal::OpenStream(ctx, *http_.Get(), std::move(*open));
}

void EndpointClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  StreamAsyncShared(ctx, std::make_shared<const Request>(std::move(request)), std::move(done));
}

// The body is built from the shared request, which nothing here keeps.
void EndpointClient::StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
  auto open = EndpointOpen(endpoint_, api_key_, *request);
  if (!open) return done(Fail(open.error()));
  internal::OpenStreamAsync(ctx, http_.Get(), std::move(*open), std::move(done));
}

ClientPtr NewEndpointClient(std::string_view endpoint, std::string_view api_key) {
  return std::make_shared<EndpointClient>(std::string(endpoint), std::string(api_key));
}

}  // namespace quillnest::llmclient
