// The cookie bridge's endpoints: token check, pending requests, cookie
// conversion, "/pending", "/push" and the tool server's messages.
#include "pkg/actor/cookiebridge/endpoints/endpoints.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::cookiebridge {

namespace zb = zarvo::base;
namespace bj = boost::json;

ZARVO_RECORD_DEFINE(ChromeCookie, "cookiebridge", ZARVO_FIELD(Domain, "Domain", R"(json:"domain")"),
                    ZARVO_FIELD(Name, "Name", R"(json:"name")"), ZARVO_FIELD(Value, "Value", R"(json:"value")"),
                    ZARVO_FIELD(Path, "Path", R"(json:"path")"), ZARVO_FIELD(Secure, "Secure", R"(json:"secure")"),
                    ZARVO_FIELD(HTTPOnly, "HTTPOnly", R"(json:"httpOnly")"),
                    ZARVO_FIELD(SameSite, "SameSite", R"(json:"sameSite")"),
                    ZARVO_FIELD(ExpirationDate, "ExpirationDate", R"(json:"expirationDate")"),
                    ZARVO_FIELD(HostOnly, "HostOnly", R"(json:"hostOnly")"),
                    ZARVO_FIELD(Session, "Session", R"(json:"session")"),
                    ZARVO_FIELD(PartitionKeyJSON, "PartitionKeyJSON", R"(json:"partitionKey,omitempty")"));

ZARVO_RECORD_DEFINE(PendingRequest, "cookiebridge", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(Domain, "Domain", R"(json:"domain")"),
                    ZARVO_FIELD(InstanceID, "InstanceID", R"(json:"instanceId")"),
                    ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"createdAt")"));

