// Member lookup along the class chain, the private access checks, and the
// static type names the compiler derives from declarations. "" always means
// unknown, never an error.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

namespace fe = frontend;

// Derives static type names from expressions and uses them to find members and refuse private
// access from other classes. An expression's type leads to a class name, the class name starts a
// walk up the parents, and the member found there supplies the type of the enclosing expression,
// so the type and lookup methods call each other recursively down the expression tree. An unknown
// type anywhere makes the lookups above it find nothing, and the access checks then stay silent.
std::string Compiler::ClassNameFromType(std::string_view type) const {
  std::string resolved = ResolveType(type);
  // A member of array<C> or map<K,C> is looked up on C.
  if (resolved.starts_with("array<")) return ResolveType(ElementTypeName(resolved));
  if (resolved.starts_with("map<")) return ResolveType(MapValueTypeName(resolved));
  return classes_.contains(resolved) ? resolved : std::string();
}

namespace {

// A walk up the parents stops past the inheritance bound: a deeper chain is
// refused, and its lookups must not cost more than a chain within it.
bool InChainBound(const std::set<std::string, std::less<>>& walked) {
  // The test comes before the current class is added. With a bound of N it passes for sizes 0 to
  // N, so a walk sees at most N + 1 classes: the starting one and N ancestors.
  return walked.size() <= std::size_t(kMaxInheritance);
}

}  // namespace

// Both walks stop at a class met before, so a cycle of parents (which is
// reported elsewhere) finds nothing instead of looping.
MemberLookup Compiler::LookupFieldOnType(std::string_view type, std::string_view field) const {
  std::set<std::string, std::less<>> seen;
  // The order of the conditions matters: insert comes last because it also records the class, and
  // its false result on a repeat is what ends a cycle.
  for (std::string c = ClassNameFromType(type); !c.empty() && InChainBound(seen) && seen.insert(c).second;) {
    auto it = classes_.find(c);
    // A parent name with no class entry ends the walk as not found.
    if (it == classes_.end()) break;
    for (const auto& f : it->second.fields) {
      // The nearest class wins, so a redeclared field hides the ancestor's. The result names the
      // declaring class, not the one the walk began at, and the private checks depend on that.
      if (f.name == field) return MemberLookup{true, it->second.name, f.access, ResolveType(f.type_name), {}};
    }
    c = it->second.parent;
  }
  return {};
}

// The walk begins at class_name itself, so a caller wanting only inherited methods must pass the
// parent's name.
MemberLookup Compiler::LookupMethodOnAncestor(std::string_view class_name, std::string_view method) const {
  std::set<std::string, std::less<>> seen;
  for (std::string c(class_name); !c.empty() && InChainBound(seen) && seen.insert(c).second;) {
    auto it = classes_.find(c);
    if (it == classes_.end()) break;
    for (const auto* m : it->second.methods) {
      if (m->name.value == method) {
        // A method fills return_type and leaves type_name empty; a field does the reverse.
        return MemberLookup{true, it->second.name, m->access, {}, ResolveType(TypeName(m->return_type))};
      }
    }
    c = it->second.parent;
  }
  return {};
}

MemberLookup Compiler::LookupMethodOnType(std::string_view type, std::string_view method) const {
  return LookupMethodOnAncestor(ClassNameFromType(type), method);
}

// Only the declaring class itself may use a private member.
void Compiler::CheckFieldAccess(const fe::Expression* object, const std::string& field, std::string_view verb) {
  MemberLookup l = LookupFieldOnType(ExpressionTypeName(object), field);
  // If B inherits from A and A declares a private field x, code in B may not use x, since the
  // lookup answers A while current_class_ is B. Code in A may use x even on an object of type B.
  if (l.found && l.access == fe::Access::kPrivate && current_class_ != l.class_name) {
    AddCompileError(kCodePrivateFieldAccessDenied, kPathAccessField,
                    fmt::format("cannot {} private field '{}' of class '{}'", verb, field, l.class_name));
  }
}

void Compiler::CheckMethodAccess(const fe::Expression* object, const std::string& method) {
  MemberLookup l = LookupMethodOnType(ExpressionTypeName(object), method);
  if (l.found && l.access == fe::Access::kPrivate && current_class_ != l.class_name) {
    AddCompileError(kCodePrivateMethodAccessDenied, kPathAccessMethod,
                    fmt::format("cannot call private method '{}' of class '{}'", method, l.class_name));
  }
}

