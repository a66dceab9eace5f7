// The streamable HTTP transport: every message is POSTed to the endpoint;
// the answer comes as one JSON body or as a stream of server-sent events.
// The session id the server hands out at initialize ("Mcp-Session-Id")
// goes with every later request, and a DELETE ends the session.
//
// What keeps a session whole across a server's habits:
//   - the server's own stream (a GET) is opened as soon as a session
//     exists and before anything else goes under it, so what the server
//     says right after the handshake (a changed tool list) finds it open;
//     it is opened again when the server ends it;
//   - a notification or an answer to the server is sent before Send
//     returns, so the server takes messages in the order they were sent
//     (requests run on jobs of their own, since their answers may stream
//     for long);
//   - a request's event stream that ends before its answer is resumed with
//     a GET carrying the last event id seen;
//   - a message the server refuses because it no longer knows the session
//     (404; some servers answer 400 naming the session) is handed back
//     through the session-lost callback, and the session id forgotten;
//   - a request the server does not answer at all (nothing listens, the
//     connection fails) makes it unreachable until one is answered again,
//     or the server's own stream opens again: so a server that went away
//     shows as such before the next call, through the stream's attempts
//     to open again.
// A line or message past kMaxMessageBytes ends the connection.
#include <curl/curl.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "pkg/mcp/internal/shallow_json.h"
#include "pkg/mcp/transport.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::mcp {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace bj = boost::json;

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
// What a failed POST's body may add to its error.
constexpr std::size_t kMaxErrorBody = 512;
// How long a send waits for the server's own stream to open.
constexpr std::chrono::seconds kListenOpenWait{5};
// The wait before a stream is opened again when the server names none, and
// the longest wait taken from the server.
constexpr std::chrono::milliseconds kDefaultRetry{1000};
constexpr std::chrono::milliseconds kMaxRetry{30000};
// Resumes of one request's stream in a row that bring no new event.
constexpr int kMaxIdleResumes = 3;
// Failed attempts in a row to open the server's own stream again.
constexpr int kMaxListenFailures = 5;

constexpr std::string_view kErrStreamEnded = "http: event stream ended before the answer";
constexpr std::string_view kErrSessionLostMidAnswer = "http: the server lost the session before the answer";

// Set while a message is handed over from inside a transfer, where a send
// must not start a transfer of its own on this thread.
thread_local bool in_delivery = false;

// Splits a server-sent event stream into the data of its events, keeping
// the last event id and the retry time the server named. Each byte is
// searched for a line end once.
class EventParser {
 public:
  using DataFn = std::function<void(std::string data)>;

  // The error that must end the stream, if any.
  std::optional<zb::Error> Feed(std::string_view chunk, const DataFn& on_data) {
    std::size_t start = 0;
    std::size_t from = buf_.size();
    buf_.append(chunk);
    for (std::size_t nl; (nl = buf_.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      std::string_view line = std::string_view(buf_).substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::optional<zb::Error> err = Line(line, on_data)) return err;
    }
    buf_.erase(0, start);
    if (buf_.size() > kMaxMessageBytes) return MessageTooLong("http");
    return std::nullopt;
  }
  // The stream's end: an event not yet closed by a blank line still counts.
  std::optional<zb::Error> Finish(const DataFn& on_data) { return Feed("\n\n", on_data); }
  const std::string& LastEventID() const { return last_id_; }
  std::optional<std::chrono::milliseconds> Retry() const { return retry_; }

 private:
  std::optional<zb::Error> Line(std::string_view line, const DataFn& on_data) {
    if (line.empty()) {
      if (!data_.empty()) on_data(std::move(data_));
      data_.clear();
      has_data_ = false;
      return std::nullopt;
    }
    if (line.front() == ':') return std::nullopt;  // a comment
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
      if (data_.size() > kMaxMessageBytes) return MessageTooLong("http");
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
    } else if (field == "retry") {
      std::int64_t ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec == std::errc() && end == value.data() + value.size() && ms >= 0) retry_ = std::chrono::milliseconds(ms);
    }
    return std::nullopt;
  }

  std::string buf_;  // the bytes of the line not yet ended
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

