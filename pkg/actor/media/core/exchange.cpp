// The shared exchange of the media clients, over the model clients'
// transport (its per-proxy clients and connection pools).
#include "pkg/actor/media/core/exchange.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "pkg/llmclient/fetch.h"
#include "pkg/netguard/netguard.h"
#include "zarvo/base/text.h"

namespace quillnest::media::core {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

// Counted in bytes, for the provider text quoted in error messages.
constexpr std::size_t kQuoteLimit = 512;
// As a browser or Go's client: enough for any storage service's hops.
constexpr int kMaxRedirects = 10;

// A fixed set of ASCII blanks, so trimming does not depend on the locale as std::isspace does.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// -1 for a byte outside the alphabet.
int Sextet(char c, bool url) {
  // 'A' starts at 0, 'a' at 26 and '0' at 52. The two alphabets differ only in the characters for
  // 62 and 63.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Go's base64 decoding with one alphabet: with `padded` the text must be
// a whole number of padded quads; without, no "=" may appear. Line breaks
// are skipped as Go skips them.
std::optional<std::string> Decode(std::string_view in, bool url, bool padded) {
  // Line breaks go before the length is tested, so wrapped base64 is still counted in whole quads.
  std::string text;
  text.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  std::size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // "QUI=" becomes "QUI". At most two "=" are removed, and one left anywhere else is outside
    // both alphabets and fails below. Empty input passes and decodes to an empty string.
    text.resize(text.size() - pad);
  }
  // One character past the last quad carries 6 bits, too few for a byte, so no valid text has that
  // length.
  if (!padded && text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Sextet(c, url);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of the unsigned value harmlessly: at most 12 bits are pending, and
    // only those are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, as a strict decoder asks.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// `ref` taken against `base`, as a browser resolves a Location header.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both come back as empty.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because std::equal is given no end for the second name and
    // would read past a shorter one.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

zb::Result<llmclient::HttpClientPtr> ClientFor(std::string_view proxy) {
  if (proxy.empty()) return llmclient::DefaultHttpClient();
  return llmclient::HTTPClientForProxy(proxy);
}

// Makes one request per pass and follows redirects itself, so that each hop gets its own address
// check, size cap and decision about the key. Whatever a hop changes in `request` holds for the
// hops after it.
zb::Result<Response> Send(const wc::ContextPtr& ctx, const llmclient::HttpClient& client, Request request,
                          std::size_t limit, std::string_view label) {
  const netguard::AddressGuard guard(request.allowed);
  for (int hops = 0;; ++hops) {
    // Decided anew for each hop: a redirect can leave the trusted origin, and then the target must
    // pass the guard. Requests that are not `guarded` skip the check on every hop.
    const bool checked = request.guarded && !netguard::SameOrigin(request.url, request.trusted);
    if (checked) {
      if (zb::Status st = netguard::CheckURL(request.url, guard); !st) return zb::Fail(st.error());
    }
    // Filled with copies, because `request` is still needed to resolve a redirect and to build the
    // next hop.
    llmclient::FetchRequest fr;
    fr.method = request.method;
    fr.url = request.url;
    fr.headers = request.headers;
    fr.body = request.body;
    // The client resolves the name again, and may reach addresses the
    // screening never saw: the address each connection is opened to is
    // checked too.
    if (checked) fr.check_connect = [guard](const sockaddr* address) { return guard.CheckSocket(address); };
    // One byte past the cap tells an oversized answer from one that fits.
    zb::Result<llmclient::FetchResponse> got = llmclient::Fetch(ctx, client, std::move(fr), limit + 1);
    if (!got) return zb::Fail(got.error());
    if (got->body.size() > limit) {
      // The label is put in here and the code marks the error, so callers test IsTooLarge before
      // adding a prefix of their own.
      return zb::Fail(
          zb::Error(fmt::format("{}: response exceeds {} bytes", label, limit), std::string(kCodeTooLarge)));
    }
    Response resp{.status = got->status, .body = std::move(got->body), .headers = std::move(got->headers)};
    const bool redirect =
        resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 || resp.status == 308;
    // A redirect status without a Location is returned as an ordinary answer and left to the
    // caller to judge.
    const std::string location = redirect ? resp.Header("Location") : std::string();
    if (location.empty()) return resp;
    // `hops` counts the redirects already followed: 0 to 9 go on, and a redirect in the eleventh
    // answer fails.
    if (hops >= kMaxRedirects) return zb::Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    std::optional<std::string> next = ResolveReference(request.url, location);
    if (!next) return zb::Fail(fmt::format("redirect to {}: invalid URL", zb::Quote(location)));
    // A key goes only to the host it was meant for.
    if (!SameHost(*next, request.url)) {
      std::erase_if(request.headers, [](const auto& h) {
        const std::string name = Lower(h.first);
        return name == "authorization" || name == "x-goog-api-key" || name == "cookie";
      });
    }
    // 307 and 308 repeat the request as it was; the others fetch the target.
    if (resp.status != 307 && resp.status != 308 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) { return Lower(h.first) == "content-type"; });
    }
    // Replaced last, since resolving the reference and comparing hosts both need the old URL.
    request.url = std::move(*next);
  }
}

bool IsTooLarge(const zb::Error& e) { return e.Code() == kCodeTooLarge; }

std::string UserAgent(std::string_view user_agent) {
  return user_agent.empty() ? llmclient::DefaultUserAgent() : std::string(user_agent);
}

std::string Truncate(std::string_view text) {
  if (text.size() <= kQuoteLimit) return std::string(text);
  return std::string(text.substr(0, kQuoteLimit)) + "...";
}

// Returns nothing when the interval has passed and the caller may poll, and an error when the
// context ended first. A null context waits on the background one.
std::optional<zb::Error> WaitPoll(const wc::ContextPtr& ctx, wc::Clock& clock) {
  const wc::ContextPtr c = ctx ? ctx : wc::Background();
  if (c->Done().WaitFor(kPollInterval, clock)) {
    return c->Err().value_or(zb::Error("context ended"));
  }
  return std::nullopt;
}

bool IsURL(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

std::string HostOf(std::string_view url) {
  const std::string trimmed = TrimSpace(url);
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  // Relative references parse as well, so the authority is what tells a URL with a host from plain
  // text or a path.
  if (!parsed || !parsed->has_authority()) return {};
  std::string host = parsed->host_address();
  // An IPv6 host is returned without brackets, "::1" and not "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Two URLs without a host would both give empty text; the first test keeps them from counting as
// the same host. The comparison is exact, including letter case.
bool SameHost(std::string_view a, std::string_view b) {
  const std::string ha = HostOf(a);
  const std::string hb = HostOf(b);
  return !ha.empty() && ha == hb;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around and substr would throw.
  return s.size() >= suffix.size() && Lower(s.substr(s.size() - suffix.size())) == Lower(suffix);
}

std::optional<std::string> DecodeStdBase64(std::string_view text) { return Decode(text, false, true); }

zb::Result<std::string> DecodeAnyBase64(std::string_view text) {
  const std::string t = TrimSpace(text);
  // Each pair is (URL alphabet, padded). Text that fits more than one combination decodes to the
  // same bytes in each, so the order does not change the result.
  const std::array<std::pair<bool, bool>, 4> tries{{{false, true}, {true, true}, {false, false}, {true, false}}};
  for (const auto& [url, padded] : tries) {
    if (std::optional<std::string> out = Decode(t, url, padded)) return *out;
  }
  return zb::Fail("invalid base64 payload");
}

std::string SniffImageType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, and are skipped. Reading six bytes from offset
  // 8 is why at least 14 are needed.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  // The length is given because these signatures start with a zero byte. Taken as a C string they
  // would be empty, and starts_with would match any input.
  if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4)) ||
      b.starts_with(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  return {};
}

}  // namespace quillnest::media::core
