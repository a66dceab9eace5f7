// The blocking and callback faces of one HTTP exchange over the transfer
// loop, and the shared HTTP clients. No curl here: the loop owns it.
#include "pkg/llmclient/internal/http_transport.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>

#include "pkg/llmclient/errors.h"
#include "pkg/version/buildinfo.h"
#include "wendrel/concurrency/blocking.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;

// Runs an HTTP exchange on the transfer loop and offers it in a blocking and a callback form, next
// to the shared clients it is sent through. The loop's callbacks fill an Impl shared with the
// response: headers or an early end wake the opener, and body pieces collect in a buffer for Read
// until Attach sends them straight to callbacks. OpenStream and OpenStreamAsync build on this,
// starting a stream on a 2xx status and turning any other status into an error made from the
// rejection's body.
HttpClientPtr DefaultHttpClient() {
  static zarvo::base::NoDestructor<HttpClientPtr> client(std::make_shared<HttpClient>(HttpClientOptions{}));
  return *client;
}

Result<HttpClientPtr> HTTPClientForProxy(std::string_view proxy_url) {
  struct Cache {
    std::mutex mu;
    std::map<std::string, HttpClientPtr, std::less<>> clients;  // guarded by mu
  };
  static zarvo::base::NoDestructor<Cache> cache;
  if (proxy_url.empty()) return Fail(std::string(msg::kEmptyProxy));
  {
    std::lock_guard<std::mutex> lk(cache->mu);
    if (auto it = cache->clients.find(proxy_url); it != cache->clients.end()) return it->second;
  }
  auto parsed = boost::urls::parse_uri_reference(proxy_url);
  if (!parsed) {
    return Fail(fmt::format(fmt::runtime(msg::kParseProxy), zarvo::base::Quote(proxy_url), parsed.error().message()));
  }
  const std::string scheme = zarvo::base::ToLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(
        fmt::format(fmt::runtime(msg::kProxyScheme), zarvo::base::Quote(scheme), zarvo::base::Quote(proxy_url)));
  }
  HttpClientOptions options;
  options.proxy_url = std::string(proxy_url);
  // 0 lifts the limit on the wait for response headers, which is 30 s in the default client.
  options.response_header_timeout = std::chrono::milliseconds(0);
  auto client = std::make_shared<HttpClient>(std::move(options));
  std::lock_guard<std::mutex> lk(cache->mu);
  // Two tasks may both have built a client for this URL. emplace keeps the first one stored, so
  // both return the same client and the second is dropped.
  auto [it, inserted] = cache->clients.emplace(std::string(proxy_url), std::move(client));
  return it->second;
}

const std::string& DefaultUserAgent() {
  // Built on the first call and kept, so the version is read once.
  static zarvo::base::NoDestructor<std::string> agent("QuillNest/" + version::LocalVersion());
  return *agent;
}

namespace internal {

using wendrel::concurrency::ContextPtr;

namespace {

// Body bytes a reading task may leave unread before the transfer pauses.
constexpr std::size_t kReadBuffer = 1 << 20;

}  // namespace

// What the transfer's callbacks and the reading task share.
struct HttpResponse::Impl {
  // Kept for the texts of failures, since the request itself is moved into the transfer.
  std::string method;
  std::string url;
  TransferPtr transfer;  // set by Send before anything reads it

  std::mutex mu;
  std::condition_variable cv;              // guarded by mu
  bool headers_in = false;                 // guarded by mu
  int status = 0;                          // guarded by mu until headers_in, then fixed
  Headers headers;                         // as status
  std::string pending;                     // guarded by mu
  std::optional<zarvo::base::Status> end;  // guarded by mu
  bool closed = false;                     // guarded by mu
  bool attached = false;                   // guarded by mu
  // Touched on the delivery lane only, once attached.
  std::function<void(std::string)> sink_data;
  std::function<void(zarvo::base::Status)> sink_done;

