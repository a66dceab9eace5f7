// Named functions, lambdas and the capture analysis behind closures.
//
// A variable that a nested lambda uses lives in a capture cell from its
// declaration on, and the closure receives that very cell, so the function
// and every closure over the variable see each other's writes. The analysis
// below finds those variables: the names a body declares (anywhere in it)
// that are free in some lambda nested in it, at any depth.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

namespace {

using NameSet = std::set<std::string, std::less<>>;

void CollectDeclaredNames(const fe::Statement* stmt, NameSet& declared);

void CollectDeclaredInBlock(const fe::BlockStmt* block, NameSet& declared) {
  if (block == nullptr) return;
  for (const auto* s : block->stmts) CollectDeclaredNames(s, declared);
}

// Every nested body is searched, loop and case bodies included, so a
// variable is shared with its closures wherever it is declared.
void CollectDeclaredNames(const fe::Statement* stmt, NameSet& declared) {
  if (stmt == nullptr) return;
  switch (stmt->kind) {
    case fe::StmtKind::kBlock: return CollectDeclaredInBlock(stmt->As<fe::BlockStmt>(), declared);
    case fe::StmtKind::kVar:
      if (auto* v = stmt->As<fe::VarStmt>(); !v->name.value.empty()) declared.insert(v->name.value);
      return;
    case fe::StmtKind::kWhile: return CollectDeclaredInBlock(stmt->As<fe::WhileStmt>()->body, declared);
    case fe::StmtKind::kIf: {
      auto* s = stmt->As<fe::IfStmt>();
      CollectDeclaredInBlock(s->consequence, declared);
      return CollectDeclaredNames(s->alternative, declared);
    }
    case fe::StmtKind::kTry: {
      auto* s = stmt->As<fe::TryStmt>();
      CollectDeclaredInBlock(s->body, declared);
      if (!s->catch_var.value.empty()) declared.insert(s->catch_var.value);
      return CollectDeclaredInBlock(s->catch_body, declared);
    }
    case fe::StmtKind::kDefer: return CollectDeclaredInBlock(stmt->As<fe::DeferStmt>()->body, declared);
    case fe::StmtKind::kFor: {
      auto* s = stmt->As<fe::ForStmt>();
      if (s->is_for_in && !s->variable.empty()) declared.insert(s->variable);
      CollectDeclaredNames(s->init, declared);
      return CollectDeclaredInBlock(s->body, declared);
    }
    case fe::StmtKind::kWhen: {
      auto* s = stmt->As<fe::WhenStmt>();
      for (const auto* c : s->cases) {
        if (c == nullptr) continue;
        if (!c->variable.empty()) declared.insert(c->variable);
        CollectDeclaredInBlock(c->body, declared);
      }
      return CollectDeclaredInBlock(s->default_case, declared);
    }
    default: return;
  }
}

class FreeNames {
 public:
  FreeNames(const NameSet& declared, NameSet& free) : declared_(declared), free_(free) {}

  void Block(const fe::BlockStmt* block) {
    if (block == nullptr) return;
    for (const auto* s : block->stmts) Stmt(s);
  }

  void Stmt(const fe::Statement* stmt) {
    if (stmt == nullptr) return;
    switch (stmt->kind) {
      case fe::StmtKind::kBlock: return Block(stmt->As<fe::BlockStmt>());
      case fe::StmtKind::kWhen: {
        auto* s = stmt->As<fe::WhenStmt>();
        Expr(s->expr);
        for (const auto* c : s->cases) {
          if (c == nullptr) continue;
          for (const auto* v : c->values) Expr(v);
          Expr(c->guard);
          Block(c->body);
        }
        return Block(s->default_case);
      }
      case fe::StmtKind::kVar: return Expr(stmt->As<fe::VarStmt>()->value);
      case fe::StmtKind::kReturn: return Expr(stmt->As<fe::ReturnStmt>()->value);
      case fe::StmtKind::kYield: return Expr(stmt->As<fe::YieldStmt>()->value);
      case fe::StmtKind::kExpr: return Expr(stmt->As<fe::ExprStatement>()->expr);
      case fe::StmtKind::kWhile: {
        auto* s = stmt->As<fe::WhileStmt>();
        Expr(s->condition);
        return Block(s->body);
      }
      case fe::StmtKind::kDefer: return Block(stmt->As<fe::DeferStmt>()->body);
      case fe::StmtKind::kFor: {
        auto* s = stmt->As<fe::ForStmt>();
        Stmt(s->init);
        Expr(s->condition);
        Expr(s->update);
        Expr(s->iterable);
        return Block(s->body);
      }
      case fe::StmtKind::kIf: {
        auto* s = stmt->As<fe::IfStmt>();
        Expr(s->condition);
        Block(s->consequence);
        return Stmt(s->alternative);
      }
      case fe::StmtKind::kTry: {
        auto* s = stmt->As<fe::TryStmt>();
        Block(s->body);
        return Block(s->catch_body);
      }
      default: return;
    }
  }

