// The protocol registry and the client stack.
#include "pkg/llmclient/client_stack.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <stdexcept>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/internal/log.h"
#include "pkg/llmclient/internal/semaphore.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using internal::Semaphore;
using zarvo::base::Fail;
using zarvo::base::Quote;

// A second registration of the same protocol replaces the first without an error. Only an empty
// name or a missing factory is refused.
Status Registry::Register(Descriptor d) {
  if (d.protocol.empty()) return Fail(std::string(msg::kMissingProtocol));
  if (!d.factory) return Fail(fmt::format(fmt::runtime(msg::kMissingFactory), Quote(d.protocol)));
  // The key is copied out first because the next line moves the whole descriptor, its protocol
  // name included.
  std::string key = d.protocol;
  descriptors_.insert_or_assign(std::move(key), std::move(d));
  return {};
}

void Registry::MustRegister(Descriptor d) {
  if (auto st = Register(std::move(d)); !st) throw std::logic_error(st.error().Text());
}

// The pointer leads into the registry's own map, so it is valid only while the registry lives, and
// a later registration of the same protocol changes what it shows.
const Descriptor* Registry::Get(std::string_view protocol) const {
  if (protocol.empty()) return nullptr;
  auto it = descriptors_.find(protocol);
  return it == descriptors_.end() ? nullptr : &it->second;
}

bool Registry::Supported(std::string_view protocol) const { return Get(protocol) != nullptr; }

std::vector<std::string> Registry::Protocols() const {
  std::vector<std::string> out;
  for (const auto& [name, d] : descriptors_) out.push_back(name);
  return out;  // the map keeps ascending byte order
}

std::optional<JSONMembers> Registry::ExtraBody(std::string_view protocol, std::string_view model) const {
  const Descriptor* d = Get(protocol);
  // An unknown protocol and a descriptor without this hook both give nullopt; the caller cannot
  // tell them apart.
  if (d == nullptr || !d->extra_body) return std::nullopt;
  return d->extra_body(model);
}

Status Register(Registry* r, Descriptor d) {
  if (r == nullptr) return Fail(std::string(msg::kRegisterNil));
  return r->Register(std::move(d));
}

// Builds the stack from the inside out: the protocol's client, then retries, then the concurrency
// limit. As the limit is outermost, one slot is held through all the tries of a call and the waits
// between them.
Result<ClientPtr> NewClient(const Registry* r, std::string_view protocol, std::string_view base_url,
                            std::string_view api_key, std::string_view proxy_url, std::int32_t max_concurrency) {
  const Descriptor* d = r == nullptr ? nullptr : r->Get(protocol);
  if (d == nullptr) return Fail(fmt::format(fmt::runtime(msg::kUnsupportedProtocol), Quote(protocol)));
  ClientPtr client = d->factory(base_url, api_key);
  if (!proxy_url.empty()) {
    auto http = HTTPClientForProxy(proxy_url);
    if (!http) {
      // Wrapping keeps the proxy failure as the cause, so classifiers can still look inside it.
      return Fail(zarvo::base::Error::Wrap(
          fmt::format(fmt::runtime(msg::kProxyForProtocol), Quote(protocol), http.error().Text()), http.error()));
    }
    if (auto* carrier = dynamic_cast<HTTPClientCarrier*>(client.get())) carrier->SetHTTPClient(*http);
  }
  // Five retries follow the first try, six tries at most. The waits are 0.5, 1, 2 and 4 seconds,
  // then 5 instead of 8 because of the cap: 12.5 seconds of waiting in all.
  ClientPtr retry = NewRetryClient(std::move(client), 5, std::chrono::milliseconds(500), std::chrono::seconds(5));
  // A value below 1 means no limit from this call, and the retrying client is returned as it is.
  if (max_concurrency < 1) return retry;
  RegisterConcurrency(base_url, api_key, max_concurrency);
  return NewConcurrencyClient(std::move(retry), std::string(base_url), std::string(api_key));
}

// ---------------------------------------------------------------------------

RetryClient::RetryClient(ClientPtr inner, int max_retries, std::chrono::nanoseconds base_delay,
                         std::chrono::nanoseconds max_delay, wendrel::concurrency::Clock& clock)
    : inner_(std::move(inner)),
      max_retries_(max_retries),
      base_delay_(base_delay),
      max_delay_(max_delay),
      clock_(clock) {}

