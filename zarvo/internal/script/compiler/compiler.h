// The bytecode compiler: turns parsed script modules into chunks.
//
// One Compiler serves one evaluation. The caller enters the root's imports,
// compiles each linked module with CompileModule in link order, then the
// root with Compile. Every table accumulates across those calls, so what a
// module declares is visible to the modules compiled after it. All top-level
// code of every module and of the root lands in one main chunk, in that
// order, ended by a single HALT: running the main chunk once initialises
// every module exactly once.
//
// Compilation never stops at an error: every diagnostic is collected and a
// program with errors yields no chunk but one error (the diagnostic itself,
// or the joined "compilation errors: [...]" one).
//
// The compiler keeps pointers into the programs it compiled (class methods,
// interface methods): every program handed to it must outlive it.
//
// Not thread-safe: one evaluation's thread uses a compiler at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/internal/script/bytecode/chunk.h"
#include "zarvo/internal/script/compiler/diagnostic.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/module_path.h"
#include "zarvo/internal/script/vm/registries.h"
#include "zarvo/invoke/budget.h"

namespace zarvo::internal::script::vm {
class Vm;
}

namespace zarvo::internal::script::compiler {

using ChunkPtr = std::shared_ptr<bytecode::Chunk>;

// The most ancestors a class may have: as many as the levels of nesting the
// parser allows. A class's layout holds every ancestor's fields, so deeper
// chains are refused before anything is laid out.
inline constexpr int kMaxInheritance = 256;
inline constexpr int kDepthOnCycle = kMaxInheritance + 2;

// Runs one compiled chunk to completion with the given arguments as its
// first local slots and returns its result; a run-time error leaves it as
// a fault. The interpreter provides it; registered functions run through it.
using ChunkRunner = std::function<vm::Value(vm::Vm&, const bytecode::Chunk&, std::span<const vm::Value>)>;

// The signature of a compiled function.
struct FunctionInfo {
  std::string name;
  int param_count = 0;
  std::vector<std::string> param_types;  // the written type of each parameter, "" where none
  int local_count = 0;
  std::string return_type;
};

// A struct declaration: its fields with their written types, in order.
struct StructInfo {
  struct Field {
    std::string name;
    std::string type_name;
  };
  std::string name;
  std::vector<Field> fields;
};

// A class declaration. `methods` point into the parsed program (or at
// default methods the compiler copied from an interface) and live as long
// as the program and the compiler do.
struct ClassInfo {
  struct Field {
    std::string name;
    frontend::Access access = frontend::Access::kPublic;
    std::string type_name;
  };
  std::string name;
  std::string parent;  // "" without a parent
  bool is_open = false;
  std::vector<std::string> implements;
  std::vector<Field> fields;
  std::vector<const frontend::FunStmt*> methods;
};

struct InterfaceInfo {
  std::string name;
  std::vector<const frontend::MethodSignature*> methods;
};

// What a member lookup found; `found` is false for a lookup that found nothing.
struct MemberLookup {
  bool found = false;
  std::string class_name;  // the class that declares the member
  frontend::Access access = frontend::Access::kPublic;
  std::string type_name;    // a field's type, aliases expanded
  std::string return_type;  // a method's return type, aliases expanded
};

// An enum with its members' int32 values, in declaration order.
struct EnumInfo {
  struct Member {
    std::string name;
    std::int32_t value = 0;
    bool operator==(const Member&) const = default;
  };
  std::string name;
  std::vector<Member> members;

  // The value of a member, or nullopt when the enum has no such member.
  std::optional<std::int32_t> MemberValue(std::string_view member) const;
};

// Numbers an enum's members: from 0, an explicit value resets the count,
// each member takes the count and the count goes up by one. A count that
// does not fit in int32 gives the member 0 (the declaration is reported).
EnumInfo EnumInfoFromStmt(const frontend::EnumStmt& stmt);

using FunctionInfoTable = std::pmr::map<std::pmr::string, FunctionInfo, vm::NameOrder>;

class Compiler {
 public:
  // The function chunks, the tables by function and, at Register, the
  // function definitions go into `arena` when one is given: the arena of
  // the VM the program will run on, so that they are freed with it at once
  // (vm/program_arena.h). The compiler keeps the arena alive as long as
  // itself. Without one they take the heap.
  explicit Compiler(std::shared_ptr<vm::ProgramArena> arena = nullptr);

  // The context a compile runs under: once it ends (cancelled, or its
  // deadline passed), the compile stops and fails with the context's own
  // error, so that a load's budget cuts a slow compile short.
  void SetRunContext(invoke::RunContext ctx) { run_ctx_ = std::move(ctx); }

