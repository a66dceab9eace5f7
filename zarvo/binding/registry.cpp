// The binding registry's tables, exposure, invocation and access policy.
#include "zarvo/binding/registry.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/binding/adapter.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Fail;
using base::Quote;
using base::Result;
using base::Status;

// Checks project, then roles, then permissions, and the first failure decides the error. A part
// the policy leaves empty restricts nothing. One matching role is enough, but every listed
// permission must be held: a policy with {read, write} denies an identity holding only read, and
// names write.
Status AuthorizeCapability(const CapabilityPolicy& policy, const InvocationIdentity& identity) {
  if (!policy.project_id.empty() && policy.project_id != identity.project_id) {
    return Fail(std::string(kCapabilityProjectScopeDenied));
  }
  if (!policy.roles.empty() &&
      std::find(policy.roles.begin(), policy.roles.end(), identity.role) == policy.roles.end()) {
    return Fail(std::string(kCapabilityRoleDenied));
  }
  for (const std::string& p : policy.permissions) {
    if (!identity.permissions.contains(p)) return Fail(base::Errorf("capability permission denied: {}", p));
  }
  return {};
}

// Authorizes first and derives the context only on success, so a denied call never gets one. A
// positive policy timeout takes the place of the budget's duration, even a shorter one: with a
// policy of 2 s and a budget of 1 s, 2 s is passed to WithTimeout. With no policy timeout, the
// budget's duration is passed.
Result<invoke::RunContext> AuthorizedContext(const CapabilityPolicy& policy, const AuthorizedInvocation& invocation) {
  if (auto st = AuthorizeCapability(policy, invocation.identity); !st) return Fail(st.error());
  std::chrono::nanoseconds timeout = policy.timeout;
  if (timeout <= std::chrono::nanoseconds::zero())
    timeout = std::chrono::nanoseconds(invocation.budget.max_duration_ns);
  return invocation.context.WithTimeout(timeout);
}

Status Registry::RegisterCallable(const schema::CallableDesc& desc) {
  if (auto st = schema::ValidateCallableDesc(desc); !st) return st;
  // Validation and cloning happen before the lock is taken, so readers are held up only for the
  // duplicate check and the two insertions.
  schema::CallableDesc copy = schema::CloneCallableDesc(desc);
  std::unique_lock lock(mu_);
  if (callables_.contains(desc.name)) return Fail(base::Errorf("callable {} already registered", Quote(desc.name)));
  // The table and the order list must grow together under one lock, because ListCallables looks up
  // each listed name without testing that it was found.
  callables_.emplace(desc.name, std::move(copy));
  callable_order_.push_back(desc.name);
  return {};
}

// Registers the descriptor alone. Invoke reports that the callable has no executable adapter until
// RegisterAdapter supplies one with an equal descriptor.
Result<schema::CallableDesc> Registry::RegisterNativeFunction(std::string_view name, const HostFunction& fn) {
  auto desc = schema::DescribeNativeFunction(name, fn.Type());
  if (!desc) return Fail(desc.error());
  if (auto st = RegisterCallable(*desc); !st) return Fail(st.error());
  return schema::CloneCallableDesc(*desc);
}

std::optional<schema::CallableDesc> Registry::LookupCallable(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = callables_.find(name);
  if (it == callables_.end()) return std::nullopt;
  return schema::CloneCallableDesc(it->second);
}

// The pointer leads into the table and is used after the lock is gone. That holds because the
// methods here only add callables; code that erased or replaced an entry would leave callers, and
// Invoke, with a dangling pointer.
const schema::CallableDesc* Registry::LookupCallableRef(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = callables_.find(name);
  return it == callables_.end() ? nullptr : &it->second;
}

std::vector<schema::CallableDesc> Registry::ListCallables() const {
  std::shared_lock lock(mu_);
  std::vector<schema::CallableDesc> out;
  out.reserve(callable_order_.size());
  // Follows registration order, which the lookup table by itself doesn't record.
  for (const std::string& name : callable_order_)
    out.push_back(schema::CloneCallableDesc(callables_.find(name)->second));
  return out;
}

