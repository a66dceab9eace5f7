// One HTTP exchange whose body is read piece by piece as it arrives: the
// transport the protocol clients open their streams with. The transfer runs
// on the task that calls Send and then Read; Close may come from any task.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient::internal {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const;
  const Headers& Header() const;
  // Appends the next piece of the body to `out`. Fails with kEOF at the
  // body's clean end, with the transport's error when the transfer breaks,
  // with the context's error once it ended, and with "http: read on closed
  // response body" after Close. Only one task reads.
  zarvo::base::Status Read(std::string& out);
  // The rest of the body, at most `limit` bytes (the rest is not read).
  zarvo::base::Result<std::string> ReadAll(std::size_t limit);
  // Ends the transfer from any task; a Read in progress returns at once.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Error bodies are read up to this size and no further, so that a service
// that streams an endless error page cannot hold the caller.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;

// The body of a rejected call, at most kMaxErrorBody bytes (empty when
// reading it fails); the response is closed afterwards.
std::string ReadErrorBody(HttpResponse& response);

// Sends the request and returns once the response headers are in (any
// status). Transport failures come back as errors that carry a NetError.
zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(const wendrel::concurrency::ContextPtr& ctx,
                                                        const HttpClient& client, HttpRequest request);

}  // namespace quillnest::llmclient::internal
