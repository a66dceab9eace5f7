// Reading a browser tool's address (see browser_address.h).
#include "pkg/actor/agent/tools/browser_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/netguard/netguard.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;

namespace {

// The names every resolver gives this machine.
constexpr std::array<std::string_view, 3> kLocalNames = {"localhost", "ip6-localhost", "ip6-loopback"};

std::string Lower(std::string_view s) { return zb::ToLowerAscii(s); }

bool AllOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// One label of an IPv4 number as a browser reads it: "0x" hex, a leading
// "0" octal, else decimal.
std::optional<std::uint64_t> NumberLabel(std::string_view label) {
  int base = 10;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    base = 16;
    if (label.empty()) return 0;
  } else if (label.size() > 1 && label[0] == '0') {
    label.remove_prefix(1);
    base = 8;
  }
  const std::string_view digits = base == 16 ? "0123456789abcdefABCDEF" : base == 8 ? "01234567" : "0123456789";
  if (!AllOf(label, digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : label) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

enum class Numeric { kNotANumber, kAddress, kInvalid };

// A host name whose last label is a number is an IPv4 address to a
// browser, in one to four labels; one that does not read as one is no
// valid host at all.
Numeric ReadIPv4Number(std::string_view host, std::uint32_t& address) {
  std::vector<std::string_view> labels;
  for (std::string_view rest = host;;) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  const bool number =
      AllOf(last, "0123456789") || (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                                    (last.size() == 2 || AllOf(last.substr(2), "0123456789abcdefABCDEF")));
  if (!number) return Numeric::kNotANumber;
  if (labels.size() > 4) return Numeric::kInvalid;
  std::vector<std::uint64_t> parts;
  for (std::string_view l : labels) {
    std::optional<std::uint64_t> v = NumberLabel(l);
    if (!v) return Numeric::kInvalid;
    parts.push_back(*v);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return Numeric::kInvalid;
    value |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t room = 8 * (5 - parts.size());
  if (parts.back() >= (std::uint64_t{1} << room)) return Numeric::kInvalid;
  address = static_cast<std::uint32_t>(value | parts.back());
  return Numeric::kAddress;
}

// The host of "scheme://[userinfo@]host[:port]...", split as a browser
// splits it (the authority ends at the first "/", "\", "?" or "#"), percent
// escapes decoded; nullopt when it does not read as one.
std::optional<std::string> AuthorityHost(std::string_view text) {
  std::size_t start = text.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  std::string_view authority = text.substr(start, text.find_first_of("/\\?#", start) - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || (port.size() > 1 && !AllOf(port.substr(1), "0123456789")))) {
    return std::nullopt;
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      decoded.push_back(host[i]);
      continue;
    }
    if (i + 2 >= host.size() || !AllOf(host.substr(i + 1, 2), "0123456789abcdefABCDEF")) return std::nullopt;
    decoded.push_back(static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return decoded;
}

BrowserReach Refused(std::string_view format, std::string_view text) {
  BrowserReach r;
  r.refused = fmt::format(fmt::runtime(format), zb::Quote(text));
  return r;
}

// A file address's path, decoded as the browser decodes it.
BrowserReach FileAddress(std::string_view text) {
  BrowserReach r;
  r.names_file = true;
  auto url = boost::urls::parse_uri(text);
  if (!url) return r;
  // "file://host/x": a file on another machine is no file here either.
  const std::string host = url->host();
  if (!host.empty() && Lower(host) != "localhost") return r;
  std::string path = url->path();
  if (path.starts_with('/')) r.file = std::move(path);
  return r;
}

}  // namespace

// The ranges and the machine's own addresses are the web fetch's own, so
// that a browser tool refuses what a fetch refuses.
bool IsLocalIPv4(std::uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  std::array<char, INET_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET, &in, text.data(), text.size()) == nullptr) return true;
  return netguard::IsLocalAddress(text.data()) || netguard::IsOwnAddress(text.data());
}

