// Finding and masking the secret parts of proxy and endpoint URLs.
#include "pkg/actor/aimanager/secrets.h"

#include <array>
#include <cctype>

#include "pkg/actor/aimanager/aimanager.h"

namespace quillnest::aimanager {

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
    out.append(kMaskedKey);
    from = s.end;
  }
  out.append(url.substr(from));
  return out;
}

std::string RestoreMasked(std::string_view incoming, std::string_view stored) {
  if (!stored.empty() && incoming != stored && HasURLSecrets(stored) && incoming == MaskURLSecrets(stored)) {
    return std::string(stored);
  }
  return std::string(incoming);
}

void MaskProviderSecrets(domain::Provider& p) {
  if (!p.AuthToken.empty()) {
    p.HasAuthToken = true;
    p.AuthToken = std::string(kMaskedKey);
  }
  p.Proxy = MaskURLSecrets(p.Proxy);
  p.Endpoint = MaskURLSecrets(p.Endpoint);
}

void MaskUnitSecrets(domain::ManualCallableUnit& u) {
  u.Proxy = MaskURLSecrets(u.Proxy);
  u.Endpoint = MaskURLSecrets(u.Endpoint);
}

zarvo::base::Status SealDocumentSecrets(const KeyVault& vault, PersistState& doc) {
  auto seal = [&](std::string& field, bool always) -> zarvo::base::Status {
    if (field.empty() || (!always && !HasURLSecrets(field))) return {};
    zarvo::base::Result<std::string> sealed = vault.Seal(field);
    if (!sealed) return zarvo::base::Fail(sealed.error());
    field = std::move(*sealed);
    return {};
  };
  for (domain::Provider& p : doc.providers) {
    for (auto [field, always] : {std::pair{&p.AuthToken, true}, {&p.Proxy, false}, {&p.Endpoint, false}}) {
      if (zarvo::base::Status st = seal(*field, always); !st) return st;
    }
  }
  for (auto& [id, pool] : doc.aggregators) {
    for (domain::ManualCallableUnit& u : pool.Units) {
      if (zarvo::base::Status st = seal(u.Proxy, false); !st) return st;
      if (zarvo::base::Status st = seal(u.Endpoint, false); !st) return st;
    }
  }
  return {};
}

void OpenDocumentSecrets(const KeyVault& vault, PersistState& doc,
                         const std::function<void(const std::string& provider, std::string_view what,
                                                  const zarvo::base::Error& err)>& lost) {
  auto open = [&](std::string& field, const std::string& provider, std::string_view what) {
    zarvo::base::Result<std::string> clear = vault.Unseal(field);
    if (clear) {
      field = std::move(*clear);
      return;
    }
    lost(provider, what, clear.error());
    field.clear();
  };
  for (domain::Provider& p : doc.providers) {
    open(p.AuthToken, p.Name, "key");
    open(p.Proxy, p.Name, "proxy");
    open(p.Endpoint, p.Name, "endpoint");
  }
  for (auto& [id, pool] : doc.aggregators) {
    for (domain::ManualCallableUnit& u : pool.Units) {
      open(u.Proxy, u.ProviderName, "proxy");
      open(u.Endpoint, u.ProviderName, "endpoint");
    }
  }
}

}  // namespace quillnest::aimanager
