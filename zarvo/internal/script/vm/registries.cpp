// The struct, enum and function registries, and the VM's operations on
// struct instances.
#include "zarvo/internal/script/vm/registries.h"

#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {

std::string StructLimitText(std::string_view name, int count) {
  return fmt::format("struct {} has {} fields, exceeds maximum of {}", name, count, kMaxStructFields);
}

// Answers the place in the field list, not FieldDef::offset. The scan is linear, over at most
// kMaxStructFields entries for a registered struct.
int StructDef::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return int(i);
  }
  return -1;
}

base::Result<StructID> StructRegistry::Register(std::string_view name, std::vector<FieldDef> fields) {
  // The limit is tested before the name, so too many fields is an error even for a struct that is
  // already registered.
  if (fields.size() > std::size_t(kMaxStructFields)) {
    return base::Fail(StructLimitText(name, int(fields.size())));
  }
  if (auto it = name_to_id_.find(name); it != name_to_id_.end()) return it->second;
  // Ids start at 1, which leaves 0 free to mean "no such name" in GetStructID. A repeated name has
  // returned above and uses up no id.
  StructID id = next_id_++;
  structs_[id] = std::make_shared<const StructDef>(id, std::string(name), std::move(fields));
  name_to_id_.emplace(std::string(name), id);
  return id;
}

// A refusal is dropped along with the id; a new name that was refused can be told by GetStructID
// still answering 0.
void StructRegistry::RegisterStruct(std::string_view name, std::vector<FieldDef> fields) {
  (void)Register(name, std::move(fields));
}

base::Status StructRegistry::UpdateStructFields(std::string_view name, std::vector<FieldDef> fields) {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) return base::Fail(fmt::format("struct {} not found", name));
  if (fields.size() > std::size_t(kMaxStructFields)) {
    return base::Fail(StructLimitText(name, int(fields.size())));
  }
  // Instances already on the heap are not touched: their headers keep the old field count, and
  // StructWord checks positions against that count, not against the new record.
  structs_[it->second] = std::make_shared<const StructDef>(it->second, std::string(name), std::move(fields));
  return {};
}

std::shared_ptr<const StructDef> StructRegistry::GetStruct(std::string_view name) const {
  StructID id = GetStructID(name);
  return id == 0 ? nullptr : GetStructByID(id);
}

std::shared_ptr<const StructDef> StructRegistry::GetStructByID(StructID id) const {
  auto it = structs_.find(id);
  return it == structs_.end() ? nullptr : it->second;
}

StructID StructRegistry::GetStructID(std::string_view name) const {
  auto it = name_to_id_.find(name);
  return it == name_to_id_.end() ? 0 : it->second;
}

// Enums -----------------------------------------------------------------------------

std::optional<std::int32_t> EnumDef::MemberValue(std::string_view member) const {
  for (const auto& m : members_) {
    if (m.Name == member) return m.Value;
  }
  return std::nullopt;
}

bool EnumDef::HasValue(std::int32_t v) const {
  for (const auto& m : members_) {
    if (m.Value == v) return true;
  }
  return false;
}

// Unlike a struct, an enum has no limit on its members here, and duplicate member names or values
// are stored as given. MemberValue then answers the first match.
EnumID EnumRegistry::RegisterEnum(std::string_view name, std::vector<EnumMemberDef> members) {
  if (auto it = name_to_id_.find(name); it != name_to_id_.end()) return it->second;
  EnumID id = next_id_++;
  enums_[id] = std::make_shared<const EnumDef>(id, std::string(name), std::move(members));
  name_to_id_.emplace(std::string(name), id);
  return id;
}

std::shared_ptr<const EnumDef> EnumRegistry::GetEnum(std::string_view name) const {
  EnumID id = GetEnumID(name);
  return id == 0 ? nullptr : GetEnumByID(id);
}

std::shared_ptr<const EnumDef> EnumRegistry::GetEnumByID(EnumID id) const {
  auto it = enums_.find(id);
  return it == enums_.end() ? nullptr : it->second;
}

EnumID EnumRegistry::GetEnumID(std::string_view name) const {
  auto it = name_to_id_.find(name);
  return it == name_to_id_.end() ? 0 : it->second;
}

// Functions ---------------------------------------------------------------------------

std::shared_ptr<const FunctionBody> NewBytecodeFunctionBody(ExecuteFn execute_fn) {
  return std::make_shared<const BytecodeFunctionBody>(std::move(execute_fn));
}

std::shared_ptr<const FunctionDef> NewFunctionDef(std::string name, std::vector<ParamDef> parameters,
                                                  TypeID return_type, std::shared_ptr<const FunctionBody> body) {
  // With no resource named, both containers take the default one, so this definition depends on no
  // arena.
  return std::make_shared<const FunctionDef>(
      FunctionDef{std::pmr::string(name), std::pmr::vector<ParamDef>(parameters.begin(), parameters.end()), return_type,
                  std::move(body)});
}

std::shared_ptr<const FunctionDef> NewFunctionDef(const std::shared_ptr<ProgramArena>& arena, std::string_view name,
                                                  std::span<const ParamDef> parameters, TypeID return_type,
                                                  std::shared_ptr<const FunctionBody> body) {
  // This resource serves the name's characters and the parameter array. Each ParamDef::name is an
  // ordinary std::string, so a long parameter name still takes heap memory, which is freed when
  // the definition is destroyed.
  std::pmr::memory_resource* memory = arena->Resource();
  // The containers are moved in, and a moved polymorphic container keeps
  // its resource.
  return MakeArenaShared<FunctionDef>(
      arena, FunctionDef{std::pmr::string(name, memory),
                         std::pmr::vector<ParamDef>(parameters.begin(), parameters.end(), memory), return_type,
                         std::move(body)});
}

