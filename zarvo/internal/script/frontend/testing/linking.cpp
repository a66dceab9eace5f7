// Test doubles for linking.
#include "zarvo/internal/script/frontend/testing/linking.h"

#include <fmt/format.h>

namespace zarvo::internal::script::frontend::testing {

// Counts before looking up, so a failed request for an unknown path is counted too. The counter
// needs an owned string as its key, while the search takes the view directly because the map's
// comparison accepts mixed types.
base::Result<std::string> MapResolver::ResolveModule(std::string_view path) {
  ++fetches_[std::string(path)];
  auto it = sources_.find(path);
  if (it == sources_.end()) return base::Fail(fmt::format("module {} not found", path));
  return it->second;
}

// Searches instead of indexing, so asking about a path that was never requested gives 0 and adds
// no entry.
int MapResolver::Fetches(std::string_view path) const {
  auto it = fetches_.find(path);
  return it == fetches_.end() ? 0 : it->second;
}

// The pointer refers into `caps_` and is valid only as long as this object. If two capabilities
// share a name, the first in the list is found.
const CapabilityDesc* StaticCapabilities::Find(std::string_view capability) const {
  for (const CapabilityDesc& c : caps_) {
    if (c.name == capability) return &c;
  }
  return nullptr;
}

// An unknown capability and an unknown object both give an empty result, so callers cannot tell
// them apart. The match is returned as a copy.
std::optional<schema::ObjectDesc> StaticCapabilities::FindCapabilityObject(std::string_view capability,
                                                                           std::string_view name) const {
  if (const CapabilityDesc* c = Find(capability)) {
    for (const auto& o : c->objects) {
      if (o.name == name) return o;
    }
  }
  return std::nullopt;
}

std::optional<schema::InterfaceDesc> StaticCapabilities::FindCapabilityInterface(std::string_view capability,
                                                                                 std::string_view name) const {
  if (const CapabilityDesc* c = Find(capability)) {
    for (const auto& i : c->interfaces) {
      if (i.name == name) return i;
    }
  }
  return std::nullopt;
}

// Aliases are found by key in a map, unlike the lists scanned for the other kinds.
std::optional<schema::TypeDesc> StaticCapabilities::FindCapabilityTypeAlias(std::string_view capability,
                                                                            std::string_view name) const {
  if (const CapabilityDesc* c = Find(capability)) {
    if (auto it = c->type_aliases.find(name); it != c->type_aliases.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<CapabilityValueDesc> StaticCapabilities::FindCapabilityValue(std::string_view capability,
                                                                           std::string_view name) const {
  if (const CapabilityDesc* c = Find(capability)) {
    for (const auto& v : c->values) {
      if (v.name == name) return v;
    }
  }
  return std::nullopt;
}

}  // namespace zarvo::internal::script::frontend::testing