namespace {

struct PushRequest {
  std::string PendingID;
  std::vector<ChromeCookie> Cookies;
};
ZARVO_RECORD(PushRequest, "cookiebridge", ZARVO_FIELD(PendingID, "PendingID", R"(json:"pendingId")"),
             ZARVO_FIELD(Cookies, "Cookies", R"(json:"cookies")"));

struct PushResponse {
  std::string Status;
  std::int64_t Imported = 0;
  int Skipped = 0;
  std::string Error;
};
ZARVO_RECORD(PushResponse, "cookiebridge", ZARVO_FIELD(Status, "Status", R"(json:"status")"),
             ZARVO_FIELD(Imported, "Imported", R"(json:"imported,omitempty")"),
             ZARVO_FIELD(Skipped, "Skipped", R"(json:"skipped,omitempty")"),
             ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"));

struct PendingResponse {
  std::vector<PendingRequest> Requests;
  int PollAfterSeconds = kPollAfterSeconds;
};
ZARVO_RECORD(PendingResponse, "cookiebridge", ZARVO_FIELD(Requests, "Requests", R"(json:"requests")"),
             ZARVO_FIELD(PollAfterSeconds, "PollAfterSeconds", R"(json:"pollAfterSeconds")"));

struct ImportSiteResult {
  std::string Status;
  std::int64_t Imported = 0;
  int Skipped = 0;
  std::vector<std::string> Domains;
  std::string Detail;
};
ZARVO_RECORD(ImportSiteResult, "cookiebridge", ZARVO_FIELD(Status, "Status", R"(json:"status")"),
             ZARVO_FIELD(Imported, "Imported", R"(json:"imported,omitempty")"),
             ZARVO_FIELD(Skipped, "Skipped", R"(json:"skipped,omitempty")"),
             ZARVO_FIELD(Domains, "Domains", R"(json:"domains,omitempty")"),
             ZARVO_FIELD(Detail, "Detail", R"(json:"detail,omitempty")"));

struct StatusResult {
  bool Listening = false;
  std::string Addr;
  std::vector<PendingRequest> Pending;
};
ZARVO_RECORD(StatusResult, "cookiebridge", ZARVO_FIELD(Listening, "Listening", R"(json:"listening")"),
             ZARVO_FIELD(Addr, "Addr", R"(json:"addr,omitempty")"),
             ZARVO_FIELD(Pending, "Pending", R"(json:"pending")"));

ImportSiteResult Outcome(std::string status, std::string detail) {
  ImportSiteResult r;
  r.Status = std::move(status);
  r.Detail = std::move(detail);
  return r;
}

PushResponse PushBody(std::string status, std::string error, std::int64_t imported = 0, int skipped = 0) {
  PushResponse r;
  r.Status = std::move(status);
  r.Error = std::move(error);
  r.Imported = imported;
  r.Skipped = skipped;
  return r;
}

PushOutcome Failed(zb::Error err) {
  PushOutcome o;
  o.err = std::move(err);
  return o;
}

constexpr std::string_view kImportSiteDescription =
    "Migrate Chrome cookies for one site into an independent browser instance (login state transfer). Registers "
    "the request, then WAITS until the user confirms it in the paired Chrome extension (Cookie Bridge popup) — the "
    "extension pushes the cookies, the server converts and imports them, and only counts and domain names are "
    "returned. Ask the user to open the Cookie Bridge popup before calling. Cookie values never enter the "
    "conversation.";
constexpr std::string_view kStatusDescription =
    "Report whether the Cookie Bridge listener is up and which import requests are currently waiting for Chrome "
    "confirmation.";
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kClientLeft = "cancelled: the client closed the connection";
constexpr std::string_view kCallCancelled = "cancelled by the client";

template <class T>
std::string Json(const T& v) {
  return zarvo::transport::MarshalJSON(v).value_or("{}") + "\n";
}

Response PushAnswer(int status, PushResponse body) { return Response{status, "application/json", Json(body)}; }

std::string QueryToken(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("token=")) {
      std::string out;
      std::string_view v = pair.substr(6);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string MapSameSite(std::string_view s) {
  if (s == "Lax" || s == "lax") return "Lax";
  if (s == "None" || s == "no_restriction") return "None";
  if (s == "Strict" || s == "strict") return "Strict";
  return "";
}

// The JSON-RPC answer with `id`.
std::string RpcResult(const bj::value& id, bj::value result) {
  return bj::serialize(bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}
std::string RpcError(const bj::value& id, int code, std::string_view message) {
  return bj::serialize(
      bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", bj::object{{"code", code}, {"message", message}}}});
}

bj::object PendingSchema() {
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"id", bj::object{{"type", "string"}}},
                                              {"domain", bj::object{{"type", "string"}}},
                                              {"instanceId", bj::object{{"type", "string"}}},
                                              {"createdAt", bj::object{{"type", "string"}}}}},
                    {"required", bj::array{"id", "domain", "instanceId", "createdAt"}}};
}

bj::array Tools() {
  bj::object import_in{
      {"type", "object"},
      {"properties",
       bj::object{{"domain", bj::object{{"type", "string"},
                                        {"description",
                                         "target site domain, e.g. example.com; only cookies for this domain are "
                                         "read"}}},
                  {"instanceId",
                   bj::object{{"type", "string"},
                              {"description", "independent browser instance id or name; omit if exactly one exists"}}},
                  {"waitSeconds",
                   bj::object{{"type", "integer"},
                              {"description",
                               "seconds to wait for the user to confirm in the Chrome extension (default 120, max "
                               "600)"}}}}},
      {"required", bj::array{"domain"}}};
  bj::object import_out{
      {"type", "object"},
      {"properties", bj::object{{"status", bj::object{{"type", "string"}}},
                                {"imported", bj::object{{"type", "integer"}}},
                                {"skipped", bj::object{{"type", "integer"}}},
                                {"domains", bj::object{{"type", "array"}, {"items", bj::object{{"type", "string"}}}}},
                                {"detail", bj::object{{"type", "string"}}}}},
      {"required", bj::array{"status"}}};
  bj::object status_out{
      {"type", "object"},
      {"properties", bj::object{{"listening", bj::object{{"type", "boolean"}}},
                                {"addr", bj::object{{"type", "string"}}},
                                {"pending", bj::object{{"type", "array"}, {"items", PendingSchema()}}}}},
      {"required", bj::array{"listening", "pending"}}};
  return bj::array{
      bj::object{{"name", "import_site"},
                 {"description", kImportSiteDescription},
                 {"inputSchema", std::move(import_in)},
                 {"outputSchema", std::move(import_out)}},
      bj::object{{"name", "status"},
                 {"description", kStatusDescription},
                 {"inputSchema", bj::object{{"type", "object"}, {"properties", bj::object{}}}},
                 {"outputSchema", std::move(status_out)}},
  };
}

// A tool result: the record as structured content and as its JSON text.
template <class T>
bj::value ToolResult(const T& record) {
  const std::string text = zarvo::transport::MarshalJSON(record).value_or("{}");
  return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", text}}}},
                    {"structuredContent", bj::parse(text)}};
}