void FunctionRegistry::RegisterFunction(std::shared_ptr<const FunctionDef> def) {
  // The definition must not be null, as its name is read at once. The map's transparent comparison
  // lets a view be searched without building a key string.
  if (auto it = functions_.find(std::string_view(def->name)); it != functions_.end()) {
    // The key is the map's own copy of the name, so it stays valid when the old definition goes
    // away.
    it->second = std::move(def);
    return;
  }
  // The view stays good through the emplace: moving the shared pointer does not move the
  // definition it points to, and the key is copied into the map's own memory resource.
  const std::string_view name = def->name;
  functions_.emplace(name, std::move(def));
}

std::shared_ptr<const FunctionDef> FunctionRegistry::GetFunction(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

bool FunctionRegistry::HasFunction(std::string_view name) const { return functions_.find(name) != functions_.end(); }

// Struct instances ----------------------------------------------------------------------

Handle Vm::NewStructInstance(std::string_view name, std::span<const Value> values) {
  // An unknown name answers kNoHandle, while NewStruct panics on an unknown id. A wrong number of
  // values panics by either way.
  StructID id = structs_.GetStructID(name);
  if (id == 0) return kNoHandle;
  return NewStruct(id, values);
}

Handle Vm::NewStruct(StructID id, std::span<const Value> values) {
  auto def = structs_.GetStructByID(id);
  // All checks come before the allocation, so a refused call takes no heap words. The lines below
  // use def and rely on Panicf not returning.
  if (!def) Panicf("struct not found: {}", id);
  if (int(values.size()) != def->FieldCount()) {
    Panicf("struct {} expects {} fields, got {}", def->Name(), def->FieldCount(), values.size());
  }
  if (id > kMaxStructID) Panicf("struct id out of range: {}", id);
  // The values may be the only references to their objects: keep them
  // reachable while the instance is allocated.
  TemporaryRoot root = AddTemporaryRoot(values);
  // One word more than the values, for the header.
  std::int64_t at = AllocMemory(std::int64_t(values.size()) + 1);
  // Bit 62 marks the header, the id starts at bit 32 and the low 32 bits hold the field count. Id
  // 5 with 3 values gives 0x4000000500000003.
  At(at) = (Value{1} << 62) | (Value(id) << 32) | Value(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) At(at + 1 + std::int64_t(i)) = values[i];
  // The handle is made last, once the header and every field are written.
  return CreateHandle(at);
}

bool Vm::IsStruct(Handle h) const {
  Handle r = ResolveHandle(h);
  // The test for kNoHandle must come first, since At(r) needs a resolved index.
  if (r == kNoHandle || !IsStructHeader(At(r))) return false;
  // The mask strips the marker, which is bit 30 of the upper half: 0x40000005 becomes id 5. The
  // lookup after it turns away a word that has the form of a header but names no registered
  // struct.
  auto id = StructID(std::uint32_t(At(r) >> 32) & 0x3FFFFFFF);
  return structs_.GetStructByID(id) != nullptr;
}

// The word index of field `pos` of a live struct instance.
std::int64_t Vm::StructWord(Handle h, std::int64_t pos) const {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle || !IsStructHeader(At(r))) Panic(std::string(kInvalidObjectHandle));
  auto count = std::int64_t(std::uint32_t(At(r)));
  // The position must lie within the instance's own count, and the word below mem_top_, so a large
  // count in the header cannot lead past that mark. With the header at word 100, field 2 is word
  // 103.
  if (pos < 0 || pos >= count || r + 1 + pos >= mem_top_) {
    Panicf("struct field index out of range: {} (count: {})", pos, count);
  }
  return r + 1 + pos;
}

// Reads and writes both go through StructWord, so they share its checks. The value is stored as it
// is, without a look at the field's declared type.
Value Vm::GetStructFieldByIndex(Handle h, std::int64_t pos) const { return At(StructWord(h, pos)); }

void Vm::SetStructField(Handle h, std::int64_t pos, Value v) { At(StructWord(h, pos)) = v; }

// The name is looked up in the struct's current definition. After UpdateStructFields this may give
// a position that an older instance lacks; StructWord then panics when the field is accessed.
std::int64_t Vm::StructFieldIndex(Handle h, std::string_view name) const {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle || !IsStructHeader(At(r))) Panic(std::string(kInvalidObjectHandle));
  auto id = StructID(std::uint32_t(At(r) >> 32) & 0x3FFFFFFF);
  auto def = structs_.GetStructByID(id);
  if (!def) Panicf("struct not found: {}", id);
  int pos = def->FieldIndex(name);
  if (pos < 0) Panicf("field not found: {} in struct {}", name, def->Name());
  return pos;
}

Value Vm::GetStructFieldByName(Handle h, std::string_view name) const {
  // A missing field panics inside StructFieldIndex, so -1 does not reach the indexed access.
  return GetStructFieldByIndex(h, StructFieldIndex(h, name));
}

void Vm::SetStructFieldByName(Handle h, std::string_view name, Value v) {
  SetStructField(h, StructFieldIndex(h, name), v);
}

}  // namespace zarvo::internal::script::vm