  void Expr(const fe::Expression* expr) {
    if (expr == nullptr) return;
    switch (expr->kind) {
      case fe::ExprKind::kIdent: return Use(expr->As<fe::IdentExpr>()->value);
      case fe::ExprKind::kThis: return Use("this");
      case fe::ExprKind::kUnary: return Expr(expr->As<fe::UnaryExpr>()->right);
      case fe::ExprKind::kBinary: {
        auto* e = expr->As<fe::BinaryExpr>();
        Expr(e->left);
        return Expr(e->right);
      }
      case fe::ExprKind::kNullCoalesce: {
        auto* e = expr->As<fe::NullCoalesceExpr>();
        Expr(e->left);
        return Expr(e->right);
      }
      case fe::ExprKind::kTypeCast: return Expr(expr->As<fe::TypeCastExpr>()->left);
      case fe::ExprKind::kTypeCheck: return Expr(expr->As<fe::TypeCheckExpr>()->left);
      case fe::ExprKind::kIndex: {
        auto* e = expr->As<fe::IndexExpr>();
        Expr(e->left);
        return Expr(e->index);
      }
      case fe::ExprKind::kAssign: {
        auto* e = expr->As<fe::AssignExpr>();
        Expr(e->target);
        return Expr(e->value);
      }
      case fe::ExprKind::kMember: return Expr(expr->As<fe::MemberExpr>()->object);
      case fe::ExprKind::kCall: {
        auto* e = expr->As<fe::CallExpr>();
        Expr(e->callee);
        for (const auto* a : e->arguments) Expr(a);
        return;
      }
      case fe::ExprKind::kNew:
        for (const auto* a : expr->As<fe::NewExpr>()->arguments) Expr(a);
        return;
      case fe::ExprKind::kSuper:
        // A super call runs on the receiver, so a lambda using it needs this.
        Use("this");
        for (const auto* a : expr->As<fe::SuperExpr>()->arguments) Expr(a);
        return;
      case fe::ExprKind::kStruct:
        for (const auto& f : expr->As<fe::StructLiteral>()->fields) Expr(f.value);
        return;
      case fe::ExprKind::kArray:
        for (const auto* e : expr->As<fe::ArrayLiteral>()->elements) Expr(e);
        return;
      case fe::ExprKind::kMap:
        for (const auto& p : expr->As<fe::MapLiteral>()->pairs) {
          Expr(p.key);
          Expr(p.value);
        }
        return;
      case fe::ExprKind::kOptionalChain: return Expr(expr->As<fe::OptionalChainExpr>()->expr);
      case fe::ExprKind::kLambda: return Lambda(*expr->As<fe::LambdaExpr>());
      default: return;
    }
  }

  // The names free in a nested lambda, relative to its own declarations.
  void Lambda(const fe::LambdaExpr& lambda) {
    NameSet inner;
    for (const auto& p : lambda.params) inner.insert(p.name.value);
    CollectDeclaredInBlock(lambda.body, inner);
    FreeNames walk(inner, free_);
    walk.Block(lambda.body);
    walk.Expr(lambda.expr_body);
  }

 private:
  void Use(const std::string& name) {
    if (!declared_.contains(name)) free_.insert(name);
  }

  const NameSet& declared_;
  NameSet& free_;
};

struct BodyNames {
  NameSet declared;
  NameSet free;
};

BodyNames AnalyseBody(const std::vector<fe::Param>& params, const fe::BlockStmt* body, const fe::Expression* expr_body,
                      bool is_method) {
  BodyNames names;
  for (const auto& p : params) names.declared.insert(p.name.value);
  if (is_method) names.declared.insert("this");
  CollectDeclaredInBlock(body, names.declared);
  FreeNames walk(names.declared, names.free);
  walk.Block(body);
  walk.Expr(expr_body);
  return names;
}

// The declared names that some nested lambda uses; the receiver never
// becomes a cell.
NameSet CellNamesOf(const BodyNames& names) {
  NameSet cells;
  for (const auto& n : names.free) {
    if (n != "this" && names.declared.contains(n)) cells.insert(n);
  }
  return cells;
}

}  // namespace

std::set<std::string, std::less<>> Compiler::ComputeFunctionCaptures(const std::vector<fe::Param>& params,
                                                                     const fe::BlockStmt* body,
                                                                     const fe::Expression* expr_body,
                                                                     bool is_method) const {
  return CellNamesOf(AnalyseBody(params, body, expr_body, is_method));
}

void Compiler::BoxCapturedParams(const std::vector<fe::Param>& params) {
  for (const auto& p : params) {
    if (!cell_names_.contains(p.name.value)) continue;
    int slot = ResolveLocal(p.name.value);
    if (slot < 0 || locals_[std::size_t(slot)].is_cell) continue;
    Emit(Opcode::LOAD_LOCAL, slot);
    Emit(Opcode::MAKE_CELL);
    Emit(Opcode::STORE_LOCAL_POP, slot);
    locals_[std::size_t(slot)].is_cell = true;
  }
}