Status Registry::RegisterAdapter(std::shared_ptr<const invoke::ExecutableAdapter> adapter) {
  if (!adapter) return Fail(std::string("adapter is required"));
  // The adapter is asked for its descriptor before the lock is taken, so none of its code runs
  // while mu_ is held.
  const schema::CallableDesc desc = adapter->Callable();
  std::unique_lock lock(mu_);
  auto it = callables_.find(desc.name);
  if (it == callables_.end()) return Fail(base::Errorf("callable {} is not registered", Quote(desc.name)));
  // The stage check in Invoke uses the registry's descriptor while the adapter does the work, so
  // the two must agree. The callable therefore has to be registered before its adapter.
  if (!CallableDescriptorsEqual(it->second, desc)) {
    return Fail(base::Errorf("callable {} descriptor does not match registry", Quote(desc.name)));
  }
  if (adapters_.contains(desc.name)) {
    return Fail(base::Errorf("callable {} adapter already registered", Quote(desc.name)));
  }
  adapters_.emplace(desc.name, std::move(adapter));
  return {};
}

// The returned shared_ptr keeps the adapter alive after the lock is released.
std::shared_ptr<const invoke::ExecutableAdapter> Registry::LookupAdapter(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(name);
  return it == adapters_.end() ? nullptr : it->second;
}

void Registry::ForEachAdapter(
    const std::function<bool(std::string_view, const std::shared_ptr<const invoke::ExecutableAdapter>&)>& visit) const {
  if (!visit) return;
  // The visitor runs on a copy, with no lock held, so it may call back into the registry, even to
  // register something. Adapters added during the walk are not visited. The walk stops at the
  // first false.
  std::vector<std::pair<std::string, std::shared_ptr<const invoke::ExecutableAdapter>>> copy;
  {
    std::shared_lock lock(mu_);
    copy.assign(adapters_.begin(), adapters_.end());
  }
  for (const auto& [name, adapter] : copy) {
    if (!visit(name, adapter)) return;
  }
}

// Hands out shared ownership of an immutable capability, so callers can go on reading it without
// the lock. It takes mu_ itself and must not be called by a thread that already holds it.
Registry::CapabilityPtr Registry::FetchCapability(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = capabilities_.find(name);
  return it == capabilities_.end() ? nullptr : it->second;
}

namespace {

// The adapter of a callable exposed from a capability with an access
// policy: it checks the policy itself, so that a caller that took the
// adapter from the executor table meets the policy as Invoke's callers do.
class PolicyCheckedAdapter final : public invoke::ExecutableAdapter {
 public:
  PolicyCheckedAdapter(std::shared_ptr<const invoke::ExecutableAdapter> inner, CapabilityPolicy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}
  schema::CallableDesc Callable() const override { return inner_->Callable(); }
  Result<invoke::InvocationOutcome> Invoke(const invoke::InvocationRequest& request) const override {
    // A call through Registry::Invoke has met this policy once already, by way of exposed_from_,
    // and meets it again here. A caller that got the adapter from LookupAdapter or ForEachAdapter
    // meets it only here.
    auto ctx = AuthorizedContext(policy_, AuthorizedInvocation{request.context, request.identity, request.budget});
    if (!ctx) return Fail(ctx.error());
    // The request is const, so the derived context goes into a copy; everything else reaches the
    // inner adapter as it came.
    invoke::InvocationRequest checked = request;
    checked.context = std::move(*ctx);
    return inner_->Invoke(checked);
  }

 private:
  const std::shared_ptr<const invoke::ExecutableAdapter> inner_;
  const CapabilityPolicy policy_;
};

// Decides whether an exposed adapter goes without the policy wrapper. A restriction added to
// CapabilityPolicy must be tested here too, or a policy using only that one would count as empty.
// A timeout of zero or less counts as none, as in AuthorizedContext.
bool PolicyIsEmpty(const CapabilityPolicy& p) {
  return p.permissions.empty() && p.roles.empty() && p.project_id.empty() && p.timeout <= std::chrono::nanoseconds(0);
}

}  // namespace