  void OnHeaders(int code, Headers h) {
    {
      std::lock_guard<std::mutex> lk(mu);
      status = code;
      headers = std::move(h);
      headers_in = true;
    }
    cv.notify_all();
  }
  void OnData(std::string piece) {
    std::unique_lock<std::mutex> lk(mu);
    if (attached) {
      // The callback runs without the lock because it may call Close, which takes mu;
      // ReadErrorBodyAsync does so once it has enough bytes.
      lk.unlock();
      if (sink_data) sink_data(std::move(piece));
      return;
    }
    pending.append(piece);
    const bool full = pending.size() >= kReadBuffer;
    lk.unlock();
    if (full) transfer->Hold();
    cv.notify_all();
  }
  void OnDone(zarvo::base::Status st) {
    std::unique_lock<std::mutex> lk(mu);
    end = st;
    if (attached) {
      lk.unlock();
      // The callbacks may hold the response, which holds this Impl, so keeping them here would be
      // a cycle that never frees. Moving one out and clearing the other breaks it at the end of
      // the transfer.
      auto done = std::move(sink_done);
      sink_data = nullptr;
      if (done) done(std::move(st));
      return;
    }
    lk.unlock();
    cv.notify_all();
  }
};

HttpResponse::HttpResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A response dropped unread ends its transfer.
HttpResponse::~HttpResponse() { Close(); }
// Read without the lock: a response is handed out once the headers are in, and status and headers
// do not change after that.
int HttpResponse::StatusCode() const { return impl_->status; }
const Headers& HttpResponse::Header() const { return impl_->headers; }

void HttpResponse::Close() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->closed = true;
  }
  impl_->cv.notify_all();
  // Called after mu is released, as the cancelled transfer reports its end through OnDone, which
  // takes mu.
  impl_->transfer->Cancel(Error(std::string(msg::kReadClosedBody)));
}

void HttpResponse::Hold() { impl_->transfer->Hold(); }
void HttpResponse::Release() { impl_->transfer->Release(); }
void HttpResponse::Post(wendrel::concurrency::Job job) { impl_->transfer->Post(std::move(job)); }

void HttpResponse::Attach(std::function<void(std::string)> on_data, std::function<void(zarvo::base::Status)> on_done) {
  // On the delivery lane, so that no piece slips between what was read
  // already and the callbacks.
  impl_->transfer->Post([impl = impl_, on_data = std::move(on_data), on_done = std::move(on_done)]() mutable {
    std::unique_lock<std::mutex> lk(impl->mu);
    impl->attached = true;
    std::string pending = std::move(impl->pending);
    impl->pending.clear();
    const std::optional<zarvo::base::Status> end = impl->end;
    // If the transfer has already ended, OnDone has run and will not call the callbacks, so they
    // are not stored and the end is told below. on_data is copied because it may still be needed
    // for the pending bytes; on_done is moved because it is called below only when there was an
    // end.
    if (!end) {
      impl->sink_data = on_data;
      impl->sink_done = std::move(on_done);
    }
    lk.unlock();
    // The buffer may have filled and paused the transfer before the callbacks came; with the
    // buffer taken, nothing else would let it go on.
    impl->transfer->Release();
    if (!pending.empty() && on_data) on_data(std::move(pending));
    if (end && on_done) on_done(*end);
  });
}

zarvo::base::Status HttpResponse::Read(std::string& out) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lk(s.mu);
  if (!s.closed && s.pending.empty() && !s.end) {
    const wendrel::concurrency::BlockingScope blocking;
    s.cv.wait(lk, [&] { return s.closed || !s.pending.empty() || s.end.has_value(); });
  }
  // Closing wins over buffered bytes: what was received but not read is dropped.
  if (s.closed) return Fail(std::string(msg::kReadClosedBody));
  // Bytes come before the end, so a body that breaks off midway is still read up to the break and
  // the failure comes with the next call.
  if (!s.pending.empty()) {
    if (out.empty()) {
      out.swap(s.pending);
    } else {
      out.append(s.pending);
    }
    s.pending.clear();
    lk.unlock();
    s.transfer->Release();
    return {};
  }
  // A clean end is given as the kEOF failure, which lets a caller tell it from an empty success.
  // ReadAll turns it back into a result.
  if (*s.end) return Fail(zarvo::base::kEOF);
  return Fail(s.end->error());
}

