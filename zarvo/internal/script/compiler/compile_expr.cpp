// Expressions: literals, names, operators and assignments to names.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/compiler/type_names.h"

namespace zarvo::internal::script::compiler {

using bytecode::Opcode;
namespace fe = frontend;

namespace {

// The instruction of a binary operator: generic first, then the typed
// forms for int, long, ulong, float, double and string. NOP marks a typed
// form that falls back to the generic instruction.
struct OperatorRow {
  std::string_view op;
  Opcode generic;
  std::array<Opcode, 6> typed;
};

constexpr std::array<std::string_view, 6> kScalarTypes = {"int", "long", "ulong", "float", "double", "string"};

constexpr OperatorRow kOperators[] = {
    {"+",
     Opcode::ADD,
     {Opcode::ADD_INT, Opcode::ADD_LONG, Opcode::ADD_ULONG, Opcode::ADD_FLOAT, Opcode::ADD_DOUBLE, Opcode::CONCAT}},
    {"-",
     Opcode::SUB,
     {Opcode::SUB_INT, Opcode::SUB_LONG, Opcode::SUB_ULONG, Opcode::SUB_FLOAT, Opcode::SUB_DOUBLE, Opcode::NOP}},
    {"*",
     Opcode::MUL,
     {Opcode::MUL_INT, Opcode::MUL_LONG, Opcode::MUL_ULONG, Opcode::MUL_FLOAT, Opcode::MUL_DOUBLE, Opcode::NOP}},
    {"/",
     Opcode::DIV,
     {Opcode::DIV_INT, Opcode::DIV_LONG, Opcode::DIV_ULONG, Opcode::DIV_FLOAT, Opcode::DIV_DOUBLE, Opcode::NOP}},
    {"%", Opcode::MOD, {Opcode::MOD_INT, Opcode::MOD_LONG, Opcode::MOD_ULONG, Opcode::NOP, Opcode::NOP, Opcode::NOP}},
    {"==",
     Opcode::EQ,
     {Opcode::EQ_INT, Opcode::EQ_LONG, Opcode::EQ_ULONG, Opcode::EQ_FLOAT, Opcode::EQ_DOUBLE, Opcode::NOP}},
    {"!=",
     Opcode::NE,
     {Opcode::NE_INT, Opcode::NE_LONG, Opcode::NE_ULONG, Opcode::NE_FLOAT, Opcode::NE_DOUBLE, Opcode::NOP}},
    {"<",
     Opcode::LT,
     {Opcode::LT_INT, Opcode::LT_LONG, Opcode::LT_ULONG, Opcode::LT_FLOAT, Opcode::LT_DOUBLE, Opcode::NOP}},
    {"<=",
     Opcode::LE,
     {Opcode::LE_INT, Opcode::LE_LONG, Opcode::LE_ULONG, Opcode::LE_FLOAT, Opcode::LE_DOUBLE, Opcode::NOP}},
    {">",
     Opcode::GT,
     {Opcode::GT_INT, Opcode::GT_LONG, Opcode::GT_ULONG, Opcode::GT_FLOAT, Opcode::GT_DOUBLE, Opcode::NOP}},
    {">=",
     Opcode::GE,
     {Opcode::GE_INT, Opcode::GE_LONG, Opcode::GE_ULONG, Opcode::GE_FLOAT, Opcode::GE_DOUBLE, Opcode::NOP}},
};

const OperatorRow* FindOperator(std::string_view op) {
  for (const auto& row : kOperators) {
    if (row.op == op) return &row;
  }
  return nullptr;
}

bool IsComparisonOrLogic(std::string_view op) {
  return op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=" || op == "&&" || op == "||";
}

// The syntax node's type name, for the unsupported-expression message.
std::string_view ExprKindName(fe::ExprKind kind) {
  constexpr std::string_view kNames[] = {
      "IntLiteral", "FloatLiteral",  "StringLiteral", "BoolLiteral",  "NullLiteral",      "IdentExpr",
      "BinaryExpr", "UnaryExpr",     "CallExpr",      "MemberExpr",   "NullCoalesceExpr", "OptionalChainExpr",
      "IndexExpr",  "AssignExpr",    "TypeCheckExpr", "TypeCastExpr", "ThisExpr",         "ArrayLiteral",
      "MapLiteral", "StructLiteral", "NewExpr",       "SuperExpr",    "LambdaExpr"};
  auto i = std::size_t(kind);
  return i < std::size(kNames) ? kNames[i] : "Expression";
}

// The literal (or negated literal) inside `expr`, or null.
const fe::Expression* NumericLiteral(const fe::Expression* expr) {
  if (expr == nullptr) return nullptr;
  if (auto* u = expr->As<fe::UnaryExpr>(); u != nullptr && u->op == "-") expr = u->right;
  if (expr == nullptr) return nullptr;
  return expr->kind == fe::ExprKind::kInt || expr->kind == fe::ExprKind::kFloat ? expr : nullptr;
}

// Whether `expr` is arithmetic on numeric literals only, such as (0.1 + 0.2)
// or -0.5 * 2.0 (bounded by the parser's limit on an expression's height).
bool LiteralArithmetic(const fe::Expression* expr) {
  if (expr == nullptr) return false;
  if (expr->kind == fe::ExprKind::kInt || expr->kind == fe::ExprKind::kFloat) return true;
  if (auto* u = expr->As<fe::UnaryExpr>()) return u->op == "-" && LiteralArithmetic(u->right);
  if (auto* b = expr->As<fe::BinaryExpr>()) {
    return (b->op == "+" || b->op == "-" || b->op == "*" || b->op == "/" || b->op == "%") &&
           LiteralArithmetic(b->left) && LiteralArithmetic(b->right);
  }
  return false;
}

// The type a literal operand takes beside an operand of type `other`: a
// float or double beside it makes any numeric literal that type. "" leaves
// the literal as its own rules make it (beside an integer operand the
// generic instruction mixes the kinds at run time).
std::string OperandLiteralType(const fe::Expression* operand, const std::string& other) {
  if (NumericLiteral(operand) == nullptr) return {};
  return other == "double" || other == "float" ? other : std::string();
}

}  // namespace

bool Compiler::EmitLiteralAs(const fe::Expression* expr, std::string_view type) {
  const fe::Expression* lit = NumericLiteral(expr);
  if (lit == nullptr) return false;
  const bool is_int = lit->kind == fe::ExprKind::kInt;
  const bool integer_type = type == "int" || type == "long" || type == "ulong";
  if (!integer_type && type != "float" && type != "double") return false;
  SetLine(lit);
  if (!is_int && integer_type) {
    AddCompileErrorWithTypes(
        kCodeLiteralTypeMismatch, kPathLiteral,
        fmt::format("cannot use floating literal {} as {}", lit->As<fe::FloatLiteral>()->value, type),
        std::string(type), "float");
    return true;
  }
  if (is_int) {
    std::int64_t v = lit->As<fe::IntLiteral>()->value;
    if (type == "double") {
      Emit(Opcode::LOAD_CONST_DOUBLE, AddConstant(double(v)));
    } else if (type == "float") {
      Emit(Opcode::LOAD_CONST_FLOAT, AddConstant(float(v)));
    } else if (type == "long") {
      Emit(Opcode::LOAD_CONST_LONG, AddConstant(v));
    } else if (type == "ulong") {
      Emit(Opcode::LOAD_CONST_ULONG, AddConstant(std::uint64_t(v)));
    } else {
      Emit(Opcode::LOAD_CONST_INT, AddConstant(std::int32_t(std::uint32_t(std::uint64_t(v)))));
    }
  } else {
    double v = lit->As<fe::FloatLiteral>()->value;
    if (type == "double") {
      Emit(Opcode::LOAD_CONST_DOUBLE, AddConstant(v));
    } else {
      Emit(Opcode::LOAD_CONST_FLOAT, AddConstant(float(v)));
    }
  }
  scalar_types_[lit] = std::string(type);
  if (lit != expr) {
    SetLine(expr);
    Emit(Opcode::NEG);
  }
  return true;
}

void Compiler::CompileArgumentsAs(const std::vector<fe::Expression*>& args,
                                  const std::vector<std::string>& param_types) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i < param_types.size()) {
      CompileValueAs(args[i], ResolveType(param_types[i]));
    } else {
      CompileExpression(args[i]);
    }
  }
}

