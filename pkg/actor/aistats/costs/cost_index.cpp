// The cost-rate index: configuring, listing, loading and pricing.
#include "pkg/actor/aistats/costs/cost_index.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/time.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsCostRate;

namespace {

// Key of both maps. A model may hold slashes of its own: hub and org/m give hub/org/m, which List
// cuts at the first slash.
std::string RateKey(std::string_view provider, std::string_view model) { return fmt::format("{}/{}", provider, model); }

// Escaping the dash keeps the "--" between the two halves unambiguous, and escaping the percent
// sign keeps ready-made escapes apart: a/b becomes a%2Fb, while a%2Fb becomes a%252Fb.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '_': out += "%5F"; break;
      case '-': out += "%2D"; break;
      case '/': out += "%2F"; break;
      case '\\': out += "%5C"; break;
      default: out += c;
    }
  }
  return out;
}

// Not reversible: org/m and org_m both become org_m, so the owner of such a document can be told
// from its content alone.
std::string Legacy(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

// Copies prices and tiers as stored, in their order. A zero price is passed on unchanged; what it
// means is left to CalculateCost.
llmclient::CostRate RateOf(const AIStatsCostRate& r) {
  llmclient::CostRate out{.input = r.CostInput,
                          .output = r.CostOutput,
                          .cache_read = r.CostCacheRead,
                          .cache_write = r.CostCacheWrite,
                          .tiers = {}};
  for (const domain::AIStatsCostTier& t : r.Tiers) {
    out.tiers.push_back({.input_tokens_above = t.InputTokensAbove,
                         .input = t.CostInput,
                         .output = t.CostOutput,
                         .cache_read = t.CostCacheRead,
                         .cache_write = t.CostCacheWrite});
  }
  return out;
}

}  // namespace

std::string RateDocumentName(std::string_view provider, std::string_view model) {
  return fmt::format("{}{}--{}", kCostsPrefix, Escape(provider), Escape(model));
}

std::string LegacyRateDocumentName(std::string_view provider, std::string_view model) {
  return fmt::format("{}{}--{}", kCostsPrefix, Legacy(provider), Legacy(model));
}

CostIndex::CostIndex(std::shared_ptr<persist::Persist> store) : store_(std::move(store)) {}

Result<std::int64_t> CostIndex::Configure(AIStatsCostRate rate) {
  std::lock_guard save(save_mu_);
  const std::string key = RateKey(rate.Provider, rate.Model);
  {
    std::unique_lock lk(mu_);
    // A key seen for the first time starts at 0 and so gets version 1. The number is used up even
    // if the save below fails, so the next attempt gets a higher one.
    rate.Version = ++versions_[key];
    rate.UpdatedAt = zb::Time::Now().UTC().FormatRFC3339Nano();
    rates_[key] = rate;
  }
  const std::string name = RateDocumentName(rate.Provider, rate.Model);
  // Runs under save_mu_ but after mu_ is released: a second Configure waits its turn, while Get
  // and List already see the new rate.
  if (Status st = store_->Save(name, rate); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(msg::kSaveCostRate), st.error().Text()), st.error()));
  }
  // The older name may hold this rate (then it goes) or another one that
  // shared it (then it stays until that rate is saved again).
  const std::string legacy = LegacyRateDocumentName(rate.Provider, rate.Model);
  // Names without special characters are equal in both schemes, for example costs/p--m; without
  // this test the document just saved would be deleted. The new document is written first, so an
  // interruption or a failed delete leaves two documents, and Load picks between them by version.
  if (legacy != name) {
    AIStatsCostRate old;
    if (store_->Load(legacy, old) && RateKey(old.Provider, old.Model) == key) (void)store_->Delete(legacy);
  }
  return rate.Version;
}

std::optional<AIStatsCostRate> CostIndex::Get(std::string_view provider, std::string_view model) const {
  std::shared_lock lk(mu_);
  auto it = rates_.find(RateKey(provider, model));
  if (it == rates_.end()) return std::nullopt;
  return it->second;
}

std::vector<AIStatsCostRate> CostIndex::List(std::string_view provider, std::string_view model) const {
  std::vector<AIStatsCostRate> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [key, rate] : rates_) {
      const std::size_t slash = key.find('/');
      if (slash == std::string::npos) continue;
      const std::string_view k(key);
      // Whole names are compared, so the filter p1 does not match p10.
      if (!provider.empty() && k.substr(0, slash) != provider) continue;
      if (!model.empty() && k.substr(slash + 1) != model) continue;
      out.push_back(rate);
    }
  }
  // The map's key order is not enough: "-" sorts before "/", which puts p1-x/a ahead of p1/a
  // although provider p1 comes first.
  std::sort(out.begin(), out.end(), [](const AIStatsCostRate& a, const AIStatsCostRate& b) {
    return a.Provider != b.Provider ? a.Provider < b.Provider : a.Model < b.Model;
  });
  return out;
}

Status CostIndex::Load() {
  std::lock_guard save(save_mu_);
  persist::Lister* lister = persist::As<persist::Lister>(store_);
  if (lister == nullptr) return zb::Fail(std::string(msg::kCostIndexRequiresLister));
  Result<std::vector<std::string>> names = lister->List(kCostsPrefix);
  if (!names) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(msg::kListCostRates), names.error().Text()), names.error()));
  }
  for (const std::string& name : *names) {
    AIStatsCostRate rate;
    if (Status st = store_->Load(name, rate); !st) {
      // A document can disappear between listing and reading; that is no error and it is skipped.
      if (st.error().Is(persist::ErrStateNotExist)) continue;
      return zb::Fail(
          zb::Error::Wrap(fmt::format(fmt::runtime(msg::kLoadCostRate), name, st.error().Text()), st.error()));
    }
    const std::string key = RateKey(rate.Provider, rate.Model);
    std::unique_lock lk(mu_);
    // A document left under the older name loses to a newer version.
    auto it = rates_.find(key);
    // At equal versions the document listed later wins.
    if (it == rates_.end() || it->second.Version <= rate.Version) rates_[key] = rate;
    std::int64_t& v = versions_[key];
    // Keeps the highest version met, so the next Configure continues above every document loaded
    // for the key.
    v = std::max(v, rate.Version);
  }
  return {};
}

llmclient::Cost CostIndex::CostForUsage(std::string_view provider, std::string_view model,
                                        const domain::UsageData& u) const {
  // Get returns a copy and releases its lock, so the calculation works on one consistent rate even
  // if Configure replaces it meanwhile.
  const std::optional<AIStatsCostRate> rate = Get(provider, model);
  const llmclient::Usage usage{.input_tokens = u.InputTokens,
                               .output_tokens = u.OutputTokens,
                               .total_tokens = u.TotalTokens,
                               .cache_creation_input_tokens = u.CacheCreationInputTokens,
                               .cache_read_input_tokens = u.CacheReadInputTokens,
                               .reasoning_tokens = u.ReasoningTokens};
  return llmclient::CalculateCost(usage, rate ? RateOf(*rate) : llmclient::CostRate{});
}

}  // namespace quillnest::aistats
