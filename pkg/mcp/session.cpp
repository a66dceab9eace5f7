// The JSON-RPC 2.0 exchange of a tool-server session.
#include "pkg/mcp/session.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>

#include "pkg/mcp/internal/content_json.h"
#include "pkg/mcp/internal/shallow_json.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::mcp {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace bj = boost::json;

// Lets many callers share one transport: Request files a Pending under a fresh id and blocks, and
// OnMessage finds it by the id of the answer, stores the outcome and wakes the caller. FailOne and
// FailAll settle entries the same way, with an error. Whoever settles an entry takes it out of
// pending_ and writes outcome under mu_ before notifying done, so an outcome still empty after the
// wait means the caller's context ended first. When the server loses a live session, Renew repeats
// the handshake while other requests queue in held_.
struct Session::Pending {
  wc::Signal done;
  std::optional<zb::Result<std::string>> outcome;  // guarded by the session's mu_
};

namespace {

constexpr std::string_view kErrSessionClosed = "session closed";
constexpr std::string_view kErrRenewFailed = "the server lost the session and a new one could not be made";
constexpr std::string_view kErrLostInHandshake = "the server lost the session during the handshake";
// How long making a new session after the server lost the old one may take.
constexpr std::chrono::seconds kRenewTimeout{30};
// A JSON-RPC error code: the method is not one this client serves.
constexpr int kMethodNotFound = -32601;

std::string Reply(const bj::value& id, bj::value result) {
  return bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The error_code overload keeps the parser from throwing on malformed text; arrays, scalars and
// null parse but are refused, so callers can look up members straight away.
zb::Result<bj::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return zb::Fail(zb::Errorf("invalid JSON: {}", ec.message()));
  if (!v.is_object()) return zb::Fail("invalid JSON: not an object");
  return std::move(v.get_object());
}

// The integer "id" of a top-level object, read without parsing the members
// beside it: for a message the parser refused, so that the request it
// answers can fail at once instead of waiting out its deadline.
std::optional<std::int64_t> ShallowID(std::string_view text) {
  const std::optional<std::string_view> raw = internal::TopLevelMember(text, "id");
  if (!raw) return std::nullopt;
  std::int64_t id = 0;
  // The number must fill the whole member: 7 gives 7, while 7.5 stops at the point, "s1" fails at
  // its quote, and a value beyond 64 bits reports out of range.
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), id);
  if (ec != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
  return id;
}

}  // namespace

