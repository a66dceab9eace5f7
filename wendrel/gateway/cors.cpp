// The cross-origin policy of the gateway.
#include "wendrel/gateway/cors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace wendrel::gateway {
namespace {

// Decides which requests reach the gateway's routes by comparing their Host and Origin with
// listener addresses, published names and configured development origins. WithCORS checks Host
// first, then Origin when there is one, and only then answers OPTIONS or calls the route.
// OriginPolicy draws on its own listeners and on an optional PublishedHosts, each guarding its
// lists with its own mutex. Names are lower-cased before they are stored or compared, so the case
// a client sends does not matter.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

struct HostPort {
  std::string host;  // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;
};

// Splits "name:port", "[v6]:port" or a bare name; nullopt when malformed.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port_text;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on, so "[::1]:8080" gives the host "[::1]", the same form that listeners
    // and loopback names are compared in.
    hp.host = Lower(text.substr(0, close + 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 address needs its brackets: "::1" splits at the first colon into an empty host and
    // is refused below.
    auto colon = text.find(':');
    hp.host = Lower(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      // "name:" is malformed. It has to be caught here, because an empty port_text further down
      // means that no port was given.
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (hp.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is not a digit, so "80x" is caught only by the
    // end check. The range check comes before the cast, which would turn 65536 into 0.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    hp.port = static_cast<std::uint16_t>(value);
  }
  return hp;
}

// Accepts exactly four dot-separated groups of one to three digits. "1.2.3." fails on its empty
// last group and "1.2.3.4.5" on the count.
bool IsIPv4Literal(std::string_view h) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < h.size() && std::isdigit(static_cast<unsigned char>(h[n]))) ++n;
    if (n == 0 || n > 3) return false;
    ++parts;
    if (n == h.size()) break;
    if (h[n] != '.') return false;
    h.remove_prefix(n + 1);
  }
  return parts == 4;
}

bool IsIPLiteral(std::string_view h) { return h.starts_with('[') || IsIPv4Literal(h); }

// Expects a host from SplitHostPort, already in lower case and with its brackets.
bool IsLoopbackName(std::string_view h) { return h == "localhost" || h == "127.0.0.1" || h == "[::1]"; }

}  // namespace

// Parses before taking the lock, so requests being checked wait only for the swap. An owner has at
// most one list; if no authority parses, that list becomes empty and the earlier names are gone.
void PublishedHosts::Set(const std::string& owner, const std::vector<std::string>& authorities) {
  std::vector<Entry> entries;
  for (const std::string& a : authorities) {
    auto hp = SplitHostPort(a);
    if (!hp) continue;
    entries.push_back(Entry{.host = hp->host, .port = hp->port.value_or(0)});
  }
  std::lock_guard lock(mu_);
  for (auto& [who, list] : by_owner_) {
    if (who == owner) {
      list = std::move(entries);
      return;
    }
  }
  by_owner_.emplace_back(owner, std::move(entries));
}

void PublishedHosts::Remove(const std::string& owner) {
  std::lock_guard lock(mu_);
  std::erase_if(by_owner_, [&](const auto& e) { return e.first == owner; });
}

// `host` must already be lower case. Owners are searched together, so a name published by two of
// them stays admitted until both withdraw it.
bool PublishedHosts::Matches(std::string_view host, std::uint16_t port, bool any_port) const {
  std::lock_guard lock(mu_);
  for (const auto& [who, list] : by_owner_) {
    for (const Entry& e : list) {
      if (e.host == host && (e.port == 0 || any_port || e.port == port)) return true;
    }
  }
  return false;
}

bool PublishedHosts::HostAllowed(std::string_view host) const {
  auto hp = SplitHostPort(host);
  if (!hp) return false;
  // A Host without a port names the scheme's own; a published name without
  // one admits any.
  return Matches(hp->host, hp->port.value_or(0), !hp->port.has_value());
}

bool PublishedHosts::OriginAllowed(std::string_view origin) const {
  std::string lower = Lower(origin);
  // A view into `lower`, which must therefore live until the match is done.
  std::string_view rest = lower;
  std::uint16_t default_port = 0;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    default_port = 80;
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    default_port = 443;
  } else {
    return false;
  }
  // A browser's Origin has no path, so even a single trailing slash is refused.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  auto hp = SplitHostPort(rest);
  if (!hp) return false;
  return Matches(hp->host, hp->port.value_or(default_port), false);
}

