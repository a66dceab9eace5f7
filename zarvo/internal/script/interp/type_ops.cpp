#include "zarvo/internal/script/interp/type_ops.h"

#include <fmt/format.h>

#include <vector>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/bytecode/operators.h"

namespace zarvo::internal::script::interp {

namespace {

using vm::Value;

// A handle to a heap object other than a long or double box; boxes read as
// the numbers they hold.
bool IsObjectHandle(const vm::Vm& machine, Value v) {
  return vm::IsHandle(v) && !machine.BoxedLong(v).has_value() && !machine.BoxedDouble(v).has_value();
}

bool IsAnyDouble(const vm::Vm& machine, Value v) { return vm::IsDouble(v) || machine.BoxedDouble(v).has_value(); }

bool IsAnyLong(const vm::Vm& machine, Value v) { return vm::IsLong(v) || machine.BoxedLong(v).has_value(); }

// The rows of the type table that apply to object handles; nullopt when the
// name has no handle row of its own (a class or interface name).
std::optional<bool> HandleRow(const vm::Vm& machine, Value v, std::string_view name) {
  vm::Handle h = vm::DecodeHandle(v);
  if (name == "string") return machine.IsStringValue(v);
  if (name == "bytes") return machine.IsBytesValue(v);
  if (name == "array") return machine.IsArray(h);
  if (name == "map") return machine.IsMap(h);
  return std::nullopt;
}

// The scalar rows shared by IS_TYPE and CAST; nullopt for a name without a
// scalar row (an enum name, or any other name).
std::optional<bool> ScalarRow(const vm::Vm& machine, Value v, std::string_view name) {
  if (name == "int" || name == "int32") return vm::IsInt(v) || IsAnyLong(machine, v);
  if (name == "int64" || name == "long") return IsAnyLong(machine, v);
  if (name == "bool") return vm::IsBool(v);
  if (name == "float" || name == "float32") return vm::IsFloat(v) || IsAnyDouble(machine, v);
  if (name == "float64" || name == "double") return IsAnyDouble(machine, v);
  if (name == "string") return vm::IsString(v);
  if (name == "bytes") return vm::IsBytes(v);
  return std::nullopt;
}

}  // namespace

bool IsType(vm::Vm& machine, Value v, std::string_view name) {
  if (IsObjectHandle(machine, v)) {
    if (auto row = HandleRow(machine, v, name)) return *row;
    if (name == "int" || name == "int32" || name == "int64" || name == "long" || name == "bool" || name == "float" ||
        name == "float32" || name == "float64" || name == "double") {
      return false;
    }
    return machine.IsInstanceOf(vm::DecodeHandle(v), name);
  }
  if (vm::IsEnum(v) && (name == "int" || name == "int32")) return true;
  if (auto row = ScalarRow(machine, v, name)) return *row;
  if (name == "array" || name == "map") return false;
  vm::EnumID id = machine.EnumReg().GetEnumID(name);
  return id != 0 && vm::IsEnum(v) && vm::DecodeEnumID(v) == id;
}

std::variant<Value, CastFailure> CastValue(vm::Vm& machine, Value v, std::string_view name) {
  if (IsObjectHandle(machine, v)) {
    vm::Handle h = vm::DecodeHandle(v);
    std::optional<bool> row = HandleRow(machine, v, name);
    if (row.value_or(false) || (!row && machine.IsInstanceOf(h, name))) return v;
    if (machine.StructReg().GetStructID(name) != 0 && machine.IsMap(h)) {
      auto inst = CastMapToStruct(machine, h, name);
      if (!inst) return CastFailure{fmt::format("type cast failed: {}", inst.error().Text()), "", ""};
      return vm::EncodeHandle(*inst);
    }
    return CastFailure{fmt::format("type cast failed: not an instance of {}", name), std::string(name),
                       machine.GetObjectTypeName(h)};
  }
  auto def = machine.EnumReg().GetEnum(name);
  if (def == nullptr) {
    if (vm::IsEnum(v) && (name == "int" || name == "int32")) return vm::EncodeInt(vm::DecodeInt(v));
    if (ScalarRow(machine, v, name).value_or(false)) return v;
    return CastFailure{fmt::format("type cast failed: value is not {}", name), "", ""};
  }
  if (vm::IsEnum(v) && vm::DecodeEnumID(v) == def->ID()) return v;
  if (vm::IsInt(v) || IsAnyLong(machine, v)) {
    std::optional<std::int32_t> n = bytecode::Int32FromIntegral(v);
    if (n && def->HasValue(*n)) return vm::EncodeEnumValue(def->ID(), *n);
    return CastFailure{fmt::format("type cast failed: value is not a member of enum {}", name), "", ""};
  }
  return CastFailure{fmt::format("type cast failed: value is not {}", name), "", ""};
}

base::Result<vm::Handle> CastMapToStruct(vm::Vm& machine, vm::Handle map, std::string_view name) {
  vm::StructID id = machine.StructReg().GetStructID(name);
  auto def = id == 0 ? nullptr : machine.StructReg().GetStructByID(id);
  if (def == nullptr) return base::Fail(fmt::format("struct {} not found", name));
  std::vector<vm::FieldDef> fields = def->Fields();
  // The values read so far stay reachable while nested instances and the
  // instance itself are allocated.
  std::vector<Value> values(fields.size(), vm::kIntZero);
  auto root = machine.AddTemporaryRoot(values);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<Value> found = machine.MapGet(map, machine.EncodeString(fields[i].name));
    if (!found) {
      return base::Fail(fmt::format("map missing field {} for struct {}", base::Quote(fields[i].name), name));
    }
    values[i] = *found;
    vm::Handle inner = vm::DecodeHandle(*found);
    bool struct_typed = (fields[i].type_id >> 60) == 3;
    auto inner_def = struct_typed ? machine.StructReg().GetStructByID(vm::StructID(fields[i].type_id)) : nullptr;
    if (vm::IsHandle(*found) && inner_def != nullptr && machine.IsMap(inner)) {
      auto nested = CastMapToStruct(machine, inner, inner_def->Name());
      if (!nested) return nested;
      values[i] = vm::EncodeHandle(*nested);
    }
  }
  return machine.NewStruct(id, values);
}

}  // namespace zarvo::internal::script::interp
