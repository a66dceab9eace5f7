// One plain HTTP exchange read whole, up to a size limit, through the model
// clients' transport: for the side routes of a model service that are not a
// conversation (model catalogues, capability probes).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

struct sockaddr;

namespace quillnest::llmclient {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST
  // Set for an address someone else named: judges the address of each
  // connection the exchange opens, just before it connects, so the check
  // sees the address actually reached, whatever a name resolved to
  // earlier. A refusal ends the exchange with its error. Such an exchange
  // neither rides a pooled connection nor leaves its own in the pool. It
  // stands aside when the client sends through a proxy, whose address the
  // client's owner chose. Called on the transfer loop; it must not block.
  std::function<zarvo::base::Status(const sockaddr*)> check_connect{};
};

struct FetchResponse {
  int status = 0;
  std::string body;                                            // at most the limit asked for
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
};

// Sends `request` through `client` and reads the body, at most `body_limit`
// bytes (the rest is not read). `ctx` bounds the whole exchange. Transport
// failures are errors that carry a NetError; any status is a response.
zarvo::base::Result<FetchResponse> Fetch(const wendrel::concurrency::ContextPtr& ctx, const HttpClient& client,
                                         FetchRequest request, std::size_t body_limit);

}  // namespace quillnest::llmclient