  // Compiles the root program; returns the main chunk.
  base::Result<ChunkPtr> Compile(const frontend::Program& program);
  // Compiles one linked module under its module path.
  base::Result<ChunkPtr> CompileModule(std::string_view module_path, const frontend::Program& program);

  // Compiled functions, methods and lambdas by name.
  const bytecode::ChunkTable& GetFunctions() const { return functions_; }
  const FunctionInfoTable& FunctionInfos() const { return function_infos_; }
  const std::map<std::string, EnumInfo, std::less<>>& Enums() const { return enums_; }
  const std::map<std::string, StructInfo, std::less<>>& Structs() const { return structs_; }
  const std::map<std::string, ClassInfo, std::less<>>& Classes() const { return classes_; }
  // The global slot of a name, or -1.
  int GlobalSlot(std::string_view name) const;
  // The exported variables of each compiled program by its module path ("" for
  // the root), each by its declared name with its global slot.
  const std::map<std::string, std::map<std::string, int>, std::less<>>& ExportedGlobals() const {
    return exported_globals_;
  }

  // Imports of the root program, entered before it is compiled.
  void RegisterImportedCallableAlias(std::string local, std::string target);
  void RegisterImportedGlobalAlias(std::string local, std::string target);
  void RegisterImportedGlobalType(std::string name, std::string type);
  void RegisterImportedNativeAlias(std::string local, std::string target);
  // Slots are 0, 1, 2 ... in first-registration order; a repeat keeps its slot.
  void RegisterImportedNativeValue(std::string name);
  void RegisterImportedEnumAlias(std::string local, std::string enum_type);
  // A host namespace whose listed members script code calls by name
  // ("ns.member"); a namespace with no members listed is still a receiver.
  void RegisterNativeCapability(std::string name, std::set<std::string, std::less<>> members);
  // A struct a host capability offers, known to struct literals.
  void RegisterHostStruct(StructInfo info);

  // Hands a compiled program to the VM: functions, then classes and
  // interfaces, structs and enums. Call after Compile succeeded. Failures
  // the compile could not see (a parent class that is not open, an
  // override no ancestor allows, a struct over the field limit) fail the
  // load: they come back as one diagnostic or the joined one.
  base::Status Register(vm::Vm& machine, const ChunkRunner& run);
  // The four steps of Register, in the order Register runs them.
  void RegisterFunctions(vm::Vm& machine, const ChunkRunner& run);
  void RegisterClasses(vm::Vm& machine);
  void RegisterStructs(vm::Vm& machine);
  void RegisterEnums(vm::Vm& machine);

 private:
  struct Local {
    std::string name;
    int depth = 0;
    std::string type_name;  // resolved declared type; "" when untyped
    bool is_cell = false;
  };
  struct LoopContext {
    int start = 0;
    std::vector<int> break_jumps;
    std::vector<int> continue_jumps;
    int handler_depth = 0;
  };
  // What a function body saves and restores around itself.
  struct FunctionState {
    ChunkPtr chunk;
    std::vector<Local> locals;
    int max_locals = 0;
    int scope_depth = 0;
    std::string return_type_hint;
    std::vector<LoopContext> loops;
    int handler_depth = 0;
    int defer_depth = 0;
    bool in_stream_fun = false;
    std::set<std::string, std::less<>> cell_names;
    std::string current_class;
  };

  base::Result<ChunkPtr> CompileProgram(const frontend::Program& program, std::string_view module_path);
  void RegisterTopLevel(const frontend::Statement& stmt);
  void ValidateEnumMembers(const frontend::EnumStmt& stmt, const EnumInfo& info);
  void CompileTopLevel(const frontend::Statement& stmt);
  void CompileFunction(const frontend::FunStmt& fn, const std::string& name);
  void QualifyModuleFunctions(std::string_view module_path, const std::set<std::string, std::less<>>& before);
  // Calls `fn` with each function name that is neither a lambda's nor
  // already qualified by its module: the only names a module's end can
  // still qualify. Skips the qualified names as whole ranges of the sorted
  // table, so that each module's end costs what the unqualified names
  // cost, not what every earlier module added.
  void ForEachPlainFunction(const std::function<void(std::string_view)>& fn) const;
  // Stores a function's chunk or signature under `name`, replacing one there.
  void PutFunction(std::string_view name, ChunkPtr chunk);
  void PutFunctionInfo(std::string_view name, FunctionInfo info);

