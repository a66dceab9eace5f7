// Host objects bound through an interface, as the script sees them: each
// stands in the VM as an object of a proxy class whose methods call the
// host object's methods. The ledger keeps every such host object of one
// runtime and the proxies alive in the runtime's current VM, and maps host
// objects and VM handles onto each other for the value conversion.
//
// Host methods are found through a process-wide table filled with
// RegisterHostMethod: the script's method name in lower snake case
// ("invoke_stream") names the host method "InvokeStream" of the object's
// type. A lookup is made once per (type, script name) and remembered, a
// missing method too.
//
// Host objects compare by value (deep equality over their described type),
// so two distinct objects with equal contents share one ledger entry and
// one proxy. The ledger belongs to its runtime's thread; only the id counter
// is atomic. The method table is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarvo/base/error.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/internal/script/evaluator/evaluator.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::script {

// "__host_iface__" + the namespace with "/" and "\" as "__" + "__" + name.
std::string HostInterfaceProxyClassName(std::string_view ns, std::string_view name);
// "invoke_stream" -> "InvokeStream": each "_"-separated part with its first
// character upper-cased, joined.
std::string ExportedMethodName(std::string_view name);
// Deep equality of two host values over their described types.
bool HostValuesEqual(const schema::Any& a, const schema::Any& b);

// Registers the host method `name` (as exported: "InvokeStream") of the
// host type `type`; fn takes the receiver (a value of `type`) first.
void RegisterHostMethodFor(const schema::NativeType* type, std::string_view name, binding::HostFunction fn);
// The method a script name reaches on a host type, remembered per type and
// name; nullopt when the type has none.
std::optional<binding::HostFunction> LookupHostMethod(const schema::NativeType* type, std::string_view script_name);

struct HostInterfaceObject {
  std::uint64_t id = 0;
  std::string ns;
  std::string name;
  schema::InterfaceDesc desc;
  schema::Any target;
  std::string proxy_class;
};

class HostInterfaceLedger final : public internal::script::evaluator::HostInterfaceResolver {
 public:
  HostInterfaceLedger() = default;
  HostInterfaceLedger(const HostInterfaceLedger&) = delete;
  HostInterfaceLedger& operator=(const HostInterfaceLedger&) = delete;

  // The entry made when an interface object is bound: no proxy yet.
  void AddBound(std::string ns, std::string name, const schema::InterfaceDesc& desc, schema::Any target);
  // Attaches the ledger to a new VM of `evaluator` (forgetting the proxies
  // of the previous one) and marks its proxies as roots there.
  void BindVM(internal::script::evaluator::VMEvaluator* evaluator, internal::script::vm::Vm& machine);
  // Makes the proxies of every object that has none in the current VM.
  base::Status FinalizePending();
  // A new instance for a bound interface; the binding then designates it.
  base::Status RegisterInstance(std::string_view ns, std::string_view name, const schema::Any& target);
  // The copy a clone starts from: objects and bindings, no VM.
  void CopyFrom(const HostInterfaceLedger& other);
  void Clear();

  std::optional<internal::script::vm::Handle> HostInterfaceHandleForValue(const schema::Any& value) override;
  std::optional<schema::Any> HostInterfaceObjectForHandle(internal::script::vm::Handle handle) override;

  const std::map<internal::script::vm::Handle, std::uint64_t>& HandlesForTest() const { return handles_; }

 private:
  using Key = std::pair<std::string, std::string>;
  std::uint64_t AllocID() { return next_id_.fetch_add(1) + 1; }
  base::Result<std::pair<internal::script::vm::ClassID, std::string>> EnsureClass(std::string_view ns,
                                                                                  std::string_view name,
                                                                                  const schema::InterfaceDesc& desc);
  base::Result<std::uint64_t> RegisterObject(std::string_view ns, std::string_view name, const schema::Any& target,
                                             const schema::InterfaceDesc& desc);
  internal::script::vm::Value InvokeMethod(internal::script::vm::Handle receiver, const std::string& method,
                                           std::span<const internal::script::vm::Value> args);

  std::map<std::uint64_t, HostInterfaceObject> objects_;
  std::map<Key, std::uint64_t> bindings_;
  std::atomic<std::uint64_t> next_id_{0};
  internal::script::evaluator::VMEvaluator* evaluator_ = nullptr;
  internal::script::vm::Vm* vm_ = nullptr;
  std::map<internal::script::vm::Handle, std::uint64_t> handles_;
};

}  // namespace zarvo::script
