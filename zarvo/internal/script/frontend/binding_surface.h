// The host binding as the front end sees it: a ScriptSurface over a
// binding::ScriptBinding, translating the binding's capability records into
// the linker's.
#pragma once

#include <memory>

#include "zarvo/binding/script_binding.h"
#include "zarvo/internal/script/frontend/backends.h"

namespace zarvo::internal::script::frontend {

// Every operation reads the binding, which guards itself, so the surface is
// as thread-safe as the binding.
class BindingSurface : public ScriptSurface {
 public:
  // Makes the binding's registry, so that a root can be registered in it.
  explicit BindingSurface(std::shared_ptr<binding::ScriptBinding> binding);

  std::vector<CapabilityDesc> DescribeCapabilities() const override;
  std::optional<schema::ObjectDesc> FindCapabilityObject(std::string_view capability,
                                                         std::string_view name) const override;
  std::optional<schema::InterfaceDesc> FindCapabilityInterface(std::string_view capability,
                                                               std::string_view name) const override;
  std::optional<schema::TypeDesc> FindCapabilityTypeAlias(std::string_view capability,
                                                          std::string_view name) const override;
  std::optional<CapabilityValueDesc> FindCapabilityValue(std::string_view capability,
                                                         std::string_view name) const override;
  std::shared_ptr<invoke::CallableSource> CallableSource() const override;
  std::shared_ptr<invoke::ExecutorSource> ExecutorSource() const override;
  base::Result<invoke::InvocationOutcome> Invoke(invoke::InvocationRequest request) const override;

 private:
  const std::shared_ptr<binding::ScriptBinding> binding_;
};

}  // namespace zarvo::internal::script::frontend
