/*
 * Moves a FetchRequest into the transport's own request, sends it, and copies status, headers and
 * the limited body into plain values; any status counts as a response, and only a failed send or
 * body read is returned as an error.
 */
#include "pkg/llmclient/fetch.h"

#include "pkg/llmclient/internal/http_transport.h"

namespace quillnest::llmclient {

zarvo::base::Result<FetchResponse> Fetch(const wendrel::concurrency::ContextPtr& ctx, const HttpClient& client,
                                         FetchRequest request, std::size_t body_limit) {
  internal::HttpRequest req;
  req.method = std::move(request.method);
  req.url = std::move(request.url);
  req.headers = std::move(request.headers);
  req.body = std::move(request.body);
  req.check_connect = std::move(request.check_connect);
  zarvo::base::Result<std::shared_ptr<internal::HttpResponse>> resp = internal::Send(ctx, client, std::move(req));
  if (!resp) return zarvo::base::Fail(resp.error());
  FetchResponse out;
  out.status = (*resp)->StatusCode();
  for (const auto& [name, value] : (*resp)->Header()) out.headers.emplace_back(name, value);
  // Checked only after Close, so that a failed read closes the response too.
  zarvo::base::Result<std::string> body = (*resp)->ReadAll(body_limit);
  (*resp)->Close();
  if (!body) return zarvo::base::Fail(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace quillnest::llmclient
