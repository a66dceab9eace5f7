// Loopback listeners that each serve one plug-in's panels, behind the
// panels' view-session cookie where the plug-in's backend holds a secret.
#include "pkg/pluginhost/panel_origin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "wendrel/gateway/http_listener.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost {

namespace gw = wendrel::gateway;
namespace zb = zarvo::base;

namespace {

// Starts a loopback server for a plug-in on the first Ensure and reuses it on later calls. A
// request passes the Host check, the path check and then either the session path or the cookie
// check before it reaches the shared Router. The handler and the listener table share one Gate, so
// a later Ensure changes the secret of a running server without a restart. The session path and
// the cookie check both rely on ValidSessionCookie.
constexpr std::string_view kTextUnauthorized = "unauthorized";
constexpr std::string_view kTextBadSessionToken = "bad session token";
// Longer than any session id and its signature; a cookie past it is none
// of ours.
constexpr std::size_t kMaxCookieBytes = 256;

// What a cookie value may hold here: a session id and its hexadecimal
// signature, so that it can be written into a header as it stands.
bool WellFormedToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxCookieBytes) return false;
  // CR, LF, ";" and space all fall outside this set, so a token can neither end the cookie's value
  // nor begin another header. Without a secret this is the only check a token passes before it is
  // written into Set-Cookie.
  for (char c : token) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether any "zarvo_session" cookie of the request is valid under `secret`.
bool HoldsSession(const gw::HttpHeaders& headers, std::string_view secret) {
  for (const auto& [name, value] : headers.items) {
    if (!gw::EqualFold(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      // The name must match exactly, including case; the value is everything after the first "=".
      if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
      // An invalid cookie does not end the search: a request may carry several of this name, and
      // "zarvo_session=<bad>; zarvo_session=<good>" is accepted.
      if (ValidSessionCookie(secret, pair.substr(eq + 1))) return true;
    }
  }
  return false;
}

gw::HttpResponse Refused(int status, std::string_view text) {
  gw::HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

// True when `path` is "/plugin/<id>" or lies below it.
bool UnderPlugin(std::string_view path, std::string_view id) {
  if (!path.starts_with(kRoutePlugin)) return false;
  path.remove_prefix(kRoutePlugin.size());
  if (!path.starts_with(id)) return false;
  path.remove_prefix(id.size());
  // The id must end at a path boundary. For id "a", "/plugin/a" leaves "" and passes, while
  // "/plugin/ab/" leaves "b/" and is refused.
  return path.empty() || path.front() == '/';
}

// The session path's answer: the cookie set for the plug-in's paths, and
// the frame sent on to the panel. The token leaves no trace beyond it.
gw::HttpResponse GiveSession(std::string_view plugin_id, std::string_view token) {
  const std::string base = std::string(kRoutePlugin) + std::string(plugin_id);
  gw::HttpResponse r;
  r.status = 303;
  // A bare path keeps the frame on this origin and drops the token from its address.
  r.headers.Set("Location", base + "/");
  // Browsers share cookies between the ports of one host, so it is Path, not the port, that keeps
  // one plug-in's cookie from replacing another's. Without a trailing slash it covers "/plugin/a"
  // as well as what lies below.
  r.headers.Set("Set-Cookie",
                std::string(kSessionCookie) + "=" + std::string(token) + "; Path=" + base + "; HttpOnly; SameSite=Lax");
  r.headers.Set("Cache-Control", "no-store");
  // The address of this request holds the token, so it must not travel on as a Referer.
  r.headers.Set("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace

bool ValidSessionCookie(std::string_view secret_hex, std::string_view cookie) {
  // The last dot splits the value, since the signature has none: a subject may itself contain
  // dots, but not be empty.
  const std::size_t dot = cookie.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view subject = cookie.substr(0, dot);
  const std::string_view mac_hex = cookie.substr(dot + 1);
  const std::optional<std::string> key = zarvo::base::HexDecode(secret_hex);
  // HMAC also computes under an empty key, which would let anyone produce a matching signature.
  if (!key || key->empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), mac, &n)) {
    return false;
  }
  // Lowercase only: the same signature in uppercase digits is refused. SHA-256 gives 32 bytes, so
  // `want` ends up 64 characters long.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string want;
  want.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    want.push_back(kDigits[mac[i] >> 4]);
    want.push_back(kDigits[mac[i] & 0xF]);
  }
  // The length is compared first because CRYPTO_memcmp reads `want.size()` bytes from both sides.
  // Its running time does not tell how many leading characters matched.
  return mac_hex.size() == want.size() && CRYPTO_memcmp(mac_hex.data(), want.data(), want.size()) == 0;
}

PanelOrigins::~PanelOrigins() {
  std::map<std::string, Listener, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(listeners_);
  }
  for (auto& [id, l] : all) l.server->Close();
}

