// The binding registry: every host callable scripts may call, by name, with
// its descriptor and executable adapter, and every registered capability,
// by name; invocation by name, and direct invocation of a capability
// callable under the capability's access policy.
//
// Entries are only ever added. One read-write lock (mu_) guards all tables;
// it is never held while an adapter, a callable or a visitor runs, so any
// of them may call back into the registry. Descriptors handed out are
// copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/capability.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/invoke/contract.h"

namespace zarvo::binding {

using invoke::InvocationIdentity;

// A direct call of a capability callable: the caller's context, who it is
// and its budget (whose duration applies when the policy has no timeout).
struct AuthorizedInvocation {
  invoke::RunContext context;
  InvocationIdentity identity;
  invoke::ExecutionBudget budget;
};

// A capability value found by name: its descriptor and the host value.
struct CapabilityValue {
  CapabilityValueDesc desc;
  schema::Any value;
};

// The policy refusals.
inline constexpr std::string_view kCapabilityProjectScopeDenied = "capability project scope denied";
inline constexpr std::string_view kCapabilityRoleDenied = "capability role denied";

// The policy check: project scope, then role, then each permission in the
// policy's order ("capability permission denied: %s" names the first one
// missing). An empty policy allows everyone.
base::Status AuthorizeCapability(const CapabilityPolicy& policy, const InvocationIdentity& identity);

// The checked call context: the caller's context with the policy's timeout,
// or the budget's duration when the policy has none.
base::Result<invoke::RunContext> AuthorizedContext(const CapabilityPolicy& policy,
                                                   const AuthorizedInvocation& invocation);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Callables ------------------------------------------------------------
  // A validated descriptor under its name ("callable %q already registered").
  base::Status RegisterCallable(const schema::CallableDesc& desc);
  // Registers the host function's descriptor only; returns a copy of it.
  base::Result<schema::CallableDesc> RegisterNativeFunction(std::string_view name, const HostFunction& fn);
  std::optional<schema::CallableDesc> LookupCallable(std::string_view name) const;
  // The stored descriptor itself; it never changes or moves once stored.
  const schema::CallableDesc* LookupCallableRef(std::string_view name) const;
  std::vector<schema::CallableDesc> ListCallables() const;

  // Adapters -------------------------------------------------------------
  // Attaches an adapter to the registered callable of its name, whose
  // descriptor it must equal.
  base::Status RegisterAdapter(std::shared_ptr<const invoke::ExecutableAdapter> adapter);
  std::shared_ptr<const invoke::ExecutableAdapter> LookupAdapter(std::string_view name) const;
  // Visits a copy of the adapter table until the visitor answers false.
  void ForEachAdapter(const std::function<bool(std::string_view,
                                               const std::shared_ptr<const invoke::ExecutableAdapter>&)>& visit) const;
  // Makes every callable of a registered capability invocable by scripts as
  // "capability.callable"; all or nothing.
  base::Status ExposeCapabilityCallables(std::string_view capability);
  // Runs a registered callable by name: the budget's duration becomes a
  // deadline, the stage is checked, and a callable exposed from a
  // capability is checked against the capability's policy with the
  // request's identity before its adapter runs.
  base::Result<invoke::InvocationOutcome> Invoke(invoke::InvocationRequest request) const;

  // Capabilities ---------------------------------------------------------
  // Stores a copy ("capability %q already registered"); does not expose.
  base::Status RegisterCapability(const RegisteredCapability& cap);
  std::optional<CapabilityDesc> DescribeCapability(std::string_view name) const;
  std::vector<CapabilityDesc> DescribeCapabilities() const;
  std::shared_ptr<const CapabilityCallable> FindCapabilityCallable(std::string_view capability,
                                                                   std::string_view callable) const;
  std::optional<schema::ObjectDesc> FindCapabilityObject(std::string_view capability, std::string_view name) const;
  std::optional<schema::InterfaceDesc> FindCapabilityInterface(std::string_view capability,
                                                               std::string_view name) const;
  std::optional<schema::TypeDesc> FindCapabilityTypeAlias(std::string_view capability, std::string_view name) const;
  std::optional<CapabilityValue> FindCapabilityValue(std::string_view capability, std::string_view name) const;
  // InvokeCapabilityAuthorized with only a context: an anonymous caller.
  base::Result<schema::Any> InvokeCapability(const invoke::RunContext& ctx, std::string_view capability,
                                             std::string_view callable, const schema::Any& input) const;
  base::Result<schema::Any> InvokeCapabilityAuthorized(std::string_view capability, std::string_view callable,
                                                       const schema::Any& input,
                                                       const AuthorizedInvocation& invocation) const;

 private:
  // A registered capability, shared between the table and readers that
  // search it after releasing the lock; never changed once stored.
  using CapabilityPtr = std::shared_ptr<const RegisteredCapability>;
  CapabilityPtr FetchCapability(std::string_view name) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, schema::CallableDesc, std::less<>> callables_;                             // guarded by mu_
  std::vector<std::string> callable_order_;                                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<const invoke::ExecutableAdapter>, std::less<>> adapters_;  // mu_
  // The capability each exposed callable came from, for its policy.
  std::map<std::string, CapabilityPtr, std::less<>> exposed_from_;  // guarded by mu_
  std::map<std::string, CapabilityPtr, std::less<>> capabilities_;  // guarded by mu_
  std::vector<std::string> capability_order_;                       // guarded by mu_
};

// Views of a registry as the tables the script front end reads; null for a
// null registry.
std::shared_ptr<invoke::CallableSource> CallableSourceOf(std::shared_ptr<Registry> registry);
std::shared_ptr<invoke::ExecutorSource> ExecutorSourceOf(std::shared_ptr<Registry> registry);

}  // namespace zarvo::binding