Session::Session(std::unique_ptr<Transport> transport, SessionOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

Session::~Session() { Close(); }

zb::Result<std::shared_ptr<Session>> Session::Connect(const wc::ContextPtr& ctx, std::unique_ptr<Transport> transport,
                                                      SessionOptions options) {
  std::shared_ptr<Session> s(new Session(std::move(transport), std::move(options)));
  // The session owns the transport that is given these callbacks, so they hold it weakly; a shared
  // pointer in them could keep both alive forever. An event that comes after the session is gone
  // does nothing.
  std::weak_ptr<Session> weak = s;
  s->transport_->OnSessionLost([weak](std::string message) {
    if (auto self = weak.lock()) self->OnSessionLost(std::move(message));
  });
  s->transport_->OnReachChanged([weak] {
    if (auto self = weak.lock(); self && self->options_.on_reach_changed) self->options_.on_reach_changed();
  });
  // The two callbacks above are set before Start, so a loss or reach change during start-up
  // already has somewhere to go.
  zb::Status started = s->transport_->Start(
      [weak](std::string message) {
        if (auto self = weak.lock()) self->OnMessage(std::move(message));
      },
      [weak](std::optional<zb::Error> err) {
        if (auto self = weak.lock()) self->OnClosed(std::move(err));
      });
  if (!started) return zb::Fail(started.error());
  if (zb::Status shook = s->Handshake(ctx); !shook) {
    s->Close();
    return zb::Fail(shook.error());
  }
  {
    // From here on a lost session is renewed; before this, OnSessionLost ends it.
    std::lock_guard lk(s->mu_);
    s->connected_ = true;
  }
  return s;
}

// Runs for the first connection and again from Renew. The answer to initialize must arrive before
// the initialized notification goes out, and a failure of either step fails the handshake.
zb::Status Session::Handshake(const wc::ContextPtr& ctx) {
  const bj::object params{
      {"protocolVersion", kProtocolVersion},
      {"capabilities", bj::object{}},
      {"clientInfo", bj::object{{"name", kClientName}, {"version", kClientVersion}}},
  };
  // The handshake flag gets this request past the queue. During a renewal it would otherwise land
  // in held_, which Renew empties only after the handshake has succeeded, and so would wait for
  // itself until the timeout.
  zb::Result<std::string> init = Request(ctx, "initialize", bj::serialize(params), /*handshake=*/true);
  if (!init) return zb::Fail(init.error());
  // Server info is optional: a result without a serverInfo object leaves the stored text as it was
  // and the handshake goes on.
  if (zb::Result<bj::object> res = ParseObject(*init); res) {
    if (const bj::value* info = res->if_contains("serverInfo"); info != nullptr && info->is_object()) {
      std::lock_guard lk(mu_);
      server_info_ = bj::serialize(*info);
    }
  }
  // Taken by the server before anything else goes under the session.
  return transport_->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Takes a message that did not get through because the session was gone; an empty one means there
// is nothing to send again.
void Session::OnSessionLost(std::string message) {
  bool start = false;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    first = !connected_;
    if (!message.empty()) held_.push_back(std::move(message));
    // Only the first loss starts a renewal. If three messages fail together, all three are held,
    // but one Renew runs and sends them.
    if (!first && !renewing_) start = renewing_ = true;
  }
  // Lost while the first handshake ran: the session is not worth renewing.
  if (first) {
    End(zb::Error(std::string(kErrLostInHandshake)));
    return;
  }
  if (!start) return;
  if (options_.on_renewal) options_.on_renewal(false);
  // Renew blocks on the handshake's answer, so it is not run inside this transport callback. The
  // shared pointer keeps the session alive until it finishes.
  wc::Go([self = shared_from_this()] { self->Renew(); });
}

void Session::Renew() {
  // The renewal serves every waiting request, so it runs under its own time limit and not under
  // the context of one caller.
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), kRenewTimeout);
  const zb::Status shook = Handshake(ctx);
  cancel();
  if (!shook) {
    End(zb::Errorf("{}: {}", kErrRenewFailed, shook.error().Text()));
    return;
  }
  std::vector<std::string> held;
  {
    // Emptying the queue and clearing renewing_ under one lock leaves no message behind: a request
    // either queued before the swap and is sent below, or sees the flag cleared and sends itself.
    std::lock_guard lk(mu_);
    if (ended_) return;
    held.swap(held_);
    renewing_ = false;
  }
  for (std::string& m : held) (void)transport_->Send(std::move(m));
  if (options_.on_renewal) options_.on_renewal(true);
}

// Follows the cursor until a page has none. The first request carries empty params; if that page
// names "p2", the next carries {"cursor":"p2"}. A failure on a later page discards the tools
// gathered so far.
zb::Result<std::vector<ToolInfo>> Session::ListTools(const wc::ContextPtr& ctx) {
  std::vector<ToolInfo> tools;
  std::string cursor;
  for (;;) {
    bj::object params;
    if (!cursor.empty()) params["cursor"] = cursor;
    zb::Result<std::string> page = Request(ctx, "tools/list", bj::serialize(params));
    if (!page) return zb::Fail(page.error());
    zb::Result<bj::object> res = ParseObject(*page);
    if (!res) return zb::Fail(res.error());
    if (const bj::value* list = res->if_contains("tools"); list != nullptr && list->is_array()) {
      for (const bj::value& t : list->get_array()) {
        if (!t.is_object()) continue;
        const bj::object& o = t.get_object();
        ToolInfo info;
        if (const bj::value* n = o.if_contains("name"); n != nullptr && n->is_string()) info.name = n->get_string();
        if (const bj::value* d = o.if_contains("description"); d != nullptr && d->is_string()) {
          info.description = d->get_string();
        }
        if (const bj::value* sch = o.if_contains("inputSchema"); sch != nullptr) {
          info.input_schema = internal::SchemaToJSON(*sch);
        }
        tools.push_back(std::move(info));
      }
    }
    const bj::value* next = res->if_contains("nextCursor");
    // A nextCursor that is missing, not a string or empty marks the last page.
    if (next == nullptr || !next->is_string() || next->get_string().empty()) break;
    std::string following(next->get_string());
    // A server that hands the same cursor back would page forever.
    if (following == cursor) return zb::Fail("tools/list: server repeated its page cursor");
    cursor = std::move(following);
  }
  return tools;
}