std::vector<std::string> Compiler::MethodParamTypes(const std::string& class_name, std::string_view method) const {
  std::string name = ResolveType(class_name);
  // The walk is bounded by the number of classes, so a parent cycle ends.
  for (std::size_t steps = 0; steps <= classes_.size(); ++steps) {
    auto cls = classes_.find(name);
    if (cls == classes_.end()) break;
    for (const auto* m : cls->second.methods) {
      if (m == nullptr || m->name.value != method) continue;
      std::vector<std::string> types;
      for (const auto& p : m->params) types.push_back(TypeName(p.type));
      return types;
    }
    name = cls->second.parent;
  }
  return {};
}

void Compiler::CompileLiteralsAs(const fe::Expression* expr, const std::string& type) {
  if (expr == nullptr || EmitLiteralAs(expr, type)) return;
  // The elements of an array literal and the values of a map literal are
  // stored as the declared element or value type.
  if (auto* arr = expr->As<fe::ArrayLiteral>(); arr != nullptr && type.starts_with("array<")) {
    const std::string elem = ResolveType(ElementTypeName(type));
    for (const auto* e : arr->elements) CompileValueAs(e, elem);
    SetLine(expr);
    Emit(Opcode::NEW_ARRAY, std::int32_t(arr->elements.size()));
    return;
  }
  if (auto* map = expr->As<fe::MapLiteral>(); map != nullptr && type.starts_with("map<")) {
    const std::string value_type = ResolveType(MapValueTypeName(type));
    Emit(Opcode::NEW_MAP);
    for (const auto& pair : map->pairs) {
      Emit(Opcode::DUP);
      CompileExpression(pair.key);
      CompileValueAs(pair.value, value_type);
      SetLine(expr);
      Emit(Opcode::MAP_SET);
    }
    return;
  }
  std::string saved = expected_type_;
  expected_type_ = (type == "long" || type == "ulong" || type == "double") ? type : "";
  CompileExpression(expr);
  expected_type_ = std::move(saved);
}

