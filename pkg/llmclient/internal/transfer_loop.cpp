// The transfer loop over libcurl: the only file of the model clients that
// includes curl's headers. One multi handle, touched by the loop job alone;
// other threads reach it through the command lists under the loop's mutex
// and curl_multi_wakeup. Connections, name lookups and TLS sessions are
// shared per HttpClient through a curl share handle.
#include "pkg/llmclient/internal/transfer_loop.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/internal/http_transport.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_executor.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::llmclient {

using zarvo::base::Error;
using zarvo::base::Status;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The share handle and the locks curl asks for, one per kind of shared data.
struct HttpClient::Pool {
  Pool() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = 8;
  std::array<std::mutex, kLocks> locks;
  CURLSH* share = nullptr;
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

namespace internal {

namespace wc = wendrel::concurrency;

const Error& kTransferLoopStopped = *new Error("llmclient: transfer loop stopped");
const Error& kTransferCanceled = *new Error("llmclient: transfer canceled");

// The longest the loop sleeps in one poll when no deadline is nearer; a
// wake-up cuts it short.
constexpr int kMaxPollMs = 1000;

struct Transfer::State : std::enable_shared_from_this<Transfer::State> {
  // Set once by Start; read from any thread.
  std::weak_ptr<TransferLoop::Impl> loop;
  HttpRequest request;
  // Where the body's sending stands. Loop job only (curl's read and seek
  // callbacks).
  std::optional<Body::Reader> body_reader;
  wc::ContextPtr ctx;
  std::size_t max_pending = 0;
  std::shared_ptr<wc::SerialExecutor> lane = std::make_shared<wc::SerialExecutor>();

  // Touched on the delivery lane only (moved out by the last callback).
  TransferHandlers handlers;

  // Touched by the loop job only, once the transfer was added.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buf[CURL_ERROR_SIZE] = {0};
  std::optional<std::chrono::steady_clock::time_point> header_deadline;
  Headers headers;
  bool headers_done = false;
  // The check_connect refusal of a connection, which ends the transfer.
  std::optional<Error> refused;
  // Set before the loop sees the transfer.
  wc::Signal::CallbackId ctx_cb = 0;

  // Why the owner cancelled it; guarded by the loop's mu.
  std::optional<Error> cancel_reason;

  // Shared between the loop and the lane (and Hold/Release callers).
  std::atomic<bool> ended{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> held{false};
  std::atomic<std::size_t> pending_bytes{0};

  void PostJob(wc::Job job) { (void)lane->Post(std::move(job)); }

  // The error of a transfer that ended with `code`, in the words the error
  // classification reads (they follow the common Go forms of these
  // failures). Loop job only.
  Error TransferError(CURLcode code) const {
    const std::string prefix = fmt::format("{} {}: ", request.method, zarvo::base::Quote(request.url));
    const std::string detail = error_buf[0] != 0 ? std::string(error_buf) : curl_easy_strerror(code);
    auto net = [&](std::string text, bool timeout, bool temporary, bool socket_op) {
      return Error(prefix + text).WithDetail(std::make_shared<NetError>(timeout, temporary, socket_op));
    };
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return net(fmt::format("dial tcp: lookup {}: no such host", detail), false, false, true);
      case CURLE_COULDNT_CONNECT:
        return net(fmt::format("dial tcp: connect: connection refused ({})", detail), false, false, true);
      case CURLE_OPERATION_TIMEDOUT:
        if (!headers_done) return net(fmt::format("dial tcp: i/o timeout ({})", detail), true, true, true);
        return net(fmt::format("read tcp: i/o timeout ({})", detail), true, true, true);
      case CURLE_RECV_ERROR:
        return net(fmt::format("read tcp: connection reset by peer ({})", detail), false, false, true);
      case CURLE_SEND_ERROR: return net(fmt::format("write tcp: broken pipe ({})", detail), false, false, true);
      case CURLE_PARTIAL_FILE: return Error(prefix + "unexpected EOF");
      case CURLE_GOT_NOTHING: return Error(prefix + "EOF");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE: return Error(prefix + "tls: " + detail);
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM: return Error(prefix + "http2: " + detail);
      default: return Error(prefix + detail);
    }
  }

  Error HeaderTimeout() const {
    return Error(fmt::format("{} {}: net/http: timeout awaiting response headers", request.method,
                             zarvo::base::Quote(request.url)))
        .WithDetail(std::make_shared<NetError>(true, true, false));
  }