// Shared by the transport and its request jobs, which may outlive it.
struct HTTPState {
  HTTPOptions options;
  Transport::MessageFn on_message;
  Transport::ClosedFn on_closed;
  Transport::SessionLostFn on_session_lost;
  Transport::ReachFn on_reach_changed;
  std::atomic<bool> closed{false};

  // A leaf lock: nothing is called while it is held.
  mutable std::mutex mu;
  std::string session_id;  // guarded by mu
  // The session whose own stream is open or being opened; guarded by mu.
  std::string listen_for;
  // Why the last request the server did not answer failed, until one is
  // answered; guarded by mu.
  std::optional<zb::Error> unreachable;

  // Records that the server answered (nullopt) or could not be reached,
  // and tells the owner when that changed.
  void Reached(std::optional<zb::Error> failure) {
    {
      std::lock_guard lk(mu);
      if (failure.has_value() == unreachable.has_value()) return;
      unreachable = std::move(failure);
    }
    if (on_reach_changed && !closed.load()) on_reach_changed();
  }
  std::optional<zb::Error> Unreachable() const {
    std::lock_guard lk(mu);
    return unreachable;
  }

  std::string SessionID() {
    std::lock_guard lk(mu);
    return session_id;
  }
  // Forgets `sid` if it still is the session; true when this call did.
  bool ForgetSession(const std::string& sid) {
    std::lock_guard lk(mu);
    if (sid.empty() || session_id != sid) return false;
    session_id.clear();
    listen_for.clear();
    return true;
  }
  // Ends the connection with `err`; later transfers stop.
  void End(const zb::Error& err) {
    if (closed.exchange(true)) return;
    if (on_closed) on_closed(err);
  }
};

using StatePtr = std::shared_ptr<HTTPState>;

struct Transfer {
  HTTPState* state = nullptr;
  std::string session_id;     // the session the request goes under; "" none
  std::string request_id;     // the raw id of the request it carries; "" none
  std::string last_event_id;  // a resume: sent as Last-Event-ID
  std::string content_type;
  std::string body;  // a JSON body, or an error's first bytes
  long status = 0;
  // The status line's code, as the headers came; 0 before any.
  long header_status = 0;
  // Called once the headers of a successful answer came.
  std::function<void()> on_open;
  EventParser events;
  bool streaming = false;
  bool answered = false;  // the request's answer came on the stream
  // Ended by the transport's Close (all but the closing DELETE).
  bool abortable = true;
  std::optional<zb::Error> failure;   // why the transfer was cut short
  std::optional<wc::Signal> headers;  // notified once the answer's headers came
};

// Whether `message` answers the request whose raw id is `request_id`.
bool IsAnswerTo(std::string_view message, std::string_view request_id) {
  if (request_id.empty() || internal::TopLevelMember(message, "method")) return false;
  const std::optional<std::string_view> id = internal::TopLevelMember(message, "id");
  return id && *id == request_id;
}

void Deliver(Transfer& t, std::string message) {
  if (IsAnswerTo(message, t.request_id)) t.answered = true;
  const bool outer = in_delivery;
  in_delivery = true;
  t.state->on_message(std::move(message));
  in_delivery = outer;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  const std::size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": each answer's status line, interim ones included.
    const std::size_t space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      (void)std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
    }
    t->header_status = code;
  } else if (colon != std::string_view::npos) {
    const std::string name = zb::ToLowerAscii(line.substr(0, colon));
    const std::string value(zb::TrimSpace(line.substr(colon + 1)));
    if (name == "content-type") t->content_type = zb::ToLowerAscii(value);
    // Handed out by the answer to a request made without a session.
    if (name == "mcp-session-id" && !value.empty() && t->session_id.empty()) {
      std::lock_guard lk(t->state->mu);
      t->state->session_id = value;
    }
  } else if (zb::TrimSpace(line).empty()) {
    if (t->on_open && t->header_status >= 200 && t->header_status < 300) t->on_open();
    if (t->headers) t->headers->Notify();
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (!t->streaming && t->content_type.starts_with("text/event-stream")) t->streaming = true;
  if (t->streaming) {
    t->failure = t->events.Feed(chunk, [t](std::string msg) { Deliver(*t, std::move(msg)); });
  } else {
    t->body.append(chunk);
    if (t->body.size() > kMaxMessageBytes) t->failure = MessageTooLong("http");
  }
  return t->failure ? 0 : size * n;  // 0 aborts the transfer
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abortable && t->state->closed.load() ? 1 : 0;
}

