// The script surface over the host binding.
#include "zarvo/internal/script/frontend/binding_surface.h"

#include <utility>

#include "zarvo/internal/script/frontend/script_adapter.h"

namespace zarvo::internal::script::frontend {
namespace {

// Adapts a host binding to the surface the front end works with, turning the binding's capability
// records into the linker's own types. Each operation forwards to the shared binding after a null
// check, and the surface holds no other state. Without a binding, listings come back empty,
// lookups and tables report absence, and only invocation fails with an error. Object, interface
// and alias lookups pass results through, while capability listings and value lookups go through
// the converters here.
CapabilityValueDesc ValueDescOf(const binding::CapabilityValueDesc& v) { return {v.name, v.type}; }

// Takes the record by value so that its strings and lists can be moved out. The values are of a
// different type on each side, so they are converted one by one.
CapabilityDesc CapabilityDescOf(binding::CapabilityDesc c) {
  CapabilityDesc out;
  out.name = std::move(c.name);
  out.kind = std::move(c.kind);
  out.callables = std::move(c.callables);
  out.objects = std::move(c.objects);
  out.interfaces = std::move(c.interfaces);
  out.type_aliases = std::move(c.type_aliases);
  for (const auto& v : c.values) out.values.push_back(ValueDescOf(v));
  return out;
}

}  // namespace

BindingSurface::BindingSurface(std::shared_ptr<binding::ScriptBinding> binding) : binding_(std::move(binding)) {
  // A null binding is accepted here, so each method has to test for it again.
  if (binding_ != nullptr) binding_->EnsureRegistry();
}

std::vector<CapabilityDesc> BindingSurface::DescribeCapabilities() const {
  std::vector<CapabilityDesc> out;
  if (binding_ == nullptr) return out;
  // Moving each record hands its lists over without copying them.
  for (binding::CapabilityDesc& c : binding_->DescribeCapabilities()) out.push_back(CapabilityDescOf(std::move(c)));
  return out;
}

std::optional<schema::ObjectDesc> BindingSurface::FindCapabilityObject(std::string_view capability,
                                                                       std::string_view name) const {
  if (binding_ == nullptr) return std::nullopt;
  return binding_->FindCapabilityObject(capability, name);
}

std::optional<schema::InterfaceDesc> BindingSurface::FindCapabilityInterface(std::string_view capability,
                                                                             std::string_view name) const {
  if (binding_ == nullptr) return std::nullopt;
  return binding_->FindCapabilityInterface(capability, name);
}

std::optional<schema::TypeDesc> BindingSurface::FindCapabilityTypeAlias(std::string_view capability,
                                                                        std::string_view name) const {
  if (binding_ == nullptr) return std::nullopt;
  return binding_->FindCapabilityTypeAlias(capability, name);
}

std::optional<CapabilityValueDesc> BindingSurface::FindCapabilityValue(std::string_view capability,
                                                                       std::string_view name) const {
  if (binding_ == nullptr) return std::nullopt;
  auto found = binding_->FindCapabilityValue(capability, name);
  // No binding and no such value look the same to the caller: both give an empty result.
  if (!found) return std::nullopt;
  // Only the description crosses over; the rest of the found entry stays behind.
  return ValueDescOf(found->desc);
}

std::shared_ptr<invoke::CallableSource> BindingSurface::CallableSource() const {
  return binding_ == nullptr ? nullptr : binding_->CallableSource();
}

std::shared_ptr<invoke::ExecutorSource> BindingSurface::ExecutorSource() const {
  return binding_ == nullptr ? nullptr : binding_->ExecutorSource();
}

base::Result<invoke::InvocationOutcome> BindingSurface::Invoke(invoke::InvocationRequest request) const {
  // An empty outcome could pass for a completed call, so a missing binding is an error here.
  if (binding_ == nullptr) return base::Fail(kScriptBindingRequired);
  return binding_->Invoke(std::move(request));
}

}  // namespace zarvo::internal::script::frontend
