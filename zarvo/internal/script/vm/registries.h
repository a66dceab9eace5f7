// The VM's registries of value-like structs, enums and named functions, and
// the field record that structs and classes share.
//
// Structs have at most 32 fields and live on the heap as instances (vm.h);
// enum values are inline words (value.h); functions carry a body that the
// interpreter runs. Registries belong to their VM's thread; nothing here is
// locked. Definitions are handed out as shared pointers to immutable records:
// replacing a struct's fields installs a new record, so a definition a caller
// holds never changes under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/vm/program_arena.h"
#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::vm {

class Vm;
class ClassDef;

inline constexpr int kMaxStructFields = 32;
// Struct instance headers are recognised for ids 1..kMaxStructID only.
inline constexpr std::uint32_t kMaxStructID = 999999;

using StructID = std::uint32_t;
using EnumID = std::uint32_t;
using TypeID = std::uint64_t;

// A field of a struct or a class. `offset` is the word position in an
// instance, counted from 1 at the first word after the header; `owner` is the
// class that declared it (none for struct fields).
struct FieldDef {
  std::string name;
  TypeID type_id = 0;
  int offset = 0;
  const ClassDef* owner = nullptr;
};

// Structs --------------------------------------------------------------------
class StructDef {
 public:
  StructDef(StructID id, std::string name, std::vector<FieldDef> fields)
      : id_(id), name_(std::move(name)), fields_(std::move(fields)) {}
  StructID ID() const { return id_; }
  const std::string& Name() const { return name_; }
  int FieldCount() const { return int(fields_.size()); }
  // A copy of the field list.
  std::vector<FieldDef> Fields() const { return fields_; }
  // Position (from 0) of the first field named `name`, or -1.
  int FieldIndex(std::string_view name) const;

 private:
  StructID id_;
  std::string name_;
  std::vector<FieldDef> fields_;
};

class StructRegistry {
 public:
  // Registers a struct: more than 32 fields is an error (nothing registered);
  // a known name answers its id and keeps its fields; otherwise the next id.
  base::Result<StructID> Register(std::string_view name, std::vector<FieldDef> fields);
  // Register without its answer.
  void RegisterStruct(std::string_view name, std::vector<FieldDef> fields);
  // Replaces the fields of a registered struct, keeping its id.
  base::Status UpdateStructFields(std::string_view name, std::vector<FieldDef> fields);
  std::shared_ptr<const StructDef> GetStruct(std::string_view name) const;
  std::shared_ptr<const StructDef> GetStructByID(StructID id) const;
  // 0 when no struct has that name.
  StructID GetStructID(std::string_view name) const;

 private:
  std::unordered_map<StructID, std::shared_ptr<const StructDef>> structs_;
  std::map<std::string, StructID, std::less<>> name_to_id_;
  StructID next_id_ = 1;
};

// The error texts of struct registration.
std::string StructLimitText(std::string_view name, int count);

// Enums ----------------------------------------------------------------------
struct EnumMemberDef {
  std::string Name;
  std::int32_t Value = 0;
};

class EnumDef {
 public:
  EnumDef(EnumID id, std::string name, std::vector<EnumMemberDef> members)
      : id_(id), name_(std::move(name)), members_(std::move(members)) {}
  EnumID ID() const { return id_; }
  const std::string& Name() const { return name_; }
  std::vector<EnumMemberDef> Members() const { return members_; }
  // The value of the first member with that name.
  std::optional<std::int32_t> MemberValue(std::string_view member) const;
  bool HasValue(std::int32_t v) const;

 private:
  EnumID id_;
  std::string name_;
  std::vector<EnumMemberDef> members_;
};

// The type id of an enum, as the compiler writes it into field records.
constexpr TypeID MakeEnumType(EnumID id) { return 0x5000000000000000ULL + id; }

class EnumRegistry {
 public:
  // A known name answers its id and keeps its members; otherwise the next id.
  EnumID RegisterEnum(std::string_view name, std::vector<EnumMemberDef> members);
  std::shared_ptr<const EnumDef> GetEnum(std::string_view name) const;
  std::shared_ptr<const EnumDef> GetEnumByID(EnumID id) const;
  // 0 when no enum has that name.
  EnumID GetEnumID(std::string_view name) const;
  // How many names are registered; names are never dropped.
  std::size_t NameCount() const { return name_to_id_.size(); }

 private:
  std::unordered_map<EnumID, std::shared_ptr<const EnumDef>> enums_;
  std::map<std::string, EnumID, std::less<>> name_to_id_;
  EnumID next_id_ = 1;
};

// Functions ------------------------------------------------------------------
struct ParamDef {
  std::string name;
  TypeID type_id = 0;
};

// What a registered function runs.
class FunctionBody {
 public:
  virtual ~FunctionBody() = default;
  virtual Value Execute(Vm& vm, std::span<const Value> args) const = 0;
};

using ExecuteFn = std::function<Value(Vm&, std::span<const Value>)>;

// The body of a compiled function: `execute_fn` runs its chunk on an
// interpreter, which the VM itself does not know.
class BytecodeFunctionBody final : public FunctionBody {
 public:
  explicit BytecodeFunctionBody(ExecuteFn execute_fn) : execute_fn_(std::move(execute_fn)) {}
  Value Execute(Vm& vm, std::span<const Value> args) const override { return execute_fn_(vm, args); }

 private:
  ExecuteFn execute_fn_;
};

std::shared_ptr<const FunctionBody> NewBytecodeFunctionBody(ExecuteFn execute_fn);

// A definition made by NewFunctionDef with an arena keeps its name and
// parameters there (program_arena.h); one made without takes the heap.
struct FunctionDef {
  std::pmr::string name;
  std::pmr::vector<ParamDef> parameters;
  TypeID return_type = 0;
  std::shared_ptr<const FunctionBody> body;

  Value ExecuteBody(Vm& vm, std::span<const Value> args) const { return body->Execute(vm, args); }
};

std::shared_ptr<const FunctionDef> NewFunctionDef(std::string name, std::vector<ParamDef> parameters,
                                                  TypeID return_type, std::shared_ptr<const FunctionBody> body);
// The same definition placed in `arena`, which it keeps alive.
std::shared_ptr<const FunctionDef> NewFunctionDef(const std::shared_ptr<ProgramArena>& arena, std::string_view name,
                                                  std::span<const ParamDef> parameters, TypeID return_type,
                                                  std::shared_ptr<const FunctionBody> body);

// The entries (names and map nodes) live in the memory resource it was made
// with: the VM's arena, or the heap by default. An arena gets nothing back
// when an entry is replaced; a program registers its functions once.
class FunctionRegistry {
 public:
  FunctionRegistry() = default;
  explicit FunctionRegistry(std::pmr::memory_resource* memory) : functions_(memory) {}

  // Stores the definition under its name, replacing an earlier one.
  void RegisterFunction(std::shared_ptr<const FunctionDef> def);
  std::shared_ptr<const FunctionDef> GetFunction(std::string_view name) const;
  bool HasFunction(std::string_view name) const;

 private:
  std::pmr::map<std::pmr::string, std::shared_ptr<const FunctionDef>, std::less<>> functions_;
};

}  // namespace zarvo::internal::script::vm
