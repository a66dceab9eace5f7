// Statements: blocks and scopes, declarations, if, loops, return, break and
// continue. Every statement leaves the operand stack as deep as it found it.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

void Compiler::CompileStatement(const fe::Statement* stmt) {
  if (stmt == nullptr || Cut()) return;
  SetLine(stmt);
  switch (stmt->kind) {
    case fe::StmtKind::kBlock: return CompileBlock(stmt->As<fe::BlockStmt>());
    case fe::StmtKind::kExpr: return CompileExprStatement(stmt->As<fe::ExprStatement>()->expr);
    case fe::StmtKind::kVar: {
      auto* var = stmt->As<fe::VarStmt>();
      return CompileVarDecl(*var, var->name.value);
    }
    case fe::StmtKind::kIf: return CompileIf(*stmt->As<fe::IfStmt>());
    case fe::StmtKind::kWhile: return CompileWhile(*stmt->As<fe::WhileStmt>());
    case fe::StmtKind::kFor: return CompileFor(*stmt->As<fe::ForStmt>());
    case fe::StmtKind::kReturn: return CompileReturn(*stmt->As<fe::ReturnStmt>());
    case fe::StmtKind::kYield: return CompileYield(*stmt->As<fe::YieldStmt>());
    case fe::StmtKind::kWhen: return CompileWhen(*stmt->As<fe::WhenStmt>());
    case fe::StmtKind::kTry: return CompileTry(*stmt->As<fe::TryStmt>());
    case fe::StmtKind::kDefer: return CompileDefer(*stmt->As<fe::DeferStmt>());
    case fe::StmtKind::kBreak: return CompileBreakContinue(true);
    case fe::StmtKind::kContinue: return CompileBreakContinue(false);
    default:
      // Nested declarations are top-level only and skipped here.
      return;
  }
}

void Compiler::CompileBlock(const fe::BlockStmt* block) {
  ++scope_depth_;
  if (block != nullptr) {
    for (const auto* s : block->stmts) CompileStatement(s);
  }
  --scope_depth_;
  RemoveLocals(scope_depth_);
}

void Compiler::CompileExprStatement(const fe::Expression* expr) {
  if (expr == nullptr) return;
  // The fused forms and a few built-in calls push nothing; so does a form
  // that reported an error instead of emitting its code.
  bool pushed = true;
  if (auto* assign = expr->As<fe::AssignExpr>()) {
    pushed = CompileAssign(*assign, true);
  } else if (auto* call = expr->As<fe::CallExpr>()) {
    pushed = CompileCall(*call, true);
  } else {
    CompileExpression(expr);
  }
  if (pushed) EmitPopAfterExpression();
}

void Compiler::EmitPopAfterExpression() {
  if (chunk_->code.empty()) {
    Emit(Opcode::POP);
    return;
  }
  auto& last = chunk_->code.back();
  switch (last.op) {
    case Opcode::STORE_LOCAL: last.op = Opcode::STORE_LOCAL_POP; return;
    case Opcode::STORE_GLOBAL: last.op = Opcode::STORE_GLOBAL_POP; return;
    case Opcode::STORE_CELL_LOCAL: last.op = Opcode::STORE_CELL_LOCAL_POP; return;
    default: Emit(Opcode::POP);
  }
}

void Compiler::CompileVarDecl(const fe::VarStmt& var, const std::string& name) {
  std::string type = ResolveType(TypeName(var.type));
  CheckFunTypeValueAssign(type, name, var.value);
  std::string saved = expected_type_;
  expected_type_ = (type == "long" || type == "ulong" || type == "double") ? type : "";
  if (scope_depth_ > 0) {
    int slot = AddLocal(name, type);
    if (cell_names_.contains(name)) {
      // A captured variable is a cell from its declaration on; each pass of
      // a loop declares a fresh one.
      if (var.value != nullptr) {
        CompileValueAs(var.value, type);
      } else {
        EmitZeroValue(type);
      }
      SetLine(&var);
      Emit(Opcode::MAKE_CELL);
      Emit(Opcode::STORE_LOCAL_POP, slot);
      locals_[std::size_t(slot)].is_cell = true;
    } else if (var.value != nullptr) {
      CompileValueAs(var.value, type);
      SetLine(&var);
      Emit(Opcode::STORE_LOCAL_POP, slot);
    }
  } else {
    int slot = DeclareGlobal(name);
    if (var.value != nullptr) {
      CompileValueAs(var.value, type);
      SetLine(&var);
      Emit(Opcode::STORE_GLOBAL_POP, slot);
    }
  }
  expected_type_ = saved;
}