// Works in two phases so that a refusal leaves the tables untouched. All adapters are built
// without the lock; then, under one exclusive lock, every name is checked before the first is
// written. Exposing a capability that has callables a second time fails, because their adapters
// are already there.
Status Registry::ExposeCapabilityCallables(std::string_view capability) {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return Fail(base::Errorf("capability {} is not registered", Quote(capability)));

  struct Exposure {
    schema::CallableDesc desc;
    std::shared_ptr<const invoke::ExecutableAdapter> adapter;
  };
  std::vector<Exposure> exposures;
  for (const schema::CallableDesc& d : cap->desc.callables) {
    auto it = cap->callables.find(d.name);
    if (it == cap->callables.end()) {
      return Fail(base::Errorf("capability {} callable {} is not registered", Quote(capability), Quote(d.name)));
    }
    auto adapter = NewCapabilityExecutableAdapter(capability, it->second);
    if (!adapter) return Fail(adapter.error());
    std::shared_ptr<const invoke::ExecutableAdapter> exposed = std::move(*adapter);
    if (!PolicyIsEmpty(cap->policy)) exposed = std::make_shared<PolicyCheckedAdapter>(std::move(exposed), cap->policy);
    // Braced initialisation evaluates from left to right, so Callable() is read before the pointer
    // is moved away. Swapping the two members of Exposure would call through a null pointer.
    exposures.push_back(Exposure{exposed->Callable(), std::move(exposed)});
  }

  std::unique_lock lock(mu_);
  for (const Exposure& e : exposures) {
    if (adapters_.contains(e.desc.name)) {
      return Fail(base::Errorf("callable {} adapter already registered", Quote(e.desc.name)));
    }
    // A callable registered beforehand is accepted if its descriptor is equal; it then keeps its
    // entry and its place in the order, and only gains the adapter.
    auto it = callables_.find(e.desc.name);
    if (it != callables_.end() && !CallableDescriptorsEqual(it->second, e.desc)) {
      return Fail(base::Errorf("callable {} descriptor conflicts with existing registration", Quote(e.desc.name)));
    }
  }
  for (Exposure& e : exposures) {
    if (!callables_.contains(e.desc.name)) {
      callables_.emplace(e.desc.name, schema::CloneCallableDesc(e.desc));
      callable_order_.push_back(e.desc.name);
    }
    // This entry is how Invoke finds the policy to apply. It is written under the same lock as the
    // adapter, so no reader sees the adapter without it.
    exposed_from_.insert_or_assign(e.desc.name, cap);
    adapters_.emplace(e.desc.name, std::move(e.adapter));
  }
  return {};
}

// Takes the request by value because its context is narrowed up to twice, by the budget and then
// by the policy. Failures are reported in a fixed order: unknown callable, wrong stage, no
// adapter, policy denial.
Result<invoke::InvocationOutcome> Registry::Invoke(invoke::InvocationRequest request) const {
  if (request.budget.max_duration_ns > 0) {
    request.context = request.context.WithTimeout(std::chrono::nanoseconds(request.budget.max_duration_ns));
  }
  const schema::CallableDesc* desc = nullptr;
  std::shared_ptr<const invoke::ExecutableAdapter> adapter;
  CapabilityPtr from;
  {
    // All three tables are read under one lock, so an exposure running at the same time is seen
    // whole or not at all. The lock is released before the adapter runs, which lets a callable use
    // the registry itself.
    std::shared_lock lock(mu_);
    auto it = callables_.find(request.callable);
    if (it != callables_.end()) desc = &it->second;
    auto a = adapters_.find(request.callable);
    if (a != adapters_.end()) adapter = a->second;
    auto f = exposed_from_.find(request.callable);
    if (f != exposed_from_.end()) from = f->second;
  }
  if (desc == nullptr) return Fail(base::Errorf("callable {} is not registered", Quote(request.callable)));
  if (auto st = invoke::ValidateInvocationStage(request.stage, *desc); !st) return Fail(st.error());
  if (!adapter) return Fail(base::Errorf("callable {} has no executable adapter", Quote(request.callable)));
  // Null for an adapter that came through RegisterAdapter; then there is no capability policy to
  // apply and only the budget's timeout has narrowed the context.
  if (from) {
    // The script path honours the same access policy as a direct call.
    AuthorizedInvocation invocation{request.context, request.identity, request.budget};
    auto ctx = AuthorizedContext(from->policy, invocation);
    if (!ctx) return Fail(ctx.error());
    request.context = std::move(*ctx);
  }
  return adapter->Invoke(request);
}

