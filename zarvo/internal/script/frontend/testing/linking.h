// Test doubles for linking: a module resolver over a fixed table of sources
// that counts its fetches, and host capabilities served from a fixed list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/internal/script/frontend/linker.h"

namespace zarvo::internal::script::frontend::testing {

class MapResolver : public ModuleResolver {
 public:
  explicit MapResolver(std::map<std::string, std::string, std::less<>> sources) : sources_(std::move(sources)) {}

  // Fails "module %s not found" for a path it does not hold.
  base::Result<std::string> ResolveModule(std::string_view path) override;

  // How often `path` was fetched.
  int Fetches(std::string_view path) const;

 private:
  std::map<std::string, std::string, std::less<>> sources_;
  std::map<std::string, int, std::less<>> fetches_;
};

class StaticCapabilities : public HostCapabilities {
 public:
  explicit StaticCapabilities(std::vector<CapabilityDesc> caps) : caps_(std::move(caps)) {}

  std::vector<CapabilityDesc> DescribeCapabilities() const override { return caps_; }
  std::optional<schema::ObjectDesc> FindCapabilityObject(std::string_view capability,
                                                         std::string_view name) const override;
  std::optional<schema::InterfaceDesc> FindCapabilityInterface(std::string_view capability,
                                                               std::string_view name) const override;
  std::optional<schema::TypeDesc> FindCapabilityTypeAlias(std::string_view capability,
                                                          std::string_view name) const override;
  std::optional<CapabilityValueDesc> FindCapabilityValue(std::string_view capability,
                                                         std::string_view name) const override;

 private:
  const CapabilityDesc* Find(std::string_view capability) const;
  std::vector<CapabilityDesc> caps_;
};

}  // namespace zarvo::internal::script::frontend::testing