// The arguments of "import_site" as its input schema admits them.
struct ImportArgs {
  std::string domain;
  std::string instance_id;
  std::int64_t wait_seconds = 0;
};
zb::Result<ImportArgs> ReadImportArgs(const bj::value* args) {
  ImportArgs out;
  if (!args || !args->is_object()) return zb::Fail(zb::Error("arguments must be an object"));
  const bj::object& o = args->as_object();
  const bj::value* domain = o.if_contains("domain");
  if (!domain) return zb::Fail(zb::Error("domain: required"));
  if (!domain->is_string()) return zb::Fail(zb::Error("domain: expected string"));
  out.domain = std::string(domain->as_string());
  if (const bj::value* id = o.if_contains("instanceId")) {
    if (!id->is_string()) return zb::Fail(zb::Error("instanceId: expected string"));
    out.instance_id = std::string(id->as_string());
  }
  if (const bj::value* w = o.if_contains("waitSeconds")) {
    if (w->is_int64()) {
      out.wait_seconds = w->as_int64();
    } else if (w->is_uint64()) {
      out.wait_seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(w->as_uint64(), 1u << 30));
    } else if (w->is_double() && std::trunc(w->as_double()) == w->as_double() && std::fabs(w->as_double()) < 1e9) {
      out.wait_seconds = static_cast<std::int64_t>(w->as_double());
    } else {
      return zb::Fail(zb::Error("waitSeconds: expected integer"));
    }
  }
  return out;
}

// "import_site": registers the request, then answers when the extension
// pushed, the wait ran out, or nothing can be done.
void ImportSite(ImportArgs args, PendingRegistry& pending, Bridge& bridge, const Scheduler& sched,
                const std::string& call_key, const std::shared_ptr<Hangup>& hangup,
                std::function<void(ImportSiteResult)> done) {
  if (args.domain.empty()) {
    done(Outcome("error", "domain is required"));
    return;
  }
  const std::string domain = NormalizeCookieDomain(args.domain);
  std::string target;
  if (!args.instance_id.empty()) {
    zb::Result<std::string> resolved = bridge.ResolveInstance(args.instance_id);
    target = resolved ? *resolved : args.instance_id;
  } else {
    zb::Result<std::string> resolved = bridge.ResolveInstance("");
    if (!resolved) {
      done(Outcome("error", resolved.error().Text()));
      return;
    }
    target = *resolved;
  }
  const int wait = WaitSeconds(args.wait_seconds);
  // Whichever comes first of the outcome and the time-out answers; the
  // other finds the flag set.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto stop_timer = std::make_shared<std::function<void()>>();
  auto stop_mu = std::make_shared<std::mutex>();
  PendingRequest req = pending.Add(
      domain, target,
      [answered, done, stop_timer, stop_mu](PushOutcome o) {
        if (answered->exchange(true)) return;
        {
          std::lock_guard lk(*stop_mu);
          if (*stop_timer) (*stop_timer)();
        }
        if (o.err) {
          done(Outcome("error", o.err->Text()));
        } else {
          ImportSiteResult r = Outcome("imported", "");
          r.Imported = o.imported;
          r.Skipped = o.skipped;
          r.Domains = o.domains;
          done(std::move(r));
        }
      },
      call_key);
  const std::string id = req.ID;
  PendingRegistry* reg = &pending;
  // A client that left ends the wait at once: the extension is no longer
  // asked, and nothing waits for the timer.
  if (hangup) {
    hangup->OnHangup([reg, id] { reg->Offer(id, Failed(zb::Error(std::string(kClientLeft)))); });
  }
  auto stop = sched.after(wait, [answered, done, reg, id, wait] {
    if (answered->exchange(true)) return;
    reg->Remove(id);
    done(Outcome("timeout",
                 fmt::format("no confirmation from the Chrome extension within {}s (pending id {}); ask the user to "
                             "open the Cookie Bridge popup and approve the request, then retry",
                             wait, id)));
  });
  std::lock_guard lk(*stop_mu);
  *stop_timer = std::move(stop);
  if (answered->load()) (*stop_timer)();
}

}  // namespace

Bridge::~Bridge() = default;

std::string CandidateToken(const Request& req) {
  std::string candidate = req.authorization;
  if (candidate.size() >= 7 && candidate.starts_with("Bearer ")) candidate = candidate.substr(7);
  if (candidate.empty()) candidate = req.pairing_token_header;
  if (candidate.empty()) candidate = QueryToken(req.query);
  return candidate;
}

bool TokenMatches(std::string_view candidate, std::string_view token) {
  if (candidate.empty() || token.empty() || candidate.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  }
  return diff == 0;
}

std::string NormalizeCookieDomain(std::string_view domain) {
  std::string d(zb::TrimSpace(domain));
  if (!d.empty() && d[0] == '.') d.erase(0, 1);
  for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d;
}

