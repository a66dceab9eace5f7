// Blocks and statements, type annotations, parameter lists and field lists.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarvo/base/text.h"
#include "zarvo/internal/script/frontend/errors.h"
#include "zarvo/internal/script/frontend/parser_internal.h"

namespace zarvo::internal::script::frontend {

// ---- Blocks and statements -------------------------------------------------------

// Once the module has any error, a block ends after the statement that is
// being read, leaving the rest of its text to the top-level recovery.
BlockStmt* Parser::ParseBlockStmt() {
  BlockStmt* b = program_.New<BlockStmt>();
  b->tok = cur_;
  Nesting nest(*this);
  // A refused level still hands back a block, empty but with its token set, so callers need no
  // null test on the result.
  if (!nest.ok()) return b;
  Expect(TokenType::kLBrace);
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    if (Statement* s = ParseStatement()) b->stmts.push_back(s);
    // Returning here leaves the closing brace unread, so brace_depth_ stays above zero.
    // SynchronizeTopLevel relies on that count to skip the rest of the body.
    if (ErrorCount() > 0) return b;
  }
  Expect(TokenType::kRBrace);
  return b;
}

// The current token alone picks the rule, and a token with no case of its own is read as the start
// of an expression. A null result means the statement was rejected; ParseBlockStmt then adds
// nothing to its list.
Statement* Parser::ParseStatement() {
  switch (cur_.type) {
    case TokenType::kVar: return ParseVarStmt(false);
    case TokenType::kReturn:
    case TokenType::kYield: return ParseReturnOrYield();
    case TokenType::kIf: return ParseIfStmt();
    case TokenType::kWhile: return ParseWhileStmt();
    case TokenType::kFor: return ParseForStmt();
    case TokenType::kWhen: return ParseWhenStmt();
    case TokenType::kBreak: {
      BreakStmt* s = program_.New<BreakStmt>();
      s->tok = cur_;
      Next();
      SkipSemicolon();
      return s;
    }
    case TokenType::kContinue: {
      ContinueStmt* s = program_.New<ContinueStmt>();
      s->tok = cur_;
      Next();
      SkipSemicolon();
      return s;
    }
    case TokenType::kTry: return ParseTryStmt();
    case TokenType::kDefer: return ParseDeferStmt();
    case TokenType::kLBrace: return ParseBlockStmt();
    case TokenType::kStatic:
      // Record stamps the error with the position of cur_, so it has to run before Next. Stepping
      // over the keyword keeps the caller from meeting it again.
      Record(msg::kStaticUnsupported);
      Next();
      return nullptr;
    case TokenType::kAsync:
      Record(msg::kAsyncUnsupported);
      Next();
      return nullptr;
    case TokenType::kAwait:
      Record(msg::kAwaitUnsupported);
      Next();
      return nullptr;
    default: return ParseExprStatement();
  }
}

Statement* Parser::ParseReturnOrYield() {
  // Copied because Next overwrites cur_, and the keyword is needed later for both the node's
  // position and the choice between yield and return.
  const Token keyword = cur_;
  Next();
  Expression* value = nullptr;
  // A bare "return" or "yield" leaves value null. Any token other than these three starts an
  // expression, read from level 1, the level Precedence gives to tokens that are not infix
  // operators.
  if (!Is(TokenType::kEOF) && !Is(TokenType::kSemicolon) && !Is(TokenType::kRBrace)) value = ParseExpression(1);
  SkipSemicolon();
  if (keyword.type == TokenType::kYield) {
    YieldStmt* s = program_.New<YieldStmt>();
    s->tok = keyword;
    s->value = value;
    return s;
  }
  ReturnStmt* s = program_.New<ReturnStmt>();
  s->tok = keyword;
  s->value = value;
  return s;
}

Statement* Parser::ParseExprStatement() {
  ExprStatement* s = program_.New<ExprStatement>();
  s->tok = cur_;
  s->expr = ParseExpression(1);
  SkipSemicolon();
  return s;
}

// "else if" chains recurse without a block between them, so they count
// against the nesting bound too.
Statement* Parser::ParseIfStmt() {
  IfStmt* s = program_.New<IfStmt>();
  s->tok = cur_;
  Nesting nest(*this);
  if (!nest.ok()) return s;
  Next();
  s->condition = ParseExpression(1);
  s->consequence = ParseBlockStmt();
  if (Is(TokenType::kElse)) {
    Next();
    // "if a {} else if b {} else {}" becomes an outer IfStmt whose alternative is a second IfStmt,
    // which in turn holds the last block as its own alternative.
    s->alternative = Is(TokenType::kIf) ? ParseIfStmt() : ParseBlockStmt();
  }
  return s;
}

Statement* Parser::ParseWhileStmt() {
  WhileStmt* s = program_.New<WhileStmt>();
  s->tok = cur_;
  Next();
  s->condition = ParseExpression(1);
  s->body = ParseBlockStmt();
  return s;
}