Status Registry::RegisterCapability(const RegisteredCapability& cap) {
  const std::string& name = cap.desc.name;
  if (name.empty()) return Fail(std::string("capability name cannot be empty"));
  // It is the table of implementations that counts here: a capability that merely lists callables
  // in its descriptor, with nothing else in it, is refused.
  if (cap.callables.empty() && cap.desc.objects.empty() && cap.desc.interfaces.empty() &&
      cap.desc.type_aliases.empty() && cap.desc.values.empty()) {
    return Fail(base::Errorf("capability {} must define at least one callable, object, interface, type alias, or value",
                             Quote(name)));
  }
  if (auto st = ValidateCapabilityRegistration(cap); !st) return st;
  // Stores a const snapshot, so later edits to the caller's struct do not reach the registry.
  // Registering does not make the callables available to Invoke; ExposeCapabilityCallables does
  // that.
  auto copy = std::make_shared<const RegisteredCapability>(cap);
  std::unique_lock lock(mu_);
  if (capabilities_.contains(name)) return Fail(base::Errorf("capability {} already registered", Quote(name)));
  capabilities_.emplace(name, std::move(copy));
  capability_order_.push_back(name);
  return {};
}

std::optional<CapabilityDesc> Registry::DescribeCapability(std::string_view name) const {
  CapabilityPtr cap = FetchCapability(name);
  if (!cap) return std::nullopt;
  return cap->desc;
}

std::vector<CapabilityDesc> Registry::DescribeCapabilities() const {
  std::shared_lock lock(mu_);
  std::vector<CapabilityDesc> out;
  out.reserve(capability_order_.size());
  // The lookup needs no test because a name enters capability_order_ under the same lock as its
  // capability.
  for (const std::string& name : capability_order_) out.push_back(capabilities_.find(name)->second->desc);
  return out;
}

// A plain lookup that doesn't consult the policy; InvokeCapabilityAuthorized applies it when
// calling by name. A null result doesn't tell whether the capability or the callable was missing.
std::shared_ptr<const CapabilityCallable> Registry::FindCapabilityCallable(std::string_view capability,
                                                                           std::string_view callable) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return nullptr;
  auto it = cap->callables.find(callable);
  return it == cap->callables.end() ? nullptr : it->second;
}

std::optional<schema::ObjectDesc> Registry::FindCapabilityObject(std::string_view capability,
                                                                 std::string_view name) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return std::nullopt;
  for (const auto& o : cap->desc.objects) {
    if (o.name == name) return schema::CloneObjectDesc(o);
  }
  return std::nullopt;
}

std::optional<schema::InterfaceDesc> Registry::FindCapabilityInterface(std::string_view capability,
                                                                       std::string_view name) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return std::nullopt;
  for (const auto& i : cap->desc.interfaces) {
    if (i.name == name) return schema::CloneInterfaceDesc(i);
  }
  return std::nullopt;
}

std::optional<schema::TypeDesc> Registry::FindCapabilityTypeAlias(std::string_view capability,
                                                                  std::string_view name) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return std::nullopt;
  auto it = cap->desc.type_aliases.find(name);
  if (it == cap->desc.type_aliases.end()) return std::nullopt;
  return it->second;
}