Converted ConvertChromeCookies(const std::vector<ChromeCookie>& cookies, std::string_view filter, zb::Time now) {
  Converted out;
  const std::string want = NormalizeCookieDomain(filter);
  for (const auto& c : cookies) {
    if (c.Name.empty() || c.Domain.empty()) {
      ++out.skipped;
      continue;
    }
    const std::string domain = NormalizeCookieDomain(c.Domain);
    if (!want.empty() && domain != want) {
      ++out.skipped;
      continue;
    }
    domain::BrowserCookieEntry e;
    e.Name = c.Name;
    e.Value = c.Value;
    e.Domain = c.Domain;
    e.Path = c.Path.empty() ? "/" : c.Path;
    const double whole = std::isfinite(c.ExpirationDate) ? std::trunc(c.ExpirationDate) : 0;
    e.Expires = whole < 1 || whole > 9e18 ? now.UnixSeconds() + 2'592'000 : static_cast<std::int64_t>(whole);
    e.HttpOnly = c.HTTPOnly;
    e.Secure = c.Secure;
    e.SameSite = MapSameSite(c.SameSite);
    out.cookies[domain].push_back(std::move(e));
  }
  return out;
}

int WaitSeconds(std::int64_t asked) {
  if (asked < 1) return kDefaultWaitSeconds;
  if (asked > kMaxWaitSeconds) return kMaxWaitSeconds;
  return static_cast<int>(asked);
}

PendingRequest PendingRegistry::Add(std::string domain, std::string instance_id,
                                    std::function<void(PushOutcome)> on_outcome, std::string call_key) {
  std::lock_guard lk(mu_);
  ++next_id_;
  const zb::Time now = zb::Time::Now().UTC();
  PendingRequest req{fmt::format("cb-{}-{}", now.UnixSeconds(), next_id_), std::move(domain), std::move(instance_id),
                     now};
  entries_[req.ID] = Entry{req, std::move(on_outcome), std::move(call_key)};
  return req;
}

std::optional<std::string> PendingRegistry::FindByCall(const std::string& call_key) const {
  // Clients share no session, so two of them may use the same call id: a
  // cancel that could mean either ends neither (each still ends when its
  // client leaves or its wait runs out).
  if (call_key.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  std::optional<std::string> found;
  for (const auto& [id, e] : entries_) {
    if (e.call_key != call_key || !e.on_outcome) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

void Hangup::OnHangup(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_) {
      fn_ = std::move(fn);
      return;
    }
  }
  fn();
}

void Hangup::Fire() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    fn = std::move(fn_);
  }
  if (fn) fn();
}

std::vector<PendingRequest> PendingRegistry::List() const {
  std::lock_guard lk(mu_);
  std::vector<PendingRequest> out;
  for (const auto& [id, e] : entries_) out.push_back(e.req);
  return out;
}

std::optional<PendingRequest> PendingRegistry::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.req;
}

void PendingRegistry::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  entries_.erase(id);
}

void PendingRegistry::Offer(const std::string& id, PushOutcome outcome) {
  std::function<void(PushOutcome)> cb;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.on_outcome) return;
    cb = std::move(it->second.on_outcome);
    it->second.on_outcome = nullptr;
    // The waiting call has its answer; the request ends with it.
    entries_.erase(it);
  }
  cb(std::move(outcome));
}

Response HandlePending(const PendingRegistry& pending) {
  PendingResponse r;
  r.Requests = pending.List();
  return Response{200, "application/json", Json(r)};
}

Response HandlePush(const Request& req, PendingRegistry& pending, Bridge& bridge) {
  if (req.body_too_large) {
    return PushAnswer(400, PushBody("error", "invalid payload: http: request body too large"));
  }
  if (!req.body_error.empty()) return PushAnswer(400, PushBody("error", "invalid payload: " + req.body_error));
  PushRequest body;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(req.body, body); !st) {
    return PushAnswer(400, PushBody("error", "invalid payload: " + st.error().Text()));
  }
  std::optional<PendingRequest> entry = pending.Get(body.PendingID);
  if (!entry) {
    return PushAnswer(404, PushBody("error", fmt::format("pending request {:?} not found (expired or already served)",
                                                         body.PendingID)));
  }
  Converted conv = ConvertChromeCookies(body.Cookies, entry->Domain, zb::Time::Now());
  if (conv.cookies.empty()) {
    zb::Error err(fmt::format("no cookies for domain {:?} were pushed", entry->Domain));
    pending.Offer(entry->ID, Failed(err));
    return PushAnswer(400, PushBody("error", err.Text()));
  }
  zb::Result<std::int64_t> imported = bridge.Import(entry->InstanceID, conv.cookies);
  if (!imported) {
    zb::Error err(fmt::format("browsermanager.import_cookies failed: {}", imported.error().Text()));
    pending.Offer(entry->ID, Failed(err));
    return PushAnswer(502, PushBody("error", err.Text()));
  }
  PushOutcome outcome;
  outcome.imported = *imported;
  outcome.skipped = conv.skipped;
  for (const auto& [d, list] : conv.cookies) outcome.domains.push_back(d);
  pending.Offer(entry->ID, std::move(outcome));
  return PushAnswer(200, PushBody("ok", "", *imported, conv.skipped));
}

