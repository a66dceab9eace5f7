// The script binding: the one host object through which the script engine
// finds callables, capabilities and their members and invokes host
// callables; and object bindings, which tie host records to object
// descriptors under an identity.
//
// Locking: mu_ guards the registry pointer, the two source views and the
// object table. The registry has its own lock and is always called after mu_
// is released, so mu_ is never held while the registry's lock is taken.
// Object validity is atomic and needs no lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/capability.h"
#include "zarvo/binding/registry.h"
#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/invoke/contract.h"

namespace zarvo::binding {

inline constexpr std::string_view kCodeBindingError = "binding_error";
inline constexpr std::string_view kCapabilityRegistryRequired = "capability registry is required";

// A host record bound to an object descriptor under an identity. Starts
// valid and can only become invalid; an invalid binding gives no target.
class ObjectBinding {
 public:
  ObjectBinding(schema::ObjectDesc schema, identity::CanonicalID id, schema::Any target)
      : schema_(std::move(schema)), identity_(id), target_(std::move(target)) {}

  const schema::ObjectDesc& Schema() const { return schema_; }
  const identity::CanonicalID& Identity() const { return identity_; }
  bool Valid() const { return valid_.load(std::memory_order_acquire); }
  void Invalidate() { valid_.store(false, std::memory_order_release); }
  // The bound value while valid.
  std::optional<schema::Any> Target() const;

 private:
  const schema::ObjectDesc schema_;
  const identity::CanonicalID identity_;
  const schema::Any target_;
  std::atomic<bool> valid_{true};
};

// A snapshot of a bound object's fields, for projections.
struct ViewProjection {
  schema::ObjectDesc schema;
  identity::CanonicalID identity;
  std::map<std::string, schema::Any, std::less<>> fields;
};

// A field whose host value does not suit the descriptor's field type.
struct FieldTypeError : diagnostics::Diagnostic {
  std::string message;
  std::string expected;  // the descriptor's text form
  std::string actual;    // the host kind name

  base::Error ToError() const;
  diagnostics::Offered<std::string> DiagnosticExpected() const override { return expected; }
  diagnostics::Offered<std::string> DiagnosticActual() const override { return actual; }
};

// A failed object binding: the descriptor's name, the field path and the
// wrapped error. Its diagnostic defaults to code "binding_error" and
// category "contract"; its own path, expected and actual come first.
struct BindingError : diagnostics::Diagnostic {
  identity::CanonicalID identity;
  std::string schema;
  std::string path;  // "." + field name
  base::Error err{std::string()};
  std::string expected;
  std::string actual;

  base::Error ToError() const;
  diagnostics::Offered<std::string> DiagnosticCode() const override;
  diagnostics::Offered<diagnostics::Category> DiagnosticCategory() const override;
  diagnostics::Offered<diagnostics::Span> DiagnosticSpan() const override;
  diagnostics::Offered<std::string> DiagnosticPath() const override;
  diagnostics::Offered<std::vector<diagnostics::Frame>> DiagnosticStack() const override;
  diagnostics::Offered<std::optional<diagnostics::Descriptor>> DiagnosticCause() const override;
  diagnostics::Offered<std::string> DiagnosticExpected() const override;
  diagnostics::Offered<std::string> DiagnosticActual() const override;

 private:
  const diagnostics::Diagnostic* Inner() const;
};

// Checks a host record (references followed) against an object descriptor:
// each descriptor field must be a public host field of that exact name
// whose value suits the field's type.
base::Status ValidateBinding(const schema::Any& target, const schema::ObjectDesc& desc);
base::Result<std::shared_ptr<ObjectBinding>> NewObjectBinding(const schema::Any& target, const schema::ObjectDesc& desc,
                                                              const identity::CanonicalID& id);

class ScriptBinding {
 public:
  ScriptBinding() = default;
  ScriptBinding(const ScriptBinding&) = delete;
  ScriptBinding& operator=(const ScriptBinding&) = delete;

  // The registry, created on first use.
  std::shared_ptr<Registry> EnsureRegistry();
  // The registry's views; null until the registry exists.
  std::shared_ptr<invoke::CallableSource> CallableSource() const;
  std::shared_ptr<invoke::ExecutorSource> ExecutorSource() const;

  // Registers a host function as a unary callable with its adapter. A
  // failure after the descriptor is registered leaves it without adapter.
  base::Status BindFunction(std::string_view name, const HostFunction& fn);
  base::Result<invoke::InvocationOutcome> Invoke(invoke::InvocationRequest request);
  base::Status RegisterCapability(const RegisteredCapability& cap);
  base::Status ExposeCapabilityCallables(std::string_view capability);

  // Lookups never create the registry: without one nothing is found.
  std::optional<CapabilityDesc> DescribeCapability(std::string_view name) const;
  std::vector<CapabilityDesc> DescribeCapabilities() const;
  std::optional<schema::ObjectDesc> FindCapabilityObject(std::string_view capability, std::string_view name) const;
  std::optional<schema::InterfaceDesc> FindCapabilityInterface(std::string_view capability,
                                                               std::string_view name) const;
  std::optional<schema::TypeDesc> FindCapabilityTypeAlias(std::string_view capability, std::string_view name) const;
  std::optional<CapabilityValue> FindCapabilityValue(std::string_view capability, std::string_view name) const;
  // A direct call as an anonymous caller: capabilities whose policy names a
  // project, roles or permissions refuse it.
  base::Result<schema::Any> InvokeCapability(const invoke::RunContext& ctx, std::string_view capability,
                                             std::string_view callable, const schema::Any& input) const;

  // Binds a host record; a valid earlier binding of the identity is
  // invalidated.
  base::Result<std::shared_ptr<ObjectBinding>> BindObject(const schema::Any& target, const schema::ObjectDesc& desc,
                                                          const identity::CanonicalID& id);
  void InvalidateBindingsFor(const identity::CanonicalID& id);
  // The identity's binding while it is valid.
  std::shared_ptr<ObjectBinding> LookupBinding(const identity::CanonicalID& id) const;
  std::vector<identity::CanonicalID> BoundIdentities() const;

 private:
  std::shared_ptr<Registry> CurrentRegistry() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Registry> registry_;                                       // guarded by mu_
  std::shared_ptr<invoke::CallableSource> callables_;                        // guarded by mu_
  std::shared_ptr<invoke::ExecutorSource> executors_;                        // guarded by mu_
  std::map<identity::CanonicalID, std::shared_ptr<ObjectBinding>> objects_;  // guarded by mu_
};

}  // namespace zarvo::binding