Statement* Parser::ParseForStmt() {
  const Token for_tok = cur_;
  Next();
  if (!Is(TokenType::kLParen)) {
    Record(msg::kForForm);
    return nullptr;
  }
  Next();
  ForStmt* s = program_.New<ForStmt>();
  s->tok = for_tok;
  // The token after the name decides the form, which is why one token of lookahead is needed: in
  // "(x in xs)" cur_ is "x" and pk_ is "in". The two Next calls below step over both.
  if (PeekIs(TokenType::kIn)) {
    s->is_for_in = true;
    s->variable = std::string(cur_.lexeme);
    Next();
    Next();
    s->iterable = ParseExpression(1);
    Expect(TokenType::kRParen);
    s->body = ParseBlockStmt();
    return s;
  }
  s->init = ParseForClauseInit();
  Expect(TokenType::kSemicolon);
  s->condition = ParseExpression(1);
  Expect(TokenType::kSemicolon);
  s->update = ParseExpression(1);
  Expect(TokenType::kRParen);
  s->body = ParseBlockStmt();
  return s;
}

// Reads the first clause of a three-part for and leaves the semicolon after it unread, because
// ParseForStmt expects it next. That is why the expression is not read through ParseExprStatement,
// which would skip the semicolon.
Statement* Parser::ParseForClauseInit() {
  if (Is(TokenType::kVar)) return ParseVarStmt(false);
  // An empty clause, as in "for (; i < n; i = i + 1)", gives a null init.
  if (Is(TokenType::kSemicolon)) return nullptr;
  ExprStatement* s = program_.New<ExprStatement>();
  s->tok = cur_;
  s->expr = ParseExpression(1);
  return s;
}

// The errors met inside a when are replaced by one error for the whole
// statement, recorded after its closing brace.
Statement* Parser::ParseWhenStmt() {
  const Token when_tok = cur_;
  Next();
  if (!Is(TokenType::kLParen)) {
    Record(msg::kWhenSubject);
    return nullptr;
  }
  Next();
  WhenStmt* s = program_.New<WhenStmt>();
  s->tok = when_tok;
  // Errors in the subject and its delimiters are kept: the counts that TruncateErrors goes back to
  // are taken later, clause by clause.
  s->expr = ParseExpression(1);
  Expect(TokenType::kRParen);
  Expect(TokenType::kLBrace);
  bool missing_expression = false;
  bool invalid_clause = false;
  for (;;) {
    if (Is(TokenType::kRBrace) || AtStop()) break;
    if (Is(TokenType::kElse)) {
      Next();
      const std::size_t n = ErrorCount();
      BlockStmt* block = ParseBlockStmt();
      if (ErrorCount() > n) {
        TruncateErrors(n);
        SynchronizeWhenCase();
        invalid_clause = true;
        continue;
      }
      // A well-formed else ends the loop, so it has to be the last clause. A case after it fails
      // the Expect for the closing brace.
      s->default_case = block;
      break;
    }
    if (Is(TokenType::kCase)) {
      const std::size_t n = ErrorCount();
      CaseClause* clause = ParseCaseClause();
      if (ErrorCount() == n) {
        if (clause != nullptr) s->cases.push_back(clause);
        continue;
      }
      // This must be read before the errors are truncated. The size test makes sure back() is an
      // error of this clause, not an older one or an access to an empty vector. A nested when that
      // ended in the same error passes its message outward here.
      if (n < errors_.size() && errors_.back().message == msg::kCaseWithoutExpression) missing_expression = true;
      TruncateErrors(n);
      SynchronizeWhenCase();
      invalid_clause = true;
      continue;
    }
    // The current token is neither a clause keyword nor a closing brace, so this call consumes at
    // least one token and the loop moves on.
    SynchronizeWhenCase();
    invalid_clause = true;
  }
  Expect(TokenType::kRBrace);
  // One clause can set both flags, and the more specific message then wins.
  if (missing_expression) {
    Record(msg::kCaseWithoutExpression);
  } else if (invalid_clause) {
    Record(msg::kInvalidWhenCase);
  }
  return s;
}