// The typed double instructions read a word's bits as a double without a
// kind test, and they are chosen for operands that are variables declared
// double. So every place declared double holds only doubles, and a value's
// declared type can be trusted where it is read: fields, elements, map
// values and returns are checked as variables are.
void Compiler::CompileValueAs(const fe::Expression* expr, const std::string& type) {
  CompileLiteralsAs(expr, type);
  if (type != "double" || expr == nullptr || NumericLiteral(expr) != nullptr || Cut()) return;
  // Read under the hint the value was compiled with: its floating literals
  // are doubles.
  const std::string saved = std::exchange(expected_type_, type);
  const std::string actual = expr->kind == fe::ExprKind::kNull ? "null" : StoredTypeOf(expr);
  expected_type_ = saved;
  if (actual == "double") return;
  static constexpr std::string_view kOthers[] = {"int",  "long",  "ulong", "float", "string",
                                                 "bool", "bytes", "null",  "array", "map"};
  const bool known = std::find(std::begin(kOthers), std::end(kOthers), actual) != std::end(kOthers) ||
                     actual.starts_with("array<") || actual.starts_with("map<") || classes_.contains(actual);
  SetLine(expr);
  if (known) {
    AddCompileErrorWithTypes(kCodeDoubleSlotTypeMismatch, kPathSlotType,
                             fmt::format("cannot use {} value as double", actual), "double", actual);
    return;
  }
  Emit(Opcode::CAST, AddConstant(std::string("double")));
}

std::string Compiler::StoredTypeOf(const fe::Expression* expr) const {
  if (expr == nullptr) return {};
  if (std::string t = InferScalarType(expr); !t.empty()) return t;
  if (auto* u = expr->As<fe::UnaryExpr>(); u != nullptr && u->op == "-") return StoredTypeOf(u->right);
  if (auto* b = expr->As<fe::BinaryExpr>()) {
    // The generic arithmetic of a double and any other number is a double.
    if (b->op != "+" && b->op != "-" && b->op != "*" && b->op != "/" && b->op != "%") return {};
    if (auto known = stored_types_.find(expr); known != stored_types_.end()) return known->second;
    const std::string l = StoredTypeOf(b->left), r = StoredTypeOf(b->right);
    auto number = [](const std::string& t) {
      return t == "double" || t == "float" || t == "int" || t == "long" || t == "ulong";
    };
    std::string type = (l == "double" && number(r)) || (r == "double" && number(l)) ? "double" : "";
    stored_types_[expr] = type;
    return type;
  }
  return ResolveType(ExpressionTypeName(expr));
}

