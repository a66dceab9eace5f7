// The parser's state and operations, shared by the sources that hold its
// grammar (module and declarations, expressions, statements and types).
//
// A hand-written recursive-descent parser with two tokens in view (`cur_`
// and `pk_`) and a precedence-climbing expression parser. Every rule records
// its errors at the current token and goes on; callers compare error counts
// taken before and after a sub-parse to tell whether it failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/lexer.h"

namespace zarvo::internal::script::frontend {

struct RecordedError {
  int line = 0;
  int column = 0;
  std::string message;
  std::string path;
};

// Binding level of a token in an expression; 1 for tokens without one.
int Precedence(TokenType type);

// A string literal's text without its quotes (when it has both); escapes
// stay as written.
std::string Unquote(std::string_view text);

class Parser {
 public:
  explicit Parser(Program& program);

  // Parses the whole module into the program.
  void ParseProgram();
  // Every error in the order found.
  std::vector<RecordedError> Errors() const;

 private:
  friend class Nesting;

  // ---- Primitives ----
  void Next();
  bool Is(TokenType t) const { return cur_.type == t; }
  bool PeekIs(TokenType t) const { return pk_.type == t; }
  // End of input or an error token: where every loop stops.
  bool AtStop() const { return cur_.type == TokenType::kEOF || cur_.type == TokenType::kError; }
  void Record(std::string message);
  template <class... Args>
  void Recordf(const char* format, Args&&... args) {
    Record(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
  }
  void Expect(TokenType t);
  std::string ExpectIdent();
  // A keyword token (not an empty one).
  bool AtKeyword() const;
  std::string ExpectFieldName();
  // A name or a keyword; "expected identifier, got %s" otherwise.
  std::string ExpectMemberName();
  std::string ExpectStringLiteral();
  std::size_t ErrorCount() const { return errors_.size() + (fatal_ ? 1 : 0); }
  void TruncateErrors(std::size_t n) {
    if (n < errors_.size()) errors_.resize(n);
  }
  Ident MakeIdent(std::string value) const { return Ident{cur_, std::move(value)}; }

  // Nesting bound. Enter() returns false once the input is nested too
  // deeply; the parse is then abandoned: one error is kept, the rest of the
  // input is treated as ended and no further error is recorded.
  bool Enter();
  void Leave() { --depth_; }
  // The same bound on the height of an expression tree, which a flat chain
  // ("a + b + ...", "a[0][0]...", "f()()...") builds without nesting the
  // parse: false, and the parse abandoned as above, past the bound.
  bool WithinHeight(int height);
  void Abandon();

  // A saved position for a trial parse.
  struct Snapshot {
    Lexer lex;
    Token cur;
    Token pk;
    std::size_t errors;
    int braces;
    int height;
  };
  Snapshot Save() const { return {lex_, cur_, pk_, ErrorCount(), brace_depth_, height_}; }
  void Restore(const Snapshot& s);

  // ---- Module and declarations ----
  // Sets `refused` when the declaration was refused for its prefixes or its
  // first token, before any declaration rule ran.
  Statement* ParseTopLevel(bool& refused);
  void SynchronizeTopLevel();
  void ReportErrorToken();
  PackageStmt* ParsePackageStmt();
  std::vector<ImportStmt*> ParseImportStmts();
  // The re-export of `name` ("*" for all) after "export"; cur_ is on the name.
  ImportStmt* ParseReExport(const Token& export_tok, std::string name);
  FunStmt* ParseFunStmt(bool exported, bool stream);
  StructStmt* ParseStructStmt(bool exported);
  // The name and field list of a struct, from the "struct" keyword on.
  void ParseStructBody(StructStmt* s, Token position);
  StructStmt* ParseDecoratedStructStmt(bool exported);
  std::uint64_t ParseSchemaAnnotationArgs();
  EnumStmt* ParseEnumStmt(bool exported);
  ClassStmt* ParseClassStmt();
  FunStmt* ParseConstructorStmt(const std::string& class_name);
  InterfaceStmt* ParseInterfaceStmt();
  Statement* ParseTopLevelAssignStmt();
  VarStmt* ParseVarStmt(bool exported);
  TypeAliasStmt* ParseTypeAliasStmt(bool exported);
  void SynchronizeClassMember();
  void SynchronizeInterfaceMember();

  // ---- Types and lists ----
  TypeAnnotation* ParseTypeAnnotation();
  TypeAnnotation* ParseFunTypeAnnotation();
  TypeAnnotation* ParseMapTypeAnnotation(const Token& map_tok);
  std::vector<Param> ParseParamList();
  std::vector<FieldDecl> ParseFieldList();

  // ---- Expressions ----
  // Sets height_ to the greater of its value before the call and the height
  // of the tree parsed, so that the caller learns the height of what it
  // parsed through any number of nested calls.
  Expression* ParseExpression(int min_level);
  Expression* ParseExpressionTree(int min_level, int& height);
  std::pair<Expression*, bool> ParseExpressionChecked();
  Expression* ParsePrefix();
  Expression* ParseInfix(Expression* left);
  bool ParseExpressionList(TokenType close, std::vector<Expression*>& out);
  Expression* ParseUnaryExpr();
  Expression* ParseGroupedExpr();
  Expression* ParseLambdaExpr();
  Expression* TryParseArrowLambda();
  Expression* ParseArrowLambdaAtParen();
  bool ParseArrowParamList(std::vector<Param>& out);
  Expression* ParseSingleParamArrowLambda();
  Expression* ParseArrayLiteral();
  Expression* ParseMapLiteral();
  Expression* ParseNewExpr();
  Expression* ParseSuperExpr();
  Expression* ParseStructLiteralExpr(Expression* left);
  Expression* ParseBinaryExpr(Expression* left);
  Expression* ParseTypeCheckExpr(Expression* left);
  Expression* ParseTypeCastExpr(Expression* left);
  Expression* ParseAssignExpr(Expression* left);
  Expression* ParseCallExpr(Expression* left);
  Expression* ParseMemberExpr(Expression* left, bool optional);
  Expression* ParseNullCoalesceExpr(Expression* left);
  Expression* ParseIndexExpr(Expression* left);

  // ---- Statements ----
  BlockStmt* ParseBlockStmt();
  Statement* ParseStatement();
  Statement* ParseReturnOrYield();
  Statement* ParseExprStatement();
  Statement* ParseIfStmt();
  Statement* ParseWhileStmt();
  Statement* ParseForStmt();
  Statement* ParseForClauseInit();
  Statement* ParseWhenStmt();
  CaseClause* ParseCaseClause();
  Statement* ParseTryStmt();
  Statement* ParseDeferStmt();
  void SynchronizeWhenCase();
  void SkipBraceBlock();
  void SkipSemicolon() {
    if (Is(TokenType::kSemicolon)) Next();
  }

  Program& program_;
  Lexer lex_;
  Token cur_;
  Token pk_;
  std::vector<RecordedError> errors_;
  std::vector<ImportStmt*> re_exports_;
  int depth_ = 0;
  // The greatest height of the expression trees parsed since the innermost
  // ParseExpression in progress began its current part (see ParseExpression).
  int height_ = 0;
  // Braces consumed and not yet closed. Recovery after an error in a body
  // skips to the end of that body instead of stopping at a keyword inside it.
  int brace_depth_ = 0;
  // The nesting error, kept apart so that no roll-back of the error list can
  // drop it; set once, after which nothing more is recorded.
  std::optional<RecordedError> fatal_;
};

// Scoped nesting level: Nesting n(*this); if (!n.ok()) return ...;
class Nesting {
 public:
  explicit Nesting(Parser& p) : p_(p), ok_(p.Enter()) {}
  ~Nesting() { p_.Leave(); }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool ok() const { return ok_; }

 private:
  Parser& p_;
  bool ok_;
};

}  // namespace zarvo::internal::script::frontend
