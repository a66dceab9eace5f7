// Finding and masking the secret parts of proxy and endpoint URLs.
#include "pkg/util/url_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace quillnest::util {

namespace {

// One secret part of a URL: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Query parameter names, lower-cased with "-" and "_" removed, whose value
// is a credential; and the endings that make any name one.
constexpr std::array<std::string_view, 6> kSecretNames = {"key", "sig", "signature", "auth", "code", "credential"};
constexpr std::array<std::string_view, 5> kSecretEndings = {"key", "token", "secret", "password", "passwd"};

bool IsSecretName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (n.empty()) return false;
  for (std::string_view s : kSecretNames) {
    if (n == s) return true;
  }
  for (std::string_view e : kSecretEndings) {
    if (n.ends_with(e)) return true;
  }
  return false;
}

// The secret parts in order: the user-info password (the whole user-info
// when it has no password), then each secret query value.
std::vector<Span> SecretSpans(std::string_view url) {
  std::vector<Span> out;
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part =
      url.substr(authority, (authority_end == std::string_view::npos ? url.size() : authority_end) - authority);
  if (const std::size_t at = host_part.rfind('@'); at != std::string_view::npos && at > 0) {
    const std::size_t colon = host_part.find(':');
    if (colon != std::string_view::npos && colon < at) {
      if (colon + 1 < at) out.push_back({authority + colon + 1, authority + at});
    } else {
      out.push_back({authority, authority + at});
    }
  }
  const std::size_t query = url.find('?', authority);
  if (query == std::string_view::npos) return out;
  const std::size_t query_end = std::min(url.find('#', query), url.size());
  std::size_t pos = query + 1;
  while (pos < query_end) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > query_end) amp = query_end;
    const std::string_view pair = url.substr(pos, amp - pos);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos && eq + 1 < pair.size()) {
      if (IsSecretName(pair.substr(0, eq))) out.push_back({pos + eq + 1, amp});
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

bool HasURLSecrets(std::string_view url) { return !SecretSpans(url).empty(); }

std::string MaskURLSecrets(std::string_view url) {
  std::string out;
  std::size_t from = 0;
  for (const Span& s : SecretSpans(url)) {
    out.append(url.substr(from, s.begin - from));
    out.append(kMaskedSecret);
    from = s.end;
  }
  out.append(url.substr(from));
  return out;
}

}  // namespace quillnest::util