// Reads either a typed binding, as in "case x: int { }", or a list of values, as in "case 1, 2 {
// }", then an optional guard and the body. A new error at any stage gives null; ParseWhenStmt then
// discards the messages and resynchronizes.
CaseClause* Parser::ParseCaseClause() {
  CaseClause* c = program_.New<CaseClause>();
  c->tok = cur_;
  Next();
  const std::size_t n = ErrorCount();
  if (Is(TokenType::kIdent) && PeekIs(TokenType::kColon)) {
    c->variable = std::string(cur_.lexeme);
    Next();
    Next();
    c->type_annotation = ParseTypeAnnotation();
  } else if (Is(TokenType::kLBrace)) {
    Record(msg::kCaseWithoutExpression);
    // The whole body is skipped, so that recovery resumes after its closing brace and not at a
    // keyword inside it.
    SkipBraceBlock();
    return nullptr;
  } else {
    c->values.push_back(ParseExpression(1));
    while (Is(TokenType::kComma)) {
      Next();
      c->values.push_back(ParseExpression(1));
    }
  }
  if (ErrorCount() > n) return nullptr;
  if (Is(TokenType::kWhen)) {
    Next();
    c->guard = ParseExpression(1);
    if (ErrorCount() > n) return nullptr;
  }
  c->body = ParseBlockStmt();
  if (ErrorCount() > n) return nullptr;
  return c;
}

// Moves to the next else, case or closing brace at the brace level where the skipping began, and
// leaves it unread. From "x { case } case" the inner case is passed at depth 1 and the skip stops
// at the second one. A closing brace at depth 0 stops the loop before it is counted, so depth
// cannot go negative.
void Parser::SynchronizeWhenCase() {
  if (AtStop() || Is(TokenType::kElse) || Is(TokenType::kCase) || Is(TokenType::kRBrace)) return;
  int depth = 0;
  while (!AtStop()) {
    if (depth == 0 && (Is(TokenType::kElse) || Is(TokenType::kCase) || Is(TokenType::kRBrace))) return;
    if (Is(TokenType::kLBrace)) ++depth;
    if (Is(TokenType::kRBrace)) --depth;
    Next();
  }
}

// Consumes a balanced block including its closing brace: from "{ a { b } c } d" it stops at "d".
// Skipping through Next keeps brace_depth_ in step.
void Parser::SkipBraceBlock() {
  if (!Is(TokenType::kLBrace)) return;
  int depth = 0;
  while (!AtStop()) {
    if (Is(TokenType::kLBrace)) {
      ++depth;
      Next();
    } else if (Is(TokenType::kRBrace)) {
      Next();
      if (depth == 1) return;
      --depth;
    } else {
      Next();
    }
  }
}

Statement* Parser::ParseTryStmt() {
  const Token try_tok = cur_;
  Next();
  BlockStmt* body = ParseBlockStmt();
  // A body cut short by an error usually ends up here as well, since its closing brace is still
  // unread.
  if (!Is(TokenType::kCatch)) {
    Record(msg::kTryWithoutCatch);
    return nullptr;
  }
  TryStmt* s = program_.New<TryStmt>();
  s->tok = try_tok;
  s->body = body;
  Next();
  Expect(TokenType::kLParen);
  std::string name = ExpectIdent();
  s->catch_var = MakeIdent(std::move(name));
  Expect(TokenType::kRParen);
  s->catch_body = ParseBlockStmt();
  return s;
}

Statement* Parser::ParseDeferStmt() {
  const Token defer_tok = cur_;
  Next();
  // Testing for the brace first gives a message about defer itself, where ParseBlockStmt would
  // only report a missing brace.
  if (!Is(TokenType::kLBrace)) {
    Record(msg::kDeferWithoutBlock);
    return nullptr;
  }
  DeferStmt* s = program_.New<DeferStmt>();
  s->tok = defer_tok;
  s->body = ParseBlockStmt();
  return s;
}

// ---- Types ---------------------------------------------------------------------

namespace {

// Covers type keywords that stand alone. ParseTypeAnnotation tests void and any beside this call,
// and handles map, array and fun apart because they can carry further types.
bool IsScalarKeyword(TokenType t) {
  switch (t) {
    case TokenType::kBool:
    case TokenType::kByte:
    case TokenType::kShort:
    case TokenType::kUshort:
    case TokenType::kKwInt:
    case TokenType::kUint:
    case TokenType::kLong:
    case TokenType::kUlong:
    case TokenType::kKwFloat:
    case TokenType::kDouble:
    case TokenType::kKwString:
    case TokenType::kBytes:
    case TokenType::kMedia: return true;
    default: return false;
  }
}

}  // namespace

