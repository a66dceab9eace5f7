// Schema descriptors derived from native types: a TypeDesc for any described
// type, an ObjectDesc for a record, a CallableDesc for a function; the
// recognition of ordered maps; and the process-wide registry of native record
// types by schema id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::schema {

// Fixed errors.
extern const base::Error& kErrExpectedStructNil;    // "expected struct, got nil"
extern const base::Error& kErrExpectedFunctionNil;  // "expected function, got nil"

// The type descriptor of a native type. References are followed; ordered maps
// give "map" with key and value, Media gives "media", scalars their fixed
// TypeDesc (with type id), lists and arrays "array", maps "map", records
// "struct" with the record's name. Function, complex, error and null types
// fail with "unsupported native type %s".
base::Result<TypeDesc> DescribeReflectType(const NativeType* t);
template <class T>
base::Result<TypeDesc> DescribeReflectType() {
  return DescribeReflectType(TypeOf<T>());
}

// The object descriptor of a record type (references followed): one field per
// exported field that JSON does not skip, named by its JSON name, with its
// description and its omitempty option as `optional`. A null type fails with
// "expected struct, got nil", another kind with "expected struct, got %s".
base::Result<ObjectDesc> DescribeNativeStruct(const NativeType* t);
template <class T>
base::Result<ObjectDesc> DescribeNativeStruct() {
  return DescribeNativeStruct(TypeOf<T>());
}

// The callable descriptor of a function type (kind kFunc): parameters "arg0",
// "arg1", ...; at most one non-error result; an error result (a base::Error,
// the error half of a Result<T>, or a Status) must come last and sets
// has_error. A null type fails with "expected function, got nil", another
// kind with "expected function, got %s".
base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, const NativeType* fn_type);

// Function values: a null function pointer is nil.
template <class R, class... A>
base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, R (*fn)(A...)) {
  return DescribeNativeFunction(name, fn == nullptr ? nullptr : TypeOf<R (*)(A...)>());
}
template <class R, class... A>
base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, R (*fn)(A..., ...)) {
  return DescribeNativeFunction(name, fn == nullptr ? nullptr : TypeOf<R (*)(A..., ...)>());
}
template <class F>
base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, const std::function<F>& fn) {
  return DescribeNativeFunction(name, fn ? TypeOf<std::function<F>>() : nullptr);
}
inline base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, std::nullptr_t) {
  return DescribeNativeFunction(name, static_cast<const NativeType*>(nullptr));
}
// Any other described value: fails with "expected function, got <kind>".
template <class T>
requires(Describable<T> && !std::is_pointer_v<std::remove_cvref_t<T>>)
    base::Result<CallableDesc> DescribeNativeFunction(std::string_view name, const T&) {
  return DescribeNativeFunction(name, TypeOf<T>());
}

// True for the schema component's OrderedMap and SortedOrderedMap instances.
bool IsOrderedMapType(const NativeType* t);

// For an ordered map (or one reference to one): a "map" descriptor with the
// entry's key and value types. nullopt when t is not an ordered map; an error
// when its shape (Entries() returning a list of Entry records with the
// exported fields Key and Value) is broken.
base::Result<std::optional<TypeDesc>> DescribeOrderedMapType(const NativeType* t);

// ---------------------------------------------------------------------------
// Struct registry: native record types by schema id, process-wide.

// Adds t to the types under schema_id (once; id 0 is ignored). A null type is
// a programming error and throws std::logic_error.
void RegisterStructType(std::uint64_t schema_id, const NativeType* t);
template <class T>
void RegisterStructType(std::uint64_t schema_id) {
  RegisterStructType(schema_id, TypeOf<T>());
}
// The types registered under schema_id in registration order (a copy), or
// nullopt when there are none.
std::optional<std::vector<const NativeType*>> StructTypesByID(std::uint64_t schema_id);
// The first type registered under schema_id, or nullptr.
const NativeType* StructTypeByID(std::uint64_t schema_id);

}  // namespace zarvo::schema
