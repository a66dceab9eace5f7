// Class definitions, the class and interface registries, and the VM's
// operations on class instances.
#include "zarvo/internal/script/vm/classes.h"

#include <algorithm>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {

using base::Quote;

std::shared_ptr<ClassDef> NewClass(std::string name) { return std::make_shared<ClassDef>(std::move(name)); }

void ClassDef::AddField(std::string name, TypeID type_id) {
  fields_.push_back(FieldDef{std::move(name), type_id, 0, nullptr});
}

void ClassDef::StoreMethod(std::string name, MethodImpl impl, bool is_open, bool is_override) {
  methods_[std::move(name)] = Method{std::move(impl), is_open, is_override, next_method_order_++};
}

void ClassDef::AddMethod(std::string name, MethodImpl impl) {
  StoreMethod(std::move(name), std::move(impl), false, false);
}

void ClassDef::AddOpenMethod(std::string name, MethodImpl impl) {
  StoreMethod(std::move(name), std::move(impl), true, false);
}

void ClassDef::OverrideMethod(std::string name, MethodImpl impl) {
  if (parent_) {
    const Method* found = parent_->FindMethod(name);
    if (found == nullptr) {
      Panicf("cannot override method {}: method not found in parent class {}", Quote(name), Quote(parent_->name_));
    }
    if (!found->is_open) {
      Panicf("cannot override method {}: parent method in class {} is not open", Quote(name), Quote(parent_->name_));
    }
  }
  StoreMethod(std::move(name), std::move(impl), false, true);
}

