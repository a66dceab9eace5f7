/*
 * Settles how a network store may talk to its server, from the text of its settings alone.
 * IsLoopbackEndpoint is the base: BackendTLSFor uses it to choose TLS and CheckCredentialTransport
 * to refuse clear-text passwords, so a change to what counts as loopback moves both. No name is
 * looked up, so a host name other than "localhost" counts as remote even if it resolves to this
 * machine.
 */
#include "pkg/persist/net.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::persist {

namespace {

// The host of "host:port" with brackets removed; nullopt when the text is no
// host:port (no port, or an unbracketed host with several colons).
std::optional<std::string_view> SplitHost(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A bracketed host needs its port here: "[::1]:5432" gives "::1", while "[::1]" alone gives
    // nullopt.
    if (close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string_view host = s.substr(1, close - 1);
    if (s.substr(close + 2).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
  }
  // What follows the colon is not checked to be a number, so "localhost:8080/dav/" still yields
  // "localhost".
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

bool IsLoopbackAddress(const std::string& host) {
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (buf == kLoopback) return true;
    // An IPv4 address written in IPv6 form (::ffff:127.0.0.1) keeps its range.
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The last four bytes hold the IPv4 address, so buf[12] is its first number.
    return std::memcmp(buf.data(), kMapped.data(), kMapped.size()) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace

bool IsLoopbackEndpoint(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (std::size_t p = rest.rfind("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  // The last "@" ends the user information, so a password may hold one itself. Removing it first
  // also keeps the colon in "user:pw" away from the host split.
  if (std::size_t p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  std::string_view host;
  if (auto h = SplitHost(rest)) {
    host = *h;
  } else {
    // Without a colon find gives npos and the whole text is the host. "::1" gives an empty host,
    // which counts as remote.
    host = rest.substr(0, rest.find(':'));
  }
  std::string h = zarvo::base::ToLowerAscii(zarvo::base::TrimSpace(host));
  if (h == "localhost") return true;
  return IsLoopbackAddress(h);
}

std::optional<TLSSettings> BackendTLSFor(std::string_view endpoint, std::string_view tunnel_ref) {
  if (!tunnel_ref.empty() || IsLoopbackEndpoint(endpoint)) return std::nullopt;
  return TLSSettings{};
}

std::optional<TLSSettings> TLSConfigFor(const PersistConfig& config) {
  return BackendTLSFor(config.Endpoint, config.TunnelRef);
}

std::string_view BoolString(bool b) { return b ? "1" : "0"; }

std::string NetHandleKey(std::string_view credential_identity, bool tls, const PersistConfig& config) {
  // Database and Prefix are left out, so stores that differ only in those get the same key. The
  // endpoint is trimmed so that stray blanks do not split one connection into two.
  std::string key(zarvo::base::TrimSpace(config.Endpoint));
  key += "|tls=";
  key += BoolString(tls);
  key += "|cred=";
  key += credential_identity;
  key += "|tun=";
  key += config.TunnelRef;
  return key;
}

std::string BackendNamespace(const PersistConfig& config) {
  if (config.Database.empty()) return config.Prefix;
  if (config.Prefix.empty()) return config.Database;
  return config.Database + "/" + config.Prefix;
}

zarvo::base::Status CheckCredentialTransport(std::string_view backend, std::string_view address, bool tls,
                                             bool has_credential) {
  if (!has_credential || tls || IsLoopbackEndpoint(address)) return {};
  return zarvo::base::Fail(fmt::format(msg::kCleartextCredential, backend, zarvo::base::Quote(address)));
}

}  // namespace quillnest::persist
