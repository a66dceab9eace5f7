// Conversion between host values (schema::Any) and script VM values, both
// ways, with a path in every conversion error; the projection of host
// results into plain lists and text-keyed maps; matching such a map to a
// registered VM struct; decoding a host result into a typed host variable;
// and the number conversions the load-constant instructions use.
//
// Every operation that takes a VM works on that one VM, on the thread that
// owns it, and keeps each object under construction reachable through
// short-lived temporary roots, so a collection started by a later
// allocation of the same conversion cannot free it. Nothing is locked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/interp/errors.h"
#include "zarvo/internal/script/vm/vm.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::internal::script::evaluator {

using vm::Value;

inline constexpr std::string_view kCodeUnsupportedVMArgumentType = interp::kCodeUnsupportedVMArgumentType;
inline constexpr std::string_view kCodeValueOutOfRange = interp::kCodeValueOutOfRange;

// Root paths of conversions.
inline constexpr std::string_view kPathNativeResult = "vm/call/native/result";
// "vm/evaluator/argument/<i>" (the first eight are fixed texts).
std::string VMArgPath(std::size_t index);

// Host objects that stand in the VM as proxy objects (host interfaces). A
// found handle of -1 stands for null.
class HostInterfaceResolver {
 public:
  virtual ~HostInterfaceResolver();
  virtual std::optional<vm::Handle> HostInterfaceHandleForValue(const schema::Any& value) = 0;
  virtual std::optional<schema::Any> HostInterfaceObjectForHandle(vm::Handle handle) = 0;
};

// Host to VM. Exact scalar types (bool, Int, int32, int64, uint64, float,
// double, string, Bytes, Time) convert directly (an Int must fit int32:
// "value_out_of_range"); lists, text-keyed maps and records registered as VM
// structs convert recursively; anything else is refused with
// "unsupported_vm_argument_type" at the path of the value. Errors are
// RuntimeErrors (category "runtime", the path, no callable).
base::Result<Value> HostAnyToVMValue(HostInterfaceResolver* resolver, vm::Vm& machine, const schema::Any& value,
                                     std::string_view path);
// Each argument at its argument path; no list on the first failure. The
// caller roots the returned values before it allocates again.
base::Result<std::vector<Value>> ToVMArgs(HostInterfaceResolver* resolver, vm::Vm& machine,
                                          const std::vector<schema::Any>& args);

// VM to host; never fails: what has no host form is the absent value.
// Strings give string, int32 gives Int, float32 and doubles give double,
// longs int64, ulongs uint64, arrays std::vector<Any>, maps and struct
// instances std::map<std::string, Any>.
schema::Any HostVMValueToAny(HostInterfaceResolver* resolver, const vm::Vm& machine, Value v);

// A host result as plain data: arrays and lists as lists of Any (byte lists
// as Bytes), text-keyed maps and records (by external field names) as maps
// of text to Any, references followed, times as RFC 3339 text.
schema::Any ProjectNativeResult(const schema::Any& value);

// The instance of the first of `struct_names` whose VM struct has exactly
// the map's keys as field names; nullopt when none matches.
std::optional<Value> MapToVMStruct(vm::Vm& machine, const std::map<std::string, schema::Any>& m,
                                   const std::vector<std::string>& struct_names);

// Decodes a host value into the variable *target of type `type`: Any, bool,
// string, map<string, Any>, vector<Any>, and every integer and float width
// (integers keep their low bits, with no range check). The variable is
// written only on success.
base::Status DecodeHostValue(const schema::NativeType* type, void* target, const schema::Any& value);
template <class T>
base::Status DecodeHostValue(T* target, const schema::Any& value) {
  return DecodeHostValue(schema::TypeOf<T>(), target, value);
}

// The constant readers of the load-constant instructions; another type
// (or none) reads as 0.
std::int32_t ToInt32(const schema::Any& v);
float ToFloat32(const schema::Any& v);
std::int64_t ToInt64(const schema::Any& v);
std::uint64_t ToUInt64(const schema::Any& v);
double ToFloat64(const schema::Any& v);

}  // namespace zarvo::internal::script::evaluator