  // Functions, lambdas and captures (compile_function.cpp).
  // The names of a body that nested lambdas capture: those locals live in cells.
  std::set<std::string, std::less<>> ComputeFunctionCaptures(const std::vector<frontend::Param>& params,
                                                             const frontend::BlockStmt* body,
                                                             const frontend::Expression* expr_body,
                                                             bool is_method) const;
  // Turns the captured parameters into cells at function entry.
  void BoxCapturedParams(const std::vector<frontend::Param>& params);
  void CompileLambda(const frontend::LambdaExpr& lambda);

  // Objects (compile_object.cpp).
  void CompileThis();
  void EmitZeroValue(std::string_view type);
  void CompileStructLiteral(const frontend::StructLiteral& lit);
  void CompileNew(const frontend::NewExpr& expr);
  void CompileSuper(const frontend::SuperExpr& expr);

  // Type declarations and classes (compile_class.cpp).
  bool HasAliasCycle(const std::string& name, std::set<std::string, std::less<>>& visiting) const;
  bool TypeNameKnown(std::string_view type, int depth) const;
  void ValidateTypeAliases();
  // Every class, each after its parent; a cycle of parents ends at the
  // first class met again.
  std::vector<std::string> TopologicalClassOrder() const;
  // Copies into the class the default methods of its interfaces that
  // neither it nor an ancestor defines.
  void SynthesizeInterfaceDefaultMethods(const std::string& class_name);
  void CompileClass(const std::string& class_name);
  void ValidateClass(const std::string& class_name);
  // Where a class stands in the class table: its number of ancestors (at
  // most kMaxInheritance + 1; kDepthOnCycle for a class on or below a cycle
  // of parents) and its parent's entry (null without a parent in the table).
  struct Lineage {
    int depth = -1;
    const ClassInfo* parent = nullptr;
  };
  // Fills lineages_ in one pass over the class table.
  void ComputeLineages();
  // A class's lineage; depth -1 for a name that is not a class.
  Lineage LineageOf(std::string_view class_name) const;
  // The name a function of the program being compiled will carry once
  // compiled: module-qualified in module mode.
  std::string FinalCallableName(const std::string& name) const;

  // Statements (compile_stmt.cpp).
  void CompileStatement(const frontend::Statement* stmt);
  void CompileBlock(const frontend::BlockStmt* block);
  void CompileExprStatement(const frontend::Expression* expr);
  void EmitPopAfterExpression();
  void CompileVarDecl(const frontend::VarStmt& var, const std::string& name);
  void CompileIf(const frontend::IfStmt& stmt);
  void CompileWhile(const frontend::WhileStmt& stmt);
  void CompileFor(const frontend::ForStmt& stmt);
  void CompileForIn(const frontend::ForStmt& stmt);
  void CompileReturn(const frontend::ReturnStmt& stmt);
  void CompileBreakContinue(bool is_break);
  void CompileYield(const frontend::YieldStmt& stmt);
  void CompileWhen(const frontend::WhenStmt& stmt);
  void CompileTry(const frontend::TryStmt& stmt);
  void CompileDefer(const frontend::DeferStmt& stmt);
  // The bottom-of-loop test: the fused int local-versus-local branch when
  // the condition qualifies, else the condition and JUMP_IF_TRUE.
  void EmitLoopBranch(const frontend::Expression* condition, int start);

  // Expressions (compile_expr.cpp).
  void CompileExpression(const frontend::Expression* expr);
  void CompileIdent(const frontend::IdentExpr& expr);
  void CompileBinary(const frontend::BinaryExpr& expr);
  template <class CompileOperand, class LiteralType>
  bool CompileJoin(const frontend::BinaryExpr& expr, CompileOperand&& compile_operand, LiteralType&& literal_type);
  void CompileUnary(const frontend::UnaryExpr& expr);
  // `statement` is true when the value is discarded: only then may the
  // fused forms that push nothing be used. Answers whether a value was
  // left on the stack.
  bool CompileAssign(const frontend::AssignExpr& expr, bool statement);
  // The scalar type name of an expression's value, "" when unknown.
  std::string InferScalarType(const frontend::Expression* expr) const;
  // Compiles a value that is stored into, passed as or returned as `type`:
  // a literal takes that type's width, and a floating literal where an
  // integer is needed is refused, so a typed slot never holds a word that
  // its typed instructions would read at the wrong width.
  // A value stored where a type is declared (a variable, parameter, field,
  // element, map value or return): literals take that type, and a place
  // declared double holds only doubles (a value known to be of another type
  // is refused, one known only at run time is checked as it is stored).
  void CompileValueAs(const frontend::Expression* expr, const std::string& type);
  void CompileLiteralsAs(const frontend::Expression* expr, const std::string& type);
  // The type a value has by the declarations of what it reads: "double"
  // for arithmetic on a double and another number.
  std::string StoredTypeOf(const frontend::Expression* expr) const;
  // Emits a literal (or a negated one) as a constant of `type` when it is
  // one of the numeric scalars; false when `expr` is not such a literal.
  bool EmitLiteralAs(const frontend::Expression* expr, std::string_view type);
  // Compiles call arguments, each against its parameter's written type
  // where `param_types` has one.
  void CompileArgumentsAs(const std::vector<frontend::Expression*>& args, const std::vector<std::string>& param_types);
  // The written parameter types of a method of a class or its ancestors;
  // empty when the method is not found.
  std::vector<std::string> MethodParamTypes(const std::string& class_name, std::string_view method) const;
  std::string LocalOrGlobalTypeName(std::string_view name) const;