void Compiler::CompileExpression(const fe::Expression* expr) {
  if (expr == nullptr || Cut()) return;
  struct Depth {
    explicit Depth(Compiler& c) : c(c) {
      if (c.expression_depth_++ > 0) return;
      c.scalar_types_.clear();
      c.expression_types_.clear();
      c.stored_types_.clear();
    }
    ~Depth() { --c.expression_depth_; }
    Compiler& c;
  } depth(*this);
  SetLine(expr);
  switch (expr->kind) {
    case fe::ExprKind::kIdent: return CompileIdent(*expr->As<fe::IdentExpr>());
    case fe::ExprKind::kInt: {
      std::int64_t v = expr->As<fe::IntLiteral>()->value;
      if (expected_type_ == "long") {
        Emit(Opcode::LOAD_CONST_LONG, AddConstant(v));
      } else if (expected_type_ == "ulong") {
        Emit(Opcode::LOAD_CONST_ULONG, AddConstant(std::uint64_t(v)));
      } else {
        Emit(Opcode::LOAD_CONST_INT, AddConstant(std::int32_t(std::uint32_t(std::uint64_t(v)))));
      }
      return;
    }
    case fe::ExprKind::kFloat: {
      double v = expr->As<fe::FloatLiteral>()->value;
      if (expected_type_ == "double") {
        Emit(Opcode::LOAD_CONST_DOUBLE, AddConstant(v));
      } else {
        Emit(Opcode::LOAD_CONST_FLOAT, AddConstant(float(v)));
      }
      return;
    }
    case fe::ExprKind::kString:
      Emit(Opcode::LOAD_CONST_STRING, AddConstant(expr->As<fe::StringLiteral>()->value));
      return;
    case fe::ExprKind::kBool: Emit(expr->As<fe::BoolLiteral>()->value ? Opcode::PUSH_TRUE : Opcode::PUSH_FALSE); return;
    case fe::ExprKind::kNull: Emit(Opcode::PUSH_NULL); return;
    case fe::ExprKind::kBinary: return CompileBinary(*expr->As<fe::BinaryExpr>());
    case fe::ExprKind::kUnary: return CompileUnary(*expr->As<fe::UnaryExpr>());
    case fe::ExprKind::kAssign: CompileAssign(*expr->As<fe::AssignExpr>(), false); return;
    case fe::ExprKind::kCall: CompileCall(*expr->As<fe::CallExpr>(), false); return;
    case fe::ExprKind::kMember: return CompileMember(*expr->As<fe::MemberExpr>());
    case fe::ExprKind::kOptionalChain: return CompileOptionalChain(*expr->As<fe::OptionalChainExpr>());
    case fe::ExprKind::kNullCoalesce: return CompileNullCoalesce(*expr->As<fe::NullCoalesceExpr>());
    case fe::ExprKind::kIndex: return CompileIndex(*expr->As<fe::IndexExpr>());
    case fe::ExprKind::kLambda: return CompileLambda(*expr->As<fe::LambdaExpr>());
    case fe::ExprKind::kThis: return CompileThis();
    case fe::ExprKind::kStruct: return CompileStructLiteral(*expr->As<fe::StructLiteral>());
    case fe::ExprKind::kNew: return CompileNew(*expr->As<fe::NewExpr>());
    case fe::ExprKind::kSuper: return CompileSuper(*expr->As<fe::SuperExpr>());
    case fe::ExprKind::kArray: {
      auto* arr = expr->As<fe::ArrayLiteral>();
      for (const auto* e : arr->elements) CompileExpression(e);
      SetLine(expr);
      Emit(Opcode::NEW_ARRAY, std::int32_t(arr->elements.size()));
      return;
    }
    case fe::ExprKind::kMap: {
      // The map stays on the stack; each pair is set on a copy of it.
      Emit(Opcode::NEW_MAP);
      for (const auto& pair : expr->As<fe::MapLiteral>()->pairs) {
        Emit(Opcode::DUP);
        CompileExpression(pair.key);
        CompileExpression(pair.value);
        SetLine(expr);
        Emit(Opcode::MAP_SET);
      }
      return;
    }
    case fe::ExprKind::kTypeCheck: {
      auto* check = expr->As<fe::TypeCheckExpr>();
      CompileExpression(check->left);
      SetLine(expr);
      Emit(Opcode::IS_TYPE, AddConstant(check->type_name));
      return;
    }
    case fe::ExprKind::kTypeCast: {
      // Only the bare type name is checked at run time ("array" for array<int>).
      auto* cast = expr->As<fe::TypeCastExpr>();
      CompileExpression(cast->left);
      SetLine(expr);
      Emit(Opcode::CAST, AddConstant(cast->target == nullptr ? std::string() : cast->target->name));
      return;
    }
    default: AddError(fmt::format("unsupported expression type: {}", ExprKindName(expr->kind))); return;
  }
}

