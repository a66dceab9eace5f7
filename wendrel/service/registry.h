// The service registry: global service names ("project", "aiaggregator") to
// the actor that serves each.
//
// It is the name half of global services. The actor tree records which actor
// owns which name and checks conflicts with scoped services; this registry
// answers lookups by name. The container updates both together.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"

namespace wendrel::service {

// Fixed errors, shared with the actor tree's service registrations.
extern const zarvo::base::Error& kErrInvalidName;  // "wendrel/service: invalid name"
extern const zarvo::base::Error& kErrNameTaken;    // "wendrel/service: name already taken"
// "wendrel/service: scoped service conflicts with existing service"
extern const zarvo::base::Error& kErrScopedConflict;

// A service name is a lowercase ASCII letter followed by lowercase letters,
// digits, '_' and '-'.
bool ValidName(std::string_view name);

// Thread-safe: lookups run in parallel, changes are exclusive.
class Registry {
 public:
  virtual ~Registry() = default;

  // The actor registered under `name`; null when there is none.
  virtual actor::RefPtr Lookup(std::string_view name) const = 0;
  // Every registered name, ascending.
  virtual std::vector<std::string> Names() const = 0;
  // Adds `name`: kErrInvalidName for a malformed name, kErrNameTaken when the
  // name is present (also when `ref` itself holds it).
  virtual zarvo::base::Status Register(std::string_view name, actor::RefPtr ref) = 0;
  // Removes `name`; an unknown name is ignored.
  virtual void Unregister(std::string_view name) = 0;
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

}  // namespace wendrel::service