// The id of a request message, as JSON; empty for a notification or reply.
std::string RequestID(std::string_view message) {
  boost::system::error_code ec;
  bj::value v = bj::parse(message, ec);
  if (ec || !v.is_object()) return {};
  const bj::object& o = v.get_object();
  if (!o.contains("method")) return {};
  const bj::value* id = o.if_contains("id");
  return id == nullptr ? std::string() : bj::serialize(*id);
}

// Runs one request; `method` is "POST", "GET" or "DELETE".
zb::Status Perform(HTTPState& s, const std::string& method, const std::string& body, Transfer& t) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return zb::Fail("http: cannot start a request");
  curl_slist* headers = nullptr;
  std::map<std::string, std::string> set;
  set["Accept"] = "application/json, text/event-stream";
  if (method == "POST") set["Content-Type"] = "application/json";
  if (!t.session_id.empty()) set[std::string(kSessionHeader)] = t.session_id;
  if (!t.last_event_id.empty()) set["Last-Event-ID"] = t.last_event_id;
  // The configured headers replace any of the same name, ours included.
  for (const auto& [name, value] : s.options.headers) {
    const std::string canonical = CanonicalHeaderName(name);
    std::erase_if(set, [&](const auto& kv) { return CanonicalHeaderName(kv.first) == canonical; });
    set[canonical] = value;
  }
  for (const auto& [name, value] : set) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, s.options.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  }
  if (!s.options.proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, s.options.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  CURLcode rc;
  {
    const wc::BlockingScope blocking;
    rc = curl_easy_perform(curl);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (t.headers) t.headers->Notify();
  if (rc != CURLE_OK) return zb::Fail(zb::Errorf("http {}: {}", method, curl_easy_strerror(rc)));
  return {};
}

// Whether the server refused the transfer for not knowing its session.
bool SessionGone(const Transfer& t) {
  if (t.session_id.empty()) return false;
  if (t.status == 404) return true;
  return t.status == 400 && zb::ToLowerAscii(t.body).find("session") != std::string::npos;
}

// What a finished transfer says of the server: it answered (any status),
// or it could not be reached at all.
void NoteReach(HTTPState& s, const zb::Status& st, const Transfer& t) {
  if (t.header_status > 0 || t.status > 0) {
    s.Reached(std::nullopt);
  } else if (!st) {
    s.Reached(st.error());
  }
}

std::string StatusError(const Transfer& t) {
  return fmt::format("http status {}: {}", t.status, zb::TrimSpace(std::string_view(t.body).substr(0, kMaxErrorBody)));
}

// The request's caller waits for an answer: it gets the failure as one.
void FailRequest(HTTPState& s, const std::string& request_id, std::string_view failure) {
  if (request_id.empty() || s.closed.load()) return;
  s.on_message(bj::serialize(bj::object{{"jsonrpc", "2.0"},
                                        {"id", bj::parse(request_id)},
                                        {"error", bj::object{{"code", -32000}, {"message", failure}}}}));
}

std::chrono::milliseconds RetryOf(const Transfer& t) {
  return std::min(t.events.Retry().value_or(kDefaultRetry), kMaxRetry);
}

// Runs `job` on a job of its own after `delay`.
void After(std::chrono::milliseconds delay, std::function<void()> job) {
  (void)wc::RealClock().AfterFunc(delay, [job = std::move(job)] { wc::Go(job); });
}

void Listen(const StatePtr& state, std::string sid, std::string last_event_id, int failures, wc::Signal opened);

// Opens the server's own stream for the current session unless it is open
// or opening; waits for it to open when `wait`.
void EnsureListening(const StatePtr& state, bool wait) {
  std::string sid;
  {
    std::lock_guard lk(state->mu);
    if (state->session_id.empty() || state->listen_for == state->session_id) return;
    sid = state->listen_for = state->session_id;
  }
  const wc::Signal opened;
  wc::Go([state, sid, opened] { Listen(state, sid, "", 0, opened); });
  if (wait) (void)opened.WaitFor(kListenOpenWait);
}

// The server's stream of messages that answer no request (tool-list
// changes). A server that offers none answers 405; one that ends it has it
// opened again, from its last event.
void Listen(const StatePtr& state, std::string sid, std::string last_event_id, int failures, wc::Signal opened) {
  if (state->closed.load()) {
    opened.Notify();
    return;
  }
  Transfer t;
  t.state = state.get();
  t.session_id = sid;
  t.last_event_id = last_event_id;
  t.headers = opened;
  // The stream stays open for long: the server is reachable once it opens.
  t.on_open = [s = state.get()] { s->Reached(std::nullopt); };
  const zb::Status st = Perform(*state, "GET", "", t);
  if (state->closed.load()) return;
  if (t.failure) {
    state->End(*t.failure);
    return;
  }
  if (state->SessionID() != sid) return;  // a later session has its own
  if (st && SessionGone(t)) {
    if (state->ForgetSession(sid) && state->on_session_lost) state->on_session_lost("");
    state->Reached(std::nullopt);
    return;
  }
  // A stream the server cut after it opened says nothing yet: the attempt
  // to open it again does.
  if (t.header_status == 0) NoteReach(*state, st, t);
  if (st && t.status >= 400) return;  // none offered (405), or refused
  if (const std::string& id = t.events.LastEventID(); !id.empty()) last_event_id = id;
  failures = st ? 0 : failures + 1;
  if (failures >= kMaxListenFailures) {
    // Given up for now: the next send tries again.
    std::lock_guard lk(state->mu);
    if (state->listen_for == sid) state->listen_for.clear();
    return;
  }
  const std::chrono::milliseconds wait = st ? RetryOf(t) : kDefaultRetry * (1 << failures);
  After(wait, [state, sid, last_event_id, failures] { Listen(state, sid, last_event_id, failures, wc::Signal()); });
}

void Post(const StatePtr& state, const std::string& message, const std::string& request_id, bool resent);

// Resumes a request's event stream after `last_event_id`; `idle` counts the
// resumes in a row that brought no new event.
void Resume(const StatePtr& state, std::string sid, std::string request_id, std::string last_event_id, int idle) {
  if (state->closed.load()) return;
  Transfer t;
  t.state = state.get();
  t.session_id = sid;
  t.request_id = request_id;
  t.last_event_id = last_event_id;
  const zb::Status st = Perform(*state, "GET", "", t);
  if (state->closed.load()) return;
  if (t.failure) {
    state->End(*t.failure);
    return;
  }
  if (st && SessionGone(t)) {
    // The work went with the session; it is not started again unasked.
    if (state->ForgetSession(sid) && state->on_session_lost) state->on_session_lost("");
    state->Reached(std::nullopt);
    FailRequest(*state, request_id, kErrSessionLostMidAnswer);
    return;
  }
  NoteReach(*state, st, t);
  if (!st) return FailRequest(*state, request_id, st.error().Text());
  if (t.status >= 400) return FailRequest(*state, request_id, StatusError(t));
  if (t.streaming) {
    if (std::optional<zb::Error> err = t.events.Finish([&t](std::string msg) { Deliver(t, std::move(msg)); })) {
      state->End(*err);
      return;
    }
  }
  if (t.answered) return;
  const std::string& id = t.events.LastEventID();
  idle = id.empty() || id == last_event_id ? idle + 1 : 0;
  if (idle >= kMaxIdleResumes) return FailRequest(*state, request_id, kErrStreamEnded);
  if (!id.empty()) last_event_id = id;
  After(RetryOf(t),
        [state, sid, request_id, last_event_id, idle] { Resume(state, sid, request_id, last_event_id, idle); });
}

// The server no longer knows the session `t` went under.
void LostSession(const StatePtr& state, const Transfer& t, const std::string& message, bool resent) {
  const bool forgot = state->ForgetSession(t.session_id);
  // Sent under a session already replaced: it goes again under the new one.
  if (!forgot && !resent && !state->SessionID().empty()) return Post(state, message, t.request_id, true);
  if (state->on_session_lost) return state->on_session_lost(message);
  FailRequest(*state, t.request_id, StatusError(t));
}

// POSTs one message and hands over what comes back; `resent` says it was
// sent again after its session was replaced.
void Post(const StatePtr& state, const std::string& message, const std::string& request_id, bool resent) {
  Transfer t;
  t.state = state.get();
  t.session_id = state->SessionID();
  t.request_id = request_id;
  const zb::Status st = Perform(*state, "POST", message, t);
  if (state->closed.load()) return;
  if (t.failure) {
    state->End(*t.failure);
    return;
  }
  if (st && SessionGone(t)) {
    // Told after the loss, so that the owner never sees the server up and
    // the session whole in between.
    LostSession(state, t, message, resent);
    state->Reached(std::nullopt);
    return;
  }
  NoteReach(*state, st, t);
  if (!st) return FailRequest(*state, request_id, st.error().Text());
  if (t.status >= 400) return FailRequest(*state, request_id, StatusError(t));
  if (!t.streaming) {
    if (t.content_type.starts_with("application/json") && !zb::TrimSpace(t.body).empty()) {
      Deliver(t, std::move(t.body));
    }
    return;
  }
  if (std::optional<zb::Error> err = t.events.Finish([&t](std::string msg) { Deliver(t, std::move(msg)); })) {
    state->End(*err);
    return;
  }
  if (request_id.empty() || t.answered) return;
  // The server ended the stream before the answer: it is resumed from the
  // last event, which a server that numbers none cannot do.
  const std::string& last = t.events.LastEventID();
  if (last.empty()) return FailRequest(*state, request_id, kErrStreamEnded);
  After(RetryOf(t), [state, sid = t.session_id, request_id, last] { Resume(state, sid, request_id, last, 0); });
}

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(HTTPOptions options) : state_(std::make_shared<HTTPState>()) {
    state_->options = std::move(options);
  }
  ~HTTPTransport() override { Close(); }

  std::string_view Kind() const override { return "http"; }

  void OnSessionLost(SessionLostFn fn) override { state_->on_session_lost = std::move(fn); }
  void OnReachChanged(ReachFn fn) override { state_->on_reach_changed = std::move(fn); }
  std::optional<zb::Error> Unreachable() const override { return state_->Unreachable(); }

  zb::Status Start(MessageFn on_message, ClosedFn on_closed) override {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
    return {};
  }

  zb::Status Send(std::string message) override {
    if (state_->closed.load()) return zb::Fail("http transport closed");
    // Inside a transfer's callback nothing waits and no transfer starts on
    // this thread.
    const bool nested = in_delivery;
    EnsureListening(state_, !nested);
    std::string request_id = RequestID(message);
    if (request_id.empty() && !nested) {
      Post(state_, message, "", false);
      return {};
    }
    wc::Go([state = state_, message = std::move(message), request_id = std::move(request_id)] {
      Post(state, message, request_id, false);
    });
    return {};
  }

  void Close() override {
    if (state_->closed.exchange(true)) return;
    if (state_->SessionID().empty()) return;
    // Ends the server's session; the answer does not matter.
    wc::Go([state = state_] {
      Transfer t;
      t.state = state.get();
      t.session_id = state->SessionID();
      t.abortable = false;
      (void)Perform(*state, "DELETE", "", t);
    });
  }

 private:
  StatePtr state_;
};

}  // namespace

std::unique_ptr<Transport> NewHTTPTransport(HTTPOptions options) {
  return std::make_unique<HTTPTransport>(std::move(options));
}

}  // namespace quillnest::mcp