void Compiler::CompileFunction(const fe::FunStmt& fn, const std::string& name) {
  FunctionState saved = SaveFunctionState();
  chunk_ = NewFunctionChunk(name);
  scope_depth_ = 1;
  cell_names_ = ComputeFunctionCaptures(fn.params, fn.body, fn.expr_body, false);
  for (const auto& p : fn.params) AddLocal(p.name.value, ResolveType(TypeName(p.type)));
  BoxCapturedParams(fn.params);
  in_stream_fun_ = fn.is_stream;
  std::string ret = ResolveType(TypeName(fn.return_type));
  return_type_hint_ = (ret == "long" || ret == "ulong" || ret == "double") ? ret : "";
  if (fn.body != nullptr && !fn.body->stmts.empty()) {
    CompileBlock(fn.body);
  } else if (fn.expr_body != nullptr) {
    CompileValueAs(fn.expr_body, return_type_hint_);
    Emit(Opcode::RETURN);
  }
  // Falling off the end returns nothing.
  Emit(Opcode::RETURN_VOID);
  chunk_->local_count = max_locals_;
  PutFunction(name, chunk_);
  FunctionInfo info{name, int(fn.params.size()), {}, max_locals_, TypeName(fn.return_type)};
  for (const auto& p : fn.params) info.param_types.push_back(TypeName(p.type));
  PutFunctionInfo(name, std::move(info));
  RestoreFunctionState(std::move(saved));
}

// The closure's frame holds the parameters, then one cell per captured
// variable in ascending name order; the creating code pushes those cells
// (the enclosing variable's own cell, or a fresh one holding a copy when
// the variable is no cell) and MAKE_CLOSURE takes them.
void Compiler::CompileLambda(const fe::LambdaExpr& lambda) {
  std::string name = fmt::format("lambda${}", lambda_count_++);
  BodyNames names = AnalyseBody(lambda.params, lambda.body, lambda.expr_body, false);

  // A name the lambda declares itself (a parameter or one of its locals) is
  // not taken from outside, or the capture slot would hide the parameter.
  std::vector<std::string> captures;
  for (const auto& n : names.free) {
    if (names.declared.contains(n)) continue;
    if (n == "this" ? (!current_class_.empty() && ResolveLocal("this") >= 0) : ResolveLocal(n) >= 0) {
      captures.push_back(n);
    }
  }
  std::vector<std::string> capture_types;
  for (const auto& n : captures) {
    capture_types.push_back(n == "this" ? current_class_ : locals_[std::size_t(ResolveLocal(n))].type_name);
  }

  FunctionState saved = SaveFunctionState();
  chunk_ = NewFunctionChunk(name);
  scope_depth_ = 1;
  cell_names_ = CellNamesOf(names);
  std::string ret = ResolveType(TypeName(lambda.return_type));
  return_type_hint_ = (ret == "long" || ret == "ulong" || ret == "double") ? ret : "";
  for (const auto& p : lambda.params) AddLocal(p.name.value, ResolveType(TypeName(p.type)));
  for (std::size_t i = 0; i < captures.size(); ++i) {
    int slot = AddLocal(captures[i], capture_types[i]);
    locals_[std::size_t(slot)].is_cell = true;
  }
  BoxCapturedParams(lambda.params);
  if (lambda.body != nullptr && !lambda.body->stmts.empty()) {
    CompileBlock(lambda.body);
    // An explicit end, so that the frame's defers run on this path too.
    Emit(Opcode::RETURN_VOID);
  } else if (lambda.expr_body != nullptr) {
    CompileValueAs(lambda.expr_body, return_type_hint_);
    Emit(Opcode::RETURN);
  } else {
    Emit(Opcode::RETURN_VOID);
  }
  chunk_->local_count = max_locals_;
  ChunkPtr lambda_chunk = chunk_;
  FunctionInfo info{name, int(lambda.params.size() + captures.size()), {}, max_locals_, ret};
  for (const auto& p : lambda.params) info.param_types.push_back(TypeName(p.type));
  PutFunction(name, lambda_chunk);
  PutFunctionInfo(name, std::move(info));
  RestoreFunctionState(std::move(saved));

  SetLine(&lambda);
  int id = chunk_->AddFunction(name, lambda_chunk);
  for (const auto& n : captures) {
    int slot = ResolveLocal(n);
    Emit(Opcode::LOAD_LOCAL, slot);
    if (!locals_[std::size_t(slot)].is_cell) Emit(Opcode::MAKE_CELL);
  }
  EmitPacked(Opcode::MAKE_CLOSURE, id, int(captures.size()));
}

}  // namespace zarvo::internal::script::compiler
