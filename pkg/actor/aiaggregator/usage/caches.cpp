#include <cmath>
#include <mutex>

#include "pkg/actor/aiaggregator/usage/assignment_cache.h"
#include "pkg/actor/aiaggregator/usage/stats_cache.h"
#include "pkg/actor/aimanager/api.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator {

namespace zs = zarvo::schema;

std::map<aistatsquery::Key, aistatsquery::Stats> StatsCache::Snapshot() const {
  std::shared_lock lk(mu_);
  return entries_;
}

void StatsCache::Store(std::map<aistatsquery::Key, aistatsquery::Stats> entries) {
  std::unique_lock lk(mu_);
  entries_.swap(entries);
}

void StatsCache::StoreProviderUsage(std::map<std::string, llmclient::ProviderUsage> usage) {
  std::unique_lock lk(mu_);
  provider_use_.swap(usage);
}

llmclient::ProviderUsage StatsCache::ProviderUsage(const std::string& provider) const {
  std::shared_lock lk(mu_);
  auto it = provider_use_.find(provider);
  return it == provider_use_.end() ? llmclient::ProviderUsage{} : it->second;
}

std::int64_t AssignmentCache::Count(const std::string& provider) const {
  std::shared_lock lk(mu_);
  auto it = counts_.find(provider);
  return it == counts_.end() ? 0 : it->second;
}

void AssignmentCache::Store(std::map<std::string, std::int64_t> counts) {
  std::unique_lock lk(mu_);
  counts_.swap(counts);
}

std::map<std::string, std::int64_t> AssignmentCounts(const zs::Any& reply) {
  std::map<std::string, std::int64_t> out;
  if (const auto* r = reply.Get<aimanager::ProviderAssignmentsResp>()) {
    for (const auto& [provider, n] : r->Counts) out[provider] = static_cast<std::int64_t>(n);
    return out;
  }
  // Raw JSON text, or another value with a JSON form.
  std::string json;
  if (const auto* b = reply.Get<zs::Bytes>()) {
    json = b->str();
  } else if (!reply.IsNil()) {
    zarvo::base::Result<std::string> m = zarvo::transport::MarshalJSON(reply);
    if (!m) return out;
    json = std::move(*m);
  }
  if (json.empty()) return out;
  aimanager::ProviderAssignmentsResp record;
  if (zarvo::transport::UnmarshalJSON(json, record) && !record.Counts.empty()) {
    for (const auto& [provider, n] : record.Counts) out[provider] = static_cast<std::int64_t>(n);
    return out;
  }
  std::map<std::string, zs::Any> bare;
  if (!zarvo::transport::UnmarshalJSON(json, bare)) return out;
  for (const auto& [provider, v] : bare) {
    if (const auto* d = v.Get<double>()) {
      if (std::isfinite(*d)) out[provider] = static_cast<std::int64_t>(std::trunc(*d));
    } else if (const auto* i = v.Get<std::int64_t>()) {
      out[provider] = *i;
    }
  }
  return out;
}

}  // namespace quillnest::aiaggregator