  // Whether a paused body may flow again.
  bool MayResume() const { return !held.load() && pending_bytes.load() < max_pending; }

  // Posts the headers once. Loop job only.
  void HeadersDone() {
    if (headers_done) return;
    headers_done = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    PostJob([st = shared_from_this(), status = static_cast<int>(code), h = headers]() mutable {
      if (st->handlers.on_headers) st->handlers.on_headers(status, std::move(h));
    });
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static std::size_t OnSend(char* out, std::size_t size, std::size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
};

struct TransferLoop::Impl {
  explicit Impl(TransferLoopOptions o) : options(o) {
    GlobalInit();
    multi = curl_multi_init();
  }
  ~Impl() { curl_multi_cleanup(multi); }

  void Wake() { curl_multi_wakeup(multi); }

  // REQUIRES: mu held. Starts the loop job when none runs.
  void EnsureRunning(const std::shared_ptr<Impl>& self) {
    if (running) return;
    running = true;
    wc::Go([self] { self->Run(); });
  }

  void Run();
  void Add(const std::shared_ptr<Transfer::State>& s);
  void Finish(const std::shared_ptr<Transfer::State>& s, Status end);

  const TransferLoopOptions options;
  CURLM* multi = nullptr;  // curl calls on it from the loop job only (wakeup from any thread)

  mutable std::mutex mu;
  std::condition_variable stopped_cv;                     // guarded by mu
  bool running = false;                                   // guarded by mu
  bool stopping = false;                                  // guarded by mu
  std::vector<std::shared_ptr<Transfer::State>> adds;     // guarded by mu
  std::vector<std::shared_ptr<Transfer::State>> cancels;  // guarded by mu
  std::size_t active_count = 0;                           // guarded by mu
  // Lanes of the transfers a shutdown ended, for Shutdown to wait on.
  std::vector<std::shared_ptr<wc::SerialExecutor>> stopped_lanes;  // guarded by mu

  // The loop job's own.
  std::map<CURL*, std::shared_ptr<Transfer::State>> active;
};

// The body goes out from its pieces as curl asks for it; a connection
// found dead on reuse makes curl rewind and send it again.
std::size_t Transfer::State::OnSend(char* out, std::size_t size, std::size_t n, void* self) {
  return static_cast<Transfer::State*>(self)->body_reader->Read(out, size * n);
}

int Transfer::State::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* s = static_cast<Transfer::State*>(self);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return s->body_reader->Seek(static_cast<std::size_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t Transfer::State::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* s = static_cast<State*>(self);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx): its headers replace the last.
    s->headers.clear();
    return size * n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) s->HeadersDone();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(zarvo::base::TrimSpace(line.substr(0, colon)));
    std::string value(zarvo::base::TrimSpace(line.substr(colon + 1)));
    s->headers.emplace(std::move(name), std::move(value));  // the first of a repeated header wins
  }
  return size * n;
}

std::size_t Transfer::State::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* s = static_cast<State*>(self);
  const std::size_t len = size * n;
  if (len == 0) return 0;
  if (!s->MayResume()) {
    // curl keeps this piece and offers it again once resumed.
    s->paused.store(true);
    return CURL_WRITEFUNC_PAUSE;
  }
  s->HeadersDone();  // a body without a header block has its headers all the same
  s->pending_bytes.fetch_add(len);
  s->PostJob([s = s->shared_from_this(), piece = std::string(data, len)]() mutable {
    const std::size_t taken = piece.size();
    if (s->handlers.on_data) s->handlers.on_data(std::move(piece));
    s->pending_bytes.fetch_sub(taken);
    if (s->paused.load() && s->MayResume()) {
      if (auto loop = s->loop.lock()) loop->Wake();
    }
  });
  return len;
}