// The result is not null even on failure: a type that could not be read comes back with no name
// set, which ParseClassStmt tests for. Each level passes through the nesting guard, so a long
// "array<array<..." is bounded like nested blocks.
TypeAnnotation* Parser::ParseTypeAnnotation() {
  TypeAnnotation* t = program_.New<TypeAnnotation>();
  t->tok = cur_;
  Nesting nest(*this);
  if (!nest.ok()) return t;
  if (Is(TokenType::kVoid) || Is(TokenType::kAny) || IsScalarKeyword(cur_.type)) {
    t->name = std::string(cur_.lexeme);
    Next();
    return t;
  }
  if (Is(TokenType::kMap)) {
    const Token map_tok = cur_;
    Next();
    return ParseMapTypeAnnotation(map_tok);
  }
  if (Is(TokenType::kArray)) {
    t->name = "array";
    Next();
    // The element type is optional: plain "array" has no params, "array<int>" has one.
    if (Is(TokenType::kLt)) {
      Next();
      t->params.push_back(ParseTypeAnnotation());
      Expect(TokenType::kGt);
    }
    return t;
  }
  // A "fun" without an opening parenthesis is not a type and falls through to the error at the
  // end.
  if (Is(TokenType::kFun) && PeekIs(TokenType::kLParen)) return ParseFunTypeAnnotation();
  if (Is(TokenType::kIdent)) {
    t->name = std::string(cur_.lexeme);
    Next();
    if (Is(TokenType::kLt)) {
      Next();
      t->params.push_back(ParseTypeAnnotation());
      while (Is(TokenType::kComma)) {
        Next();
        t->params.push_back(ParseTypeAnnotation());
      }
      Expect(TokenType::kGt);
    }
    return t;
  }
  // Nothing is consumed here, so a loop that reads types needs its own check for progress.
  Recordf(msg::kExpectedType, cur_.lexeme);
  return t;
}

// The caller has already consumed "map" and passes its token for the position. The result has
// either no params or two, key first.
TypeAnnotation* Parser::ParseMapTypeAnnotation(const Token& map_tok) {
  TypeAnnotation* t = program_.New<TypeAnnotation>();
  t->tok = map_tok;
  t->name = "map";
  if (Is(TokenType::kLt)) {
    Next();
    t->params.push_back(ParseTypeAnnotation());
    Expect(TokenType::kComma);
    t->params.push_back(ParseTypeAnnotation());
    Expect(TokenType::kGt);
  }
  return t;
}

// Parameter types have no names and the commas between them are optional.
TypeAnnotation* Parser::ParseFunTypeAnnotation() {
  TypeAnnotation* t = program_.New<TypeAnnotation>();
  t->tok = cur_;
  t->name = "fun";
  t->is_fun = true;
  Next();
  Expect(TokenType::kLParen);
  while (!Is(TokenType::kRParen) && !AtStop()) {
    const Token before = cur_;
    t->fun_params.push_back(ParseTypeAnnotation());
    if (Is(TokenType::kComma)) {
      // With commas optional, an unreadable type could leave the loop on the same token forever.
      // Comparing with the token seen before the call detects that and ends the list.
      Next();
    } else if (cur_.SameAs(before) && !Is(TokenType::kRParen)) {
      break;
    }
  }
  Expect(TokenType::kRParen);
  if (Is(TokenType::kColon) || Is(TokenType::kArrow)) {
    Next();
    t->fun_return = ParseTypeAnnotation();
  }
  return t;
}

// ---- Parameter and field lists ---------------------------------------------------

std::vector<Param> Parser::ParseParamList() {
  // Stops at the closing parenthesis without consuming it; the callers expect it themselves.
  std::vector<Param> params;
  std::unordered_set<std::string> seen;
  while (!Is(TokenType::kRParen) && !AtStop()) {
    std::string name = ExpectIdent();
    // A name that cannot be read comes back empty, and a second empty one counts as a duplicate,
    // which also keeps the loop from stalling on bad input. The list read so far is dropped, and
    // the caller's Expect then fails at this same token, which ParseModule folds into one fault.
    if (!seen.insert(name).second) {
      Recordf(msg::kDuplicateParameter, base::Quote(name));
      return {};
    }
    // Both the colon and the comma below are optional, so "a int b int" reads as two parameters.
    if (Is(TokenType::kColon)) Next();
    Param p;
    p.type = ParseTypeAnnotation();
    p.name = MakeIdent(std::move(name));
    params.push_back(std::move(p));
    if (Is(TokenType::kComma)) Next();
  }
  return params;
}

std::vector<FieldDecl> Parser::ParseFieldList() {
  std::vector<FieldDecl> fields;
  std::unordered_set<std::string> seen;
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    FieldDecl f;
    // "optional" is a modifier only when no colon follows: "optional x: int" marks x, while
    // "optional: int" goes on to be read as a field name.
    if (Is(TokenType::kOptional) && !PeekIs(TokenType::kColon)) {
      f.optional = true;
      Next();
    }
    std::string name = ExpectFieldName();
    // As in ParseParamList, a repeated name discards the whole list and leaves the rest of the
    // text to the caller.
    if (!seen.insert(name).second) {
      Recordf(msg::kDuplicateField, base::Quote(name));
      return {};
    }
    if (Is(TokenType::kColon)) Next();
    f.type = ParseTypeAnnotation();
    f.name = MakeIdent(std::move(name));
    fields.push_back(std::move(f));
    if (Is(TokenType::kComma)) Next();
  }
  return fields;
}

}  // namespace zarvo::internal::script::frontend
