// The expression parser: precedence climbing over the table in parser.cpp,
// with optional chains, struct literals and trial parses of arrow functions.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarvo/internal/script/frontend/errors.h"
#include "zarvo/internal/script/frontend/parser_internal.h"

namespace zarvo::internal::script::frontend {
namespace {

// The operand of a prefix "-" or "!" binds above "*" and below a call; the
// right side of "??" parses at its own level.
constexpr int kUnaryLevel = 10;
constexpr int kCoalesceLevel = 3;

// Tells a struct literal such as "Point {" from a "{" that merely follows an expression. Only
// ASCII capitals count.
bool IsCapitalisedIdent(const Expression* e) {
  const auto* id = e->As<IdentExpr>();
  return id != nullptr && !id->value.empty() && id->value.front() >= 'A' && id->value.front() <= 'Z';
}

// The operators that share ParseBinaryExpr. Any other infix token needs its own case in
// ParseInfix, or it is recorded as unexpected there.
bool IsBinaryOperator(TokenType t) {
  switch (t) {
    case TokenType::kPlus:
    case TokenType::kMinus:
    case TokenType::kStar:
    case TokenType::kSlash:
    case TokenType::kPercent:
    case TokenType::kEq:
    case TokenType::kNotEq:
    case TokenType::kLt:
    case TokenType::kLtEq:
    case TokenType::kGt:
    case TokenType::kGtEq:
    case TokenType::kAndAnd:
    case TokenType::kOrOr: return true;
    default: return false;
  }
}

}  // namespace

// Leaves in `height_` the larger of its previous value and this expression's height. Siblings
// parsed one after another thus report the tallest: after one of height 2, a second of height 5
// leaves 5, and one of height 1 leaves 2.
Expression* Parser::ParseExpression(int min_level) {
  const int outer = height_;
  int height = 0;
  Expression* e = ParseExpressionTree(min_level, height);
  height_ = std::max(outer, height);
  return e;
}

// Every node takes one level above the highest subtree it holds: the
// operands that the prefix and each infix step parse report their heights
// through height_, and each step of the loop puts a node over `left`.
Expression* Parser::ParseExpressionTree(int min_level, int& height) {
  // This guard covers recursion, while WithinHeight covers the height of the tree. Both are
  // needed: "a + b + c + d" adds a level at each turn of the loop without recursing any deeper.
  Nesting nest(*this);
  if (!nest.ok()) return nullptr;
  height_ = 0;
  Expression* left = ParsePrefix();
  // A plain literal has height 1 and "-x" has 2. Parentheses count as a level as well, although
  // they make no node.
  height = height_ + 1;
  if (left == nullptr) return nullptr;
  // A "?." opens a chain that one OptionalChainExpr wraps, from the primary
  // expression up to the chain's last postfix operator.
  bool chain_open = false;
  Token chain_tok;
  for (;;) {
    const int level = Precedence(cur_.type);
    // The comparison is strict, so an operator of the same level ends a right operand. In "a - b -
    // c" the operand b stops at the second "-", which gives (a - b) - c.
    if (min_level < level) {
      if (Is(TokenType::kQuestionDot)) {
        // A further "?." in the same chain only replaces the token; there is still a single
        // wrapper.
        chain_tok = cur_;
        chain_open = true;
      } else if (!Is(TokenType::kDot) && !Is(TokenType::kLParen) && !Is(TokenType::kLBracket) && chain_open) {
        // An operator other than a postfix one ends the chain, so the wrapper goes on before that
        // operator takes `left`. In "a?.b + c" the sum's left side is the wrapped a?.b.
        OptionalChainExpr* chain = program_.New<OptionalChainExpr>();
        chain->tok = chain_tok;
        chain->expr = left;
        left = chain;
        chain_open = false;
        // Checked by the WithinHeight call that follows the infix step below.
        ++height;
      }
    } else if (!Is(TokenType::kLBrace) || !IsCapitalisedIdent(left)) {
      // A capitalised name binds to a following "{" before any operator.
      break;
    }
    // Cleared so that it reports only the operands of the coming infix step.
    height_ = 0;
    left = ParseInfix(left);
    // For "a + b * c", `left` has height 1 and the right operand 2, so the sum has 3.
    height = std::max(height, height_) + 1;
    if (left == nullptr || !WithinHeight(height)) return nullptr;
  }
  // The chain ran up to the end of this expression, as in "(a?.b)", so no later operator has
  // closed it.
  if (chain_open) {
    OptionalChainExpr* chain = program_.New<OptionalChainExpr>();
    chain->tok = chain_tok;
    chain->expr = left;
    left = chain;
    ++height;
    if (!WithinHeight(height)) return nullptr;
  }
  return left;
}

// The flag is false only when nothing was parsed and no token was consumed. List loops stop on it,
// as they would otherwise spin on the same token. A failure that did move on counts as true, so a
// list can receive a null entry and carry on.
std::pair<Expression*, bool> Parser::ParseExpressionChecked() {
  const Token before = cur_;
  Expression* e = ParseExpression(1);
  return {e, e != nullptr || !cur_.SameAs(before)};
}

Expression* Parser::ParsePrefix() {
  switch (cur_.type) {
    case TokenType::kInt: {
      IntLiteral* e = program_.New<IntLiteral>();
      e->tok = cur_;
      e->value = cur_.int_val;
      Next();
      return e;
    }
    case TokenType::kFloat: {
      FloatLiteral* e = program_.New<FloatLiteral>();
      e->tok = cur_;
      e->value = cur_.float_val;
      Next();
      return e;
    }
    case TokenType::kString: {
      StringLiteral* e = program_.New<StringLiteral>();
      e->tok = cur_;
      e->value = Unquote(cur_.lexeme);
      Next();
      return e;
    }
    case TokenType::kIdent: {
      // One token of lookahead tells "x => x + 1" from a plain name.
      if (PeekIs(TokenType::kFatArrow)) return ParseSingleParamArrowLambda();
      IdentExpr* e = program_.New<IdentExpr>();
      e->tok = cur_;
      e->value = std::string(cur_.lexeme);
      Next();
      return e;
    }
    case TokenType::kFun:
      // Without a "(" the token falls through to the error at the end.
      if (PeekIs(TokenType::kLParen)) return ParseLambdaExpr();
      break;
    case TokenType::kThis: {
      ThisExpr* e = program_.New<ThisExpr>();
      e->tok = cur_;
      Next();
      return e;
    }
    case TokenType::kNull: {
      NullLiteral* e = program_.New<NullLiteral>();
      e->tok = cur_;
      Next();
      return e;
    }
    case TokenType::kTrue:
    case TokenType::kFalse: {
      BoolLiteral* e = program_.New<BoolLiteral>();
      e->tok = cur_;
      e->value = Is(TokenType::kTrue);
      Next();
      return e;
    }
    case TokenType::kNew: return ParseNewExpr();
    case TokenType::kSuper: return ParseSuperExpr();
    case TokenType::kMinus:
    case TokenType::kBang: return ParseUnaryExpr();
    case TokenType::kLParen: {
      // "(a) => a" and "(a)" begin alike, so the arrow form is tried first and the grouped form is
      // read from the restored position.
      if (Expression* lambda = TryParseArrowLambda()) return lambda;
      return ParseGroupedExpr();
    }
    // A "{" where an operand is expected starts a map. The one of a struct literal follows a name
    // and arrives through ParseInfix.
    case TokenType::kLBrace: return ParseMapLiteral();
    case TokenType::kLBracket: return ParseArrayLiteral();
    default: break;
  }
  // The offending token is not consumed, which is how ParseExpressionChecked notices a lack of
  // progress.
  Recordf(msg::kUnexpectedInExpression, cur_.lexeme);
  return nullptr;
}

Expression* Parser::ParseInfix(Expression* left) {
  if (IsBinaryOperator(cur_.type)) return ParseBinaryExpr(left);
  switch (cur_.type) {
    case TokenType::kIs: return ParseTypeCheckExpr(left);
    case TokenType::kAs: return ParseTypeCastExpr(left);
    case TokenType::kAssign: return ParseAssignExpr(left);
    case TokenType::kQuestionQuestion: return ParseNullCoalesceExpr(left);
    case TokenType::kQuestionDot: return ParseMemberExpr(left, true);
    case TokenType::kDot: return ParseMemberExpr(left, false);
    case TokenType::kLParen: return ParseCallExpr(left);
    case TokenType::kLBrace: return ParseStructLiteralExpr(left);
    case TokenType::kLBracket: return ParseIndexExpr(left);
    default: Recordf(msg::kUnexpectedInfix, cur_.lexeme); return nullptr;
  }
}

// Elements until `close`: commas are consumed where they stand but not
// required, and one before `close` is accepted.
bool Parser::ParseExpressionList(TokenType close, std::vector<Expression*>& out) {
  // The AtStop test ends the loop when the closing token never comes; Expect then deals with its
  // absence.
  while (!Is(close) && !AtStop()) {
    auto [e, ok] = ParseExpressionChecked();
    if (!ok) break;
    out.push_back(e);
    if (Is(TokenType::kComma)) Next();
  }
  Expect(close);
  return true;
}

Expression* Parser::ParseUnaryExpr() {
  UnaryExpr* e = program_.New<UnaryExpr>();
  e->tok = cur_;
  e->op = std::string(cur_.lexeme);
  Next();
  // If the operand does not parse, `right` is null and the node is still returned, so code that
  // reads a tree after errors has to allow for that.
  e->right = ParseExpression(kUnaryLevel);
  return e;
}

Expression* Parser::ParseGroupedExpr() {
  Next();
  // The inner expression starts again at level 1 and is returned without a node of its own; the
  // grouping survives only in the tree's shape.
  Expression* inner = ParseExpression(1);
  Expect(TokenType::kRParen);
  return inner;
}

Expression* Parser::ParseLambdaExpr() {
  LambdaExpr* e = program_.New<LambdaExpr>();
  e->tok = cur_;
  Next();
  Expect(TokenType::kLParen);
  e->params = ParseParamList();
  Expect(TokenType::kRParen);
  // Either token introduces the return type. The body is then a block, or "=" and one expression,
  // as in "fun(a) = a + 1".
  if (Is(TokenType::kColon) || Is(TokenType::kArrow)) {
    Next();
    e->return_type = ParseTypeAnnotation();
  }
  if (Is(TokenType::kLBrace)) {
    e->body = ParseBlockStmt();
  } else if (Is(TokenType::kAssign)) {
    Next();
    e->expr_body = ParseExpression(1);
  } else {
    Recordf(msg::kLambdaBody, cur_.lexeme);
    return nullptr;
  }
  return e;
}

// A "(" opens an arrow function only when the whole form parses; otherwise
// everything the attempt read and recorded is rolled back.
Expression* Parser::TryParseArrowLambda() {
  // Has to be taken before the attempt reads its first token.
  const Snapshot saved = Save();
  if (Expression* e = ParseArrowLambdaAtParen()) return e;
  Restore(saved);
  return nullptr;
}

// A null result means "not an arrow function" to TryParseArrowLambda, which rolls back whatever
// was recorded on the way.
Expression* Parser::ParseArrowLambdaAtParen() {
  const Token paren = cur_;
  Next();
  std::vector<Param> params;
  if (!ParseArrowParamList(params) || !Is(TokenType::kRParen)) return nullptr;
  Next();
  TypeAnnotation* return_type = nullptr;
  if (Is(TokenType::kColon)) {
    Next();
    // A bad annotation is detected by the error count growing, not by the returned pointer.
    const std::size_t n = ErrorCount();
    return_type = ParseTypeAnnotation();
    if (ErrorCount() > n) return nullptr;
  }
  // "(a)" gets as far as this and fails, and is then read as a grouped expression.
  if (!Is(TokenType::kFatArrow)) return nullptr;
  Next();
  Expression* body = ParseExpression(1);
  if (body == nullptr) return nullptr;
  LambdaExpr* e = program_.New<LambdaExpr>();
  e->tok = paren;
  e->params = std::move(params);
  e->return_type = return_type;
  e->expr_body = body;
  return e;
}

bool Parser::ParseArrowParamList(std::vector<Param>& out) {
  std::unordered_set<std::string> seen;
  for (;;) {
    // Tested at the top of each round, so both "()" and a trailing comma as in "(a,)" are
    // accepted.
    if (Is(TokenType::kRParen)) return true;
    if (!Is(TokenType::kIdent)) return false;
    Param p;
    p.name = Ident{cur_, std::string(cur_.lexeme)};
    // A repeated name ends the attempt without a message of its own. "(a, a) => a" is then read as
    // a grouped expression, which meets the comma where it expects ")".
    if (!seen.insert(p.name.value).second) return false;
    Next();
    if (Is(TokenType::kColon)) {
      Next();
      const std::size_t n = ErrorCount();
      p.type = ParseTypeAnnotation();
      if (ErrorCount() > n) return false;
    }
    out.push_back(std::move(p));
    if (Is(TokenType::kComma)) {
      Next();
    } else if (!Is(TokenType::kRParen)) {
      return false;
    }
  }
}

Expression* Parser::ParseSingleParamArrowLambda() {
  const Token name = cur_;
  // Skips the name and then the arrow. ParsePrefix has already seen the arrow, so it is not
  // checked again.
  Next();
  Next();
  Expression* body = ParseExpression(1);
  if (body == nullptr) return nullptr;
  LambdaExpr* e = program_.New<LambdaExpr>();
  e->tok = name;
  Param p;
  p.name = Ident{name, std::string(name.lexeme)};
  e->params.push_back(std::move(p));
  e->expr_body = body;
  return e;
}

Expression* Parser::ParseArrayLiteral() {
  ArrayLiteral* e = program_.New<ArrayLiteral>();
  e->tok = cur_;
  Next();
  ParseExpressionList(TokenType::kRBracket, e->elements);
  return e;
}

Expression* Parser::ParseMapLiteral() {
  MapLiteral* e = program_.New<MapLiteral>();
  e->tok = cur_;
  Next();
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    // Only string literals can be keys; a bare name gives up the whole literal.
    if (!Is(TokenType::kString)) {
      Recordf(msg::kMapKey, cur_.lexeme);
      return nullptr;
    }
    StringLiteral* key = program_.New<StringLiteral>();
    key->tok = cur_;
    key->value = Unquote(cur_.lexeme);
    Next();
    Expect(TokenType::kColon);
    auto [value, ok] = ParseExpressionChecked();
    if (!ok) break;
    e->pairs.push_back({key, value});
    if (Is(TokenType::kComma)) Next();
  }
  Expect(TokenType::kRBrace);
  return e;
}