// Only the opening is retried. Once a stream has been handed out, a failure inside it is not seen
// here.
Result<StreamPtr> RetryClient::Stream(const ContextPtr& ctx, Request request) {
  std::optional<Error> last;
  for (int attempt = 0; attempt <= max_retries_; ++attempt) {
    if (attempt > 0) {
      std::chrono::nanoseconds delay = base_delay_;
      // Doubling stops as soon as the cap is reached, so a high attempt count cannot overflow the
      // delay. The first retry skips the loop and waits the base delay.
      for (int i = 1; i < attempt && delay < max_delay_; ++i) delay *= 2;
      delay = std::min(delay, max_delay_);
      internal::LogInfo(msg::kRetrying, {{"attempt", std::to_string(attempt)},
                                         {"delay", internal::FormatDuration(delay)},
                                         {"error", last ? last->Text() : std::string()}});
      // A true result means the context ended during the wait, so the call fails with the
      // context's error and not with the last try's.
      if (ctx->Done().WaitFor(delay, clock_)) return Fail(ctx->Err().value_or(wendrel::concurrency::kCanceled));
    }
    // The request is passed as a copy, not moved, because a later try needs it whole.
    auto s = inner_->Stream(ctx, request);
    if (s) return s;
    last = s.error();
    // A final error leaves by the same return as running out of tries, so the caller gets the last
    // error unwrapped.
    if (!IsRetryableError(&*last)) break;
  }
  return Fail(*last);
}

namespace {

// One retried open by callback: each attempt's outcome decides the next,
// and a wait between two runs on the clock's timer, cut short by the
// context's end. Whichever of the timer and the context comes first goes
// on; the other finds nothing to do.
struct AsyncRetry : std::enable_shared_from_this<AsyncRetry> {
  ClientPtr inner;
  int max_retries = 0;
  std::chrono::nanoseconds base_delay{0};
  std::chrono::nanoseconds max_delay{0};
  // Not owned: the clock must outlive the last wait.
  wendrel::concurrency::Clock* clock = nullptr;
  ContextPtr ctx;
  std::shared_ptr<const Request> request;  // every try opens from this one
  Client::OpenFunc done;
  // The attempt count and last error need no lock. Outcome changes them before it arms a wait, and
  // the next Outcome can only follow the end of that wait.
  int attempt = 0;
  std::optional<Error> last;

  std::mutex mu;
  bool waiting = false;                                 // guarded by mu: a wait is armed and neither end has come
  wendrel::concurrency::Timer timer;                    // guarded by mu
  wendrel::concurrency::Signal::CallbackId ctx_cb = 0;  // guarded by mu

  // The callback holds a strong reference, which keeps this object alive while the open is
  // pending.
  void Try() {
    inner->StreamAsyncShared(ctx, request,
                             [self = shared_from_this()](Result<StreamPtr> s) { self->Outcome(std::move(s)); });
  }

  // Every path either calls done or arms a wait that leads to done or another try, so the caller
  // is answered once, provided the inner client calls back once per open.
  void Outcome(Result<StreamPtr> s) {
    if (s) return done(std::move(s));
    last = s.error();
    if (!IsRetryableError(&*last) || attempt >= max_retries) return done(Fail(*last));
    ++attempt;
    std::chrono::nanoseconds delay = base_delay;
    for (int i = 1; i < attempt && delay < max_delay; ++i) delay *= 2;
    delay = std::min(delay, max_delay);
    internal::LogInfo(
        msg::kRetrying,
        {{"attempt", std::to_string(attempt)}, {"delay", internal::FormatDuration(delay)}, {"error", last->Text()}});
    {
      // The lock is held while the timer is armed, so a timer that fires at once cannot reach
      // WaitEnded's state before the timer field is set.
      std::lock_guard<std::mutex> lk(mu);
      waiting = true;
      // The next try builds its request: work for a task of its own, not
      // for the timer's thread.
      timer = clock->AfterFunc(delay, [self = shared_from_this()]() mutable {
        wendrel::concurrency::Go([self = std::move(self)] { self->WaitEnded(false); });
      });
    }
    // A context that has ended runs this at once, on this task.
    const wendrel::concurrency::Signal::CallbackId cb = ctx->Done().OnNotify([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->WaitEnded(true);
    });
    bool stale = false;
    {
      // The wait may have ended before the id could be stored. WaitEnded then found ctx_cb at 0
      // and removed nothing, so the leftover callback is removed below.
      std::lock_guard<std::mutex> lk(mu);
      if (waiting) {
        ctx_cb = cb;
      } else {
        stale = cb != 0;
      }
    }
    if (stale) ctx->Done().RemoveOnNotify(cb);
  }

  void WaitEnded(bool by_context) {
    wendrel::concurrency::Timer armed;
    wendrel::concurrency::Signal::CallbackId cb = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The first of timer and context clears the flag; the second leaves here, so a wait never
      // leads to two tries or two answers.
      if (!waiting) return;
      waiting = false;
      armed = std::exchange(timer, {});
      cb = std::exchange(ctx_cb, 0);
    }
    if (by_context) (void)armed.Stop();
    // When the context ended the wait, its callback is the one now running, so only the timer's
    // path has to remove it.
    if (!by_context && cb != 0) ctx->Done().RemoveOnNotify(cb);
    // The context is checked even when the timer came first, so that no new try starts for a call
    // that is already over.
    if (by_context || ctx->Err()) return done(Fail(ctx->Err().value_or(wendrel::concurrency::kCanceled)));
    Try();
  }
};

}  // namespace

void RetryClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  StreamAsyncShared(ctx, std::make_shared<const Request>(std::move(request)), std::move(done));
}

void RetryClient::StreamAsyncShared(const ContextPtr& ctx, std::shared_ptr<const Request> request, OpenFunc done) {
  // The shared state takes what it needs from this client, so it goes on without the RetryClient
  // object. After Try returns, the pending callbacks alone keep it alive.
  auto r = std::make_shared<AsyncRetry>();
  r->inner = inner_;
  r->max_retries = max_retries_;
  r->base_delay = base_delay_;
  r->max_delay = max_delay_;
  r->clock = &clock_;
  r->ctx = ctx;
  r->request = std::move(request);
  r->done = std::move(done);
  r->Try();
}

ClientPtr NewRetryClient(ClientPtr inner, int retries, std::chrono::nanoseconds base_delay,
                         std::chrono::nanoseconds max_delay) {
  return std::make_shared<RetryClient>(std::move(inner), retries, base_delay, max_delay);
}

// ---------------------------------------------------------------------------

namespace {

std::string ConcurrencyKey(std::string_view endpoint, std::string_view token) {
  std::string key(endpoint);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // share one key and so one limit.
  key.push_back('\0');
  key.append(token);
  return key;
}

// One table serves the whole process, so clients with the same endpoint and token share a limit.
// The mutex covers the map alone; waiting for a slot happens outside it.
struct SlotTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Semaphore>, std::less<>> sems;  // guarded by mu
};
SlotTable& Slots() {
  static zarvo::base::NoDestructor<SlotTable> table;
  return *table;
}

// The stream a ConcurrencyClient returns: the slot goes back at the first Close.
class ReleaseStream final : public Stream {
 public:
  ReleaseStream(StreamPtr inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  // A stream dropped without Close still gives its slot back. After an explicit Close this closes
  // the inner stream a second time, so the inner stream has to accept that.
  ~ReleaseStream() override { (void)Close(); }
  Status Close() override {
    std::call_once(release_once_, [this] { release_(); });
    return inner_->Close();
  }
  EventQueue& Events() override { return inner_->Events(); }
  RequestTelemetry Telemetry() override { return inner_->Telemetry(); }

 private:
  StreamPtr inner_;
  std::once_flag release_once_;
  std::function<void()> release_;
};

}  // namespace

void RegisterConcurrency(std::string_view endpoint, std::string_view auth_token, int max) {
  // A value below 1 changes nothing: a limit registered earlier stays in force.
  if (max < 1) return;
  auto& t = Slots();
  std::lock_guard<std::mutex> lk(t.mu);
  // A replaced semaphore lives on in the streams that hold its slots, which
  // give them back to it.
  t.sems.insert_or_assign(ConcurrencyKey(endpoint, auth_token), std::make_shared<Semaphore>(max));
}

ConcurrencyClient::ConcurrencyClient(ClientPtr inner, std::string endpoint, std::string auth_token)
    : inner_(std::move(inner)), endpoint_(std::move(endpoint)), auth_token_(std::move(auth_token)) {}

// The semaphore is looked up at each call, so a newly registered limit also reaches clients that
// were built before it.
Result<StreamPtr> ConcurrencyClient::Stream(const ContextPtr& ctx, Request request) {
  std::shared_ptr<Semaphore> sem;
  {
    auto& t = Slots();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.sems.find(ConcurrencyKey(endpoint_, auth_token_));
    // Copying the shared pointer lets the table's lock go before Acquire, which may block for
    // long; holding it would stall every other key.
    if (it != t.sems.end()) sem = it->second;
  }
  if (!sem) return inner_->Stream(ctx, std::move(request));
  if (auto st = sem->Acquire(ctx); !st) return Fail(st.error());
  auto s = inner_->Stream(ctx, std::move(request));
  // A failed open leaves no stream to return the slot later, so it goes back here.
  if (!s) {
    sem->Release();
    return Fail(s.error());
  }
  // The slot passes to the stream and stays taken until the stream is closed or destroyed. The
  // limit therefore counts open streams, not just calls being opened.
  return StreamPtr(std::make_unique<ReleaseStream>(std::move(*s), [sem] { sem->Release(); }));
}