OriginPolicy::OriginPolicy(std::vector<std::string> dev_origins) {
  for (auto& o : dev_origins) dev_origins_.push_back(Lower(o));
}

void OriginPolicy::AddListener(std::string_view bound_addr) {
  auto hp = SplitHostPort(bound_addr);
  // An address without a port is not recorded, since every Host check compares ports.
  if (!hp || !hp->port) return;
  Listener l;
  l.ip = hp->host;
  l.port = *hp->port;
  l.any_address = l.ip == "0.0.0.0" || l.ip == "[::]";
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(l));
}

bool OriginPolicy::HostAllowed(std::string_view host) const {
  return OwnHost(host) || (published_ && published_->HostAllowed(host));
}

bool OriginPolicy::OwnHost(std::string_view host) const {
  auto hp = SplitHostPort(host);
  if (!hp) return false;
  std::uint16_t port = hp->port.value_or(80);
  std::lock_guard lock(mu_);
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    if (l.port != port) return false;
    if (IsLoopbackName(hp->host) || hp->host == l.ip) return true;
    // A server on every address is reached by any of the machine's
    // addresses; a numeric host cannot be rebound, a name can.
    return l.any_address && IsIPLiteral(hp->host);
  });
}

bool OriginPolicy::OriginAllowed(std::string_view origin) const {
  std::string lower = Lower(origin);
  // Development origins are compared whole, scheme and port included, and may therefore be https,
  // unlike the server's own origin below.
  if (std::find(dev_origins_.begin(), dev_origins_.end(), lower) != dev_origins_.end()) return true;
  if (published_ && published_->OriginAllowed(lower)) return true;
  constexpr std::string_view kScheme = "http://";
  if (!std::string_view(lower).starts_with(kScheme)) return false;
  std::string_view rest = std::string_view(lower).substr(kScheme.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  return OwnHost(rest);
}

namespace {

// Adds the Access-Control headers to an answer, leaving those the route set
// itself. `origin` is the admitted Origin, empty for a request without one.
// Written into the answer directly: the headers are the same on every
// request, and building them once in a list of their own and copying them
// over cost more than the health route itself.
void AddCORSHeaders(HttpHeaders& headers, const std::string& origin) {
  auto add = [&](std::string_view name, std::string_view value) {
    if (!headers.Has(name)) headers.Add(name, std::string(value));
  };
  if (origin.empty()) {
    add("Access-Control-Allow-Origin", "*");
  } else {
    add("Access-Control-Allow-Origin", origin);
    add("Access-Control-Allow-Credentials", "true");
    // The answer now depends on Origin, so a cache must not give one origin's copy to another. A
    // Vary set by the route is extended, not replaced.
    if (std::string_view vary = headers.Get("Vary"); !vary.empty()) {
      headers.Set("Vary", std::string(vary) + ", Origin");
    } else {
      headers.Add("Vary", "Origin");
    }
  }
  add("Access-Control-Allow-Methods", kAllowMethods);
  add("Access-Control-Allow-Headers", kAllowHeaders);
}

}  // namespace

// The handler keeps a reference to `policy`, which must outlive it.
HttpHandler WithCORS(const OriginPolicy& policy, HttpHandler next) {
  return [&policy, next = std::move(next)](HttpRequest& request, Responder respond) {
    // A refusal carries no Access-Control headers, so a page from a foreign origin cannot read it.
    auto denied = [&] {
      HttpResponse r = ErrorResponse(403, kRequestDeniedText);
      respond(std::move(r));
    };
    if (!policy.HostAllowed(request.headers.Get("Host"))) return denied();
    std::string origin(request.headers.Get("Origin"));
    if (!origin.empty() && !policy.OriginAllowed(origin)) return denied();
    // Comes after both checks, so a preflight from a foreign origin gets 403 and not 204.
    if (request.method == "OPTIONS") {
      HttpResponse r;
      r.status = 204;
      AddCORSHeaders(r.headers, origin);
      respond(std::move(r));
      return;
    }
    // The wrapped responder owns its copy of the origin and the original responder, so the route
    // may answer after this call has returned.
    next(request, [origin = std::move(origin), respond = std::move(respond)](HttpResponse r) mutable {
      AddCORSHeaders(r.headers, origin);
      respond(std::move(r));
    });
  };
}

}  // namespace wendrel::gateway
