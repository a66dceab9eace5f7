#include "wendrel/service/policy_store.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace wendrel::service {

namespace {

constexpr std::string_view kWildcardRole = "*";

// Heterogeneous lookup lets Evaluate probe with a reused buffer.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using RuleMap = std::unordered_map<std::string, bool, KeyHash, std::equal_to<>>;

// "scope:role", or "scope:*" for the empty role.
void RuleKey(std::string& out, std::string_view scope, std::string_view role) {
  out.assign(scope);
  out.push_back(':');
  out.append(role.empty() ? kWildcardRole : role);
}

// Cuts `s` back to the text before its last dot; false when it has none.
bool TrimLastSegment(std::string_view& s) {
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  s = s.substr(0, dot);
  return true;
}

}  // namespace

struct DefaultPolicyStore::Snapshot {
  std::uint64_t version = 0;
  RuleMap exact;
};

namespace {
std::atomic<std::uint64_t> next_store_id{1};
}  // namespace

DefaultPolicyStore::DefaultPolicyStore()
    : store_id_(next_store_id.fetch_add(1, std::memory_order_relaxed)), current_(std::make_shared<const Snapshot>()) {}

const DefaultPolicyStore::Snapshot& DefaultPolicyStore::Current() const {
  // The snapshot this thread read last. Keeping it here makes the hot path
  // one atomic load: the lock is taken only after a reload, or when the
  // thread switches stores. An idle thread may keep an old snapshot alive
  // until it reads again or ends.
  struct ThreadCache {
    std::uint64_t store_id = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  thread_local ThreadCache cache;

  const std::uint64_t published = published_.load(std::memory_order_acquire);
  if (cache.store_id != store_id_ || cache.snapshot->version != published) {
    std::lock_guard lock(mu_);
    cache.store_id = store_id_;
    cache.snapshot = current_;
  }
  return *cache.snapshot;
}

PolicyCheckResult DefaultPolicyStore::Evaluate(const id::Role& role, std::string_view scope) const {
  // Current() stays valid until this thread reads again, which it does not
  // do before returning.
  const Snapshot& snap = Current();
  if (snap.exact.empty()) return {};

  std::string key;
  key.reserve(scope.size() + 1 + role.Text().size());
  auto probe = [&](std::string_view at, std::string_view r) -> const bool* {
    RuleKey(key, at, r);
    auto it = snap.exact.find(key);
    return it == snap.exact.end() ? nullptr : &it->second;
  };

  // One scope level: the role chain (the role itself, then its dotted
  // prefixes, longest first), then the wildcard. The role comes first in its
  // own chain, so asking for the exact pair separately would repeat a probe.
  auto level = [&](std::string_view at) -> const bool* {
    std::string_view r = role.Text();
    do {
      if (const bool* hit = probe(at, r)) return hit;
    } while (TrimLastSegment(r));
    return r.empty() ? nullptr : probe(at, {});
  };

  std::string_view at = scope;
  do {
    if (const bool* hit = level(at)) return {.Allow = *hit, .Found = true};
  } while (TrimLastSegment(at));
  return {};
}

zarvo::base::Status DefaultPolicyStore::Reload(std::span<const Policy> policies) {
  auto next = std::make_shared<Snapshot>();
  next->exact.reserve(policies.size());
  std::string key;
  for (const Policy& p : policies) {
    RuleKey(key, p.Scope, p.Role.Text());
    next->exact.insert_or_assign(key, p.Allow);
  }
  // The map is built outside the lock; only numbering and publication are
  // serialised, which is what keeps the newest rule set in force.
  std::lock_guard lock(mu_);
  next->version = current_->version + 1;
  published_.store(next->version, std::memory_order_release);
  current_ = std::move(next);
  return {};
}

std::uint64_t DefaultPolicyStore::Version() const { return published_.load(std::memory_order_acquire); }

}  // namespace wendrel::service
