// Handing a compiled program to the virtual machine: functions, classes and
// interfaces, structs and enums, in that order, and the VM type ids of type
// names.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"
#include "zarvo/internal/script/vm/classes.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::compiler {

namespace fe = frontend;

namespace {

// Moves what the Compiler has gathered into the registries of a virtual machine. Register runs
// four steps over one machine; functions go first because RegisterClasses looks up method bodies
// in the function registry under names such as "B.m". Struct fields get their type ids from
// ResolveTypeID, which sees the struct and enum registries as they stand at that moment. The steps
// append problems to errors_ and carry on, and Register turns the newly added ones into a single
// failed status. Entries made before a problem stay in the machine.
constexpr vm::TypeID kTypeKindMask = 0xF000000000000000ULL;
// The kind sits in the top four bits of a type id and the other 60 hold the payload, so struct
// number 1 becomes 0x3000000000000001.
constexpr vm::TypeID kStructTypeBase = 0x3000000000000000ULL;
constexpr vm::TypeID kArrayTypeBase = 0x1000000000000000ULL;

}  // namespace

// The first match wins: fixed names, then enums, then structs, then function types, then arrays.
// An enum therefore hides a struct of the same name. Zero means the name is unknown. Fixed names
// are compared without trimming, so callers pass texts free of blanks.
vm::TypeID ResolveTypeID(std::string_view name, const vm::StructRegistry& structs, const vm::EnumRegistry& enums) {
  struct Fixed {
    std::string_view name;
    vm::TypeID id;
  };
  constexpr Fixed kFixed[] = {{"bool", 2},    {"byte", 3},   {"short", 4},   {"ushort", 5}, {"int", 6},
                              {"uint", 7},    {"long", 8},   {"ulong", 9},   {"float", 10}, {"double", 11},
                              {"string", 12}, {"bytes", 13}, {"object", 14}, {"any", 15},   {"media", 15}};
  for (const auto& f : kFixed) {
    if (f.name == name) return f.id;
  }
  if (vm::EnumID e = enums.GetEnumID(name); e != 0) return vm::MakeEnumType(e);
  if (vm::StructID s = structs.GetStructID(name); s != 0) return kStructTypeBase | s;
  // Function types have no id of their own and share 15 with "any", so signatures are not visible
  // in the id.
  if (IsFunTypeName(name)) return 15;
  // For array<int> the inner text is "int" with id 6, giving 0x1000000000000006. Wrapping that
  // again moves the inner kind 1 into bits 56-59, giving 0x1100000000000006. A third level gives
  // the same id as the second, since there is room for one element kind. An unknown element still
  // yields a nonzero array id.
  if (name.size() >= 6 && name.starts_with("array<") && name.ends_with(">")) {
    vm::TypeID t = ResolveTypeID(name.substr(6, name.size() - 7), structs, enums);
    // The element keeps its low 60 bits; its kind moves into bits 56-59.
    return kArrayTypeBase | (t & ~kTypeKindMask) | ((t >> 4) & 0x0F00000000000000ULL);
  }
  return 0;
}

base::Status Compiler::Register(vm::Vm& machine, const ChunkRunner& run) {
  // Diagnostics already in errors_ do not fail this call; the ones added from here on do, and they
  // remain in errors_ afterwards.
  const std::size_t before = errors_.size();
  RegisterFunctions(machine, run);
  RegisterClasses(machine);
  RegisterStructs(machine);
  RegisterEnums(machine);
  if (errors_.size() == before) return {};
  std::vector<CompilerDiagnostic> found(errors_.begin() + std::ptrdiff_t(before), errors_.end());
  return std::unexpected(JoinDiagnostics(found));
}

