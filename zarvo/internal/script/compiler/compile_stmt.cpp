// Statements: blocks and scopes, declarations, if, loops, return, break and
// continue. Every statement leaves the operand stack as deep as it found it.
#include <fmt/format.h>

#include "zarvo/internal/script/compiler/compiler.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

void Compiler::CompileStatement(const fe::Statement* stmt) {
  if (stmt == nullptr) return;
  SetLine(stmt);
  switch (stmt->kind) {
    case fe::StmtKind::kBlock:
      return CompileBlock(stmt->As<fe::BlockStmt>());
    case fe::StmtKind::kExpr:
      return CompileExprStatement(stmt->As<fe::ExprStatement>()->expr);
    case fe::StmtKind::kVar: {
      auto* var = stmt->As<fe::VarStmt>();
      return CompileVarDecl(*var, var->name.value);
    }
    case fe::StmtKind::kIf:
      return CompileIf(*stmt->As<fe::IfStmt>());
    case fe::StmtKind::kWhile:
      return CompileWhile(*stmt->As<fe::WhileStmt>());
    case fe::StmtKind::kFor:
      return CompileFor(*stmt->As<fe::ForStmt>());
    case fe::StmtKind::kReturn:
      return CompileReturn(*stmt->As<fe::ReturnStmt>());
    case fe::StmtKind::kBreak:
      return CompileBreakContinue(true);
    case fe::StmtKind::kContinue:
      return CompileBreakContinue(false);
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
  if (auto* assign = expr->As<fe::AssignExpr>()) {
    int before = chunk_->Size();
    CompileAssign(*assign, true);
    // A fused assignment pushed nothing; an assignment that reported an
    // error emitted no store and pushed nothing either.
    if (chunk_->Size() == before) return;
    Opcode last = chunk_->code.back().op;
    if (last == Opcode::INC_LOCAL_INT || last == Opcode::DEC_LOCAL_INT || last == Opcode::ADD_LOCAL_LOCAL_INT ||
        last == Opcode::CONCAT_LOCAL_CONST) {
      return;
    }
  } else {
    CompileExpression(expr);
  }
  EmitPopAfterExpression();
}

void Compiler::EmitPopAfterExpression() {
  if (chunk_->code.empty()) {
    Emit(Opcode::POP);
    return;
  }
  auto& last = chunk_->code.back();
  switch (last.op) {
    case Opcode::STORE_LOCAL:
      last.op = Opcode::STORE_LOCAL_POP;
      return;
    case Opcode::STORE_GLOBAL:
      last.op = Opcode::STORE_GLOBAL_POP;
      return;
    case Opcode::STORE_CELL_LOCAL:
      last.op = Opcode::STORE_CELL_LOCAL_POP;
      return;
    default:
      Emit(Opcode::POP);
  }
}

void Compiler::CompileVarDecl(const fe::VarStmt& var, const std::string& name) {
  std::string type = ResolveType(TypeName(var.type));
  std::string saved = expected_type_;
  expected_type_ = (type == "long" || type == "ulong" || type == "double") ? type : "";
  if (scope_depth_ > 0) {
    int slot = AddLocal(name, type);
    if (var.value != nullptr) {
      CompileExpression(var.value);
      SetLine(&var);
      Emit(Opcode::STORE_LOCAL_POP, slot);
    }
  } else {
    int slot = DeclareGlobal(name);
    if (var.value != nullptr) {
      CompileExpression(var.value);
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
  std::string saved = expected_type_;
  expected_type_ = return_type_hint_;
  CompileExpression(stmt.value);
  expected_type_ = saved;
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
  // Leaving try bodies opened inside the loop drops their handlers.
  for (int d = handler_depth_; d > loops_.back().handler_depth; --d) Emit(Opcode::POP_HANDLER);
  int jump = EmitJump(Opcode::JUMP);
  (is_break ? loops_.back().break_jumps : loops_.back().continue_jumps).push_back(jump);
}

}  // namespace zarvo::internal::script::compiler