void Compiler::CompileIdent(const fe::IdentExpr& expr) {
  const std::string& name = expr.value;
  if (int slot = ResolveLocal(name); slot >= 0) {
    Emit(locals_[std::size_t(slot)].is_cell ? Opcode::LOAD_CELL_LOCAL : Opcode::LOAD_LOCAL, slot);
    return;
  }
  if (auto it = native_value_slots_.find(name); it != native_value_slots_.end()) {
    Emit(Opcode::LOAD_NATIVE_VALUE, it->second);
    return;
  }
  if (auto it = imported_globals_.find(name); it != imported_globals_.end()) {
    if (int slot = GlobalSlot(it->second); slot >= 0) {
      Emit(Opcode::LOAD_GLOBAL, slot);
    } else {
      AddCompileError(kCodeUndefinedImportedVariable, kPathImport,
                      fmt::format("undefined imported variable: {}", name));
    }
    return;
  }
  if (int slot = GlobalSlot(name); slot >= 0) {
    Emit(Opcode::LOAD_GLOBAL, slot);
    return;
  }
  AddCompileError(kCodeUndefinedVariable, kPathIdentifier, fmt::format("undefined variable: {}", name));
}

namespace {

// The operator's instruction for operands both of type `left` (same), else
// its generic one.
Opcode TypedOperator(const OperatorRow& row, const std::string& left, bool same) {
  Opcode op = row.generic;
  if (same) {
    for (std::size_t i = 0; i < kScalarTypes.size(); ++i) {
      if (kScalarTypes[i] == left && row.typed[i] != Opcode::NOP) op = row.typed[i];
    }
  }
  return op;
}

}  // namespace

// A chain of three or more `+` on one line whose first link joins two
// strings, as in "[" + name + "] page " + n: every later link has a string
// on its left, so each is a join too, and the whole chain is one CONCAT_N
// of its operands instead of a string made and dropped at every link. The
// operands are compiled, and the links typed, as the links one by one
// would be; false, with nothing emitted, where the chain does not qualify.
template <class CompileOperand, class LiteralType>
bool Compiler::CompileJoin(const fe::BinaryExpr& expr, CompileOperand&& compile_operand, LiteralType&& literal_type) {
  // The links from the top down; the first link is the last one here.
  std::vector<const fe::BinaryExpr*> links{&expr};
  while (links.back()->left != nullptr && links.back()->left->kind == fe::ExprKind::kBinary &&
         links.back()->left->As<fe::BinaryExpr>()->op == "+") {
    links.push_back(links.back()->left->As<fe::BinaryExpr>());
  }
  if (links.size() < 2 || links.size() > 0xFFFF) return false;
  for (const fe::BinaryExpr* link : links) {
    if (link->tok.line != expr.tok.line) return false;
  }
  const fe::BinaryExpr& first = *links.back();
  if (InferScalarType(first.left) != "string" || InferScalarType(first.right) != "string") return false;
  // Each operand as CompileBinary compiles it, the line set after it as
  // CompileBinary sets it before the link's instruction.
  compile_operand(first.left, first.right, literal_type(first.left, first.right));
  compile_operand(first.right, first.left, literal_type(first.right, first.left));
  SetLine(&first);
  std::string left = InferScalarType(first.left);
  bool same = !left.empty() && left == InferScalarType(first.right);
  if (!same || left != "string") {
    // The operands were judged otherwise once compiled: the links one by
    // one, as CompileBinary emits them.
    const OperatorRow* row = FindOperator("+");
    for (std::size_t i = links.size(); i-- > 0;) {
      const fe::BinaryExpr& link = *links[i];
      if (i + 1 < links.size()) {
        compile_operand(link.right, link.left, literal_type(link.right, link.left));
        SetLine(&link);
        left = InferScalarType(link.left);
        same = !left.empty() && left == InferScalarType(link.right);
      }
      Emit(TypedOperator(*row, left, same));
      scalar_types_[&link] = same ? left : std::string();
    }
    return true;
  }
  scalar_types_[&first] = left;
  for (std::size_t i = links.size() - 1; i-- > 0;) {
    const fe::BinaryExpr& link = *links[i];
    compile_operand(link.right, link.left, literal_type(link.right, link.left));
    SetLine(&link);
    left = InferScalarType(link.left);
    same = !left.empty() && left == InferScalarType(link.right);
    scalar_types_[&link] = same ? left : std::string();
  }
  Emit(Opcode::CONCAT_N, std::int32_t(links.size() + 1));
  return true;
}