// Separates two kinds of failure: a tool that reports isError still yields a ToolResult, with
// is_error and a summary set, while a failed Result means bad arguments, a failed request or an
// unreadable answer.
zb::Result<ToolResult> Session::CallTool(const wc::ContextPtr& ctx, std::string_view name,
                                         std::string_view arguments_json) {
  bj::object params{{"name", name}};
  if (!arguments_json.empty()) {
    zb::Result<bj::object> args = ParseObject(arguments_json);
    if (!args) return zb::Fail(zb::Errorf("tool arguments: {}", args.error().Text()));
    params["arguments"] = std::move(*args);
  } else {
    params["arguments"] = bj::object{};
  }
  zb::Result<std::string> raw = Request(ctx, "tools/call", bj::serialize(params));
  if (!raw) return zb::Fail(raw.error());
  zb::Result<bj::object> res = ParseObject(*raw);
  if (!res) return zb::Fail(res.error());
  ToolResult out;
  // JSON null, passed to the content conversions when the answer has no content member.
  static const bj::value kNone;
  const bj::value* content = res->if_contains("content");
  out.content = internal::ContentToDomain(content ? *content : kNone);
  // Only the boolean true counts; a string "true" or a number leaves the result a success.
  if (const bj::value* flag = res->if_contains("isError"); flag != nullptr && flag->is_bool() && flag->get_bool()) {
    out.is_error = true;
    out.error = internal::SummarizeContent(content ? *content : kNone);
  }
  return out;
}

// Returns the answer's result member as JSON text. It blocks until an answer, the end of the
// session or the end of ctx. params_json is pasted in unchecked, so it must already be valid JSON.
zb::Result<std::string> Session::Request(const wc::ContextPtr& ctx, std::string_view method, std::string params_json,
                                         bool handshake) {
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  std::string message;
  bool held = false;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock that files the entry. FailAll sets ended_ and takes the entries
    // under that lock too, so a request is either refused here or failed there, never left
    // waiting.
    if (ended_) return zb::Fail(err_ ? *err_ : zb::Error(std::string(kErrSessionClosed)));
    id = next_id_++;
    // Filed before sending, since the answer may arrive on another thread before Send returns.
    pending_[id] = pending;
    message = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id,
                          bj::serialize(bj::value(method)), params_json);
    // While a new session is made, requests wait for it.
    if (renewing_ && !handshake) {
      held_.push_back(std::move(message));
      held = true;
    }
  }
  if (held) {
    // Sent once the new session is up.
  } else if (zb::Status sent = transport_->Send(std::move(message)); !sent) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return zb::Fail(sent.error());
  }
  const wc::Signal done = pending->done;
  // One signal serves both the answer and the end of the context, so a single wait covers them;
  // which one came is read from outcome afterwards.
  const wc::Signal::CallbackId on_end = ctx->Done().OnNotify([done] { done.Notify(); });
  done.Wait();
  ctx->Done().RemoveOnNotify(on_end);
  {
    std::lock_guard lk(mu_);
    // An answer that raced with the deadline wins. Otherwise the entry is removed, and OnMessage
    // drops a late answer.
    if (pending->outcome) return std::move(*pending->outcome);
    pending_.erase(id);
  }
  // Given up on: the server may stop working on it.
  (void)transport_->Send(fmt::format(
      R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{},"reason":"client gave up"}}}})",
      id));
  return zb::Fail(ctx->Err().value_or(zb::Error(std::string(kErrSessionClosed))));
}

