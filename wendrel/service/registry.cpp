/*
 * Keeps service names and their actor references in one ordered map behind a reader-writer lock,
 * and defines the name rule and the shared errors. Names are checked on registration alone, so a
 * malformed name given to a lookup or removal is simply not found.
 */
#include "wendrel/service/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace wendrel::service {

// These errors are never deleted, so the references stay valid even for code that runs during
// static destruction.
const zarvo::base::Error& kErrInvalidName = *new zarvo::base::Error("wendrel/service: invalid name");
const zarvo::base::Error& kErrNameTaken = *new zarvo::base::Error("wendrel/service: name already taken");
const zarvo::base::Error& kErrScopedConflict =
    *new zarvo::base::Error("wendrel/service: scoped service conflicts with existing service");

namespace {

// Plain range tests do not depend on the locale and reject bytes outside ASCII, even where char is
// signed.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class RegistryImpl final : public Registry {
 public:
  actor::RefPtr Lookup(std::string_view name) const override {
    std::shared_lock lock(mu_);
    auto it = services_.find(name);
    // The result is built before `lock` is released, so a concurrent Unregister cannot remove the
    // entry halfway through.
    return it == services_.end() ? nullptr : it->second;
  }

  std::vector<std::string> Names() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    names.reserve(services_.size());
    // The map is ordered by byte, so the list comes out ascending.
    for (const auto& [name, ref] : services_) names.push_back(name);
    return names;
  }

  zarvo::base::Status Register(std::string_view name, actor::RefPtr ref) override {
    if (!ValidName(name)) return zarvo::base::Fail(kErrInvalidName);
    std::unique_lock lock(mu_);
    // try_emplace leaves an existing entry untouched, so a refused registration never replaces the
    // actor already serving the name.
    auto [it, inserted] = services_.try_emplace(std::string(name), std::move(ref));
    if (!inserted) return zarvo::base::Fail(kErrNameTaken);
    return {};
  }

  void Unregister(std::string_view name) override {
    std::unique_lock lock(mu_);
    if (auto it = services_.find(name); it != services_.end()) services_.erase(it);
  }

 private:
  mutable std::shared_mutex mu_;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, actor::RefPtr, std::less<>> services_;
};

}  // namespace

bool ValidName(std::string_view name) {
  // The empty check must come first: front() here and begin() + 1 below both need at least one
  // character. A one-letter name leaves an empty range, which all_of accepts.
  if (name.empty() || !IsLower(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '_' || c == '-'; });
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<RegistryImpl>(); }

}  // namespace wendrel::service
