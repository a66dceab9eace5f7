// Typed resources: a process-wide table of shared service objects (the
// protocol manager, the topology provider, log sources...) that actors look up
// by key instead of receiving them through constructors.
//
// The container fills the registry before the first actor is created and
// freezes it once every cell has started; from then on Set fails and lookups
// only share a read lock. Keys are typed: Key<T>{"name"} and Key<U>{"name"}
// are different entries, and a typed Get returns a T or nothing.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zarvo/base/error.h"

namespace wendrel::resource {

// Set on a frozen registry fails with this error itself.
extern const zarvo::base::Error& kErrFrozen;  // "wendrel/resource: registry frozen"

// A key with its value type erased: equal when both the type and the name are.
struct AnyKey {
  std::type_index type;
  std::string name;

  bool operator==(const AnyKey&) const = default;
};

// The key of a resource whose value type is T.
template <class T>
struct Key {
  std::string name;

  AnyKey Erased() const { return AnyKey{std::type_index(typeid(T)), name}; }
};

class Registry {
 public:
  virtual ~Registry() = default;

  virtual bool Frozen() const = 0;
  // The stored value and whether the key is present; a present key may hold
  // an absent (empty) value.
  virtual std::optional<std::any> Get(const AnyKey& key) const = 0;
  virtual bool Has(const AnyKey& key) const = 0;
  // Stores `value` under `key`, replacing an earlier one; kErrFrozen once the
  // registry is frozen, and then nothing is stored.
  virtual zarvo::base::Status Set(const AnyKey& key, std::any value) = 0;
};

// An empty, open registry of the runtime's own kind. Thread-safe.
std::shared_ptr<Registry> New();

// Freezes a registry of the runtime's own kind; leaves any other
// implementation alone. No value is stored after Freeze has returned.
void Freeze(Registry& registry);

template <class T>
zarvo::base::Status Set(Registry& registry, const Key<T>& key, std::type_identity_t<T> value) {
  return registry.Set(key.Erased(), std::any(std::move(value)));
}

// The value under `key` when it is present, not absent and of type T. A null
// handle (pointer, shared_ptr, empty function) counts as absent, so a found
// resource can always be used.
template <class T>
std::optional<T> Get(const Registry& registry, const Key<T>& key) {
  std::optional<std::any> raw = registry.Get(key.Erased());
  if (!raw) return std::nullopt;
  T* value = std::any_cast<T>(&*raw);
  if (value == nullptr) return std::nullopt;
  if constexpr (requires(const T& v) { v == nullptr; }) {
    if (*value == nullptr) return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace wendrel::resource

template <>
struct std::hash<wendrel::resource::AnyKey> {
  std::size_t operator()(const wendrel::resource::AnyKey& k) const noexcept {
    return std::hash<std::type_index>{}(k.type) * 31 + std::hash<std::string>{}(k.name);
  }
};