namespace {

// The body of a compiled function: its chunk, run by the interpreter behind
// `run`. The runner's own target is small enough to sit inside it, so a body
// is one block (in the definition arena, when there is one).
class ChunkBody final : public vm::FunctionBody {
 public:
  // The body owns a copy of the runner and a share of the chunk, so it can still run after the
  // compiler that made the chunk is gone. The chunk must not be null, because Execute dereferences
  // it unchecked.
  ChunkBody(ChunkRunner run, std::shared_ptr<const bytecode::Chunk> chunk)
      : run_(std::move(run)), chunk_(std::move(chunk)) {}
  vm::Value Execute(vm::Vm& vm, std::span<const vm::Value> args) const override { return run_(vm, *chunk_, args); }

 private:
  ChunkRunner run_;
  std::shared_ptr<const bytecode::Chunk> chunk_;
};

}  // namespace

void Compiler::RegisterFunctions(vm::Vm& machine, const ChunkRunner& run) {
  std::vector<vm::ParamDef> params;
  for (const auto& [name, chunk] : functions_) {
    // Lambdas are reached through their closures only.
    if (name.starts_with("lambda$")) continue;
    auto info = function_infos_.find(name);
    if (info == function_infos_.end()) continue;
    params.clear();
    // Source names and types are not carried over: three parameters become param0, param1 and
    // param2, with type 0, the id for unknown. The return type is 0 as well.
    for (int i = 0; i < info->second.param_count; ++i) params.push_back({fmt::format("param{}", i), 0});
    // With an arena, both the body and the definition are made in it, and a definition that
    // outlives the machine keeps the arena alive. Without one, they live on the ordinary heap.
    if (arena_) {
      auto body = vm::MakeArenaShared<ChunkBody>(arena_, run, chunk);
      machine.FuncReg().RegisterFunction(vm::NewFunctionDef(arena_, name, params, 0, std::move(body)));
    } else {
      auto body = std::make_shared<const ChunkBody>(run, chunk);
      machine.FuncReg().RegisterFunction(vm::NewFunctionDef(std::string(name), params, 0, std::move(body)));
    }
  }
}

