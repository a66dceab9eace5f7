/*
 * Keeps type-erased values in a hash map behind a reader-writer lock and can close it to writes
 * for good. Lookups share the lock and return copies, while Set and the freeze take it
 * exclusively, so a store either completes before the flag rises or is refused.
 */
#include "wendrel/resource/registry.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace wendrel::resource {

// The object is never deleted, so the reference stays valid while other statics are destroyed at
// exit.
const zarvo::base::Error& kErrFrozen = *new zarvo::base::Error("wendrel/resource: registry frozen");

namespace {

class RuntimeRegistry final : public Registry {
 public:
  bool Frozen() const override { return frozen_.load(std::memory_order_acquire); }

  std::optional<std::any> Get(const AnyKey& key) const override {
    std::shared_lock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  bool Has(const AnyKey& key) const override {
    std::shared_lock lock(mu_);
    return values_.contains(key);
  }

  zarvo::base::Status Set(const AnyKey& key, std::any value) override {
    // The unlocked check refuses cheaply after the freeze; the second one,
    // under the same lock freeze() takes, keeps a racing Set out.
    if (Frozen()) return zarvo::base::Fail(kErrFrozen);
    std::unique_lock lock(mu_);
    if (Frozen()) return zarvo::base::Fail(kErrFrozen);
    values_.insert_or_assign(key, std::move(value));
    return {};
  }

  void Freeze() {
    // Without this lock the flag could flip between a Set's second check and its insert.
    std::unique_lock lock(mu_);
    frozen_.store(true, std::memory_order_release);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<AnyKey, std::any> values_;
  std::atomic<bool> frozen_{false};
};

}  // namespace

std::shared_ptr<Registry> New() { return std::make_shared<RuntimeRegistry>(); }

void Freeze(Registry& registry) {
  if (auto* own = dynamic_cast<RuntimeRegistry*>(&registry)) own->Freeze();
}

}  // namespace wendrel::resource