void Session::OnMessage(std::string message) {
  boost::system::error_code ec;
  bj::value v = bj::parse(message, ec);
  if (ec || !v.is_object()) {
    // Not a message the reader takes; when it answers a request, that
    // request fails now rather than at its deadline.
    const std::optional<std::int64_t> id = ShallowID(message);
    if (!id) return;
    FailOne(*id, ec == bj::error::too_deep ? zb::Error(std::string(kErrNestedTooDeep))
                                           : zb::Errorf("invalid JSON: {}", ec ? ec.message() : "not an object"));
    return;
  }
  bj::object& msg = v.get_object();
  const bj::value* id = msg.if_contains("id");
  const bj::value* method = msg.if_contains("method");
  // Tested before the id is matched, because the server numbers its own requests: its ping with id
  // 3 must not settle this client's request 3.
  if (method != nullptr && method->is_string()) {
    const std::string_view m = method->get_string();
    if (id == nullptr) {
      if (m == "notifications/tools/list_changed" && options_.on_tools_changed) options_.on_tools_changed();
      return;
    }
    // A request from the server: a ping is answered, anything else is not
    // a capability this client offered.
    if (m == "ping") {
      (void)transport_->Send(Reply(*id, bj::object{}));
    } else {
      (void)transport_->Send(bj::serialize(bj::object{
          {"jsonrpc", "2.0"},
          {"id", *id},
          {"error", bj::object{{"code", kMethodNotFound}, {"message", fmt::format("method not found: {}", m)}}}}));
    }
    return;
  }
  // Request sends integer ids only, so an answer with any other kind of id matches nothing.
  if (id == nullptr || !id->is_int64()) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id->get_int64());
    if (it == pending_.end()) return;  // answered late, after its caller gave up
    p = std::move(it->second);
    pending_.erase(it);
    // An error object wins over a result beside it, while "error": null falls through to the
    // result.
    if (const bj::value* err = msg.if_contains("error"); err != nullptr && err->is_object()) {
      const bj::object& e = err->get_object();
      std::string text = "server error";
      if (const bj::value* t = e.if_contains("message"); t != nullptr && t->is_string()) text = t->get_string();
      p->outcome = zb::Fail(std::move(text));
    } else if (const bj::value* res = msg.if_contains("result"); res != nullptr) {
      p->outcome = bj::serialize(*res);
    } else {
      p->outcome = zb::Fail("invalid answer: neither result nor error");
    }
  }
  p->done.Notify();
}

void Session::FailOne(std::int64_t id, zb::Error err) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
    p->outcome = zb::Fail(std::move(err));
  }
  p->done.Notify();
}

// Ends the session for good on a failed handshake or renewal. err_ is stored before FailAll sets
// ended_, so requests refused from then on report this cause.
void Session::End(zb::Error err) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;  // closed or ended already: that stands
    err_ = err;
  }
  FailAll(err);
  transport_->Close();
  done_.Notify();
}

void Session::OnClosed(std::optional<zb::Error> err) {
  FailAll(err ? *err : zb::Error(std::string(kErrSessionClosed)));
  {
    std::lock_guard lk(mu_);
    // The first cause stays. A close without an error leaves err_ empty, so Err() reports none.
    if (!err_ && err) err_ = err;
  }
  done_.Notify();
}

void Session::FailAll(const zb::Error& err) {
  std::map<std::int64_t, std::shared_ptr<Pending>> failing;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    failing.swap(pending_);
    for (auto& [id, p] : failing) p->outcome = zb::Fail(err);
  }
  // Notified after mu_ is released, as woken callers take it to read their outcome.
  for (auto& [id, p] : failing) p->done.Notify();
}

std::optional<zb::Error> Session::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::string Session::ServerInfo() const {
  std::lock_guard lk(mu_);
  return server_info_;
}

std::optional<zb::Error> Session::Unreachable() const { return transport_->Unreachable(); }

void Session::Close() {
  {
    std::lock_guard lk(mu_);
    // Both are needed: FailAll sets ended_ before done_ is notified, so ended_ alone does not show
    // that the shutdown has finished. With both set, a repeated call, such as the destructor's,
    // does nothing.
    if (ended_ && done_.IsSet()) return;
  }
  FailAll(zb::Error(std::string(kErrSessionClosed)));
  transport_->Close();
  done_.Notify();
}

}  // namespace quillnest::mcp