bool IsLocalIPv6(std::span<const std::uint8_t, 16> b) {
  in6_addr in{};
  std::memcpy(in.s6_addr, b.data(), b.size());
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET6, &in, text.data(), text.size()) == nullptr) return true;
  return netguard::IsLocalAddress(text.data()) || netguard::IsOwnAddress(text.data());
}

namespace {

enum class Reach { kOpen, kLocal, kUnchecked };

// Where a host as a URL writes it leads. A literal address (in any numeric
// spelling) is judged by its text; a name by every address it resolves to
// now, as the web fetch judges it, so that this machine's own host name or
// a name pointed at the local network is local however it is spelt. A name
// that resolves to nothing cannot be checked.
Reach JudgeHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Reach::kLocal;
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return Reach::kLocal;
    return IsLocalIPv6(bytes) ? Reach::kLocal : Reach::kOpen;
  }
  std::string name = Lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return Reach::kLocal;
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Reach::kLocal;
  }
  if (std::find(kLocalNames.begin(), kLocalNames.end(), name) != kLocalNames.end()) return Reach::kLocal;
  if (name.ends_with(".localhost")) return Reach::kLocal;
  std::uint32_t v4 = 0;
  switch (ReadIPv4Number(name, v4)) {
    case Numeric::kAddress: return IsLocalIPv4(v4) ? Reach::kLocal : Reach::kOpen;
    case Numeric::kInvalid: return Reach::kLocal;
    case Numeric::kNotANumber: break;
  }
  const zb::Result<std::vector<std::string>> resolved = netguard::CheckHost(name, netguard::AddressGuard());
  if (resolved) return Reach::kOpen;
  return resolved.error().Code() == netguard::kCodeNoAddress ? Reach::kUnchecked : Reach::kLocal;
}

}  // namespace

bool IsLocalHost(std::string_view host) { return JudgeHost(host) != Reach::kOpen; }

BrowserReach ReadBrowserAddress(std::string_view raw) {
  const std::string_view text = zb::TrimSpace(raw);
  if (text.empty()) return {};
  const std::string lower = Lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
  if (lower.starts_with("file:")) return FileAddress(text);
  if (lower.starts_with("about:")) return {};
  // A path the tool opens as a file address.
  if (text.starts_with('/') || text.starts_with('.') || text.starts_with('~')) {
    BrowserReach r;
    r.names_file = true;
    r.file = std::string(text);
    return r;
  }
  auto url = boost::urls::parse_uri(text);
  if (!url) {
    // No scheme: the text may still start with a host a browser would
    // visit ("127.0.0.1:8080/x", "localhost/x").
    if (text.find("://") != std::string_view::npos) return Refused(kFmtAddressUnchecked, text);
    std::string_view head = text.substr(0, text.find_first_of("/?#"));
    if (head.starts_with('[')) {
      head = head.substr(0, head.find(']') + 1);
    } else {
      head = head.substr(0, head.find(':'));
    }
    // A head that names no host (it resolves to nothing) is read as the
    // path it then is, under the project root.
    if (JudgeHost(head) == Reach::kLocal) return Refused(kFmtAddressLocal, text);
    return {};
  }
  const std::string scheme = Lower(url->scheme());
  if (scheme != "http" && scheme != "https") {
    // "localhost:8080" reads as the scheme "localhost".
    if (JudgeHost(scheme) == Reach::kLocal) return Refused(kFmtAddressLocal, text);
    return Refused(kFmtAddressScheme, text);
  }
  // The host as the browser reads it from the text itself: a parser that
  // reads fewer labels than the browser would judge another host.
  const std::optional<std::string> host = AuthorityHost(text);
  if (!host) return Refused(kFmtAddressUnchecked, text);
  switch (JudgeHost(*host)) {
    case Reach::kOpen: return {};
    case Reach::kLocal: return Refused(kFmtAddressLocal, text);
    case Reach::kUnchecked: return Refused(kFmtAddressUnchecked, text);
  }
  return Refused(kFmtAddressUnchecked, text);
}

}  // namespace quillnest::agent::tools
