// Text forms of syntax trees for tests.
#include "zarvo/internal/script/frontend/testing/dump.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zarvo/diagnostics/multi_error.h"

namespace zarvo::internal::script::frontend::testing {
namespace {

// Puts a space before each item and not between items, so callers add no separator and an empty
// list adds nothing: a call prints as "(call f a b)" or "(call f)", and an array as "[ 1 2]".
std::string List(const std::vector<Expression*>& items) {
  std::string out;
  for (const Expression* e : items) {
    out += ' ';
    out += Dump(e);
  }
  return out;
}

// A parameter without a type prints as its bare name, as in "(a:int b)", and not with the "_" used
// for other absent parts.
std::string Params(const std::vector<Param>& params) {
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ' ';
    out += params[i].name.value;
    if (params[i].type != nullptr) out += ":" + Dump(params[i].type);
  }
  return out + ")";
}

// Gives an absent block the same "_" as other absent nodes; a present one goes through the
// statement overload and its block case.
std::string Block(const BlockStmt* b) { return b == nullptr ? "_" : Dump(b); }

}  // namespace

// Function types and named types print differently: "fun(int,string):bool" against
// "map<string,array<int>>". A function type without a return type ends at its parenthesis. "?"
// marks an annotation that exists but has no name, which keeps it distinct from "_" for no
// annotation.
std::string Dump(const TypeAnnotation* t) {
  if (t == nullptr) return "_";
  if (t->is_fun) {
    std::string out = "fun(";
    for (std::size_t i = 0; i < t->fun_params.size(); ++i) {
      if (i > 0) out += ",";
      out += Dump(t->fun_params[i]);
    }
    out += ")";
    if (t->fun_return != nullptr) out += ":" + Dump(t->fun_return);
    return out;
  }
  std::string out = t->name.empty() ? "?" : t->name;
  if (!t->params.empty()) {
    out += "<";
    for (std::size_t i = 0; i < t->params.size(); ++i) {
      if (i > 0) out += ",";
      out += Dump(t->params[i]);
    }
    out += ">";
  }
  return out;
}

