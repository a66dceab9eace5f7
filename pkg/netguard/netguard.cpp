// The address ranges, the machine's own addresses and the resolution of a
// URL's host. A URL is split with curl's parser, the one the HTTP clients
// that act on it use, so the host checked is the host reached.
#include "pkg/netguard/netguard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::netguard {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;

namespace {

// These go through fmt::runtime, so they are checked only when used: a second placeholder added
// here would throw as an address is refused, not fail the build.
constexpr std::string_view kErrLocalAddress = "refused to reach local address {}";
constexpr std::string_view kErrOwnAddress = "refused to reach this machine's own address {}";
constexpr std::string_view kErrNoAddress = "refused to reach {}: not an address";

// An address text as 16 bytes, an IPv4 address in its IPv4-mapped form;
// nullopt for a text that is no address.
std::optional<in6_addr> ParseAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in6_addr out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out) == 1) return out;
  return std::nullopt;
}

// Gives the same 16-byte form as ParseAddress, so the results of both compare byte by byte; port
// and scope are dropped. Null is expected input: getifaddrs lists interfaces that have no address.
std::optional<in6_addr> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  in6_addr out{};
  if (sa->sa_family == AF_INET) {
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return std::nullopt;
}

// An IPv4-mapped address is written as its IPv4 address.
std::string AddressText(const in6_addr& a) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    if (::inet_ntop(AF_INET, &a.s6_addr[12], text.data(), text.size()) == nullptr) return {};
  } else if (::inet_ntop(AF_INET6, &a, text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

bool IsLocalV4(std::uint32_t a) {
  return (a >> 24) == 0 ||       // "this network" and the unspecified address
         (a >> 24) == 10 ||      // private
         (a >> 24) == 127 ||     // loopback
         (a >> 16) == 0xA9FE ||  // link-local 169.254/16
         (a >> 20) == 0xAC1 ||   // private 172.16/12
         (a >> 16) == 0xC0A8 ||  // private 192.168/16
         (a >> 22) == 0x191;     // shared 100.64/10
}

bool IsLocal(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  const bool zero_prefix = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, which
  // holds :: and ::1 too) carry an IPv4 address in their last four bytes.
  if (zero_prefix && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    return IsLocalV4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) carry one too.
  static constexpr std::array<std::uint8_t, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(kNat64.begin(), kNat64.end(), b)) {
    return IsLocalV4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  }
  // 6to4 holds the IPv4 address right after its two prefix bytes, not at the end: 2002:c0a8:101::
  // carries 192.168.1.1.
  if (b[0] == 0x20 && b[1] == 0x02 &&
      IsLocalV4((std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) | (std::uint32_t{b[4]} << 8) | b[5])) {
    return true;
  }
  // The mask drops the lowest bit, so a first byte of fc or fd matches.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7
  // The mask keeps the top two bits of the second byte: 80 to bf leave 0x80 (link-local), c0 to ff
  // leave 0xc0 (the next line).
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
  return false;
}

// The interfaces are listed anew on each call, so an address the machine gained since the last one
// is seen.
bool IsOwn(const in6_addr& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    const std::optional<in6_addr> own = FromSockaddr(i->ifa_addr);
    found = own && std::memcmp(own->s6_addr, a.s6_addr, sizeof(a.s6_addr)) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// The ranges go first, so a private address of this very machine is reported as local, not as its
// own. The error quotes `text` as the caller wrote it.
Status CheckParsed(const in6_addr& a, std::string_view text) {
  if (IsLocal(a)) return zb::Fail(fmt::format(fmt::runtime(kErrLocalAddress), text));
  if (IsOwn(a)) return zb::Fail(fmt::format(fmt::runtime(kErrOwnAddress), text));
  return {};
}

// The host (without IPv6 brackets) and port of a URL, by curl's parser.
Result<std::pair<std::string, std::string>> SplitURL(const std::string& url) {
  CURLU* u = curl_url();
  std::string host, port;
  bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, 443 for https. When
  // curl knows no default the port stays empty, and the URL is still accepted.
  if (ok && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!ok) return zb::Fail(fmt::format("invalid URL {}", zb::Quote(url)));
  // curl keeps the brackets around an IPv6 host, but getaddrinfo and inet_pton take the address
  // bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::move(host), std::move(port));
}

}  // namespace

// A text that is no address, a host name included, gives false here, while AddressGuard::Check
// refuses it.
bool IsLocalAddress(std::string_view address) {
  const std::optional<in6_addr> a = ParseAddress(address);
  return a && IsLocal(*a);
}

bool IsOwnAddress(std::string_view address) {
  const std::optional<in6_addr> a = ParseAddress(address);
  return a && IsOwn(*a);
}

Status AddressGuard::Check(std::string_view address) const {
  // Entries match as exact text before anything is parsed: an entry "::1" does not cover
  // "0:0:0:0:0:0:0:1".
  if (std::find(allowed_.begin(), allowed_.end(), address) != allowed_.end()) return {};
  const std::optional<in6_addr> a = ParseAddress(address);
  if (!a) return zb::Fail(fmt::format(fmt::runtime(kErrNoAddress), address));
  return CheckParsed(*a, address);
}

Status AddressGuard::CheckSocket(const sockaddr* address) const {
  const std::optional<in6_addr> a = FromSockaddr(address);
  if (!a) return zb::Fail(fmt::format(fmt::runtime(kErrNoAddress), "an address of an unknown family"));
  return Check(AddressText(*a));
}

Result<std::vector<std::string>> CheckHost(std::string_view host, const AddressGuard& guard) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return zb::Fail(zb::Error(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)), std::string(kCodeNoAddress)));
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, raw, text.data(), text.size()) == nullptr) continue;
    std::string addr = text.data();
    // Duplicates are dropped while the resolver's order is kept.
    if (std::find(addresses.begin(), addresses.end(), addr) == addresses.end()) addresses.push_back(std::move(addr));
  }
  ::freeaddrinfo(found);
  // Carries the same code as a failed lookup, so a caller can treat both alike.
  if (addresses.empty()) {
    return zb::Fail(zb::Error(fmt::format("lookup {}: no addresses", name), std::string(kCodeNoAddress)));
  }
  // One refused address refuses the whole host, even if the others pass, because the caller is
  // given the full list and may use any of it.
  for (const std::string& a : addresses) {
    if (Status st = guard.Check(a); !st) return zb::Fail(st.error());
  }
  return addresses;
}

