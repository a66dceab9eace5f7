// Type tests and casts of script values by type name (IS_TYPE and CAST), and
// the conversion of a map into a struct instance that a cast to a struct
// type performs.
//
// Names are compared whole and case-sensitively. The built-in names are
// "int"/"int32", "int64"/"long", "bool", "float"/"float32",
// "float64"/"double", "string", "bytes", "array" and "map"; any other name is
// a class or interface for an object handle and an enum for any other value.
// A long held in a long box counts as a long, never as an object handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::interp {

// Whether v passes the type test for `name`.
bool IsType(vm::Vm& machine, vm::Value v, std::string_view name);

// A failed cast: the message and, when the value was an object of the wrong
// class, the expected and actual type names.
struct CastFailure {
  std::string message;
  std::string expected;
  std::string actual;
};

// The value a cast to `name` leaves on the stack: v itself, a converted value
// (an enum member as int32, an int as an enum member, a map as a struct
// instance), or the failure. May allocate (struct instances); v must be
// reachable by the collector while this runs.
std::variant<vm::Value, CastFailure> CastValue(vm::Vm& machine, vm::Value v, std::string_view name);

// Builds an instance of struct `name` from the entries of map `map` named
// like its fields, converting nested maps whose field type is a registered
// struct. Map entries that are no field are ignored. Errors carry their text
// only: "struct %s not found" or "map missing field %q for struct %s".
base::Result<vm::Handle> CastMapToStruct(vm::Vm& machine, vm::Handle map, std::string_view name);

}  // namespace zarvo::internal::script::interp