void Compiler::CompileBinary(const fe::BinaryExpr& expr) {
  if (expr.op == "&&" || expr.op == "||") {
    const bool is_and = expr.op == "&&";
    CompileExpression(expr.left);
    int test = EmitJump(is_and ? Opcode::JUMP_IF_FALSE : Opcode::JUMP_IF_TRUE);
    CompileExpression(expr.right);
    int end = EmitJump(Opcode::JUMP);
    PatchJump(test);
    Emit(is_and ? Opcode::PUSH_FALSE : Opcode::PUSH_TRUE);
    PatchJump(end);
    return;
  }
  // A literal operand takes the width of a floating or 64-bit operand on
  // the other side, so that the typed instruction applies; the left side is
  // judged before it is compiled, the right one by what the left became.
  // An operand read from a place declared double or float (an element, a
  // field, a map value, a call's result) counts as that type here: it holds
  // only such values, and a 32-bit literal beside a double would round the
  // literal's value in the generic instruction (xs[i] * 0.1, p.x < 0.1).
  // The other side's type is looked for only beside a literal, so that
  // chains of other operands are not typed again at every link.
  auto literal_type = [this](const fe::Expression* operand, const fe::Expression* other) {
    return NumericLiteral(operand) == nullptr ? std::string() : OperandLiteralType(operand, StoredTypeOf(other));
  };
  // An operand that is arithmetic on literals alone beside a double is
  // compiled as a double's literals are, so that x * (0.1 + 0.2) sums the
  // doubles 0.1 and 0.2, not their 32-bit roundings.
  auto compile_operand = [this](const fe::Expression* operand, const fe::Expression* other, std::string type) {
    if (EmitLiteralAs(operand, type)) return;
    if (NumericLiteral(operand) == nullptr && LiteralArithmetic(operand) && StoredTypeOf(other) == "double") {
      const std::string saved = std::exchange(expected_type_, "double");
      CompileExpression(operand);
      expected_type_ = saved;
      return;
    }
    CompileExpression(operand);
  };
  if (expr.op == "+" && CompileJoin(expr, compile_operand, literal_type)) return;
  compile_operand(expr.left, expr.right, literal_type(expr.left, expr.right));
  compile_operand(expr.right, expr.left, literal_type(expr.right, expr.left));
  SetLine(&expr);
  const OperatorRow* row = FindOperator(expr.op);
  if (row == nullptr) {
    AddError(fmt::format("unsupported binary operator: {}", expr.op));
    return;
  }
  std::string left = InferScalarType(expr.left);
  const bool same = !left.empty() && left == InferScalarType(expr.right);
  Emit(TypedOperator(*row, left, same));
  scalar_types_[&expr] = IsComparisonOrLogic(expr.op) ? "bool" : same ? std::move(left) : std::string();
}

void Compiler::CompileUnary(const fe::UnaryExpr& expr) {
  CompileExpression(expr.right);
  SetLine(&expr);
  if (expr.op == "!") {
    Emit(Opcode::NOT);
  } else if (expr.op == "-") {
    Emit(Opcode::NEG);
  } else {
    AddError(fmt::format("unsupported unary operator: {}", expr.op));
  }
}