void Compiler::CompileIf(const fe::IfStmt& stmt) {
  CompileExpression(stmt.condition);
  int to_else = EmitJump(Opcode::JUMP_IF_FALSE);
  CompileBlock(stmt.consequence);
  const fe::Statement* alt = stmt.alternative;
  if (alt != nullptr && (alt->kind == fe::StmtKind::kIf || alt->kind == fe::StmtKind::kBlock)) {
    int to_end = EmitJump(Opcode::JUMP);
    PatchJump(to_else);
    if (auto* elif = alt->As<fe::IfStmt>()) {
      CompileIf(*elif);
    } else {
      CompileBlock(alt->As<fe::BlockStmt>());
    }
    PatchJump(to_end);
  } else {
    PatchJump(to_else);
  }
}

void Compiler::CompileWhile(const fe::WhileStmt& stmt) {
  int to_cond = EmitJump(Opcode::JUMP);
  int start = chunk_->Size();
  loops_.push_back(LoopContext{start, {}, {}, handler_depth_});
  CompileBlock(stmt.body);
  LoopContext loop = std::move(loops_.back());
  loops_.pop_back();
  for (int j : loop.continue_jumps) PatchJump(j);
  PatchJump(to_cond);
  EmitLoopBranch(stmt.condition, start);
  for (int j : loop.break_jumps) PatchJump(j);
}

void Compiler::CompileFor(const fe::ForStmt& stmt) {
  if (stmt.is_for_in) return CompileForIn(stmt);
  ++scope_depth_;
  CompileStatement(stmt.init);
  int to_cond = EmitJump(Opcode::JUMP);
  int start = chunk_->Size();
  loops_.push_back(LoopContext{start, {}, {}, handler_depth_});
  CompileBlock(stmt.body);
  LoopContext loop = std::move(loops_.back());
  loops_.pop_back();
  for (int j : loop.continue_jumps) PatchJump(j);
  if (stmt.update != nullptr) CompileExprStatement(stmt.update);
  PatchJump(to_cond);
  if (stmt.condition != nullptr) {
    EmitLoopBranch(stmt.condition, start);
  } else {
    Emit(Opcode::JUMP, start);
  }
  for (int j : loop.break_jumps) PatchJump(j);
  --scope_depth_;
  RemoveLocals(scope_depth_);
}

// The collection and the index live in hidden locals; the length is read
// again on every test, so a body that grows the collection is seen.
void Compiler::CompileForIn(const fe::ForStmt& stmt) {
  ++scope_depth_;
  int coll = AddLocal("__iter_coll__");
  CompileExpression(stmt.iterable);
  Emit(Opcode::STORE_LOCAL_POP, coll);
  int idx = AddLocal("__iter_idx__");
  Emit(Opcode::LOAD_CONST_INT, AddConstant(std::int32_t{0}));
  Emit(Opcode::STORE_LOCAL_POP, idx);
  int to_cond = EmitJump(Opcode::JUMP);
  int start = chunk_->Size();
  loops_.push_back(LoopContext{start, {}, {}, handler_depth_});
  int var = AddLocal(stmt.variable);  // untyped: elements have no proven type
  Emit(Opcode::LOAD_LOCAL, coll);
  Emit(Opcode::LOAD_LOCAL, idx);
  Emit(Opcode::ITER_AT);
  if (cell_names_.contains(stmt.variable)) {
    Emit(Opcode::MAKE_CELL);
    locals_[std::size_t(var)].is_cell = true;
  }
  Emit(Opcode::STORE_LOCAL_POP, var);
  CompileBlock(stmt.body);
  LoopContext loop = std::move(loops_.back());
  loops_.pop_back();
  for (int j : loop.continue_jumps) PatchJump(j);
  Emit(Opcode::LOAD_LOCAL, idx);
  Emit(Opcode::LOAD_CONST_INT, AddConstant(std::int32_t{1}));
  Emit(Opcode::ADD);
  Emit(Opcode::STORE_LOCAL_POP, idx);
  PatchJump(to_cond);
  Emit(Opcode::LOAD_LOCAL, idx);
  Emit(Opcode::LOAD_LOCAL, coll);
  Emit(Opcode::ITER_LEN);
  Emit(Opcode::LT);
  Emit(Opcode::JUMP_IF_TRUE, start);
  for (int j : loop.break_jumps) PatchJump(j);
  --scope_depth_;
  RemoveLocals(scope_depth_);
}