Expression* Parser::ParseNewExpr() {
  NewExpr* e = program_.New<NewExpr>();
  e->tok = cur_;
  Next();
  e->class_name = ExpectIdent();
  // The parentheses are optional: "new Foo" gives the same empty argument list as "new Foo()".
  // They are consumed here, so they do not become a call on the new object.
  if (Is(TokenType::kLParen)) {
    Next();
    ParseExpressionList(TokenType::kRParen, e->arguments);
  }
  return e;
}

Expression* Parser::ParseSuperExpr() {
  SuperExpr* e = program_.New<SuperExpr>();
  e->tok = cur_;
  Next();
  // "super(x)" leaves `method` null, while "super.m(x)" sets it. The argument list is optional in
  // both forms.
  if (Is(TokenType::kDot)) {
    Next();
    std::string name = ExpectIdent();
    e->method = std::make_unique<Ident>(MakeIdent(std::move(name)));
  }
  if (Is(TokenType::kLParen)) {
    Next();
    ParseExpressionList(TokenType::kRParen, e->arguments);
  }
  return e;
}

Expression* Parser::ParseStructLiteralExpr(Expression* left) {
  const auto* type_name = left->As<IdentExpr>();
  if (type_name == nullptr) {
    Record(msg::kStructLiteralName);
    return nullptr;
  }
  StructLiteral* e = program_.New<StructLiteral>();
  // The literal is placed at its type name, not at the brace.
  e->tok = type_name->tok;
  e->type_name = type_name->value;
  Next();
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    // ".." must be the last entry. A single comma may follow it, so "P { x: 1, .. }" and "P { x:
    // 1, .., }" both parse.
    if (Is(TokenType::kDotDot)) {
      Next();
      if (Is(TokenType::kComma)) Next();
      if (!Is(TokenType::kRBrace)) {
        Record(msg::kSpreadLast);
        return nullptr;
      }
      e->has_zero_fill = true;
      break;
    }
    StructFieldInit field;
    field.name = ExpectMemberName();
    Expect(TokenType::kColon);
    auto [value, ok] = ParseExpressionChecked();
    if (!ok) break;
    field.value = value;
    e->fields.push_back(std::move(field));
    if (Is(TokenType::kComma)) Next();
  }
  Expect(TokenType::kRBrace);
  return e;
}

