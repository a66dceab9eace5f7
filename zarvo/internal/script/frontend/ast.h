// The syntax tree of one script module: the parser's only output.
//
// Nodes are plain records. Every node keeps a copy of the token that places
// it (its kind, text, line and column). All nodes of one parse live in the
// Program's arena and point at each other with plain pointers; the Program
// also owns a copy of the source text that token texts point into, so the
// whole tree stays valid for exactly as long as the Program does. A node may
// be referenced twice (a var declaration's value and initial expression are
// one node), which the arena makes harmless. The tree is built once and only
// read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvo/internal/script/frontend/token.h"

namespace zarvo::internal::script::frontend {

struct SourcePos {
  int line = 0;
  int column = 0;
  bool operator==(const SourcePos&) const = default;
};

// Base of every arena-held record.
struct Node {
  Token tok;
  virtual ~Node() = default;
  SourcePos Pos() const { return {tok.line, tok.col}; }
};

enum class StmtKind {
  kPackage,
  kImport,
  kFun,
  kStruct,
  kEnum,
  kClass,
  kInterface,
  kVar,
  kTypeAlias,
  kBlock,
  kReturn,
  kYield,
  kExpr,
  kIf,
  kWhile,
  kFor,
  kWhen,
  kBreak,
  kContinue,
  kTry,
  kDefer,
};

enum class ExprKind {
  kInt,
  kFloat,
  kString,
  kBool,
  kNull,
  kIdent,
  kBinary,
  kUnary,
  kCall,
  kMember,
  kNullCoalesce,
  kOptionalChain,
  kIndex,
  kAssign,
  kTypeCheck,
  kTypeCast,
  kThis,
  kArray,
  kMap,
  kStruct,
  kNew,
  kSuper,
  kLambda,
};

// Declarations and statements. Consumers tell kinds apart with As<T>().
struct Statement : Node {
  explicit Statement(StmtKind k) : kind(k) {}
  const StmtKind kind;
  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
};

struct Expression : Node {
  explicit Expression(ExprKind k) : kind(k) {}
  const ExprKind kind;
  template <class T>
  const T* As() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
};

template <StmtKind K>
struct StmtOf : Statement {
  static constexpr StmtKind kKind = K;
  StmtOf() : Statement(K) {}
};

template <ExprKind K>
struct ExprOf : Expression {
  static constexpr ExprKind kKind = K;
  ExprOf() : Expression(K) {}
};

enum class Access : std::int32_t { kPublic = 0, kPrivate = 1 };

// A name with the token current when the parser made it.
struct Ident {
  Token tok;
  std::string value;
};

// A written type. `name` is empty after an error.
struct TypeAnnotation : Node {
  std::string name;
  std::vector<TypeAnnotation*> params;  // array element, map key and value, type arguments
  bool is_fun = false;
  std::vector<TypeAnnotation*> fun_params;
  TypeAnnotation* fun_return = nullptr;
};

struct Param {
  Ident name;
  TypeAnnotation* type = nullptr;  // none for an arrow-function parameter without a type
};

struct FieldDecl {
  Ident name;
  TypeAnnotation* type = nullptr;
  Access access = Access::kPublic;
  bool optional = false;
};

struct EnumMember {
  Ident name;
  std::int64_t value = 0;  // negated when written with "-"; 0 when absent
  bool has_value = false;
};

struct BlockStmt;

struct MethodSignature {
  Ident name;
  std::vector<Param> params;
  TypeAnnotation* return_type = nullptr;
  BlockStmt* body = nullptr;  // a default body
};

// ---- Module level ----------------------------------------------------------

struct PackageStmt : StmtOf<StmtKind::kPackage> {
  std::string name;  // parts joined with "."
};

struct ImportStmt : StmtOf<StmtKind::kImport> {
  std::string name;  // "*" for a wildcard re-export
  std::string path;  // the string literal without its quotes
  std::string alias;
  bool re_export = false;
};

// ---- Declarations ----------------------------------------------------------

struct FunStmt : StmtOf<StmtKind::kFun> {
  Ident name;  // a constructor carries its class's name
  std::vector<Param> params;
  TypeAnnotation* return_type = nullptr;
  BlockStmt* body = nullptr;
  Expression* expr_body = nullptr;
  bool exported = false;
  bool is_open = false;
  bool is_stream = false;
  bool is_override = false;
  Access access = Access::kPublic;
  int body_line = 0;  // where the body begins; 0 without a body
  int body_col = 0;
};

struct StructStmt : StmtOf<StmtKind::kStruct> {
  Ident name;
  std::vector<FieldDecl> fields;
  bool exported = false;
  std::uint64_t schema_id = 0;
  bool is_component = false;
};

struct EnumStmt : StmtOf<StmtKind::kEnum> {
  Ident name;
  std::vector<EnumMember> members;
  bool exported = false;
};

struct ClassStmt : StmtOf<StmtKind::kClass> {
  Ident name;
  std::unique_ptr<Ident> parent;  // the first name after ":", when present
  bool is_open = false;
  std::vector<Ident> implements;
  std::vector<FieldDecl> fields;
  std::vector<FunStmt*> methods;  // methods and constructors in source order
};

struct InterfaceStmt : StmtOf<StmtKind::kInterface> {
  Ident name;
  std::vector<MethodSignature> methods;
  bool exported = false;
};

struct VarStmt : StmtOf<StmtKind::kVar> {
  Ident name;
  TypeAnnotation* type = nullptr;
  Expression* value = nullptr;
  Expression* init_expr = nullptr;  // the same node as `value`
  bool exported = false;
};

struct TypeAliasStmt : StmtOf<StmtKind::kTypeAlias> {
  Ident name;
  TypeAnnotation* alias = nullptr;
  bool exported = false;
};

// ---- Statements ------------------------------------------------------------

struct BlockStmt : StmtOf<StmtKind::kBlock> {
  std::vector<Statement*> stmts;
};

struct ReturnStmt : StmtOf<StmtKind::kReturn> {
  Expression* value = nullptr;
};

struct YieldStmt : StmtOf<StmtKind::kYield> {
  Expression* value = nullptr;
};

struct ExprStatement : StmtOf<StmtKind::kExpr> {
  Expression* expr = nullptr;  // null after an error
};

struct IfStmt : StmtOf<StmtKind::kIf> {
  Expression* condition = nullptr;
  BlockStmt* consequence = nullptr;
  Statement* alternative = nullptr;  // a block for "else", an IfStmt for "else if"
};

struct WhileStmt : StmtOf<StmtKind::kWhile> {
  Expression* condition = nullptr;
  BlockStmt* body = nullptr;
};

struct ForStmt : StmtOf<StmtKind::kFor> {
  Statement* init = nullptr;  // a VarStmt or an ExprStatement
  Expression* condition = nullptr;
  Expression* update = nullptr;
  BlockStmt* body = nullptr;
  bool is_for_in = false;
  std::string variable;
  Expression* iterable = nullptr;
};

struct CaseClause : Node {
  std::vector<Expression*> values;  // empty for a type case
  std::string variable;             // bound by a type case
  TypeAnnotation* type_annotation = nullptr;
  Expression* guard = nullptr;
  BlockStmt* body = nullptr;
};

struct WhenStmt : StmtOf<StmtKind::kWhen> {
  Expression* expr = nullptr;
  std::vector<CaseClause*> cases;
  BlockStmt* default_case = nullptr;
};

struct BreakStmt : StmtOf<StmtKind::kBreak> {};
struct ContinueStmt : StmtOf<StmtKind::kContinue> {};

struct TryStmt : StmtOf<StmtKind::kTry> {
  BlockStmt* body = nullptr;
  Ident catch_var;
  BlockStmt* catch_body = nullptr;
};

struct DeferStmt : StmtOf<StmtKind::kDefer> {
  BlockStmt* body = nullptr;
};

// ---- Expressions -----------------------------------------------------------

struct IntLiteral : ExprOf<ExprKind::kInt> {
  std::int64_t value = 0;
};
struct FloatLiteral : ExprOf<ExprKind::kFloat> {
  double value = 0;
};
struct StringLiteral : ExprOf<ExprKind::kString> {
  std::string value;  // the bytes between the quotes, escapes as written
};
struct BoolLiteral : ExprOf<ExprKind::kBool> {
  bool value = false;
};
struct NullLiteral : ExprOf<ExprKind::kNull> {};
struct ThisExpr : ExprOf<ExprKind::kThis> {};
struct IdentExpr : ExprOf<ExprKind::kIdent> {
  std::string value;
};

struct BinaryExpr : ExprOf<ExprKind::kBinary> {
  Expression* left = nullptr;
  std::string op;
  Expression* right = nullptr;
};

struct UnaryExpr : ExprOf<ExprKind::kUnary> {
  std::string op;
  Expression* right = nullptr;
};

struct CallExpr : ExprOf<ExprKind::kCall> {
  Expression* callee = nullptr;
  std::vector<Expression*> arguments;  // may hold null entries after errors
};

struct MemberExpr : ExprOf<ExprKind::kMember> {
  Expression* object = nullptr;
  Ident member;
  bool optional = false;  // "?."
};

struct NullCoalesceExpr : ExprOf<ExprKind::kNullCoalesce> {
  Expression* left = nullptr;
  Expression* right = nullptr;
};

// Wraps a whole postfix chain that holds one or more "?." members.
struct OptionalChainExpr : ExprOf<ExprKind::kOptionalChain> {
  Expression* expr = nullptr;
};

struct IndexExpr : ExprOf<ExprKind::kIndex> {
  Expression* left = nullptr;
  Expression* index = nullptr;
};

struct AssignExpr : ExprOf<ExprKind::kAssign> {
  Expression* target = nullptr;
  Expression* value = nullptr;
};

struct TypeCheckExpr : ExprOf<ExprKind::kTypeCheck> {
  Expression* left = nullptr;
  std::string type_name;  // only the name of the written type
};

struct TypeCastExpr : ExprOf<ExprKind::kTypeCast> {
  Expression* left = nullptr;
  TypeAnnotation* target = nullptr;
};

struct ArrayLiteral : ExprOf<ExprKind::kArray> {
  std::vector<Expression*> elements;
};

struct MapPair {
  Expression* key = nullptr;  // always a StringLiteral
  Expression* value = nullptr;
};

struct MapLiteral : ExprOf<ExprKind::kMap> {
  std::vector<MapPair> pairs;
};

struct StructFieldInit {
  std::string name;
  Expression* value = nullptr;
};

struct StructLiteral : ExprOf<ExprKind::kStruct> {
  std::string type_name;
  std::vector<StructFieldInit> fields;
  bool has_zero_fill = false;  // ends with "..": unlisted fields take zero values
};

struct NewExpr : ExprOf<ExprKind::kNew> {
  std::string class_name;
  std::vector<Expression*> arguments;
};

struct SuperExpr : ExprOf<ExprKind::kSuper> {
  std::unique_ptr<Ident> method;  // the name after ".", when present
  std::vector<Expression*> arguments;
};

struct LambdaExpr : ExprOf<ExprKind::kLambda> {
  std::vector<Param> params;
  TypeAnnotation* return_type = nullptr;
  BlockStmt* body = nullptr;  // exactly one of body and expr_body is set
  Expression* expr_body = nullptr;
};

// One parsed module. Not copyable: nodes point into its arena and its source.
//
// The nodes live in blocks the program owns (a monotonic buffer), not in one
// heap block each: a loaded package holds hundreds of thousands of nodes, and
// freeing them one by one made closing a runtime cost about as much again as
// parsing. The destructor runs every node's destructor (their strings and
// lists still own heap memory of their own), newest first, then hands the
// blocks back at once. A node pointer kept elsewhere (the compiler's tables)
// may be followed only while the program lives: the front end holds every
// program it parsed until it is closed.
class Program {
 public:
  explicit Program(std::string source);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  PackageStmt* pkg = nullptr;
  std::vector<ImportStmt*> imports;  // imports in source order, then re-exports
  std::vector<Statement*> stmts;     // top-level declarations and assignments

  // The first top-level statement's position; line 1, column 1 without one.
  SourcePos Pos() const { return stmts.empty() ? SourcePos{1, 1} : stmts.front()->Pos(); }
  // The package name, empty without a package statement.
  std::string PackageName() const { return pkg ? pkg->name : std::string(); }

  const std::string& source() const { return source_; }

  // Makes a node owned by this program.
  template <class T>
  T* New() {
    static_assert(std::is_base_of_v<Node, T>);
    nodes_.push_back(nullptr);  // room first, so that a node is never lost
    T* node = ::new (node_memory_.allocate(sizeof(T), alignof(T))) T();
    nodes_.back() = node;
    return node;
  }

 private:
  std::string source_;
  std::pmr::monotonic_buffer_resource node_memory_;
  std::vector<Node*> nodes_;  // every node made, oldest first; destroyed newest first
};

}  // namespace zarvo::internal::script::frontend