// Operators print in brackets around their operands, so grouping shows without precedence rules:
// "(+ a (* b c))" and "(* (+ a b) c)" are different trees. A null child prints as "_", so a tree
// with gaps can still be dumped. The function recurses once per level, so stack use grows with the
// height of the tree.
std::string Dump(const Expression* e) {
  if (e == nullptr) return "_";
  switch (e->kind) {
    case ExprKind::kInt: return fmt::format("{}", e->As<IntLiteral>()->value);
    // The "f" suffix keeps a float apart from an int of the same value.
    case ExprKind::kFloat: return fmt::format("{}f", e->As<FloatLiteral>()->value);
    // The value is written as the node holds it, with no escaping, so a quote or line break inside
    // it appears raw in the dump.
    case ExprKind::kString: return fmt::format("\"{}\"", e->As<StringLiteral>()->value);
    case ExprKind::kBool: return e->As<BoolLiteral>()->value ? "true" : "false";
    case ExprKind::kNull: return "null";
    case ExprKind::kThis: return "this";
    case ExprKind::kIdent: return e->As<IdentExpr>()->value;
    case ExprKind::kBinary: {
      const auto* b = e->As<BinaryExpr>();
      return fmt::format("({} {} {})", b->op, Dump(b->left), Dump(b->right));
    }
    case ExprKind::kUnary: {
      const auto* u = e->As<UnaryExpr>();
      return fmt::format("({} {})", u->op, Dump(u->right));
    }
    case ExprKind::kCall: {
      const auto* c = e->As<CallExpr>();
      return fmt::format("(call {}{})", Dump(c->callee), List(c->arguments));
    }
    // The operator shows whether this access is optional: "(?. o b)" or "(. o b)".
    case ExprKind::kMember: {
      const auto* m = e->As<MemberExpr>();
      return fmt::format("({} {} {})", m->optional ? "?." : ".", Dump(m->object), m->member.value);
    }
    case ExprKind::kNullCoalesce: {
      const auto* n = e->As<NullCoalesceExpr>();
      return fmt::format("(?? {} {})", Dump(n->left), Dump(n->right));
    }
    // The chain node gets its own wrapper, so a test can see where an optional chain ends as well
    // as which accesses in it are optional.
    case ExprKind::kOptionalChain: return fmt::format("(chain {})", Dump(e->As<OptionalChainExpr>()->expr));
    case ExprKind::kIndex: {
      const auto* i = e->As<IndexExpr>();
      return fmt::format("(index {} {})", Dump(i->left), Dump(i->index));
    }
    case ExprKind::kAssign: {
      const auto* a = e->As<AssignExpr>();
      return fmt::format("(= {} {})", Dump(a->target), Dump(a->value));
    }
    // A check holds its type as a plain name, printed as it is, whereas the cast below holds a
    // full annotation and goes through the type overload.
    case ExprKind::kTypeCheck: {
      const auto* t = e->As<TypeCheckExpr>();
      return fmt::format("(is {} {})", Dump(t->left), t->type_name);
    }
    case ExprKind::kTypeCast: {
      const auto* t = e->As<TypeCastExpr>();
      return fmt::format("(as {} {})", Dump(t->left), Dump(t->target));
    }
    case ExprKind::kArray: return fmt::format("[{}]", List(e->As<ArrayLiteral>()->elements));
    // Pairs keep the order of the literal, each with a space before it, as in "(map a:1 b:2)"; an
    // empty map is "(map)".
    case ExprKind::kMap: {
      std::string out = "(map";
      for (const MapPair& p : e->As<MapLiteral>()->pairs) out += " " + Dump(p.key) + ":" + Dump(p.value);
      return out + ")";
    }
    // The zero-fill mark comes after the fields, as in "Point{ x:1 ..}".
    case ExprKind::kStruct: {
      const auto* s = e->As<StructLiteral>();
      std::string out = s->type_name + "{";
      for (const StructFieldInit& f : s->fields) out += " " + f.name + ":" + Dump(f.value);
      if (s->has_zero_fill) out += " ..";
      return out + "}";
    }
    case ExprKind::kNew: {
      const auto* n = e->As<NewExpr>();
      return fmt::format("(new {}{})", n->class_name, List(n->arguments));
    }
    // With a method name this gives "(super.init a)", and without one "(super a)".
    case ExprKind::kSuper: {
      const auto* s = e->As<SuperExpr>();
      return fmt::format("(super{}{})", s->method ? "." + s->method->value : "", List(s->arguments));
    }
    // A block body wins over an expression body, and its braces tell the two apart: "(lambda (a)
    // {return a})" against "(lambda (a) a)". If both are null, the body prints as "_".
    case ExprKind::kLambda: {
      const auto* l = e->As<LambdaExpr>();
      std::string out = "(lambda " + Params(l->params);
      if (l->return_type != nullptr) out += ":" + Dump(l->return_type);
      out += " " + (l->body != nullptr ? Dump(l->body) : Dump(l->expr_body));
      return out + ")";
    }
  }
  return "?";
}