Expression* Parser::ParseBinaryExpr(Expression* left) {
  BinaryExpr* e = program_.New<BinaryExpr>();
  e->tok = cur_;
  e->left = left;
  e->op = std::string(cur_.lexeme);
  // Read before Next, which replaces the operator in `cur_`. Passing the same level on lets only
  // tighter operators join the right side.
  const int level = Precedence(cur_.type);
  Next();
  e->right = ParseExpression(level);
  return e;
}

Expression* Parser::ParseTypeCheckExpr(Expression* left) {
  TypeCheckExpr* e = program_.New<TypeCheckExpr>();
  e->tok = cur_;
  e->left = left;
  Next();
  // Only the name is kept from the annotation, whereas a cast keeps the annotation itself.
  e->type_name = ParseTypeAnnotation()->name;
  return e;
}

Expression* Parser::ParseTypeCastExpr(Expression* left) {
  TypeCastExpr* e = program_.New<TypeCastExpr>();
  e->tok = cur_;
  e->left = left;
  Next();
  e->target = ParseTypeAnnotation();
  return e;
}

Expression* Parser::ParseAssignExpr(Expression* left) {
  AssignExpr* e = program_.New<AssignExpr>();
  e->tok = cur_;
  e->target = left;
  Next();
  // The value starts at level 1, not at the operator's own level as in ParseBinaryExpr.
  e->value = ParseExpression(1);
  return e;
}

