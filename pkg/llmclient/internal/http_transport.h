// One HTTP exchange over the transfer loop whose body is read piece by piece
// as it arrives: the transport the protocol clients open their streams with.
// A caller either reads the body (Read, ReadAll: the reading task waits for
// each piece) or hands it to callbacks (Attach: nothing waits); Close may
// come from any task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/internal/transfer_loop.h"
#include "pkg/llmclient/types.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::llmclient::internal {

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::shared_ptr<Impl> impl);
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

  // Hands the rest of the body to callbacks instead of Read: what arrived
  // already, then each later piece, then the end (success at the body's
  // clean end), all on the transfer's delivery lane. Once only, and no Read
  // after it.
  void Attach(std::function<void(std::string)> on_data, std::function<void(zarvo::base::Status)> on_done);
  // Pauses the body until Release (for a callback consumer whose own
  // buffer is full).
  void Hold();
  void Release();
  // Runs `job` on the transfer's delivery lane, after the callbacks posted
  // before it.
  void Post(wendrel::concurrency::Job job);

 private:
  std::shared_ptr<Impl> impl_;
};

// Error bodies are read up to this size and no further, so that a service
// that streams an endless error page cannot hold the caller.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;

// The body of a rejected call, at most kMaxErrorBody bytes (empty when
// reading it fails); the response is closed afterwards.
std::string ReadErrorBody(HttpResponse& response);

// Sends the request through the process-wide transfer loop and returns once
// the response headers are in (any status). Transport failures come back as
// errors that carry a NetError.
zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(const wendrel::concurrency::ContextPtr& ctx,
                                                        const HttpClient& client, HttpRequest request);
// The same through `loop`.
zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(TransferLoop& loop, const wendrel::concurrency::ContextPtr& ctx,
                                                        const HttpClient& client, HttpRequest request);

// How a protocol client opens its stream: the request, what a response in
// 200-299 becomes, and the error of any other status given its body (at
// most kMaxErrorBody). `failed`, when set, rewrites a transport failure.
struct StreamOpen {
  HttpRequest http;
  std::function<StreamPtr(std::shared_ptr<HttpResponse>)> start;
  std::function<zarvo::base::Error(int status, const Headers& headers, const std::string& body)> reject;
  std::function<zarvo::base::Error(zarvo::base::Error)> failed;
};

// Opens on this task, waiting for the response headers (and a rejection's
// body).
zarvo::base::Result<StreamPtr> OpenStream(const wendrel::concurrency::ContextPtr& ctx, const HttpClient& client,
                                          StreamOpen open);
// Opens without waiting: `done` gets the same outcome on the transfer's
// delivery lane. The client is kept until then.
void OpenStreamAsync(const wendrel::concurrency::ContextPtr& ctx, HttpClientPtr client, StreamOpen open,
                     std::function<void(zarvo::base::Result<StreamPtr>)> done);

}  // namespace quillnest::llmclient::internal