const ClassDef::Method* ClassDef::FindMethod(std::string_view name, std::string* found_name) const {
  for (const ClassDef* c = this; c != nullptr; c = c->parent_.get()) {
    auto it = c->methods_.find(name);
    if (it != c->methods_.end()) {
      if (found_name != nullptr) *found_name = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

std::optional<MethodDef> ClassDef::GetMethod(std::string_view name) const {
  std::string found_name;
  const Method* m = FindMethod(name, &found_name);
  if (m == nullptr) return std::nullopt;
  return MethodDef{m->impl, found_name, m->is_open, m->is_override};
}

void ClassDef::ComputeFieldOffsets() {
  all_fields_ = parent_ ? parent_->all_fields_ : std::vector<FieldDef>{};
  int next = parent_ ? parent_->field_count_ + 1 : 1;
  for (const FieldDef& f : fields_) {
    FieldDef laid = f;
    laid.offset = next++;
    laid.owner = this;
    all_fields_.push_back(std::move(laid));
  }
  field_count_ = int(all_fields_.size());
}

std::vector<std::pair<std::string, const ClassDef::Method*>> ClassDef::MethodsInOrder() const {
  std::vector<std::pair<std::string, const Method*>> out;
  for (const auto& [name, m] : methods_) out.emplace_back(name, &m);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  return out;
}

int ClassDef::FindVTableSlot(std::string_view name) const {
  if (parent_) {
    int slot = parent_->FindVTableSlot(name);
    if (slot >= 0) return slot;
  }
  int slot = parent_ ? int(parent_->vtable_.size()) : 0;
  for (const auto& [n, m] : MethodsInOrder()) {
    if (m->is_override) continue;
    if (n == name) return slot;
    ++slot;
  }
  return -1;
}

void ClassDef::BuildVTable() {
  vtable_ = parent_ ? parent_->vtable_ : std::vector<MethodDef>{};
  for (const auto& [name, m] : MethodsInOrder()) {
    MethodDef def{m->impl, name, m->is_open, m->is_override};
    if (m->is_override) {
      int slot = parent_ ? parent_->FindVTableSlot(name) : -1;
      if (slot >= 0 && slot < int(vtable_.size())) vtable_[std::size_t(slot)] = std::move(def);
      continue;
    }
    vtable_.push_back(std::move(def));
  }
}

ClassID ClassRegistry::RegisterClass(const std::shared_ptr<ClassDef>& def) {
  if (def->id_ == 0) def->id_ = next_id_++;
  def->ComputeFieldOffsets();
  def->BuildVTable();
  classes_[def->id_] = def;
  by_name_[def->name_] = def;
  return def->id_;
}

std::shared_ptr<ClassDef> ClassRegistry::GetClassByName(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::shared_ptr<ClassDef> ClassRegistry::GetClassByID(ClassID id) const {
  auto it = classes_.find(id);
  return it == classes_.end() ? nullptr : it->second;
}

// Interfaces --------------------------------------------------------------------------

std::shared_ptr<const InterfaceDef> NewInterfaceDef(std::string name, std::vector<InterfaceMethodSig> methods) {
  return std::make_shared<const InterfaceDef>(InterfaceDef{std::move(name), std::move(methods)});
}

void InterfaceRegistry::RegisterInterface(std::shared_ptr<const InterfaceDef> def) {
  std::string name = def->name;
  ifaces_[std::move(name)] = std::move(def);
}

std::shared_ptr<const InterfaceDef> InterfaceRegistry::GetInterfaceByName(std::string_view name) const {
  auto it = ifaces_.find(name);
  return it == ifaces_.end() ? nullptr : it->second;
}

void InterfaceRegistry::RegisterImplementation(std::string_view class_name, std::string_view iface_name) {
  impl_map_[std::string(iface_name)].emplace_back(class_name);
  class_impls_[std::string(class_name)].emplace_back(iface_name);
}

std::vector<std::string> InterfaceRegistry::ClassImplementations(std::string_view class_name) const {
  auto it = class_impls_.find(class_name);
  return it == class_impls_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> InterfaceRegistry::Implementers(std::string_view iface_name) const {
  auto it = impl_map_.find(iface_name);
  return it == impl_map_.end() ? std::vector<std::string>{} : it->second;
}

bool InterfaceRegistry::IsInstanceOfInterface(std::string_view class_name, std::string_view iface_name,
                                              const ClassRegistry& classes) const {
  auto lists = [&](std::string_view cls) {
    auto it = class_impls_.find(cls);
    if (it == class_impls_.end()) return false;
    return std::find(it->second.begin(), it->second.end(), iface_name) != it->second.end();
  };
  if (lists(class_name)) return true;
  auto def = classes.GetClassByName(class_name);
  for (const ClassDef* c = def ? def->Parent().get() : nullptr; c != nullptr; c = c->Parent().get()) {
    if (lists(c->Name())) return true;
  }
  return false;
}

// Instances ----------------------------------------------------------------------------

Handle Vm::CreateObject(ClassID id) {
  auto def = classes_.GetClassByID(id);
  if (!def) Panic(std::string(kClassNotFound));
  std::int64_t size = std::int64_t(def->FieldCount()) + 1;
  std::int64_t at = AllocMemory(size);
  At(at) = (Value(id) << 32) | Value(std::uint32_t(size));
  return CreateHandle(at);
}

// The class of a live instance; faults as field access and calls report.
std::shared_ptr<ClassDef> Vm::ClassOf(Handle h, std::int64_t* index) const {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle) Panic(std::string(kInvalidObjectHandle));
  *index = r;
  auto id = ClassID(std::uint32_t(At(r) >> 32) & 0x7FFFFFFF);
  auto def = KindOfHeader(At(r)) == HeapKind::kClassInstance ? classes_.GetClassByID(id) : nullptr;
  if (!def) Panic(std::string(kClassNotFound));
  return def;
}

namespace {
// Parent fields come first, so a parent's field wins over a subclass field
// of the same name.
const FieldDef* FindField(const ClassDef& def, std::string_view name) {
  for (const FieldDef& f : def.AllFields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
}  // namespace

Value Vm::GetField(Handle h, std::string_view name) const {
  Handle r = ResolveHandle(h);
  if (r != kNoHandle && IsStructHeader(At(r))) return GetStructFieldByName(r, name);
  std::int64_t i = 0;
  auto def = ClassOf(h, &i);
  const FieldDef* f = FindField(*def, name);
  if (f == nullptr || i + f->offset >= mem_top_) Panic(std::string(kFieldNotFound));
  return At(i + f->offset);
}

void Vm::SetField(Handle h, std::string_view name, Value v) {
  Handle r = ResolveHandle(h);
  if (r != kNoHandle && IsStructHeader(At(r))) return SetStructFieldByName(r, name, v);
  std::int64_t i = 0;
  auto def = ClassOf(h, &i);
  const FieldDef* f = FindField(*def, name);
  if (f == nullptr || i + f->offset >= mem_top_) Panic(std::string(kFieldNotFound));
  At(i + f->offset) = v;
}

Value Vm::GetFieldByIndex(Handle h, std::int64_t pos) const {
  std::int64_t i = 0;
  ClassOf(h, &i);
  std::int64_t size = std::int64_t(std::uint32_t(At(i)));
  if (pos < 0 || pos >= size - 1 || i + 1 + pos >= mem_top_) Panic(std::string(kFieldIndexOutOfBounds));
  return At(i + 1 + pos);
}

void Vm::SetFieldByIndex(Handle h, std::int64_t pos, Value v) {
  std::int64_t i = 0;
  ClassOf(h, &i);
  std::int64_t size = std::int64_t(std::uint32_t(At(i)));
  if (pos < 0 || pos >= size - 1 || i + 1 + pos >= mem_top_) Panic(std::string(kFieldIndexOutOfBounds));
  At(i + 1 + pos) = v;
}

Value Vm::CallMethod(Handle h, std::string_view name, std::span<const Value> args) {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle) Panic(std::string(kInvalidObjectHandle));
  auto def = KindOfHeader(At(r)) == HeapKind::kClassInstance
                 ? classes_.GetClassByID(ClassID(std::uint32_t(At(r) >> 32) & 0x7FFFFFFF))
                 : nullptr;
  if (!def) Panicf("cannot call method {}: object class not found", Quote(name));
  auto m = def->GetMethod(name);
  if (!m) Panicf("method {} not found on class {}", Quote(name), Quote(def->Name()));
  return m->Call(*this, r, args);
}

Value Vm::CallSuperMethod(Handle h, std::string_view name, std::span<const Value> args) {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle) Panic(std::string(kInvalidObjectHandle));
  auto def = KindOfHeader(At(r)) == HeapKind::kClassInstance
                 ? classes_.GetClassByID(ClassID(std::uint32_t(At(r) >> 32) & 0x7FFFFFFF))
                 : nullptr;
  if (!def) Panicf("cannot call super method {}: object class not found", Quote(name));
  if (!def->Parent()) Panicf("cannot call super method {}: class {} has no parent", Quote(name), Quote(def->Name()));
  auto m = def->Parent()->GetMethod(name);
  if (!m) Panicf("super method {} not found on parent of class {}", Quote(name), Quote(def->Name()));
  return m->Call(*this, r, args);
}

bool Vm::IsInstanceOf(Handle h, std::string_view type_name) const {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle) return false;
  auto def = classes_.GetClassByID(ClassID(std::uint32_t(At(r) >> 32) & 0x7FFFFFFF));
  if (!def || KindOfHeader(At(r)) != HeapKind::kClassInstance) return false;
  for (const ClassDef* c = def.get(); c != nullptr; c = c->Parent().get()) {
    if (c->Name() == type_name) return true;
  }
  return ifaces_.IsInstanceOfInterface(def->Name(), type_name, classes_);
}

std::string Vm::GetObjectTypeName(Handle h) const {
  Handle r = ResolveHandle(h);
  if (r == kNoHandle) return "<non-object>";
  if (KindOfHeader(At(r)) != HeapKind::kClassInstance) return "<unknown>";
  auto def = classes_.GetClassByID(ClassID(std::uint32_t(At(r) >> 32) & 0x7FFFFFFF));
  return def ? def->Name() : "<unknown>";
}

}  // namespace zarvo::internal::script::vm