// Works like the expression overload, with "_" for null, but follows the look of the source more
// closely. Nested statements, expressions and types go through the matching overload, so a change
// to one form shows in the dump of whatever contains it.
std::string Dump(const Statement* s) {
  if (s == nullptr) return "_";
  switch (s->kind) {
    case StmtKind::kPackage: return "package " + s->As<PackageStmt>()->name;
    case StmtKind::kImport: {
      const auto* i = s->As<ImportStmt>();
      return fmt::format("{}{}{} from {}", i->re_export ? "export " : "import ", i->name,
                         i->alias.empty() ? "" : " as " + i->alias, i->path);
    }
    // Modifiers are written in this fixed order, whatever their order in the source, so expected
    // texts must follow it. A function with neither kind of body ends after its signature; an
    // expression body is marked by " = ".
    case StmtKind::kFun: {
      const auto* f = s->As<FunStmt>();
      std::string out;
      if (f->exported) out += "export ";
      if (f->access == Access::kPrivate) out += "private ";
      if (f->is_override) out += "override ";
      if (f->is_open) out += "open ";
      if (f->is_stream) out += "stream ";
      out += "fun " + f->name.value + Params(f->params);
      if (f->return_type != nullptr) out += ":" + Dump(f->return_type);
      if (f->body != nullptr) out += " " + Dump(f->body);
      if (f->expr_body != nullptr) out += " = " + Dump(f->expr_body);
      return out;
    }
    case StmtKind::kStruct: {
      const auto* st = s->As<StructStmt>();
      std::string out = st->exported ? "export " : "";
      // An id of 0 counts as no schema and prints nothing.
      if (st->schema_id != 0) out += fmt::format("@schema({}) ", st->schema_id);
      if (st->is_component) out += "@component ";
      out += "struct " + st->name.value + " {";
      for (const FieldDecl& f : st->fields) {
        out += fmt::format(" {}{}:{}", f.optional ? "optional " : "", f.name.value, Dump(f.type));
      }
      return out + " }";
    }
    case StmtKind::kEnum: {
      const auto* en = s->As<EnumStmt>();
      // The std::string is needed here: the conditional gives a character pointer, and two such
      // pointers cannot be added. The same holds for the class, interface, var and type alias
      // cases.
      std::string out = (en->exported ? "export " : "") + std::string("enum ") + en->name.value + " {";
      for (const EnumMember& m : en->members) {
        out += " " + m.name.value;
        // Only a member with a value of its own shows one, as in "enum Color { Red=1 Green }", so
        // an explicit 0 is still visible.
        if (m.has_value) out += fmt::format("={}", m.value);
      }
      return out + " }";
    }
    // The parent follows a colon and each interface a comma, as in "class Dog : Animal, Pet {".
    // Fields print before methods, so the dump does not show how the two were mixed in the source.
    case StmtKind::kClass: {
      const auto* c = s->As<ClassStmt>();
      std::string out = (c->is_open ? "open " : "") + std::string("class ") + c->name.value;
      if (c->parent) out += " : " + c->parent->value;
      for (const Ident& i : c->implements) out += ", " + i.value;
      out += " {";
      for (const FieldDecl& f : c->fields) {
        out += fmt::format(" {}{}{}:{}", f.access == Access::kPrivate ? "private " : "", f.optional ? "optional " : "",
                           f.name.value, Dump(f.type));
      }
      // Methods are function statements, so they print with their modifiers through the function
      // case above.
      for (const FunStmt* m : c->methods) out += " " + Dump(m);
      return out + " }";
    }
    // Method signatures are not statements, so their form is spelled out here. A body is added
    // only where the signature has one.
    case StmtKind::kInterface: {
      const auto* i = s->As<InterfaceStmt>();
      std::string out = (i->exported ? "export " : "") + std::string("interface ") + i->name.value + " {";
      for (const MethodSignature& m : i->methods) {
        out += " fun " + m.name.value + Params(m.params);
        if (m.return_type != nullptr) out += ":" + Dump(m.return_type);
        if (m.body != nullptr) out += " " + Dump(m.body);
      }
      return out + " }";
    }
    // The type is always written, so a variable declared without one reads "var x:_ = 1". A
    // missing value leaves out the " = " part.
    case StmtKind::kVar: {
      const auto* v = s->As<VarStmt>();
      std::string out = (v->exported ? "export " : "") + std::string("var ") + v->name.value + ":" + Dump(v->type);
      if (v->value != nullptr) out += " = " + Dump(v->value);
      return out;
    }
    case StmtKind::kTypeAlias: {
      const auto* t = s->As<TypeAliasStmt>();
      return (t->exported ? "export " : "") + std::string("type ") + t->name.value + " = " + Dump(t->alias);
    }
    // The separator goes between statements only: "{a; b}" for two and "{}" for none.
    case StmtKind::kBlock: {
      std::string out = "{";
      const auto& stmts = s->As<BlockStmt>()->stmts;
      for (std::size_t i = 0; i < stmts.size(); ++i) out += (i > 0 ? "; " : "") + Dump(stmts[i]);
      return out + "}";
    }
    // The null test makes an empty return print as "return" and not "return _"; yield does the
    // same.
    case StmtKind::kReturn: {
      const Expression* v = s->As<ReturnStmt>()->value;
      return v == nullptr ? "return" : "return " + Dump(v);
    }
    case StmtKind::kYield: {
      const Expression* v = s->As<YieldStmt>()->value;
      return v == nullptr ? "yield" : "yield " + Dump(v);
    }
    // Adds no mark of its own, so an expression statement reads just like its expression.
    case StmtKind::kExpr: return Dump(s->As<ExprStatement>()->expr);
    case StmtKind::kIf: {
      const auto* i = s->As<IfStmt>();
      std::string out = "if " + Dump(i->condition) + " " + Block(i->consequence);
      // The alternative is dumped as a statement, so it may be a block or another if, which gives
      // "else if" without a case of its own.
      if (i->alternative != nullptr) out += " else " + Dump(i->alternative);
      return out;
    }
    case StmtKind::kWhile: {
      const auto* w = s->As<WhileStmt>();
      return "while " + Dump(w->condition) + " " + Block(w->body);
    }
    // The two loop forms share one node, and is_for_in decides which of its fields are read. In
    // the counting form absent parts keep their place, so an endless loop with an empty body reads
    // "for _; _; _ {}".
    case StmtKind::kFor: {
      const auto* f = s->As<ForStmt>();
      if (f->is_for_in) return "for " + f->variable + " in " + Dump(f->iterable) + " " + Block(f->body);
      return "for " + Dump(f->init) + "; " + Dump(f->condition) + "; " + Dump(f->update) + " " + Block(f->body);
    }
    // A case can print a typed variable, then its values, then its guard, then its body: " case
    // s:string when g {}" or " case 1 2 {}". The variable is shown only together with a type.
    case StmtKind::kWhen: {
      const auto* w = s->As<WhenStmt>();
      std::string out = "when " + Dump(w->expr) + " {";
      for (const CaseClause* c : w->cases) {
        out += " case";
        if (c->type_annotation != nullptr) out += " " + c->variable + ":" + Dump(c->type_annotation);
        out += List(c->values);
        if (c->guard != nullptr) out += " when " + Dump(c->guard);
        out += " " + Block(c->body);
      }
      if (w->default_case != nullptr) out += " else " + Block(w->default_case);
      return out + " }";
    }
    case StmtKind::kBreak: return "break";
    case StmtKind::kContinue: return "continue";
    case StmtKind::kTry: {
      const auto* t = s->As<TryStmt>();
      return "try " + Block(t->body) + " catch " + t->catch_var.value + " " + Block(t->catch_body);
    }
    case StmtKind::kDefer: return "defer " + Block(s->As<DeferStmt>()->body);
  }
  return "?";
}

// Uses a different separator from the "; " of a block, so top-level statements stand out from
// nested ones. An empty program gives an empty string.
std::string DumpStmts(const Program& p) {
  std::string out;
  for (std::size_t i = 0; i < p.stmts.size(); ++i) out += (i > 0 ? " | " : "") + Dump(p.stmts[i]);
  return out;
}

// Null parts of a multi-error are skipped, so the result can be shorter than the list of parts.
// Parts are not opened further: each gives one text, in the order held.
std::vector<std::string> ErrorTexts(const std::optional<base::Error>& err) {
  if (!err) return {};
  if (const auto* multi = err->As<diagnostics::MultiError>()) {
    std::vector<std::string> out;
    for (const auto& e : multi->Unwrap()) {
      if (e) out.push_back(e->Text());
    }
    return out;
  }
  return {err->Text()};
}

}  // namespace zarvo::internal::script::frontend::testing
