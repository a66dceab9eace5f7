// Type declarations: alias checks, interface default methods, class methods
// compiled into chunks of their own, and the inheritance rules.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

namespace {

std::string ParamCountText(std::size_t n) { return fmt::format("{} parameter(s)", n); }

}  // namespace

// ---- Type aliases -----------------------------------------------------------

bool Compiler::HasAliasCycle(const std::string& name, std::set<std::string, std::less<>>& visiting) const {
  auto it = type_aliases_.find(name);
  if (it == type_aliases_.end()) return false;
  if (!visiting.insert(name).second) return true;
  // Past the depth the compiler follows the alias is unknown, which is
  // reported instead.
  if (visiting.size() > std::size_t(kMaxTypeDepth)) {
    visiting.erase(name);
    return false;
  }
  for (const auto& ref : CollectAliasTypeRefs(it->second)) {
    if (ref == name || (type_aliases_.contains(ref) && HasAliasCycle(ref, visiting))) return true;
  }
  visiting.erase(name);
  return false;
}

bool Compiler::TypeNameKnown(std::string_view type, int depth) const {
  std::string t(type);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.empty() || depth > kMaxTypeDepth) return false;
  if (IsFunTypeName(t)) {
    FunTypeSig sig = ParseFunTypeSig(t);
    if (!sig.ok) return false;
    for (const auto& p : sig.params) {
      if (!TypeNameKnown(p, depth + 1)) return false;
    }
    return TypeNameKnown(sig.ret, depth + 1);
  }
  if (t.starts_with("array<") && t.ends_with(">")) {
    auto args = SplitTopLevelTypeArgs(std::string_view(t).substr(6, t.size() - 7));
    return args.size() == 1 && TypeNameKnown(args[0], depth + 1);
  }
  if (t.starts_with("map<") && t.ends_with(">")) {
    auto args = SplitTopLevelTypeArgs(std::string_view(t).substr(4, t.size() - 5));
    return args.size() == 2 && TypeNameKnown(args[0], depth + 1) && TypeNameKnown(args[1], depth + 1);
  }
  if (IsBuiltinTypeName(t) || classes_.contains(t) || structs_.contains(t) || interfaces_.contains(t) ||
      enums_.contains(t)) {
    return true;
  }
  if (auto it = type_aliases_.find(t); it != type_aliases_.end()) return TypeNameKnown(it->second, depth + 1);
  return false;
}

// Only the aliases the program being compiled declares are checked: an
// earlier module's aliases were checked when it was compiled.
void Compiler::ValidateTypeAliases() {
  for (const auto& alias : program_aliases_) {
    if (Cut()) return;
    auto it = type_aliases_.find(alias);
    if (it == type_aliases_.end()) continue;
    std::set<std::string, std::less<>> visiting;
    if (HasAliasCycle(alias, visiting)) {
      AddCompileError(kCodeTypeAliasCycle, kPathTypeAlias,
                      fmt::format("type alias {} participates in a cycle", QuoteName(alias)));
      continue;
    }
    const std::string& target = it->second;
    if (TypeNameKnown(target, 0)) continue;
    std::string unknown;
    for (const auto& ref : CollectAliasTypeRefs(target)) {
      if (!IsBuiltinTypeName(ref) && !classes_.contains(ref) && !structs_.contains(ref) && !interfaces_.contains(ref) &&
          !enums_.contains(ref) && !type_aliases_.contains(ref)) {
        unknown = ref;
        break;
      }
    }
    if (!unknown.empty() && unknown != target) {
      AddCompileError(kCodeUnknownTypeAliasTarget, kPathTypeAlias,
                      fmt::format("type alias {} references unknown type {} in {}", QuoteName(alias),
                                  QuoteName(unknown), QuoteName(target)));
    } else {
      AddCompileError(kCodeUnknownTypeAliasTarget, kPathTypeAlias,
                      fmt::format("type alias {} references unknown type {}", QuoteName(alias), QuoteName(target)));
    }
  }
}

// ---- Class order and default methods ------------------------------------------

