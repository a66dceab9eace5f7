// Script classes and interfaces as the VM keeps them.
//
// A class has at most one parent; its instance fields are the parent's
// fields followed by its own (a parent's field keeps its offset in every
// subclass). Methods are found by name along the parent chain; only a method
// declared open may be overridden, and an override is not open itself.
// Interfaces are named method lists with a record of which class implements
// which. The compiler builds and registers definitions parents first; the VM's
// instance operations are in vm.h. Everything belongs to the VM's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/internal/script/vm/registries.h"
#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::vm {

using ClassID = std::uint32_t;
using MethodImpl = std::function<Value(Vm&, Handle receiver, std::span<const Value> args)>;

// The exported copy of a method.
struct MethodDef {
  MethodImpl impl;
  std::string name;
  bool is_open = false;
  bool is_override = false;

  Value Call(Vm& vm, Handle receiver, std::span<const Value> args) const { return impl(vm, receiver, args); }
};

class ClassDef {
 public:
  explicit ClassDef(std::string name) : name_(std::move(name)) {}

  void AddField(std::string name, TypeID type_id);
  void AddMethod(std::string name, MethodImpl impl);
  void AddOpenMethod(std::string name, MethodImpl impl);
  // Stores an override of a parent's open method; faults when the parent
  // chain has no such method or it is not open.
  void OverrideMethod(std::string name, MethodImpl impl);
  void SetParent(std::shared_ptr<ClassDef> parent) { parent_ = std::move(parent); }
  // Lays out all_fields: the parent's, then the own fields with the next
  // offsets. REQUIRES: the parent was laid out before.
  void ComputeFieldOffsets();
  // Inherited slots first, then each class's new methods in declaration
  // order; an override takes its parent's slot.
  void BuildVTable();

  ClassID ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<ClassDef>& Parent() const { return parent_; }
  const std::vector<FieldDef>& AllFields() const { return all_fields_; }
  int FieldCount() const { return field_count_; }
  const std::vector<MethodDef>& VTable() const { return vtable_; }
  // Looks along the parent chain.
  std::optional<MethodDef> GetMethod(std::string_view name) const;

 private:
  friend class ClassRegistry;
  struct Method {
    MethodImpl impl;
    bool is_open = false;
    bool is_override = false;
    int order = 0;
  };
  void StoreMethod(std::string name, MethodImpl impl, bool is_open, bool is_override);
  const Method* FindMethod(std::string_view name, std::string* found_name = nullptr) const;
  int FindVTableSlot(std::string_view name) const;
  // Own methods sorted by declaration order.
  std::vector<std::pair<std::string, const Method*>> MethodsInOrder() const;

  ClassID id_ = 0;
  std::string name_;
  std::shared_ptr<ClassDef> parent_;
  std::vector<FieldDef> fields_;
  std::map<std::string, Method, std::less<>> methods_;
  std::vector<MethodDef> vtable_;
  std::vector<FieldDef> all_fields_;
  int field_count_ = 0;
  int next_method_order_ = 0;
};

std::shared_ptr<ClassDef> NewClass(std::string name);

class ClassRegistry {
 public:
  // Assigns the next id when the class has none, lays out its fields, builds
  // its vtable and stores it under id and name (replacing earlier entries).
  ClassID RegisterClass(const std::shared_ptr<ClassDef>& def);
  std::shared_ptr<ClassDef> GetClassByName(std::string_view name) const;
  std::shared_ptr<ClassDef> GetClassByID(ClassID id) const;

 private:
  std::unordered_map<ClassID, std::shared_ptr<ClassDef>> classes_;
  std::map<std::string, std::shared_ptr<ClassDef>, std::less<>> by_name_;
  ClassID next_id_ = 1;
};

struct InterfaceMethodSig {
  std::string name;
  int param_count = 0;
};

struct InterfaceDef {
  std::string name;
  std::vector<InterfaceMethodSig> methods;
};

std::shared_ptr<const InterfaceDef> NewInterfaceDef(std::string name, std::vector<InterfaceMethodSig> methods);

class InterfaceRegistry {
 public:
  // Stores the definition under its name, replacing an earlier one.
  void RegisterInterface(std::shared_ptr<const InterfaceDef> def);
  std::shared_ptr<const InterfaceDef> GetInterfaceByName(std::string_view name) const;
  // Records that the class implements the interface; no method is compared
  // and a repeated call records it again.
  void RegisterImplementation(std::string_view class_name, std::string_view iface_name);
  // True when the class or one of its ancestors lists the interface.
  bool IsInstanceOfInterface(std::string_view class_name, std::string_view iface_name,
                             const ClassRegistry& classes) const;
  // The interfaces a class itself lists.
  std::vector<std::string> ClassImplementations(std::string_view class_name) const;
  std::vector<std::string> Implementers(std::string_view iface_name) const;

 private:
  std::map<std::string, std::shared_ptr<const InterfaceDef>, std::less<>> ifaces_;
  std::map<std::string, std::vector<std::string>, std::less<>> impl_map_;
  std::map<std::string, std::vector<std::string>, std::less<>> class_impls_;
};

}  // namespace zarvo::internal::script::vm