// Opens each socket of a transfer with check_connect, once the check has
// seen the address it is about to connect to.
curl_socket_t Transfer::State::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* s = static_cast<State*>(self);
  if (Status st = s->request.check_connect(&address->addr); !st) {
    s->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void TransferLoop::Impl::Add(const std::shared_ptr<Transfer::State>& s) {
  curl_multi_add_handle(multi, s->easy);
  active.emplace(s->easy, s);
}

// Removes a transfer from the multi handle and posts its end. Loop job only.
void TransferLoop::Impl::Finish(const std::shared_ptr<Transfer::State>& s, Status end) {
  if (s->easy == nullptr) return;
  curl_multi_remove_handle(multi, s->easy);
  active.erase(s->easy);
  curl_easy_cleanup(s->easy);
  s->easy = nullptr;
  if (s->header_list != nullptr) curl_slist_free_all(s->header_list);
  s->header_list = nullptr;
  if (s->ctx_cb != 0) s->ctx->Done().RemoveOnNotify(s->ctx_cb);
  s->ctx_cb = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    --active_count;
    if (stopping) stopped_lanes.push_back(s->lane);
  }
  s->ended.store(true);
  s->PostJob([s, end = std::move(end)]() mutable {
    // The handlers go with the last callback: what they hold is released
    // here, whoever still holds the transfer.
    TransferHandlers h = std::move(s->handlers);
    s->handlers = {};
    if (h.on_done) h.on_done(std::move(end));
  });
}

void TransferLoop::Impl::Run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer::State>> new_adds;
    std::vector<std::pair<std::shared_ptr<Transfer::State>, Error>> new_cancels;
    bool stop = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      new_adds.swap(adds);
      // A cancel may come before its transfer was added (the context had
      // ended already): the reason is kept on the transfer, read here.
      for (const auto& s : new_adds) {
        if (s->cancel_reason) new_cancels.emplace_back(s, *s->cancel_reason);
      }
      for (const auto& s : cancels) {
        if (active.contains(s->easy)) new_cancels.emplace_back(s, *s->cancel_reason);
      }
      cancels.clear();
      stop = stopping;
      if (!stop && new_adds.empty() && new_cancels.empty() && active.empty()) {
        // Nothing left: the job ends and the next Start begins another.
        running = false;
        stopped_cv.notify_all();
        return;
      }
    }
    for (const auto& s : new_adds) Add(s);
    for (auto& [s, why] : new_cancels) {
      if (s->easy != nullptr) Finish(s, zarvo::base::Fail(std::move(why)));
    }
    if (stop) {
      while (!active.empty()) {
        std::shared_ptr<Transfer::State> s = active.begin()->second;
        Finish(s, zarvo::base::Fail(kTransferLoopStopped));
      }
      std::lock_guard<std::mutex> lk(mu);
      running = false;
      stopped_cv.notify_all();
      return;
    }

    int running_handles = 0;
    curl_multi_perform(multi, &running_handles);
    int queued = 0;
    std::vector<std::pair<CURL*, CURLcode>> done;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) done.emplace_back(m->easy_handle, m->data.result);
    }
    for (auto [easy, code] : done) {
      auto it = active.find(easy);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer::State> s = it->second;
      if (s->refused) {
        Finish(s, zarvo::base::Fail(*s->refused));
      } else if (code == CURLE_OK && s->headers_done) {
        Finish(s, Status{});
      } else if (code == CURLE_OK) {
        Finish(s, zarvo::base::Fail(s->TransferError(CURLE_GOT_NOTHING)));
      } else {
        Finish(s, zarvo::base::Fail(s->TransferError(code)));
      }
    }

    // Deadlines for the response headers, and bodies that may flow again.
    int wait_ms = kMaxPollMs;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Transfer::State>> late;
    for (auto& [easy, s] : active) {
      if (s->paused.load() && s->MayResume()) {
        s->paused.store(false);
        curl_easy_pause(easy, CURLPAUSE_CONT);
        wait_ms = 0;  // the resumed body may have more to give at once
      }
      if (!s->headers_done && s->header_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s->header_deadline - now);
        if (left.count() <= 0) {
          late.push_back(s);
        } else {
          wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
        }
      }
    }
    for (const auto& s : late) Finish(s, zarvo::base::Fail(s->HeaderTimeout()));
    // Nothing left to wait on: the top of the loop ends the job, unless a
    // transfer came meanwhile.
    if (!late.empty() || active.empty()) continue;

    const wc::BlockingScope blocking;
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

Transfer::Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
Transfer::~Transfer() = default;

void Transfer::Cancel(Error why) {
  if (state_->ended.load()) return;
  auto loop = state_->loop.lock();
  if (!loop) return;
  {
    std::lock_guard<std::mutex> lk(loop->mu);
    if (state_->cancel_reason) return;
    state_->cancel_reason = std::move(why);
    loop->cancels.push_back(state_);
  }
  loop->Wake();
}

void Transfer::Hold() { state_->held.store(true); }