void ConcurrencyClient::StreamAsync(const ContextPtr& ctx, Request request, OpenFunc done) {
  std::shared_ptr<Semaphore> sem;
  {
    auto& t = Slots();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.sems.find(ConcurrencyKey(endpoint_, auth_token_));
    if (it != t.sems.end()) sem = it->second;
  }
  if (!sem) return inner_->StreamAsync(ctx, std::move(request), std::move(done));
  // Waiting for a slot is a wait of this task; the open after it is not.
  if (auto st = sem->Acquire(ctx); !st) return done(Fail(st.error()));
  // The callback takes over the slot: it releases it on failure or hands it to the stream. The
  // inner client must call back for every open, or the slot stays taken.
  inner_->StreamAsync(ctx, std::move(request), [sem, done = std::move(done)](Result<StreamPtr> s) {
    if (!s) {
      sem->Release();
      return done(Fail(s.error()));
    }
    done(StreamPtr(std::make_unique<ReleaseStream>(std::move(*s), [sem] { sem->Release(); })));
  });
}

ClientPtr NewConcurrencyClient(ClientPtr inner, std::string endpoint, std::string auth_token) {
  return std::make_shared<ConcurrencyClient>(std::move(inner), std::move(endpoint), std::move(auth_token));
}

// ---------------------------------------------------------------------------

bool IsRetryableError(const Error* err) {
  // Once the context has ended, another try would end the same way, so these are ruled out first.
  // TimeoutReporting below may also match a context deadline, which by then can no longer get
  // there.
  if (err == nullptr || IsCanceled(*err) || IsDeadline(*err)) return false;
  // A known status settles the matter and the phrases below are not consulted. A 503 is retried
  // and a 400 is not. A 429 is retried only if its text says "try again", in any case of letters.
  if (int st = ExtractHTTPStatus(err); st != 0) {
    if (st == 429) return zarvo::base::ToLowerAscii(err->Text()).find("try again") != std::string::npos;
    return st >= 500;
  }
  if (const NetError* net = TimeoutReporting(*err); net != nullptr && (net->timeout || net->temporary)) return true;
  const std::string lower = zarvo::base::ToLowerAscii(err->Text());
  // An error that arrived as plain text has no cancellation to unwrap, so its words are checked.
  // This must come before the network phrases: "connection reset: context canceled" would
  // otherwise be retried.
  for (std::string_view p : {"context canceled", "context cancelled", "context deadline exceeded"}) {
    if (lower.find(p) != std::string::npos) return false;
  }
  for (std::string_view p :
       {"timeout awaiting response headers", "connection refused", "connection reset", "tls handshake timeout",
        "no such host", "broken pipe", "unexpected eof", "http2: client connection lost", "wsarecv:", "wsasend:"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

struct ProviderGate::Entry {
  std::shared_ptr<Semaphore> sem;
  int max = 0;
  // Atomic because Acquire and its release change it without holding mu_, while Snapshot reads it.
  // Callers still waiting for a slot are not counted.
  std::atomic<std::int64_t> inflight{0};
};

void ProviderGate::Register(std::string_view key, int max) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = gates_.find(key);
  // Unlike RegisterConcurrency, zero or less removes the limit. Calls in flight keep their entry
  // alive through their release function.
  if (max <= 0) {
    if (it != gates_.end()) gates_.erase(it);
    return;
  }
  // Registering the same limit again keeps the entry, with its slots and count. A different limit
  // starts a fresh entry at 0, and calls already running give back to the old one.
  if (it != gates_.end() && it->second->max == max) return;
  auto e = std::make_shared<Entry>();
  e->sem = std::make_shared<Semaphore>(max);
  e->max = max;
  gates_.insert_or_assign(std::string(key), std::move(e));
}

Result<ProviderGate::Release> ProviderGate::Acquire(const ContextPtr& ctx, std::string_view key) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = gates_.find(key);
    if (it != gates_.end()) e = it->second;
  }
  // With no gate for the key the caller still gets a callable release, so it need not treat that
  // case apart.
  if (!e) return Release([] {});
  if (auto st = e->sem->Acquire(ctx); !st) return Fail(st.error());
  e->inflight.fetch_add(1);
  // Each call of the release gives back one slot, so it must be called exactly once. The count
  // drops before the slot is freed; in the other order a waiting caller could raise the count
  // above max for a moment.
  return Release([e] {
    e->inflight.fetch_sub(1);
    e->sem->Release();
  });
}

std::map<std::string, ProviderUsage> ProviderGate::Snapshot() const {
  // The lock holds the set of gates still, but the counts go on changing while they are read, so
  // they need not all belong to one instant.
  std::lock_guard<std::mutex> lk(mu_);
  std::map<std::string, ProviderUsage> out;
  for (const auto& [key, e] : gates_) out.emplace(key, ProviderUsage{e->inflight.load(), e->max});
  return out;
}

ProviderGate& DefaultProviderGate() {
  static zarvo::base::NoDestructor<ProviderGate> gate;
  return *gate;
}

}  // namespace quillnest::llmclient
