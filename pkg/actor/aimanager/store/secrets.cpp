// Finding and masking the secret parts of proxy and endpoint URLs.
#include "pkg/actor/aimanager/store/secrets.h"

#include <array>
#include <cctype>

#include "pkg/actor/aimanager/api.h"

namespace quillnest::aimanager {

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