void Compiler::RegisterClasses(vm::Vm& machine) {
  std::map<std::string, std::shared_ptr<vm::ClassDef>, std::less<>> defs;
  // Definitions for all classes exist before linking starts, so a class may name a parent declared
  // after it.
  for (const auto& [name, info] : classes_) defs[name] = vm::NewClass(name);

  for (auto& [name, info] : classes_) {
    if (info.parent.empty()) continue;
    if (auto parent = classes_.find(info.parent); parent != classes_.end()) {
      if (parent->second.is_open) {
        defs[name]->SetParent(defs[info.parent]);
      } else {
        AddCompileError(
            kCodeInheritNonOpenClass, kPathInheritance,
            fmt::format("class {} cannot inherit from non-open class {}", QuoteName(name), QuoteName(info.parent)));
      }
    } else if (interfaces_.contains(info.parent)) {
      // "class N : Named" puts an interface where a parent would stand. It is moved to the
      // implements list and parent is cleared, so the later steps treat N as a class without a
      // parent. This changes classes_ itself.
      info.implements.push_back(info.parent);
      info.parent.clear();
    } else {
      AddCompileError(kCodeParentClassNotFound, kPathInheritance,
                      fmt::format("parent class {} not found for {}", QuoteName(info.parent), QuoteName(name)));
    }
  }

  for (const auto& [name, info] : classes_) {
    for (const auto& f : info.fields) defs[name]->AddField(f.name, 0);
  }

  // Parents must come before their children here: the override check below asks the parent for its
  // methods, and those are added by this same loop.
  for (const auto& name : TopologicalClassOrder()) {
    const ClassInfo& info = classes_.at(name);
    const std::shared_ptr<vm::ClassDef>& def = defs[name];
    def->ComputeFieldOffsets();
    for (const fe::FunStmt* m : info.methods) {
      auto fn = machine.FuncReg().GetFunction(name + "." + m->name.value);
      if (fn == nullptr) continue;
      // The function definition is captured by shared ownership. The receiver goes in front of the
      // arguments, so a call with one argument reaches the chunk with two values.
      vm::MethodImpl impl = [fn](vm::Vm& vm, vm::Handle receiver, std::span<const vm::Value> args) {
        std::vector<vm::Value> all;
        all.reserve(args.size() + 1);
        all.push_back(vm::EncodeHandle(receiver));
        all.insert(all.end(), args.begin(), args.end());
        return fn->ExecuteBody(vm, all);
      };
      if (!m->is_override) {
        if (m->is_open) {
          def->AddOpenMethod(m->name.value, std::move(impl));
        } else {
          def->AddMethod(m->name.value, std::move(impl));
        }
        continue;
      }
      // The VM refuses an override that no open ancestor method allows by
      // faulting; it is reported here instead, and the load fails.
      std::optional<vm::MethodDef> overridden = def->Parent() ? def->Parent()->GetMethod(m->name.value) : std::nullopt;
      if (def->Parent() && !overridden) {
        AddCompileError(kCodeOverrideMethodNotFound, kPathOverride,
                        fmt::format("cannot override method {}: method not found in parent class {}",
                                    QuoteName(m->name.value), QuoteName(info.parent)));
      } else if (def->Parent() && !overridden->is_open) {
        AddCompileError(kCodeOverrideParentMethodNotOpen, kPathOverride,
                        fmt::format("cannot override method {}: parent method in class {} is not open",
                                    QuoteName(m->name.value), QuoteName(info.parent)));
      } else {
        def->OverrideMethod(m->name.value, std::move(impl));
      }
    }
    // Runs once the methods are in place, as the table is built from them.
    def->BuildVTable();
    machine.ClassReg().RegisterClass(def);
  }

  for (const auto& [name, iface] : interfaces_) {
    std::vector<vm::InterfaceMethodSig> sigs;
    for (const auto* sig : iface.methods) sigs.push_back({sig->name.value, int(sig->params.size())});
    machine.IfaceReg().RegisterInterface(vm::NewInterfaceDef(name, std::move(sigs)));
  }
  // A separate pass after the interfaces, so each one is registered before a class is recorded
  // against it. The lists include interfaces moved out of the parent position above.
  for (const auto& [name, info] : classes_) {
    for (const auto& iface : info.implements) machine.IfaceReg().RegisterImplementation(name, iface);
  }
}

// Every name is registered before any field is resolved, so a field may
// name a struct declared after its own.
void Compiler::RegisterStructs(vm::Vm& machine) {
  auto& registry = machine.StructReg();
  for (const auto& [name, info] : structs_) {
    // A struct the machine already knows is not registered again, but its fields are still
    // replaced below.
    if (registry.GetStructID(name) == 0) registry.RegisterStruct(name, {});
  }
  for (const auto& [name, info] : structs_) {
    std::vector<vm::FieldDef> fields;
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      // Offsets count from 1, so the fifth field gets 5. Enums of this program are registered
      // later, so a field naming one gets type 0 unless the machine already had that enum.
      fields.push_back({info.fields[i].name, ResolveTypeID(info.fields[i].type_name, registry, machine.EnumReg()),
                        int(i) + 1, nullptr});
    }
    if (auto status = registry.UpdateStructFields(name, std::move(fields)); !status) {
      AddCompileError(kCodeCompileError, kPathStructRegister, status.error().Text());
    }
  }
}

void Compiler::RegisterEnums(vm::Vm& machine) {
  for (const auto& [name, info] : enums_) {
    // Unlike a struct, a known enum is skipped entirely and keeps its old members.
    if (machine.EnumReg().GetEnumID(name) != 0) continue;
    std::vector<vm::EnumMemberDef> members;
    for (const auto& m : info.members) members.push_back({m.name, m.value});
    machine.EnumReg().RegisterEnum(name, std::move(members));
  }
}

}  // namespace zarvo::internal::script::compiler