Result<Screened> Screen(std::string_view url, const AddressGuard& guard) {
  Result<std::pair<std::string, std::string>> parts = SplitURL(std::string(url));
  if (!parts) return zb::Fail(parts.error());
  Screened out{.host = std::move(parts->first), .port = std::move(parts->second), .addresses = {}, .literal = false};
  Result<std::vector<std::string>> addresses = CheckHost(out.host, guard);
  if (!addresses) return zb::Fail(addresses.error());
  out.addresses = std::move(*addresses);
  in6_addr probe{};
  // True when the host was written as an address, not a name. out.host has lost its brackets by
  // now, which inet_pton would reject.
  out.literal =
      ::inet_pton(AF_INET, out.host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, out.host.c_str(), &probe) == 1;
  return out;
}

// Compares scheme, host and port in lower case with default ports filled in, so an https URL
// without a port equals the same one with :443. Path and query play no part.
bool SameOrigin(std::string_view a, std::string_view b) {
  const auto origin = [](std::string_view url) -> std::optional<std::string> {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> out;
    // These start as null because the chain below may stop halfway, and curl_free accepts null.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string text = std::string(scheme) + "://" + host + ":" + port;
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      out = std::move(text);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
  };
  const std::optional<std::string> oa = origin(a);
  // `oa` is tested first: two URLs that cannot be split both give nullopt, which would compare
  // equal.
  return oa && oa == origin(b);
}

Status CheckURL(std::string_view url, const AddressGuard& guard) {
  // Only the verdict is kept; a caller that needs the addresses calls Screen itself.
  Result<Screened> screened = Screen(url, guard);
  if (!screened) return zb::Fail(screened.error());
  return {};
}

}  // namespace quillnest::netguard