std::vector<std::string> Compiler::TopologicalClassOrder() const {
  std::vector<std::string> order;
  std::set<std::string, std::less<>> visited;
  // Iterative so that a long chain of parents needs no deep recursion; a
  // cycle ends at the first class met again.
  for (const auto& [start, info] : classes_) {
    std::vector<std::string> chain;
    for (std::string c = start; !c.empty() && visited.insert(c).second;) {
      auto it = classes_.find(c);
      if (it == classes_.end()) break;
      chain.push_back(c);
      c = it->second.parent;
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }
  return order;
}

void Compiler::SynthesizeInterfaceDefaultMethods(const std::string& class_name) {
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return;
  std::set<std::string, std::less<>> taken;
  std::vector<const fe::FunStmt*> added;
  for (const auto& iface_name : cls->second.implements) {
    auto iface = interfaces_.find(iface_name);
    if (iface == interfaces_.end()) continue;
    for (const auto* sig : iface->second.methods) {
      if (sig->body == nullptr) continue;
      if (LookupMethodOnAncestor(class_name, sig->name.value).found) continue;
      if (!taken.insert(sig->name.value).second) continue;
      auto fn = std::make_unique<fe::FunStmt>();
      fn->tok = sig->name.tok;
      fn->name = sig->name;
      fn->params = sig->params;
      fn->return_type = sig->return_type;
      fn->body = sig->body;
      fn->is_open = true;
      added.push_back(fn.get());
      synthesized_methods_.push_back(std::move(fn));
    }
  }
  for (const auto* fn : added) cls->second.methods.push_back(fn);
}

// ---- Methods ---------------------------------------------------------------------

void Compiler::CompileClass(const std::string& class_name) {
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return;
  const std::vector<const fe::FunStmt*> methods = cls->second.methods;
  for (const fe::FunStmt* m : methods) {
    std::string name = class_name + "." + m->name.value;
    FunctionState saved = SaveFunctionState();
    chunk_ = NewFunctionChunk(name);
    scope_depth_ = 1;
    current_class_ = class_name;
    cell_names_ = ComputeFunctionCaptures(m->params, m->body, m->expr_body, true);
    SetLine(m);
    AddLocal("this", class_name);
    for (const auto& p : m->params) AddLocal(p.name.value, ResolveType(TypeName(p.type)));
    BoxCapturedParams(m->params);
    std::string ret = ResolveType(TypeName(m->return_type));
    return_type_hint_ = (ret == "long" || ret == "ulong" || ret == "double") ? ret : "";
    // A method is never a stream body.
    in_stream_fun_ = false;
    if (m->body != nullptr && !m->body->stmts.empty()) {
      CompileBlock(m->body);
      Emit(Opcode::RETURN_VOID);
    } else if (m->expr_body != nullptr) {
      // The declared return type hints the literals here as in a return
      // statement, so a long method's literal is not cut to 32 bits.
      CompileValueAs(m->expr_body, return_type_hint_);
      Emit(Opcode::RETURN);
    } else {
      Emit(Opcode::RETURN_VOID);
    }
    chunk_->local_count = max_locals_;
    PutFunction(name, chunk_);
    FunctionInfo info{name, int(m->params.size()) + 1, {}, max_locals_, TypeName(m->return_type)};
    for (const auto& p : m->params) info.param_types.push_back(TypeName(p.type));
    PutFunctionInfo(name, std::move(info));
    RestoreFunctionState(std::move(saved));
  }
}

// ---- Inheritance rules -----------------------------------------------------------

void Compiler::ComputeLineages() {
  lineages_.clear();
  const auto parent_of = [this](const ClassInfo& c) -> const ClassInfo* {
    auto it = classes_.find(c.parent);
    return it == classes_.end() ? nullptr : &it->second;
  };
  for (const auto& entry : classes_) {
    // Up the parents to a class whose depth is known, one without a parent
    // in the table, or one met before on this walk (a cycle); then down
    // again, numbering. Every class is numbered once.
    std::vector<const ClassInfo*> walk;
    std::unordered_set<const ClassInfo*> on_walk;
    int depth = -1;  // of the class above the walk's top
    for (const ClassInfo* c = &entry.second; c != nullptr; c = parent_of(*c)) {
      if (auto known = lineages_.find(c); known != lineages_.end()) {
        depth = known->second.depth;
        break;
      }
      if (!on_walk.insert(c).second) {
        depth = kDepthOnCycle;
        break;
      }
      walk.push_back(c);
    }
    for (auto c = walk.rbegin(); c != walk.rend(); ++c) {
      depth = depth == kDepthOnCycle ? kDepthOnCycle : std::min(depth + 1, kMaxInheritance + 1);
      lineages_.emplace(*c, Lineage{depth, parent_of(**c)});
    }
  }
}

Compiler::Lineage Compiler::LineageOf(std::string_view class_name) const {
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return {};
  auto it = lineages_.find(&cls->second);
  return it == lineages_.end() ? Lineage{} : it->second;
}

void Compiler::ValidateClass(const std::string& class_name) {
  auto cls_it = classes_.find(class_name);
  if (cls_it == classes_.end()) return;
  const ClassInfo& cls = cls_it->second;
  const std::string& parent = cls.parent;

  // Only the first class past the bound in a chain is reported: the ones
  // below it would each repeat it.
  const Lineage lineage = LineageOf(class_name);
  const int depth = lineage.depth;
  const auto too_deep = [&] {
    AddCompileError(
        kCodeCompileError, kPathInheritance,
        fmt::format("class {} inherits through more than {} classes", QuoteName(class_name), kMaxInheritance));
  };
  if (depth > kMaxInheritance && depth != kDepthOnCycle) {
    if (LineageOf(parent).depth <= kMaxInheritance) too_deep();
    return;
  }

  // A cycle of parents would leave the class without a layout. A class on
  // a cycle longer than the bound is reported as too deep, so that no
  // message lists a path past the bound.
  if (depth == kDepthOnCycle) {
    std::set<std::string, std::less<>> seen{class_name};
    std::string path = class_name;
    for (std::string c = parent; !c.empty();) {
      auto it = classes_.find(c);
      if (it == classes_.end()) break;
      if (seen.size() > std::size_t(kMaxInheritance)) return too_deep();
      path += " -> " + c;
      if (c == class_name) {
        AddCompileError(kCodeCompileError, kPathInheritance,
                        fmt::format("class {} is its own ancestor: {}", QuoteName(class_name), path));
        return;
      }
      if (!seen.insert(c).second) break;  // a cycle further up, reported by its own classes
      c = it->second.parent;
    }
  }

  if (!parent.empty() && !classes_.contains(parent) && !interfaces_.contains(parent)) {
    AddCompileError(kCodeParentClassNotFound, kPathInheritance,
                    fmt::format("parent class {} not found for {}", QuoteName(parent), QuoteName(class_name)));
  }

  // One walk up the ancestors, nearest first, finds for each own field and
  // each own private method that overrides nothing the nearest ancestor
  // declaring the same name: a class costs its ancestors' members once, not
  // once per member of its own.
  std::unordered_map<std::string_view, const std::string*> field_owner;
  std::unordered_map<std::string_view, const std::string*> method_owner;
  for (const auto& f : cls.fields) field_owner.emplace(f.name, nullptr);
  for (const fe::FunStmt* m : cls.methods) {
    if (!m->is_override && m->access == fe::Access::kPrivate) method_owner.emplace(m->name.value, nullptr);
  }
  const auto note_owner = [](auto& owners, std::string_view name, const std::string& ancestor) {
    if (auto o = owners.find(name); o != owners.end() && o->second == nullptr) o->second = &ancestor;
  };
  // The walk ends within the bound, or at the first class met again on a
  // cycle of parents.
  std::unordered_set<const ClassInfo*> walked;
  const bool on_cycle = depth == kDepthOnCycle;
  for (const ClassInfo* a = lineage.parent;
       a != nullptr && (!field_owner.empty() || !method_owner.empty()) && (!on_cycle || walked.insert(a).second);
       a = lineages_.at(a).parent) {
    for (const auto& af : a->fields) note_owner(field_owner, af.name, a->name);
    for (const fe::FunStmt* am : a->methods) note_owner(method_owner, am->name.value, a->name);
  }

  // Field shadowing: only the first shadowed field is reported.
  for (const auto& f : cls.fields) {
    if (const std::string* owner = field_owner[f.name]) {
      AddCompileError(kCodeFieldShadowingDisallowed, kPathOopField,
                      fmt::format("field {} in class {} shadows field from ancestor class {}", QuoteName(f.name),
                                  QuoteName(class_name), QuoteName(*owner)));
      break;
    }
  }

  for (const fe::FunStmt* m : cls.methods) {
    const std::string& name = m->name.value;
    const bool is_private = m->access == fe::Access::kPrivate;
    if (m->is_override && parent.empty()) {
      AddCompileError(kCodeOverrideWithoutParent, kPathOverride,
                      fmt::format("method {} in class {} is marked override but class has no parent", QuoteName(name),
                                  QuoteName(class_name)));
    }
    if (m->is_override && is_private) {
      AddCompileError(kCodeOverrideVisibilityNarrowed, kPathOverride,
                      fmt::format("method {} in class {} cannot override with private visibility", QuoteName(name),
                                  QuoteName(class_name)));
    }
    if (!m->is_override && is_private) {
      if (const std::string* owner = method_owner[name]) {
        AddCompileError(kCodeMethodVisibilityNarrowed, kPathOverride,
                        fmt::format("method {} in class {} shadows ancestor method from class {} with private "
                                    "visibility",
                                    QuoteName(name), QuoteName(class_name), QuoteName(*owner)));
      }
    }
    auto parent_it = classes_.find(parent);
    if (!m->is_override || parent_it == classes_.end()) continue;
    for (const fe::FunStmt* p : parent_it->second.methods) {
      if (p->name.value != name) continue;
      if (m->params.size() != p->params.size()) {
        AddCompileErrorWithTypes(kCodeOverrideSignatureMismatch, kPathOverride,
                                 fmt::format("cannot override method {}: parameter count {} does not match parent "
                                             "count {}",
                                             QuoteName(name), m->params.size(), p->params.size()),
                                 ParamCountText(p->params.size()), ParamCountText(m->params.size()));
      } else if (TypeName(m->return_type) != TypeName(p->return_type)) {
        AddCompileErrorWithTypes(
            kCodeOverrideSignatureMismatch, kPathOverride,
            fmt::format("cannot override method {}: return type {} does not match parent "
                        "return type {}",
                        QuoteName(name), QuoteName(TypeName(m->return_type)), QuoteName(TypeName(p->return_type))),
            TypeName(p->return_type), TypeName(m->return_type));
      }
      if (!p->is_open) {
        AddCompileError(kCodeOverrideParentMethodNotOpen, kPathOverride,
                        fmt::format("cannot override method {}: parent method in class {} is not open", QuoteName(name),
                                    QuoteName(parent)));
      }
    }
  }

  // Interfaces: the class's own methods (copied defaults included) or its
  // direct parent's own methods must provide every method.
  auto first_named = [](const ClassInfo& info, const std::string& name) -> const fe::FunStmt* {
    for (const auto* m : info.methods) {
      if (m->name.value == name) return m;
    }
    return nullptr;
  };
  for (const auto& iface_name : cls.implements) {
    auto iface = interfaces_.find(iface_name);
    if (iface == interfaces_.end()) {
      AddCompileError(
          kCodeUnknownInterface, kPathInterface,
          fmt::format("class {} implements unknown interface {}", QuoteName(class_name), QuoteName(iface_name)));
      continue;
    }
    for (const auto* sig : iface->second.methods) {
      const std::string& name = sig->name.value;
      const std::size_t want = sig->params.size();
      const std::string want_ret = TypeName(sig->return_type);
      if (const fe::FunStmt* own = first_named(cls, name)) {
        if (own->params.size() != want) {
          AddCompileErrorWithTypes(
              kCodeInterfaceSignatureMismatch, kPathInterface,
              fmt::format("class {} implements interface {} but method {} has parameter count "
                          "{}, expected {}",
                          QuoteName(class_name), QuoteName(iface_name), QuoteName(name), own->params.size(), want),
              ParamCountText(want), ParamCountText(own->params.size()));
        }
        if (!want_ret.empty() && TypeName(own->return_type) != want_ret) {
          AddCompileErrorWithTypes(kCodeInterfaceSignatureMismatch, kPathInterface,
                                   fmt::format("class {} implements interface {} but method {} returns {}, expected {}",
                                               QuoteName(class_name), QuoteName(iface_name), QuoteName(name),
                                               QuoteName(TypeName(own->return_type)), QuoteName(want_ret)),
                                   want_ret, TypeName(own->return_type));
        }
        continue;
      }
      auto pit = classes_.find(parent);
      const fe::FunStmt* inherited = pit == classes_.end() ? nullptr : first_named(pit->second, name);
      if (inherited == nullptr) {
        AddCompileError(kCodeInterfaceMethodMissing, kPathInterface,
                        fmt::format("class {} implements interface {} but is missing method {}", QuoteName(class_name),
                                    QuoteName(iface_name), QuoteName(name)));
        continue;
      }
      if (inherited->params.size() != want) {
        AddCompileErrorWithTypes(kCodeInterfaceSignatureMismatch, kPathInterface,
                                 fmt::format("class {} inherits method {} from {} with parameter count {}, expected {} "
                                             "for interface {}",
                                             QuoteName(class_name), QuoteName(name), QuoteName(parent),
                                             inherited->params.size(), want, QuoteName(iface_name)),
                                 ParamCountText(want), ParamCountText(inherited->params.size()));
      }
      if (!want_ret.empty() && TypeName(inherited->return_type) != want_ret) {
        AddCompileErrorWithTypes(
            kCodeInterfaceSignatureMismatch, kPathInterface,
            fmt::format("class {} inherits method {} from {} returning {}, expected {} for "
                        "interface {}",
                        QuoteName(class_name), QuoteName(name), QuoteName(parent),
                        QuoteName(TypeName(inherited->return_type)), QuoteName(want_ret), QuoteName(iface_name)),
            want_ret, TypeName(inherited->return_type));
      }
    }
  }
}

}  // namespace zarvo::internal::script::compiler