zarvo::base::Result<std::string> HttpResponse::ReadAll(std::size_t limit) {
  std::string body;
  // Read adds whatever is buffered, so the body can pass the limit and is cut afterwards: with a
  // limit of 10, two reads of 8 bytes give 16, cut to 10. A failure other than kEOF loses the part
  // already read.
  while (body.size() < limit) {
    auto st = Read(body);
    if (!st) {
      if (st.error().Is(zarvo::base::kEOF)) break;
      return Fail(st.error());
    }
  }
  if (body.size() > limit) body.resize(limit);
  return body;
}

std::string ReadErrorBody(HttpResponse& response) {
  auto body = response.ReadAll(kMaxErrorBody);
  response.Close();
  // A body that failed midway counts as empty, so the caller still reports the status.
  return body ? std::move(*body) : std::string();
}

zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(const ContextPtr& ctx, const HttpClient& client,
                                                        HttpRequest request) {
  return Send(TransferLoop::Default(), ctx, client, std::move(request));
}

namespace {

// The failure of an exchange that ended before its headers, as Send gives it.
Error OpenFailure(const HttpResponse::Impl& impl, const zarvo::base::Status& end) {
  // A clean end without headers is still a failure for the opener. Cancellation and deadline
  // errors get the method and URL in front and are wrapped; other errors pass through as they
  // came.
  if (end) return Error(fmt::format("{} {}: EOF", impl.method, zarvo::base::Quote(impl.url)));
  const Error& err = end.error();
  if (err.Is(wendrel::concurrency::kCanceled) || err.Is(wendrel::concurrency::kDeadlineExceeded)) {
    return Error::Wrap(fmt::format("{} {}: {}", impl.method, zarvo::base::Quote(impl.url), err.Text()), err);
  }
  return err;
}

}  // namespace

zarvo::base::Result<std::shared_ptr<HttpResponse>> Send(TransferLoop& loop, const ContextPtr& ctx,
                                                        const HttpClient& client, HttpRequest request) {
  auto impl = std::make_shared<HttpResponse::Impl>();
  impl->method = request.method;
  impl->url = request.url;
  // The lock keeps the callbacks from reading the transfer before it is set.
  std::unique_lock<std::mutex> lk(impl->mu);
  TransferHandlers h;
  h.on_headers = [impl](int status, Headers headers) { impl->OnHeaders(status, std::move(headers)); };
  h.on_data = [impl](std::string piece) { impl->OnData(std::move(piece)); };
  h.on_done = [impl](zarvo::base::Status st) { impl->OnDone(std::move(st)); };
  // Runs with mu held, so the loop must not call a handler on this thread from inside Start: it
  // would wait for a lock its own caller holds.
  impl->transfer = loop.Start(ctx, client, std::move(request), std::move(h));
  auto response = std::make_shared<HttpResponse>(impl);
  if (!impl->headers_in && !impl->end) {
    const wendrel::concurrency::BlockingScope blocking;
    // The context is not watched here. It goes to the transfer, and a cancelled call returns when
    // the transfer reports its end.
    impl->cv.wait(lk, [&] { return impl->headers_in || impl->end.has_value(); });
  }
  // Headers win when both have arrived; a later failure then shows up when the body is read.
  if (impl->headers_in) return response;
  const zarvo::base::Status end = *impl->end;
  // Needed before returning: the response is destroyed before lk, and its Close takes mu, so
  // holding the lock here would deadlock.
  lk.unlock();
  return Fail(OpenFailure(*impl, end));
}