  // Calls, member reads, optional chains, ?? and index reads (compile_call.cpp).
  // Answers whether a value was left on the stack (see CompileAssign).
  bool CompileCall(const frontend::CallExpr& expr, bool statement);
  void CompileMember(const frontend::MemberExpr& expr);
  void CompileObjectForChain(const frontend::MemberExpr& expr);
  void CompileOptionalChain(const frontend::OptionalChainExpr& expr);
  void CompileNullCoalesce(const frontend::NullCoalesceExpr& expr);
  void CompileEnumMember(const std::string& enum_name, const std::string& member);
  void CompileIndex(const frontend::IndexExpr& expr);
  bool NameShadowsEnum(std::string_view name) const;
  std::string NativeCallableNameForCall(const frontend::CallExpr& expr) const;
  // Emits a call form whose operand packs a 16-bit index and a 16-bit count,
  // or reports the operand that does not fit.
  void EmitPacked(bytecode::Opcode op, int index, int count);

  // Function types (funtype.cpp). They only record diagnostics.
  void CheckLambdaAgainstSig(const frontend::LambdaExpr& lambda, const std::string& sig, const std::string& label);
  void CheckFunTypeValueAssign(const std::string& target_type, const std::string& target,
                               const frontend::Expression* value);
  void CheckFunTypeCallArgs(const std::string& callee, const std::vector<frontend::Expression*>& args);
  void CheckDirectCallFunTypeParams(const std::string& fn, const std::vector<std::string>& param_types,
                                    const std::vector<frontend::Expression*>& args);

  // Member lookup, access checks and static type names (lookup.cpp).
  std::string ClassNameFromType(std::string_view type) const;
  MemberLookup LookupFieldOnType(std::string_view type, std::string_view field) const;
  MemberLookup LookupMethodOnType(std::string_view type, std::string_view method) const;
  MemberLookup LookupMethodOnAncestor(std::string_view class_name, std::string_view method) const;
  void CheckFieldAccess(const frontend::Expression* object, const std::string& field, std::string_view verb);
  void CheckMethodAccess(const frontend::Expression* object, const std::string& method);
  std::string ExpressionTypeName(const frontend::Expression* expr) const;
  std::string ComputeExpressionTypeName(const frontend::Expression* expr) const;
  std::string CallReturnType(const frontend::CallExpr& expr) const;
  std::string IndexTypeName(const frontend::IndexExpr& expr) const;
  bool IsMapType(std::string_view type) const;
  bool IsMapExpression(const frontend::Expression* expr) const;

  // Symbol tables.
  int AddLocal(std::string name, std::string type_name = {});
  int ResolveLocal(std::string_view name) const;
  void RemoveLocals(int depth);
  int DeclareGlobal(const std::string& name);
  std::string ResolveType(std::string_view type) const;
  std::string TypeName(const frontend::TypeAnnotation* type) const;

  // Emission.
  int Emit(bytecode::Opcode op, std::int32_t operand = 0);
  int AddConstant(bytecode::Constant c);
  int EmitJump(bytecode::Opcode op) { return Emit(op, 0); }
  void PatchJump(int at) { chunk_->code[std::size_t(at)].operand = chunk_->Size(); }
  void SetLine(const frontend::Node* node);

  // True once the run context has ended; looks at it every so many calls.
  bool Cut();

  void AddError(std::string message);
  void AddCompileError(std::string code, std::string path, std::string message);
  void AddCompileErrorWithTypes(std::string code, std::string path, std::string message, std::string expected,
                                std::string actual);