// While expression_depth_ is not zero, each node's type is worked out once and kept under its
// address; at depth zero nothing is read from or added to that store. Without it, asking again at
// each level of a long member chain would walk the rest of the chain every time. Entries hold only
// as long as the nodes live and the declarations they were derived from stay the same.
std::string Compiler::ExpressionTypeName(const fe::Expression* expr) const {
  if (expr == nullptr || expression_depth_ == 0) return ComputeExpressionTypeName(expr);
  if (auto known = expression_types_.find(expr); known != expression_types_.end()) return known->second;
  std::string type = ComputeExpressionTypeName(expr);
  // An unknown type is stored too, so an expression that yields "" is not worked out again.
  expression_types_.emplace(expr, type);
  return type;
}

std::string Compiler::ComputeExpressionTypeName(const fe::Expression* expr) const {
  if (expr == nullptr) return {};
  switch (expr->kind) {
    case fe::ExprKind::kThis: return current_class_;
    case fe::ExprKind::kIdent: {
      const std::string& name = expr->As<fe::IdentExpr>()->value;
      return name == "this" ? current_class_ : LocalOrGlobalTypeName(name);
    }
    case fe::ExprKind::kMember: {
      auto* m = expr->As<fe::MemberExpr>();
      MemberLookup l = LookupFieldOnType(ExpressionTypeName(m->object), m->member.value);
      return l.found ? l.type_name : std::string();
    }
    // A literal gives the bare name with no element type, so indexing it directly has an unknown
    // type.
    case fe::ExprKind::kArray: return "array";
    case fe::ExprKind::kMap: return "map";
    case fe::ExprKind::kNullCoalesce: {
      auto* nc = expr->As<fe::NullCoalesceExpr>();
      std::string l = ExpressionTypeName(nc->left);
      // The type is known only if both sides agree: int with int gives int, while int with an
      // unknown side gives "".
      return (!l.empty() && l == ExpressionTypeName(nc->right)) ? l : std::string();
    }
    case fe::ExprKind::kCall: return CallReturnType(*expr->As<fe::CallExpr>());
    case fe::ExprKind::kInt: return "int";
    case fe::ExprKind::kIndex: return IndexTypeName(*expr->As<fe::IndexExpr>());
    case fe::ExprKind::kOptionalChain: return ExpressionTypeName(expr->As<fe::OptionalChainExpr>()->expr);
    default: return {};
  }
}

std::string Compiler::CallReturnType(const fe::CallExpr& expr) const {
  if (expr.callee == nullptr) return {};
  if (auto* id = expr.callee->As<fe::IdentExpr>()) {
    auto it = function_infos_.find(id->value);
    // This return type is handed back as stored, while a method's has already been resolved by the
    // lookup.
    return it == function_infos_.end() ? std::string() : it->second.return_type;
  }
  if (auto* m = expr.callee->As<fe::MemberExpr>()) {
    MemberLookup l = LookupMethodOnType(ExpressionTypeName(m->object), m->member.value);
    return l.found ? l.return_type : std::string();
  }
  return {};
}

std::string Compiler::IndexTypeName(const fe::IndexExpr& expr) const {
  // Indexing a value of type array<int> gives int, and so does indexing map<string,int>. A bare
  // array or map has no element type to give.
  std::string r = ResolveType(ExpressionTypeName(expr.left));
  if (r.starts_with("array<")) return ResolveType(ElementTypeName(r));
  if (r.starts_with("map<")) return ResolveType(MapValueTypeName(r));
  return {};
}

bool Compiler::IsMapType(std::string_view type) const { return ResolveType(type) == "map" || type.starts_with("map<"); }

bool Compiler::IsMapExpression(const fe::Expression* expr) const {
  if (expr == nullptr) return false;
  switch (expr->kind) {
    case fe::ExprKind::kIdent: return IsMapType(LocalOrGlobalTypeName(expr->As<fe::IdentExpr>()->value));
    case fe::ExprKind::kNullCoalesce: {
      auto* nc = expr->As<fe::NullCoalesceExpr>();
      // One map side is enough here, unlike in ComputeExpressionTypeName, where both must agree.
      // With a map on the left and an unknown right side, this is true although the expression's
      // type name is "".
      return IsMapExpression(nc->left) || IsMapExpression(nc->right);
    }
    case fe::ExprKind::kIndex: return IsMapType(IndexTypeName(*expr->As<fe::IndexExpr>()));
    case fe::ExprKind::kMember: return IsMapType(ExpressionTypeName(expr));
    case fe::ExprKind::kMap: return true;
    case fe::ExprKind::kCall: return IsMapType(CallReturnType(*expr->As<fe::CallExpr>()));
    case fe::ExprKind::kOptionalChain: return IsMapExpression(expr->As<fe::OptionalChainExpr>()->expr);
    default: return false;
  }
}

}  // namespace zarvo::internal::script::compiler