bool Compiler::CompileAssign(const fe::AssignExpr& expr, bool statement) {
  const fe::Expression* target_expr = expr.target;
  if (target_expr != nullptr && target_expr->kind == fe::ExprKind::kMember) {
    auto* member = target_expr->As<fe::MemberExpr>();
    if (member->optional) {
      AddError("optional chaining cannot be used as an assignment target");
      return false;
    }
    CompileExpression(member->object);
    CompileValueAs(expr.value, ResolveType(ExpressionTypeName(target_expr)));
    SetLine(&expr);
    int k = AddConstant(member->member.value);
    CheckFieldAccess(member->object, member->member.value, "write");
    Emit(Opcode::SET_FIELD, k);
    return true;
  }
  if (target_expr != nullptr && target_expr->kind == fe::ExprKind::kOptionalChain) {
    AddError("optional chaining cannot be used as an assignment target");
    return false;
  }
  if (target_expr != nullptr && target_expr->kind == fe::ExprKind::kIndex) {
    auto* index = target_expr->As<fe::IndexExpr>();
    std::string receiver = ExpressionTypeName(index->left);
    auto* key = index->index == nullptr ? nullptr : index->index->As<fe::StringLiteral>();
    auto* at = index->index == nullptr ? nullptr : index->index->As<fe::IntLiteral>();
    const std::string element = receiver.starts_with("array<") ? ResolveType(ElementTypeName(receiver))
                                : receiver.starts_with("map<") ? ResolveType(MapValueTypeName(receiver))
                                                               : std::string();
    CompileExpression(index->left);
    if (receiver.starts_with("map<") && key != nullptr) {
      CompileValueAs(expr.value, element);
      SetLine(&expr);
      Emit(Opcode::MAP_SET_CONST_KEY, AddConstant(key->value));
    } else if (receiver.starts_with("array<") && at != nullptr && std::uint64_t(at->value) <= 0xFFFF) {
      CompileValueAs(expr.value, element);
      SetLine(&expr);
      Emit(Opcode::ARRAY_SET_CONST, std::int32_t(at->value));
    } else {
      CompileExpression(index->index);
      CompileValueAs(expr.value, element);
      SetLine(&expr);
      Emit(Opcode::INDEX_SET);
    }
    return true;
  }
  auto* target = target_expr == nullptr ? nullptr : target_expr->As<fe::IdentExpr>();
  if (target == nullptr) {
    AddError("invalid assignment target");
    return false;
  }
  const std::string& name = target->value;
  if (imported_globals_.contains(name) || native_value_slots_.contains(name)) {
    AddCompileError(kCodeAssignImportedVariable, kPathImport, fmt::format("cannot assign imported variable: {}", name));
    return false;
  }
  if (std::string type = LocalOrGlobalTypeName(name); IsFunTypeName(type)) {
    CheckFunTypeValueAssign(type, name, expr.value);
  }
  const std::string target_type = LocalOrGlobalTypeName(name);
  int slot = ResolveLocal(name);
  if (slot >= 0 && locals_[std::size_t(slot)].is_cell) {
    CompileValueAs(expr.value, target_type);
    SetLine(&expr);
    Emit(Opcode::STORE_CELL_LOCAL, slot);
    return true;
  }
  // The fused forms leave nothing on the stack, so they are only used
  // where the assignment's value is thrown away.
  if (statement && slot >= 0 && locals_[std::size_t(slot)].type_name == "int") {
    if (auto* bin = expr.value == nullptr ? nullptr : expr.value->As<fe::BinaryExpr>()) {
      auto* left = bin->left == nullptr ? nullptr : bin->left->As<fe::IdentExpr>();
      if (left != nullptr && left->value == name && (bin->op == "+" || bin->op == "-")) {
        auto* one = bin->right == nullptr ? nullptr : bin->right->As<fe::IntLiteral>();
        if (one != nullptr && one->value == 1) {
          SetLine(&expr);
          Emit(bin->op == "+" ? Opcode::INC_LOCAL_INT : Opcode::DEC_LOCAL_INT, slot);
          return false;
        }
        auto* right = bin->right == nullptr ? nullptr : bin->right->As<fe::IdentExpr>();
        int rslot = right == nullptr ? -1 : ResolveLocal(right->value);
        if (bin->op == "+" && rslot >= 0 && !locals_[std::size_t(rslot)].is_cell &&
            locals_[std::size_t(rslot)].type_name == "int" && slot <= 0xFFFF && rslot <= 0xFFFF) {
          SetLine(&expr);
          Emit(Opcode::ADD_LOCAL_LOCAL_INT, bytecode::PackLoHi(slot, rslot));
          return false;
        }
      }
    }
  }
  if (statement && slot >= 0 && locals_[std::size_t(slot)].type_name == "string") {
    auto* bin = expr.value == nullptr ? nullptr : expr.value->As<fe::BinaryExpr>();
    auto* left = bin == nullptr || bin->left == nullptr ? nullptr : bin->left->As<fe::IdentExpr>();
    auto* text = bin == nullptr || bin->right == nullptr ? nullptr : bin->right->As<fe::StringLiteral>();
    if (bin != nullptr && bin->op == "+" && left != nullptr && left->value == name && text != nullptr) {
      int k = AddConstant(text->value);
      if (slot <= 0xFFFF && k <= 0xFFFF) {
        SetLine(&expr);
        Emit(Opcode::CONCAT_LOCAL_CONST, bytecode::PackLoHi(slot, k));
        return false;
      }
    }
  }
  CompileValueAs(expr.value, target_type);
  SetLine(&expr);
  if (slot >= 0) {
    Emit(Opcode::STORE_LOCAL, slot);
  } else if (int g = GlobalSlot(name); g >= 0) {
    Emit(Opcode::STORE_GLOBAL, g);
  } else {
    AddCompileError(kCodeUndefinedVariable, kPathIdentifier, fmt::format("undefined variable: {}", name));
    return false;
  }
  return true;
}