namespace {

// Sends without waiting; `done` gets the response once its headers are in,
// or the failure, on the delivery lane.
void SendAsync(TransferLoop& loop, const ContextPtr& ctx, HttpClientPtr client, HttpRequest request,
               std::function<void(zarvo::base::Result<std::shared_ptr<HttpResponse>>)> done) {
  auto impl = std::make_shared<HttpResponse::Impl>();
  impl->method = request.method;
  impl->url = request.url;
  // The open's end is told once, from the lane: the first of the headers
  // and the transfer's end. The response (and the client) are held until
  // then; the response closes its transfer when dropped.
  struct Pending {
    std::function<void(zarvo::base::Result<std::shared_ptr<HttpResponse>>)> done;
    std::shared_ptr<HttpResponse> response;
    HttpClientPtr client;
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  pending->client = client;
  // Held until this function returns. OnHeaders and OnDone take mu first, so neither handler goes
  // on to use pending->response before it is set on the last line.
  std::unique_lock<std::mutex> lk(impl->mu);
  TransferHandlers h;
  h.on_headers = [impl, pending](int status, Headers headers) {
    impl->OnHeaders(status, std::move(headers));
    auto response = std::move(pending->response);
    // Taking done out makes it run once: after the headers have been told, the end of the transfer
    // finds it empty and reports nothing more.
    if (auto d = std::exchange(pending->done, nullptr)) d(std::move(response));
  };
  h.on_data = [impl](std::string piece) { impl->OnData(std::move(piece)); };
  h.on_done = [impl, pending](zarvo::base::Status st) {
    impl->OnDone(st);
    pending->response.reset();
    pending->client.reset();
    if (auto d = std::exchange(pending->done, nullptr)) d(Fail(OpenFailure(*impl, st)));
  };
  impl->transfer = loop.Start(ctx, *client, std::move(request), std::move(h));
  pending->response = std::make_shared<HttpResponse>(impl);
}

// Reads a rejection's body by callback, up to kMaxErrorBody, then closes.
void ReadErrorBodyAsync(const std::shared_ptr<HttpResponse>& response, std::function<void(std::string)> done) {
  struct Body {
    std::string text;
    std::function<void(std::string)> done;
    // Can run twice, first when enough bytes are in and again when the transfer ends; the second
    // run finds done empty.
    void Finish(HttpResponse& r) {
      if (text.size() > kMaxErrorBody) text.resize(kMaxErrorBody);
      r.Close();
      if (auto d = std::exchange(done, nullptr)) d(std::move(text));
    }
  };
  auto body = std::make_shared<Body>();
  body->done = std::move(done);
  HttpResponse* r = response.get();
  // The callbacks hold the response until its end.
  response->Attach(
      [body, r](std::string piece) {
        body->text += piece;
        if (body->text.size() >= kMaxErrorBody) body->Finish(*r);
      },
      [body, response](zarvo::base::Status) { body->Finish(*response); });
}

}  // namespace

// start and reject must be set, as they are called unchecked; failed is optional, and without it
// the transport error is returned as it is.
zarvo::base::Result<StreamPtr> OpenStream(const ContextPtr& ctx, const HttpClient& client, StreamOpen open) {
  auto response = Send(ctx, client, std::move(open.http));
  if (!response) return Fail(open.failed ? open.failed(response.error()) : response.error());
  const int status = (*response)->StatusCode();
  if (status >= 200 && status <= 299) return open.start(std::move(*response));
  const std::string text = ReadErrorBody(**response);
  return Fail(open.reject(status, (*response)->Header(), text));
}

void OpenStreamAsync(const ContextPtr& ctx, HttpClientPtr client, StreamOpen open,
                     std::function<void(zarvo::base::Result<StreamPtr>)> done) {
  auto start = std::move(open.start);
  auto reject = std::move(open.reject);
  auto failed = std::move(open.failed);
  SendAsync(TransferLoop::Default(), ctx, std::move(client), std::move(open.http),
            [start = std::move(start), reject = std::move(reject), failed = std::move(failed),
             done = std::move(done)](zarvo::base::Result<std::shared_ptr<HttpResponse>> response) mutable {
              if (!response) return done(Fail(failed ? failed(response.error()) : response.error()));
              const int status = (*response)->StatusCode();
              if (status >= 200 && status <= 299) return done(start(std::move(*response)));
              // The inner callback keeps its own reference to the response because reject reads
              // the headers after the body has arrived.
              ReadErrorBodyAsync(
                  *response, [response = *response, status, reject = std::move(reject), done = std::move(done)](
                                 std::string text) mutable { done(Fail(reject(status, response->Header(), text))); });
            });
}

}  // namespace internal
}  // namespace quillnest::llmclient