  FunctionState SaveFunctionState();
  // An empty chunk for a function, lambda or method body named `name`.
  ChunkPtr NewFunctionChunk(std::string name) const;
  void RestoreFunctionState(FunctionState state);

  invoke::RunContext run_ctx_;
  // Where chunks, tables and definitions go; null: the heap. Before the
  // tables, which it must outlive.
  std::shared_ptr<vm::ProgramArena> arena_;
  std::optional<base::Error> cut_;  // the run context's error once it ended
  std::uint32_t steps_ = 0;         // statements and expressions since the last look at run_ctx_
  ChunkPtr main_chunk_;
  ChunkPtr chunk_;  // where Emit appends: the main chunk or a function's own
  std::vector<Local> locals_;
  int max_locals_ = 0;
  int scope_depth_ = 0;
  std::map<std::string, int, std::less<>> globals_;
  int next_global_slot_ = 0;  // global slots are never handed out twice
  std::map<std::string, std::map<std::string, int>, std::less<>> exported_globals_;
  std::vector<CompilerDiagnostic> errors_;
  std::vector<LoopContext> loops_;
  int handler_depth_ = 0;
  int defer_depth_ = 0;
  bool in_stream_fun_ = false;      // a stream function's body is being compiled
  bytecode::ChunkTable functions_;  // in the arena, when there is one
  FunctionInfoTable function_infos_;
  std::map<std::string, ClassInfo, std::less<>> classes_;
  std::unordered_map<const ClassInfo*, Lineage> lineages_;
  std::map<std::string, StructInfo, std::less<>> structs_;
  // Interfaces of every program compiled so far, like classes: a class may
  // implement an interface an earlier module declared.
  std::map<std::string, InterfaceInfo, std::less<>> interfaces_;
  std::map<std::string, std::string, std::less<>> type_aliases_;
  std::map<std::string, EnumInfo, std::less<>> enums_;
  std::string current_class_;  // the class whose method is being compiled
  std::string expected_type_;
  std::string return_type_hint_;
  int line_ = 0;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> native_capabilities_;
  std::map<std::string, std::string, std::less<>> global_types_;
  std::map<std::string, std::string, std::less<>> imported_callables_;
  std::map<std::string, std::string, std::less<>> imported_globals_;
  std::map<std::string, std::string, std::less<>> native_aliases_;
  std::map<std::string, int, std::less<>> native_value_slots_;
  std::map<std::string, std::string, std::less<>> imported_enums_;
  std::map<const frontend::VarStmt*, std::string> module_global_names_;
  std::string module_path_;  // of the program being compiled; "" for the root
  // Functions the program being compiled declares, by plain name.
  std::pmr::set<std::pmr::string, vm::NameOrder> program_functions_;
  // Type aliases the program being compiled declares.
  std::set<std::string, std::less<>> program_aliases_;
  // Interface default methods copied into classes; ClassInfo points at them.
  std::vector<std::unique_ptr<frontend::FunStmt>> synthesized_methods_;
  // Types of the nodes of the outermost expression being compiled, so that
  // a chain is typed in one pass instead of once per link. Within one
  // outermost expression nothing a type depends on changes (a lambda's body
  // has nodes of its own), and each node is compiled in one context; both
  // are emptied when the next outermost expression begins, since the same
  // nodes may be compiled again elsewhere (a default method in each class).
  // scalar_types_ holds a binary expression's scalar type as CompileBinary
  // found it; expression_types_ ExpressionTypeName's answers, and
  // stored_types_ StoredTypeOf's for binary expressions.
  int expression_depth_ = 0;
  std::unordered_map<const frontend::Expression*, std::string> scalar_types_;
  mutable std::unordered_map<const frontend::Expression*, std::string> expression_types_;
  mutable std::unordered_map<const frontend::Expression*, std::string> stored_types_;
  std::vector<int> optional_jumps_;  // JUMP_IF_NULL positions of the chain being compiled
  int lambda_count_ = 0;             // never reset: lambda names stay unique
  // Names of the current function that nested lambdas capture: such locals
  // live in cells from their declaration on.
  std::set<std::string, std::less<>> cell_names_;
};

// The VM type id of a type name: fixed ids for the scalars, the registered
// enum and struct forms, 15 for any, media and function types, arrays of
// these, else 0.
vm::TypeID ResolveTypeID(std::string_view name, const vm::StructRegistry& structs, const vm::EnumRegistry& enums);

// A module path made fit for an identifier: "/", "\", "." and "-" become "_";
// one rule for the linker and the compiler, so both mangle names alike.
using frontend::SanitizeModulePath;

}  // namespace zarvo::internal::script::compiler