std::string Compiler::LocalOrGlobalTypeName(std::string_view name) const {
  // The innermost local decides, typed or not: an untyped local hides a
  // global's type instead of borrowing it, so no typed instruction is chosen
  // for a value whose type is not known.
  if (int slot = ResolveLocal(name); slot >= 0) return locals_[std::size_t(slot)].type_name;
  if (auto it = imported_globals_.find(name); it != imported_globals_.end()) {
    auto t = global_types_.find(it->second);
    return t == global_types_.end() ? "" : t->second;
  }
  auto t = global_types_.find(name);
  return t == global_types_.end() ? "" : t->second;
}

std::string Compiler::InferScalarType(const fe::Expression* expr) const {
  if (expr == nullptr) return {};
  switch (expr->kind) {
    case fe::ExprKind::kInt:
      if (auto known = scalar_types_.find(expr); known != scalar_types_.end()) return known->second;
      return (expected_type_ == "long" || expected_type_ == "ulong") ? expected_type_ : "int";
    case fe::ExprKind::kFloat:
      if (auto known = scalar_types_.find(expr); known != scalar_types_.end()) return known->second;
      return expected_type_ == "double" ? "double" : "float";
    case fe::ExprKind::kString: return "string";
    case fe::ExprKind::kBool: return "bool";
    case fe::ExprKind::kIdent: return LocalOrGlobalTypeName(expr->As<fe::IdentExpr>()->value);
    // An optional chain may yield null, and calls and member reads are not
    // checked against their declared types: none of them proves a scalar.
    case fe::ExprKind::kNullCoalesce: {
      auto* nc = expr->As<fe::NullCoalesceExpr>();
      std::string l = InferScalarType(nc->left);
      return (!l.empty() && l == InferScalarType(nc->right)) ? l : "";
    }
    case fe::ExprKind::kUnary: {
      auto* u = expr->As<fe::UnaryExpr>();
      if (u->op == "!") return "bool";
      return u->op == "-" ? InferScalarType(u->right) : "";
    }
    case fe::ExprKind::kBinary: {
      if (auto known = scalar_types_.find(expr); known != scalar_types_.end()) return known->second;
      auto* b = expr->As<fe::BinaryExpr>();
      if (IsComparisonOrLogic(b->op)) return "bool";
      if (b->op == "+" || b->op == "-" || b->op == "*" || b->op == "/" || b->op == "%") {
        std::string l = InferScalarType(b->left);
        return (!l.empty() && l == InferScalarType(b->right)) ? l : "";
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace zarvo::internal::script::compiler