zb::Result<std::string> PanelOrigins::Ensure(const std::string& plugin_id, std::string session_secret) {
  {
    std::lock_guard lk(mu_);
    if (auto it = listeners_.find(plugin_id); it != listeners_.end()) {
      // Locks nest as `mu_`, then the gate's. The handler takes the gate's alone, so the two
      // cannot deadlock; keep this order.
      std::lock_guard gate(it->second.gate->mu);
      // Replaces the secret even with an empty one, so a call that leaves out the argument turns
      // the cookie check off for a running listener.
      it->second.gate->secret = std::move(session_secret);
      return it->second.origin;
    }
  }
  // The handler must exist before the port is known, so it shares this string, which is filled in
  // after Listen and before Serve. It is not changed after that and is read without a lock.
  auto authority = std::make_shared<std::string>();
  auto gate = std::make_shared<Gate>();
  // Copied, not moved: the path for a lost race below still needs the argument.
  gate->secret = session_secret;
  // The handler does not keep the router alive; once it is gone, requests get 404.
  std::weak_ptr<Router> weak = router_;
  auto handler = [weak, plugin_id, authority, gate](gw::HttpRequest& req, gw::Responder respond) {
    // A name that resolves here by a rebinding trick is not this origin.
    if (req.headers.Get("Host") != *authority) return respond(Refused(403, "request denied"));
    if (req.websocket_upgrade || !UnderPlugin(req.path, plugin_id)) {
      return respond(Refused(404, "404 page not found"));
    }
    // One copy serves the whole request, so a secret changed meanwhile cannot apply to half of it.
    std::string secret;
    {
      std::lock_guard lk(gate->mu);
      secret = gate->secret;
    }
    // UnderPlugin has passed, so the path is at least this long and substr cannot throw.
    // "/plugin/a/__session" leaves "/__session".
    const std::string_view below = std::string_view(req.path).substr(kRoutePlugin.size() + plugin_id.size());
    // Must come before the cookie check, as the frame has no cookie yet when it loads this path.
    if (below == kSessionPath) {
      const gw::QueryValues query = gw::ParseQuery(req.raw_query);
      auto token = query.find("token");
      // A repeated token is refused rather than one of them picked.
      if (token == query.end() || token->second.size() != 1 || !WellFormedToken(token->second.front())) {
        return respond(Refused(400, kTextBadSessionToken));
      }
      if (!secret.empty() && !ValidSessionCookie(secret, token->second.front())) {
        return respond(Refused(401, kTextUnauthorized));
      }
      return respond(GiveSession(plugin_id, token->second.front()));
    }
    if (!secret.empty() && !HoldsSession(req.headers, secret)) return respond(Refused(401, kTextUnauthorized));
    auto router = weak.lock();
    if (!router) return respond(Refused(404, "404 page not found"));
    router->ServeOwn(req, std::move(respond));
  };
  auto server = gw::HttpServer::Make(std::move(handler));
  // Port 0 lets the system choose a free port.
  zb::Result<std::string> bound = server->Listen("127.0.0.1:0");
  if (!bound) {
    // Nothing has entered the table yet, so a later Ensure can try again.
    return zb::Fail(zb::Wrapf(bound.error(), "pluginhost: panel listener for {}: {}", plugin_id, bound.error().Text()));
  }
  *authority = *bound;
  const std::string origin = "http://" + *bound;
  {
    std::lock_guard lk(mu_);
    // The lock was free during the bind, so two callers may both get here with a bound server; the
    // first to insert wins and both return its origin.
    auto [it, fresh] = listeners_.try_emplace(plugin_id, Listener{server, origin, gate});
    if (!fresh) {
      // Another caller started one first: keep that one, with this secret.
      {
        std::lock_guard g(it->second.gate->mu);
        it->second.gate->secret = std::move(session_secret);
      }
      const std::string kept = it->second.origin;
      server->Close();
      return kept;
    }
  }
  server->Serve();
  return origin;
}

std::string PanelOrigins::Origin(std::string_view plugin_id) const {
  std::lock_guard lk(mu_);
  auto it = listeners_.find(plugin_id);
  return it == listeners_.end() ? std::string() : it->second.origin;
}

void PanelOrigins::Close(std::string_view plugin_id) {
  std::shared_ptr<gw::HttpServer> server;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(plugin_id);
    if (it == listeners_.end()) return;
    // Taken out before the erase destroys the entry, so that the server can close after `mu_` is
    // released. A second Close finds no entry and returns; a later Ensure binds anew, so callers
    // must not keep the old origin.
    server = std::move(it->second.server);
    listeners_.erase(it);
  }
  server->Close();
}

}  // namespace quillnest::pluginhost