void HandleMcp(const Request& req, PendingRegistry& pending, Bridge& bridge, const Scheduler& sched, Respond respond) {
  if (req.method != "POST") {
    respond(Response{405, "text/plain", "method not allowed\n"});
    return;
  }
  bj::error_code ec;
  bj::value msg = bj::parse(req.body, ec);
  if (ec || !msg.is_object()) {
    respond(Response{400, "application/json", RpcError(nullptr, -32700, "Parse error")});
    return;
  }
  const bj::object& o = msg.as_object();
  const bj::value* method = o.if_contains("method");
  const bj::value* id = o.if_contains("id");
  if (!method || !method->is_string()) {
    // A client's answer to a request of ours: there are none.
    respond(Response{202, "application/json", ""});
    return;
  }
  const std::string m(method->as_string());
  if (!id) {  // a notification
    // A cancelled tool call ends its wait; its own answer then says so.
    if (m == "notifications/cancelled") {
      const bj::value* params = o.if_contains("params");
      const bj::value* rid = params && params->is_object() ? params->as_object().if_contains("requestId") : nullptr;
      if (rid) {
        if (std::optional<std::string> waiting = pending.FindByCall(bj::serialize(*rid))) {
          pending.Offer(*waiting, Failed(zb::Error(std::string(kCallCancelled))));
        }
      }
    }
    respond(Response{202, "application/json", ""});
    return;
  }
  const bj::value rid = *id;
  auto ok = [&](bj::value result) { respond(Response{200, "application/json", RpcResult(rid, std::move(result))}); };
  if (m == "initialize") {
    std::string version(kProtocolVersion);
    if (const bj::value* p = o.if_contains("params"); p && p->is_object()) {
      if (const bj::value* v = p->as_object().if_contains("protocolVersion"); v && v->is_string()) {
        version = std::string(v->as_string());
      }
    }
    ok(bj::object{{"protocolVersion", version},
                  {"capabilities", bj::object{{"tools", bj::object{{"listChanged", false}}}}},
                  {"serverInfo", bj::object{{"name", kServerName}, {"version", kServerVersion}}}});
    return;
  }
  if (m == "ping") {
    ok(bj::object{});
    return;
  }
  if (m == "tools/list") {
    ok(bj::object{{"tools", Tools()}});
    return;
  }
  if (m != "tools/call") {
    respond(Response{200, "application/json", RpcError(rid, -32601, "Method not found: " + m)});
    return;
  }
  const bj::value* params = o.if_contains("params");
  const bj::value* name = params && params->is_object() ? params->as_object().if_contains("name") : nullptr;
  const bj::value* args = params && params->is_object() ? params->as_object().if_contains("arguments") : nullptr;
  const std::string tool = name && name->is_string() ? std::string(name->as_string()) : "";
  if (tool == "status") {
    StatusResult r;
    r.Listening = bridge.Listening();
    r.Addr = bridge.Addr();
    r.Pending = pending.List();
    ok(ToolResult(r));
    return;
  }
  if (tool != "import_site") {
    respond(Response{200, "application/json", RpcError(rid, -32602, fmt::format("Tool {} not found", tool))});
    return;
  }
  zb::Result<ImportArgs> parsed = ReadImportArgs(args);
  if (!parsed) {
    respond(Response{200, "application/json",
                     RpcError(rid, -32602, "Invalid arguments for tool import_site: " + parsed.error().Text())});
    return;
  }
  // Resolving the instance calls the browser registry: off the listener.
  sched.go([args = *parsed, &pending, &bridge, sched, respond, rid, hangup = req.hangup] {
    ImportSite(args, pending, bridge, sched, bj::serialize(rid), hangup, [respond, rid](ImportSiteResult r) {
      respond(Response{200, "application/json", RpcResult(rid, ToolResult(r))});
    });
  });
}

}  // namespace quillnest::cookiebridge