void Compiler::EmitLoopBranch(const fe::Expression* condition, int start) {
  auto* bin = condition == nullptr ? nullptr : condition->As<fe::BinaryExpr>();
  if (bin != nullptr && bin->op == "<") {
    auto* l = bin->left == nullptr ? nullptr : bin->left->As<fe::IdentExpr>();
    auto* r = bin->right == nullptr ? nullptr : bin->right->As<fe::IdentExpr>();
    int ls = l == nullptr ? -1 : ResolveLocal(l->value);
    int rs = r == nullptr ? -1 : ResolveLocal(r->value);
    auto is_int_local = [&](int s) {
      return s >= 0 && s <= 0xFF && !locals_[std::size_t(s)].is_cell && locals_[std::size_t(s)].type_name == "int";
    };
    if (is_int_local(ls) && is_int_local(rs) && start <= 0xFFFF) {
      SetLine(condition);
      Emit(Opcode::JUMP_IF_LOCAL_LT_LOCAL_INT, bytecode::PackLocalLocalTarget(ls, rs, start));
      return;
    }
  }
  CompileExpression(condition);
  Emit(Opcode::JUMP_IF_TRUE, start);
}

void Compiler::CompileReturn(const fe::ReturnStmt& stmt) {
  if (defer_depth_ > 0) {
    AddCompileError(kCodeReturnInDefer, kPathDefer, "return is not allowed inside a defer body");
    return;
  }
  if (stmt.value == nullptr) {
    Emit(Opcode::RETURN_VOID);
    return;
  }
  CompileValueAs(stmt.value, return_type_hint_);
  Emit(Opcode::RETURN);
}

void Compiler::CompileBreakContinue(bool is_break) {
  if (loops_.empty()) {
    if (is_break) {
      AddCompileError(kCodeBreakOutsideLoop, kPathLoop, "break outside of loop");
    } else {
      AddCompileError(kCodeContinueOutsideLoop, kPathLoop, "continue outside of loop");
    }
    return;
  }
  if (defer_depth_ > 0) {
    if (is_break) {
      AddCompileError(kCodeBreakInDefer, kPathDefer, "break is not allowed inside a defer body");
    } else {
      AddCompileError(kCodeContinueInDefer, kPathDefer, "continue is not allowed inside a defer body");
    }
    return;
  }
  // Leaving try bodies opened inside the loop drops their handlers.
  for (int d = handler_depth_; d > loops_.back().handler_depth; --d) Emit(Opcode::POP_HANDLER);
  int jump = EmitJump(Opcode::JUMP);
  (is_break ? loops_.back().break_jumps : loops_.back().continue_jumps).push_back(jump);
}

void Compiler::CompileYield(const fe::YieldStmt& stmt) {
  if (defer_depth_ > 0) {
    AddCompileError(kCodeYieldInDefer, kPathDefer, "yield is not allowed inside a defer body");
  } else if (!in_stream_fun_) {
    AddCompileError(kCodeYieldRequiresStreamFun, kPathStream, "yield is only allowed inside stream fun");
  } else if (handler_depth_ > 0) {
    // A suspended stream cannot carry its catch handlers across the pause.
    AddCompileError(kCodeYieldDisallowedInTry, kPathStream,
                    "yield is not allowed inside a try block: the catch context cannot be preserved across a stream "
                    "suspension; move the error-prone segment into a helper fun and yield its result");
  } else if (stmt.value == nullptr) {
    AddCompileError(kCodeYieldValueRequired, kPathStream, "yield requires a value");
  } else {
    CompileExpression(stmt.value);
    Emit(Opcode::YIELD);
  }
}

