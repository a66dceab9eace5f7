// The backend registry and the helpers that work over any store.
#include "pkg/persist/persist.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/builtin_backends.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {

using zarvo::base::Fail;
using zarvo::base::Quote;

// Allocated once and never freed, so the reference stays valid even for code that runs while
// static objects are being destroyed.
const Error& ErrStateNotExist = *new Error("persist: state does not exist");

// Defined here rather than inline, so that the vtable and type information of each interface have
// one home. As<I>() depends on that type information for its dynamic_cast.
Persist::~Persist() = default;
Appender::~Appender() = default;
EncodedSaver::~EncodedSaver() = default;
BasePather::~BasePather() = default;
Lister::~Lister() = default;
PrefixScanner::~PrefixScanner() = default;
Saver::~Saver() = default;
Closer::~Closer() = default;
Persistent::~Persistent() = default;

namespace {

// Name -> factory. Filled with the built-in backends when first used (so
// they are there however the program is linked), read afterwards. mu is
// exclusive for registration, shared for lookups; no factory runs under it.
class Registry {
 public:
  Registry() {
    // The built-ins arrive through this callback because calling RegisterBackend here would
    // re-enter TheRegistry() while its static is still being constructed.
    RegisterBuiltinBackends([this](std::string_view n, BackendFactory f) { Add(n, std::move(f)); });
  }

  void Add(std::string_view name, BackendFactory factory) {
    if (name.empty()) throw std::logic_error(std::string(msg::kRegisterEmpty));
    if (!factory) throw std::logic_error(fmt::format(msg::kRegisterNilFactory, Quote(name)));
    std::unique_lock lock(mu_);
    auto [it, added] = factories_.try_emplace(std::string(name), std::move(factory));
    // try_emplace leaves an existing entry as it is, so the first factory stays in force after
    // this throw.
    if (!added) throw std::logic_error(fmt::format(msg::kRegisterTwice, Quote(name)));
  }

  // Returns a copy, empty when the name is unknown. The caller runs it after the lock is released,
  // so a factory may itself register or open a backend without deadlock.
  BackendFactory Find(std::string_view name) {
    std::shared_lock lock(mu_);
    auto it = factories_.find(name);
    return it == factories_.end() ? BackendFactory() : it->second;
  }

  std::vector<std::string> Names() {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    names.reserve(factories_.size());
    for (const auto& [name, factory] : factories_) names.push_back(name);
    return names;  // std::map keeps byte order
  }

 private:
  std::shared_mutex mu_;
  std::map<std::string, BackendFactory, std::less<>> factories_;  // guarded by mu_
};

Registry& TheRegistry() {
  static zarvo::base::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

void RegisterBackend(std::string_view name, BackendFactory factory) { TheRegistry().Add(name, std::move(factory)); }

bool IsBackendRegistered(std::string_view name) { return static_cast<bool>(TheRegistry().Find(name)); }

std::vector<std::string> SupportedBackends() { return TheRegistry().Names(); }

std::string JoinSupported() { return fmt::format("{}", fmt::join(SupportedBackends(), ", ")); }

Result<std::shared_ptr<Persist>> New(const PersistConfig& config) {
  std::string_view name = config.Backend.empty() ? kFSBackend : std::string_view(config.Backend);
  // The name is matched exactly: "fsx" finds nothing, and the error then lists the names that are
  // registered.
  BackendFactory factory = TheRegistry().Find(name);
  if (!factory) return Fail(fmt::format(msg::kUnknownBackend, Quote(name), JoinSupported()));
  return factory(config);
}

std::shared_ptr<Persist> MustNew(const PersistConfig& config) {
  auto store = New(config);
  if (!store) throw OpenFault(store.error());
  return std::move(*store);
}

Status LoadOrZero(Persist& store, std::string_view name, ValueRef target) {
  auto st = store.Load(name, target);
  // Is also matches a wrapped error, so a backend may add context to ErrStateNotExist and still
  // count as missing. Other failures pass through.
  if (!st && st.error().Is(ErrStateNotExist)) return {};
  return st;
}

Status SaveAll(Persist& store, const std::vector<Doc>& docs) {
  // Returning here keeps an empty batch from reaching the Saver.
  if (docs.empty()) return {};
  if (auto* saver = As<Saver>(store)) return saver->SaveAll(docs);
  for (const Doc& doc : docs) {
    // With a, b, c and a failure on b, a stays saved and c is never tried.
    if (auto st = store.Save(doc.Name, doc.Value); !st) return st;
  }
  return {};
}

}  // namespace quillnest::persist