// A value is found only if it has both a stored value and a description, since the result joins
// the two.
std::optional<CapabilityValue> Registry::FindCapabilityValue(std::string_view capability, std::string_view name) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return std::nullopt;
  auto value = cap->values.find(name);
  if (value == cap->values.end()) return std::nullopt;
  for (const CapabilityValueDesc& d : cap->desc.values) {
    if (d.name == name) return CapabilityValue{d, value->second};
  }
  return std::nullopt;
}

Result<schema::Any> Registry::InvokeCapability(const invoke::RunContext& ctx, std::string_view capability,
                                               std::string_view callable, const schema::Any& input) const {
  // Only the context is filled in; identity and budget keep their defaults, and the policy is
  // checked against those.
  AuthorizedInvocation invocation;
  invocation.context = ctx;
  return InvokeCapabilityAuthorized(capability, callable, input, invocation);
}

Result<schema::Any> Registry::InvokeCapabilityAuthorized(std::string_view capability, std::string_view callable,
                                                         const schema::Any& input,
                                                         const AuthorizedInvocation& invocation) const {
  CapabilityPtr cap = FetchCapability(capability);
  if (!cap) return Fail(base::Errorf("capability {} is not registered", Quote(capability)));
  auto it = cap->callables.find(callable);
  if (it == cap->callables.end()) {
    return Fail(base::Errorf("capability {} callable {} is not registered", Quote(capability), Quote(callable)));
  }
  // The policy comes after the lookup, so an unknown name is reported as such even to an identity
  // the policy would deny.
  auto ctx = AuthorizedContext(cap->policy, invocation);
  if (!ctx) return Fail(ctx.error());
  // The last test before the callable starts uses the derived context, so the policy's timeout
  // counts here too.
  if (auto err = invoke::CheckExecution(*ctx, invocation.budget, nullptr)) return Fail(*err);
  // No lock is held during the call; the local `cap` keeps the callable alive until it returns.
  return it->second->Invoke(*ctx, input);
}

namespace {

// Presents the registry as a CallableSource without keeping data of its own, so a callable
// registered through either is visible through both at once.
class CallableView final : public invoke::CallableSource {
 public:
  explicit CallableView(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  std::vector<schema::CallableDesc> List() const override { return reg_->ListCallables(); }
  std::optional<schema::CallableDesc> Lookup(std::string_view name) const override {
    return reg_->LookupCallable(name);
  }
  Status Register(const schema::CallableDesc& desc) override { return reg_->RegisterCallable(desc); }

 private:
  const std::shared_ptr<Registry> reg_;
};

class ExecutorView final : public invoke::ExecutorSource {
 public:
  explicit ExecutorView(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  void ForEachAdapter(
      const std::function<bool(std::string_view, const std::shared_ptr<const invoke::ExecutableAdapter>&)>& visit)
      const override {
    reg_->ForEachAdapter(visit);
  }
  std::shared_ptr<const invoke::ExecutableAdapter> Lookup(std::string_view name) const override {
    return reg_->LookupAdapter(name);
  }
  Status RegisterAdapter(std::shared_ptr<const invoke::ExecutableAdapter> adapter) override {
    return reg_->RegisterAdapter(std::move(adapter));
  }

 private:
  // Shared ownership keeps the registry alive as long as the view exists.
  const std::shared_ptr<Registry> reg_;
};

}  // namespace

std::shared_ptr<invoke::CallableSource> CallableSourceOf(std::shared_ptr<Registry> registry) {
  // The view dereferences its registry without checking, so a null registry yields a null source
  // instead of a view.
  if (!registry) return nullptr;
  return std::make_shared<CallableView>(std::move(registry));
}

std::shared_ptr<invoke::ExecutorSource> ExecutorSourceOf(std::shared_ptr<Registry> registry) {
  if (!registry) return nullptr;
  return std::make_shared<ExecutorView>(std::move(registry));
}

}  // namespace zarvo::binding