void Transfer::Release() {
  state_->held.store(false);
  if (state_->paused.load() && !state_->ended.load()) {
    if (auto loop = state_->loop.lock()) loop->Wake();
  }
}

void Transfer::Post(wc::Job job) { state_->PostJob(std::move(job)); }

bool Transfer::Ended() const { return state_->ended.load(); }

TransferLoop::TransferLoop(TransferLoopOptions options) : impl_(std::make_shared<Impl>(options)) {}

TransferLoop::~TransferLoop() { Shutdown(); }

TransferLoop& TransferLoop::Default() {
  static zarvo::base::NoDestructor<TransferLoop> loop;
  return *loop;
}

std::size_t TransferLoop::Active() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->active_count;
}

bool TransferLoop::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

TransferPtr TransferLoop::Start(const wc::ContextPtr& ctx, const HttpClient& client, HttpRequest request,
                                TransferHandlers handlers) {
  auto s = std::make_shared<Transfer::State>();
  s->loop = impl_;
  s->request = std::move(request);
  s->ctx = ctx ? ctx : wc::Background();
  s->handlers = std::move(handlers);
  s->max_pending = impl_->options.max_pending_bytes;
  auto transfer = std::make_shared<Transfer>(s);

  CURL* e = curl_easy_init();
  s->easy = e;
  const HttpClientOptions& o = client.Options();
  curl_easy_setopt(e, CURLOPT_URL, s->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.ConnectionPool().share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->error_buf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s->request.method.c_str());
  if (s->request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The body is read from its pieces as it is sent, with its length
    // announced up front (a Content-Length, never chunks).
    s->body_reader.emplace(s->request.body);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::State::OnSend);
    curl_easy_setopt(e, CURLOPT_READDATA, s.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::State::OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, s.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request.body.Size()));
  }
  // An empty proxy text switches proxies off, environment settings included.
  curl_easy_setopt(e, CURLOPT_PROXY, o.proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.max_idle_connections);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::State::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::State::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (s->request.check_connect && o.proxy_url.empty()) {
    // A pooled connection was opened for another exchange, to whatever
    // its name resolved to then: a checked exchange opens its own and
    // gives it to no one after.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::State::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, s.get());
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  for (const auto& [name, value] : s->request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  // No "Expect: 100-continue" pause and no default "Accept".
  s->header_list = curl_slist_append(s->header_list, "Expect:");
  s->header_list = curl_slist_append(s->header_list, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);
  if (o.response_header_timeout.count() > 0) {
    s->header_deadline = std::chrono::steady_clock::now() + o.connect_timeout + o.response_header_timeout;
  }

  // The context's end cancels the transfer (at once when it has ended; the
  // loop then ends it as it adds it). The loop removes the callback when the
  // transfer ends; it holds the transfer weakly so that a long-lived context
  // keeps nothing alive.
  s->ctx_cb = s->ctx->Done().OnNotify(
      [weak = std::weak_ptr<Transfer::State>(s), ctx = std::weak_ptr<const wc::Context>(s->ctx)] {
        auto st = weak.lock();
        auto c = ctx.lock();
        if (!st || !c) return;
        Transfer(st).Cancel(c->Err().value_or(wc::kCanceled));
      });
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->stopping) {
      impl_->adds.push_back(s);
      ++impl_->active_count;
      impl_->EnsureRunning(impl_);
      impl_->Wake();
      return transfer;
    }
  }
  if (s->ctx_cb != 0) s->ctx->Done().RemoveOnNotify(s->ctx_cb);
  curl_easy_cleanup(e);
  s->easy = nullptr;
  curl_slist_free_all(s->header_list);
  s->header_list = nullptr;
  s->ended.store(true);
  s->PostJob([s] {
    TransferHandlers h = std::move(s->handlers);
    s->handlers = {};
    if (h.on_done) h.on_done(zarvo::base::Fail(kTransferLoopStopped));
  });
  return transfer;
}

void TransferLoop::Shutdown() {
  std::vector<std::shared_ptr<wc::SerialExecutor>> lanes;
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
    if (impl_->running) {
      impl_->Wake();
      const wc::BlockingScope blocking;
      impl_->stopped_cv.wait(lk, [&] { return !impl_->running; });
    }
    lanes.swap(impl_->stopped_lanes);
  }
  for (const auto& lane : lanes) {
    if (!lane->InLane()) (void)lane->Join();
  }
}

}  // namespace internal
}  // namespace quillnest::llmclient