// Cases are tried in order against the subject held in a hidden local; the
// first match runs and there is no fall-through. A case with several values
// repeats its guard and body once per value. A type case binds its name to
// the subject for its guard and body.
void Compiler::CompileWhen(const fe::WhenStmt& stmt) {
  CompileExpression(stmt.expr);
  int subject = AddLocal("__when__");
  Emit(Opcode::STORE_LOCAL_POP, subject);
  std::vector<int> to_end;
  auto arm = [&](auto&& test, const fe::CaseClause& clause, const std::string& bound) {
    test();
    int next = EmitJump(Opcode::JUMP_IF_FALSE);
    ++scope_depth_;
    if (!bound.empty()) {
      // The type test lets longs and enum values pass as int and doubles as
      // float, so those two names prove nothing about the value.
      std::string type = ResolveType(TypeName(clause.type_annotation));
      int slot = AddLocal(bound, (type == "int" || type == "float") ? std::string() : type);
      Emit(Opcode::LOAD_LOCAL, subject);
      if (cell_names_.contains(bound)) {
        Emit(Opcode::MAKE_CELL);
        locals_[std::size_t(slot)].is_cell = true;
      }
      Emit(Opcode::STORE_LOCAL_POP, slot);
    }
    int guard_fail = -1;
    if (clause.guard != nullptr) {
      CompileExpression(clause.guard);
      guard_fail = EmitJump(Opcode::JUMP_IF_FALSE);
    }
    CompileBlock(clause.body);
    --scope_depth_;
    RemoveLocals(scope_depth_);
    to_end.push_back(EmitJump(Opcode::JUMP));
    PatchJump(next);
    if (guard_fail >= 0) PatchJump(guard_fail);
  };
  for (const fe::CaseClause* clause : stmt.cases) {
    if (clause == nullptr) continue;
    for (const fe::Expression* value : clause->values) {
      arm(
          [&] {
            Emit(Opcode::LOAD_LOCAL, subject);
            CompileExpression(value);
            Emit(Opcode::EQ);
          },
          *clause, std::string());
    }
    if (!clause->variable.empty() && clause->type_annotation != nullptr) {
      arm(
          [&] {
            Emit(Opcode::LOAD_LOCAL, subject);
            Emit(Opcode::IS_TYPE, AddConstant(clause->type_annotation->name));
          },
          *clause, clause->variable);
    }
  }
  if (stmt.default_case != nullptr) CompileBlock(stmt.default_case);
  for (int j : to_end) PatchJump(j);
}

// The catch body lies outside the handler; the error arrives as a map.
void Compiler::CompileTry(const fe::TryStmt& stmt) {
  int handler = EmitJump(Opcode::PUSH_HANDLER);
  ++handler_depth_;
  CompileBlock(stmt.body);
  --handler_depth_;
  Emit(Opcode::POP_HANDLER);
  int to_end = EmitJump(Opcode::JUMP);
  PatchJump(handler);
  ++scope_depth_;
  int err = AddLocal(stmt.catch_var.value.empty() ? "__err__" : stmt.catch_var.value, "map");
  if (cell_names_.contains(stmt.catch_var.value)) {
    Emit(Opcode::MAKE_CELL);
    locals_[std::size_t(err)].is_cell = true;
  }
  Emit(Opcode::STORE_LOCAL_POP, err);
  CompileBlock(stmt.catch_body);
  --scope_depth_;
  RemoveLocals(scope_depth_);
  PatchJump(to_end);
}

// The body is registered and jumped over; it runs when the function returns.
void Compiler::CompileDefer(const fe::DeferStmt& stmt) {
  if (defer_depth_ > 0) {
    AddCompileError(kCodeDeferInDefer, kPathDefer, "defer cannot be nested inside a defer body");
    return;
  }
  int body = EmitJump(Opcode::PUSH_DEFER);
  int over = EmitJump(Opcode::JUMP);
  PatchJump(body);
  ++defer_depth_;
  CompileBlock(stmt.body);
  --defer_depth_;
  Emit(Opcode::END_DEFER);
  PatchJump(over);
}

}  // namespace zarvo::internal::script::compiler