Expression* Parser::ParseCallExpr(Expression* left) {
  CallExpr* e = program_.New<CallExpr>();
  e->tok = cur_;
  e->callee = left;
  Next();
  ParseExpressionList(TokenType::kRParen, e->arguments);
  return e;
}

Expression* Parser::ParseMemberExpr(Expression* left, bool optional) {
  MemberExpr* e = program_.New<MemberExpr>();
  e->tok = cur_;
  e->object = left;
  // Marks only the step written with "?.". In "a?.b.c" the inner member is optional and the outer
  // one is not, and ParseExpressionTree puts one wrapper over both.
  e->optional = optional;
  Next();
  std::string name = ExpectMemberName();
  e->member = MakeIdent(std::move(name));
  return e;
}

Expression* Parser::ParseNullCoalesceExpr(Expression* left) {
  NullCoalesceExpr* e = program_.New<NullCoalesceExpr>();
  e->tok = cur_;
  e->left = left;
  Next();
  e->right = ParseExpression(kCoalesceLevel);
  return e;
}

Expression* Parser::ParseIndexExpr(Expression* left) {
  IndexExpr* e = program_.New<IndexExpr>();
  e->tok = cur_;
  e->left = left;
  Next();
  // The brackets delimit the index, so it starts again at level 1 whatever surrounds it.
  e->index = ParseExpression(1);
  Expect(TokenType::kRBracket);
  return e;
}

}  // namespace zarvo::internal::script::frontend
