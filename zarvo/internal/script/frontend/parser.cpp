// The parser's core (state, primitives, nesting bound, errors), the module
// structure with its top-level dispatch and recovery, and the declarations.
#include "zarvo/internal/script/frontend/parser.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/diagnostics/multi_error.h"
#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/errors.h"
#include "zarvo/internal/script/frontend/parser_internal.h"

namespace zarvo::internal::script::frontend {

// ---- Parse errors ------------------------------------------------------------

namespace {
// A program that only parses still finds the hint of "parse_error": using
// the registration here links the front end's code table in.
[[maybe_unused]] const bool kFrontendCodesRegistered = (RegisterFrontendCodes(), true);
}  // namespace

std::string ParseError::Text() const {
  if (column_ <= 0) return fmt::format("line {}: {}", line_, message_);
  return fmt::format("line {}, column {}: {}", line_, column_, message_);
}

// The text is flattened for display, while a copy of this object travels along as the detail, so
// the line, column and path stay available as separate values.
base::Error ParseError::ToError() const { return base::Error(Text()).WithDetail(std::make_shared<ParseError>(*this)); }

diagnostics::Offered<std::string> ParseError::DiagnosticCode() const { return std::string(kParseErrorCode); }
diagnostics::Offered<diagnostics::Category> ParseError::DiagnosticCategory() const {
  return diagnostics::Category(kParseErrorCategory);
}
diagnostics::Offered<std::string> ParseError::DiagnosticPath() const {
  // An error without a path of its own is attributed to the module as a whole.
  return path_.empty() ? std::string(kParseModulePath) : path_;
}
diagnostics::Offered<diagnostics::Span> ParseError::DiagnosticSpan() const {
  diagnostics::Position at{line_, column_};
  // Start and end are the same position: the span marks a point, not the extent of a token.
  return diagnostics::Span{at, at};
}
diagnostics::Offered<std::string> ParseError::DiagnosticExpected() const { return std::string(); }
diagnostics::Offered<std::string> ParseError::DiagnosticActual() const { return std::string(); }

// ---- Programs ----------------------------------------------------------------

namespace {
// The first block of a program's nodes, sized from its source: nodes take
// several times the bytes of the text they were parsed from, and the buffer
// grows geometrically past the first block.
std::size_t FirstNodeBlock(std::size_t source_bytes) {
  // A 100-byte source would ask for 400 bytes and gets the minimum of 1024; 10,000 bytes ask for
  // 40,000 and get them; from 262,144 bytes on, the block stays at the cap of 1,048,576.
  return std::clamp<std::size_t>(source_bytes * 4, 1 << 10, 1 << 20);
}
}  // namespace

// The block size is read from source_ after the text has been moved into it, so source_ must be
// declared ahead of node_memory_ in the class; members are initialized in declaration order.
Program::Program(std::string source) : source_(std::move(source)), node_memory_(FirstNodeBlock(source_.size())) {}

Program::~Program() {
  // The nodes live in node_memory_, so they are destroyed by explicit destructor calls and not by
  // delete. Going backwards destroys later nodes before earlier ones.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (*it != nullptr) (*it)->~Node();
  }
}

// Runs the parser over the source and turns what it recorded into one result. With errors, the
// result carries both the error and the partial program; for an empty module it carries only the
// error.
ParseResult ParseModule(std::string source) {
  auto program = std::make_unique<Program>(std::move(source));
  Parser parser(*program);
  parser.ParseProgram();
  std::vector<RecordedError> recorded = parser.Errors();
  // Several rules may fail at one token (a missing name, then the colon and
  // the type after it): that is one fault, reported by its first message.
  std::vector<RecordedError> faults;
  for (RecordedError& e : recorded) {
    // Each error is compared only with the last one kept, so it is runs at one position that
    // collapse: errors at 3:5, 3:5 and 4:1 become two faults, the first 3:5 and the 4:1.
    if (!faults.empty() && faults.back().line == e.line && faults.back().column == e.column) continue;
    faults.push_back(std::move(e));
  }
  recorded = std::move(faults);
  ParseResult result;
  if (!recorded.empty()) {
    std::vector<std::optional<base::Error>> errors;
    errors.reserve(recorded.size());
    for (RecordedError& e : recorded) {
      errors.emplace_back(ParseError(e.line, e.column, std::move(e.message), std::move(e.path)).ToError());
    }
    diagnostics::Descriptor fallback;
    fallback.category = kParseErrorCategory;
    fallback.path = kParseMultiPath;
    result.error = diagnostics::NewMultiErrorWithFallback(std::move(errors), fallback);
    // The tree is handed over despite the errors, so a caller has to look at result.error before
    // treating it as complete.
    result.program = std::move(program);
    return result;
  }
  // Re-exports were appended to imports by ParseProgram, so a module made only of them is not
  // empty. A package line alone does not count as content.
  if (program->stmts.empty() && program->imports.empty()) {
    result.error = ParseError(1, 1, msg::kEmptyModule, kParseModulePath).ToError();
    return result;
  }
  result.program = std::move(program);
  return result;
}

// ---- Primitives ----------------------------------------------------------------

int Precedence(TokenType type) {
  // A larger number binds tighter: in "a + b * c" the star (9) outranks the plus (8), so the
  // product is grouped first. The default of 1 is also the level at which statements call
  // ParseExpression.
  switch (type) {
    case TokenType::kAssign: return 2;
    case TokenType::kQuestionQuestion: return 3;
    case TokenType::kOrOr: return 4;
    case TokenType::kAndAnd: return 5;
    case TokenType::kEq:
    case TokenType::kNotEq: return 6;
    case TokenType::kLt:
    case TokenType::kLtEq:
    case TokenType::kGt:
    case TokenType::kGtEq:
    case TokenType::kIs:
    case TokenType::kAs: return 7;
    case TokenType::kPlus:
    case TokenType::kMinus: return 8;
    case TokenType::kStar:
    case TokenType::kSlash:
    case TokenType::kPercent: return 9;
    case TokenType::kLParen: return 11;
    case TokenType::kLBracket: return 12;
    case TokenType::kDot:
    case TokenType::kQuestionDot: return 13;
    default: return 1;
  }
}

Parser::Parser(Program& program) : program_(program), lex_(program.source()) {
  // Two tokens are read up front because the rules test both cur_ and pk_. The lexer therefore
  // stands one token beyond pk_, which matters when its state is saved and restored.
  cur_ = lex_.NextToken();
  pk_ = lex_.NextToken();
}

std::vector<RecordedError> Parser::Errors() const {
  std::vector<RecordedError> all = errors_;
  // The fatal error goes last, which keeps the order of discovery, since Record drops whatever
  // comes after it.
  if (fatal_) all.push_back(*fatal_);
  return all;
}

// Braces are counted when they are left, not when they are reached. For "{ }" brace_depth_ is 0
// while cur_ is the opening brace, 1 at the closing one and 0 after it. A stray closing brace at
// depth 0 is not counted.
void Parser::Next() {
  if (cur_.type == TokenType::kLBrace) {
    ++brace_depth_;
  } else if (cur_.type == TokenType::kRBrace && brace_depth_ > 0) {
    --brace_depth_;
  }
  cur_ = pk_;
  // After Abandon the lexer is not asked again, so pk_ keeps the end token and further calls stay
  // at the end.
  if (!fatal_) pk_ = lex_.NextToken();
}

void Parser::Record(std::string message) {
  // Once the parse is abandoned, later failures only follow from the input having been cut off, so
  // they are dropped.
  if (fatal_) return;
  errors_.push_back({cur_.line, cur_.col, std::move(message), kParseTokenPath});
}

// Counts one more level of recursion; kMaxNesting levels pass and the next one abandons the parse.
// depth_ is raised even when the level is refused, so the matching decrement has to happen in both
// cases.
bool Parser::Enter() {
  ++depth_;
  if (depth_ <= kMaxNesting) return true;
  Abandon();
  return false;
}

// Applies the same limit to a height supplied by the caller and leaves depth_ alone.
bool Parser::WithinHeight(int height) {
  if (height <= kMaxNesting) return true;
  Abandon();
  return false;
}

// Ends the parse for good by recording one fatal error and replacing both tokens with an end
// token. The open rules then unwind on their own, because their loops stop at the end of input.
// Only the first call has an effect.
void Parser::Abandon() {
  if (fatal_) return;
  fatal_ =
      RecordedError{cur_.line, cur_.col, fmt::format(fmt::runtime(msg::kNestingTooDeep), kMaxNesting), kParseTokenPath};
  // The end token keeps the current position, so a rule that still reads line or column while
  // unwinding gets a real place in the source.
  Token end;
  end.line = cur_.line;
  end.col = cur_.col;
  cur_ = end;
  pk_ = end;
}

void Parser::Restore(const Snapshot& s) {
  // Errors recorded since the snapshot are dropped in either case, even when the input itself
  // cannot be rewound.
  TruncateErrors(s.errors);
  // After the parse was abandoned the input stays ended.
  if (fatal_) return;
  // The lexer and both tokens must go back together, or the tokens read next would not follow on
  // from cur_ and pk_. brace_depth_ goes back too, since Next has counted the braces passed since
  // the snapshot.
  lex_ = s.lex;
  cur_ = s.cur;
  pk_ = s.pk;
  brace_depth_ = s.braces;
  height_ = s.height;
}

// On a mismatch nothing is consumed and the caller carries on at the same token. Further failures
// there share one position, which lets ParseModule reduce them to the first message.
void Parser::Expect(TokenType t) {
  if (Is(t)) {
    Next();
    return;
  }
  Recordf(msg::kExpectedGot, TokenTypeName(t), cur_.lexeme);
}

// Failure gives an empty string and leaves the token in place. Loops built on this call have to
// notice that, as ParseEnumStmt does by testing for an empty name.
std::string Parser::ExpectIdent() {
  if (Is(TokenType::kIdent)) {
    std::string name(cur_.lexeme);
    Next();
    return name;
  }
  Recordf(msg::kExpectedIdent, cur_.lexeme);
  return {};
}

// Depends on the keywords being contiguous in TokenType: a new keyword has to be placed between
// kFirstKeyword and kLastKeyword, or it will not be accepted as a field or member name.
bool Parser::AtKeyword() const {
  const auto kind = static_cast<int>(cur_.type);
  return kind >= static_cast<int>(kFirstKeyword) && kind <= static_cast<int>(kLastKeyword) && !cur_.lexeme.empty();
}

// Keywords serve as field names too ("type", "map", "string").
std::string Parser::ExpectFieldName() {
  if (Is(TokenType::kIdent) || AtKeyword()) {
    std::string name(cur_.lexeme);
    Next();
    return name;
  }
  Recordf(msg::kExpectedFieldName, cur_.lexeme);
  return {};
}

// A member named after "." or "?." or in a struct literal may be a keyword
// as well: a struct may declare a field "type", and a host object may offer
// a method "stream". A keyword means nothing special in these places, since
// only a name can stand there.
std::string Parser::ExpectMemberName() {
  if (AtKeyword()) {
    std::string name(cur_.lexeme);
    Next();
    return name;
  }
  return ExpectIdent();
}

// Strips one pair of surrounding quotes and leaves escape sequences as written. The size test
// matters for a lone quote character, which is both front and back and is returned unchanged.
std::string Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string Parser::ExpectStringLiteral() {
  if (Is(TokenType::kString)) {
    std::string text = Unquote(cur_.lexeme);
    Next();
    return text;
  }
  Recordf(msg::kExpectedStringLiteral, cur_.lexeme);
  return {};
}

// ---- Module ----------------------------------------------------------------------

void Parser::ParseProgram() {
  if (Is(TokenType::kPackage)) program_.pkg = ParsePackageStmt();
  // Imports are taken only here, ahead of the declarations. An import further down reaches the
  // default case of ParseTopLevel and is reported.
  while (Is(TokenType::kImport)) {
    for (ImportStmt* s : ParseImportStmts()) program_.imports.push_back(s);
  }
  while (!Is(TokenType::kEOF)) {
    // SynchronizeTopLevel stops at error tokens, so they need a handler of their own that steps
    // over them.
    if (Is(TokenType::kError)) {
      ReportErrorToken();
      continue;
    }
    const Token before = cur_;
    const std::size_t n = errors_.size();
    bool refused = false;
    // Null does not always mean failure: a re-export returns null too, after storing itself in
    // re_exports_. Only the growth of errors_ tells that something went wrong.
    if (Statement* s = ParseTopLevel(refused)) program_.stmts.push_back(s);
    if (errors_.size() > n) {
      // A declaration that failed at a keyword used as a name ("fun class")
      // stops where recovery would stop too; step past that keyword, or it
      // would start a second, bogus declaration and a second error.
      const RecordedError& first = errors_[n];
      if (!refused && first.line == cur_.line && first.column == cur_.col && !cur_.SameAs(before)) Next();
      SynchronizeTopLevel();
    }
    // Every pass consumes something; this only guards against a rule that
    // would not, so that no input can stall the loop.
    if (cur_.SameAs(before) && !Is(TokenType::kEOF)) Next();
  }
  // Re-exports are met among the declarations but end up in imports, after the plain ones.
  for (ImportStmt* s : re_exports_) program_.imports.push_back(s);
}

// A lexical error where a declaration would start is a fault of its own,
// unless an enclosing rule already reported it at this very place.
void Parser::ReportErrorToken() {
  const bool reported = std::any_of(errors_.begin(), errors_.end(), [&](const RecordedError& e) {
    return e.line == cur_.line && e.column == cur_.col;
  });
  if (!reported) Recordf(msg::kExpectedDeclaration, cur_.lexeme);
  // Without this step SynchronizeTopLevel would return at once on the same error token and the
  // main loop would not advance.
  Next();
  SynchronizeTopLevel();
}

Statement* Parser::ParseTopLevel(bool& refused) {
  // The modifiers are accepted only in the order export, open, stream. refused reports that the
  // token after them was turned down unread, so recovery must not step over it: "open fun f() {}"
  // gives one error at "fun", and f is then parsed as a declaration of its own.
  const Token export_tok = cur_;
  bool exported = false;
  bool open = false;
  bool stream = false;
  if (Is(TokenType::kExport)) {
    exported = true;
    Next();
  }
  if (Is(TokenType::kOpen)) {
    open = true;
    Next();
  }
  if (Is(TokenType::kStream)) {
    stream = true;
    Next();
  }
  switch (cur_.type) {
    case TokenType::kIdent:
      // "export name from ..." is recognized by the token after the name. The name is copied out
      // here because ParseReExport steps over it.
      if (exported && PeekIs(TokenType::kFrom)) {
        re_exports_.push_back(ParseReExport(export_tok, std::string(cur_.lexeme)));
        return nullptr;
      }
      if (PeekIs(TokenType::kAssign)) return ParseTopLevelAssignStmt();
      refused = true;
      Recordf(exported ? msg::kExpectedDeclarationAfterExport : msg::kExpectedDeclaration, cur_.lexeme);
      return nullptr;
    case TokenType::kFun:
      if (open) {
        refused = true;
        Record(msg::kOpenOnFun);
        return nullptr;
      }
      return ParseFunStmt(exported, stream);
    case TokenType::kClass: {
      if (exported) {
        refused = true;
        Record(msg::kExportOnClass);
        return nullptr;
      }
      if (stream) {
        refused = true;
        Record(msg::kStreamNotFun);
        return nullptr;
      }
      ClassStmt* c = ParseClassStmt();
      // ParseClassStmt knows nothing of the modifier, so it is set afterwards; that function does
      // not return null.
      c->is_open = open;
      return c;
    }
    case TokenType::kEnum:
      if (open) {
        refused = true;
        Record(msg::kOpenOnEnum);
        return nullptr;
      }
      if (stream) {
        refused = true;
        Record(msg::kStreamNotFun);
        return nullptr;
      }
      return ParseEnumStmt(exported);
    case TokenType::kStruct:
    case TokenType::kAt:
    case TokenType::kType:
    case TokenType::kVar:
    case TokenType::kInterface: {
      // These kinds share one rejection of stream, after which the inner switch picks the parser.
      if (stream) {
        refused = true;
        Record(msg::kStreamNotFun);
        return nullptr;
      }
      switch (cur_.type) {
        case TokenType::kStruct: return ParseStructStmt(exported);
        case TokenType::kAt: return ParseDecoratedStructStmt(exported);
        case TokenType::kType: return ParseTypeAliasStmt(exported);
        case TokenType::kVar: return ParseVarStmt(exported);
        default: {
          InterfaceStmt* i = ParseInterfaceStmt();
          i->exported = exported;
          return i;
        }
      }
    }
    case TokenType::kStar:
      if (exported && PeekIs(TokenType::kFrom)) {
        // The star stands in place of a name, so a consumer of imports has to treat "*" as a
        // special value.
        re_exports_.push_back(ParseReExport(export_tok, "*"));
        return nullptr;
      }
      refused = true;
      Record(msg::kStarAtTopLevel);
      return nullptr;
    default:
      refused = true;
      Recordf(msg::kExpectedDeclaration, cur_.lexeme);
      return nullptr;
  }
}

ImportStmt* Parser::ParseReExport(const Token& export_tok, std::string name) {
  ImportStmt* s = program_.New<ImportStmt>();
  s->tok = export_tok;
  s->name = std::move(name);
  s->re_export = true;
  // Entered with cur_ still on the name or the star, which is stepped over here.
  Next();
  Expect(TokenType::kFrom);
  s->path = ExpectStringLiteral();
  return s;
}

// Skips to the next likely declaration. A body that an error left open is
// skipped to its end first, so that keywords inside it ("type", "var") are
// not taken for declarations of their own.
void Parser::SynchronizeTopLevel() {
  for (;;) {
    // The end has to be tested before the brace depth: an unclosed body leaves brace_depth_ above
    // zero, and skipping on at the end of input would never finish.
    if (Is(TokenType::kEOF) || Is(TokenType::kError)) return;
    if (brace_depth_ > 0) {
      Next();
      continue;
    }
    switch (cur_.type) {
      case TokenType::kFun:
      case TokenType::kExport:
      case TokenType::kClass:
      case TokenType::kStruct:
      case TokenType::kEnum:
      case TokenType::kType:
      case TokenType::kVar:
      case TokenType::kOpen:
      case TokenType::kInterface:
      case TokenType::kStream: return;
      default: Next();
    }
  }
}

// ---- Declarations ------------------------------------------------------------------

PackageStmt* Parser::ParsePackageStmt() {
  PackageStmt* s = program_.New<PackageStmt>();
  s->tok = cur_;
  Next();
  s->name = ExpectIdent();
  // A dot is taken only when a name follows it, so "a.b.c" is joined in full while a trailing dot
  // is left for the caller to report.
  while (Is(TokenType::kDot) && PeekIs(TokenType::kIdent)) {
    Next();
    s->name += ".";
    s->name += ExpectIdent();
  }
  return s;
}

// Gives one ImportStmt per name: "import { a as b, c } from ..." yields two, both with the import
// keyword's token and the same path.
std::vector<ImportStmt*> Parser::ParseImportStmts() {
  const Token import_tok = cur_;
  Next();
  std::vector<std::pair<std::string, std::string>> bindings;
  if (Is(TokenType::kLBrace)) {
    Next();
    for (;;) {
      // Tested at the top of the loop, so a trailing comma is accepted, and an empty list yields
      // no statements.
      if (Is(TokenType::kRBrace)) {
        Next();
        break;
      }
      std::string name = ExpectIdent();
      std::string alias;
      if (Is(TokenType::kAs)) {
        Next();
        alias = ExpectIdent();
      }
      bindings.emplace_back(std::move(name), std::move(alias));
      if (Is(TokenType::kComma)) {
        Next();
        continue;
      }
      if (Is(TokenType::kRBrace)) {
        Next();
        break;
      }
      // The Expect for "from" below fails at this same token, and ParseModule keeps only this
      // first message.
      Recordf(msg::kImportListSeparator, TokenTypeName(cur_.type));
      break;
    }
  } else {
    std::string name = ExpectIdent();
    std::string alias;
    if (Is(TokenType::kAs)) {
      Next();
      alias = ExpectIdent();
    }
    bindings.emplace_back(std::move(name), std::move(alias));
  }
  Expect(TokenType::kFrom);
  const std::string path = ExpectStringLiteral();
  std::vector<ImportStmt*> out;
  for (auto& [name, alias] : bindings) {
    ImportStmt* s = program_.New<ImportStmt>();
    s->tok = import_tok;
    s->name = std::move(name);
    s->alias = std::move(alias);
    s->path = path;
    out.push_back(s);
  }
  return out;
}

// Serves top-level functions and class methods alike. The body may be a block, an expression after
// "=", as in "fun f(x: int): int = x + 1", or absent, in which case the node is returned with
// neither.
FunStmt* Parser::ParseFunStmt(bool exported, bool stream) {
  const Token fun_tok = cur_;
  Next();
  std::string name = ExpectIdent();
  Expect(TokenType::kLParen);
  std::vector<Param> params = ParseParamList();
  Expect(TokenType::kRParen);
  TypeAnnotation* return_type = nullptr;
  if (Is(TokenType::kColon) || Is(TokenType::kArrow)) {
    Next();
    return_type = ParseTypeAnnotation();
  }
  // The name carries the token after the whole signature.
  FunStmt* f = program_.New<FunStmt>();
  f->tok = fun_tok;
  f->name = MakeIdent(std::move(name));
  f->params = std::move(params);
  f->return_type = return_type;
  f->exported = exported;
  f->is_stream = stream;
  if (Is(TokenType::kLBrace)) {
    f->body_line = cur_.line;
    f->body_col = cur_.col;
    f->body = ParseBlockStmt();
  } else if (Is(TokenType::kAssign)) {
    if (stream) {
      // Null is returned only on this path, so a caller that passes false for stream gets a node.
      Record(msg::kStreamExprBody);
      return nullptr;
    }
    Next();
    // Taken after the "=" is consumed, so the position is that of the expression itself; for a
    // block it is that of the opening brace.
    f->body_line = cur_.line;
    f->body_col = cur_.col;
    f->expr_body = ParseExpression(1);
  }
  return f;
}

StructStmt* Parser::ParseStructStmt(bool exported) {
  StructStmt* s = program_.New<StructStmt>();
  s->exported = exported;
  ParseStructBody(s, cur_);
  return s;
}

// position is taken by value on purpose of order: callers pass cur_, which the first Next
// overwrites. It marks both the struct and its name, so the name carries the position of the
// keyword or of the first "@".
void Parser::ParseStructBody(StructStmt* s, Token position) {
  s->tok = position;
  Next();
  s->name = Ident{position, ExpectIdent()};
  Expect(TokenType::kLBrace);
  s->fields = ParseFieldList();
  Expect(TokenType::kRBrace);
}

StructStmt* Parser::ParseDecoratedStructStmt(bool exported) {
  const Token at_tok = cur_;
  std::uint64_t schema_id = 0;
  bool component = false;
  // Annotations may come in any order before the struct. An unknown or repeated one is recorded,
  // but reading goes on, so the struct after it is still parsed.
  while (Is(TokenType::kAt)) {
    Next();
    const std::string name = ExpectIdent();
    if (name == "schema") {
      schema_id = ParseSchemaAnnotationArgs();
    } else if (name == "component") {
      if (component) Record(msg::kDuplicateComponent);
      component = true;
    } else {
      Recordf(msg::kUnknownAnnotation, name);
    }
  }
  if (!Is(TokenType::kStruct)) {
    Recordf(msg::kAnnotationTarget, cur_.lexeme);
    return nullptr;
  }
  StructStmt* s = program_.New<StructStmt>();
  s->exported = exported;
  s->schema_id = schema_id;
  s->is_component = component;
  // The struct starts at its first annotation, not at the struct keyword.
  ParseStructBody(s, at_tok);
  return s;
}

// Returns 0 when no integer is found, the same value a struct without the annotation has. The
// offending token stays unread, so the caller then fails its test for "struct" at the same place,
// and ParseModule reports the two as one fault.
std::uint64_t Parser::ParseSchemaAnnotationArgs() {
  Expect(TokenType::kLParen);
  if (!Is(TokenType::kInt)) {
    Recordf(msg::kSchemaID, cur_.lexeme);
    return 0;
  }
  const auto id = static_cast<std::uint64_t>(cur_.int_val);
  Next();
  Expect(TokenType::kRParen);
  return id;
}

EnumStmt* Parser::ParseEnumStmt(bool exported) {
  EnumStmt* e = program_.New<EnumStmt>();
  e->tok = cur_;
  e->exported = exported;
  Next();
  e->name = Ident{e->tok, ExpectIdent()};
  Expect(TokenType::kLBrace);
  std::unordered_set<std::string> seen;
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    EnumMember m;
    m.name.tok = cur_;
    m.name.value = ExpectIdent();
    // ExpectIdent consumed nothing, so another round would read the same token again.
    if (m.name.value.empty()) break;
    if (Is(TokenType::kAssign)) {
      Next();
      bool negative = false;
      if (Is(TokenType::kMinus)) {
        negative = true;
        Next();
      }
      if (!Is(TokenType::kInt)) {
        Recordf(msg::kEnumValue, cur_.lexeme);
        break;
      }
      // The lexer yields no negative numbers, so negation cannot overflow.
      m.value = negative ? -cur_.int_val : cur_.int_val;
      // Keeps an explicit "A = 0" distinct from a member written without a value.
      m.has_value = true;
      Next();
    }
    // Unlike a repeated field in ParseFieldList, a repeated member is only recorded; it is still
    // added and reading goes on.
    if (!seen.insert(m.name.value).second) {
      Recordf(msg::kDuplicateEnumMember, base::Quote(m.name.value), e->name.value);
    }
    e->members.push_back(std::move(m));
    if (Is(TokenType::kComma)) {
      // Going back to the loop test allows a trailing comma before the closing brace.
      Next();
      continue;
    }
    if (Is(TokenType::kRBrace)) break;
    Recordf(msg::kEnumSeparator, cur_.lexeme);
    break;
  }
  Expect(TokenType::kRBrace);
  return e;
}

namespace {

// Whether a token may begin a class member after a field's colon, which
// means the field's type is missing.
bool StartsClassMember(const Token& cur, const Token& pk) {
  switch (cur.type) {
    // A name followed by a colon is the next field: in "a: b: int" the type of a is missing and b
    // starts a new member. In "a: Foo" no colon follows, so Foo is the type.
    case TokenType::kIdent: return pk.type == TokenType::kColon;
    case TokenType::kFun:
    case TokenType::kConstructor:
    case TokenType::kRBrace:
    case TokenType::kEOF:
    case TokenType::kError: return true;
    default: return false;
  }
}

}  // namespace

ClassStmt* Parser::ParseClassStmt() {
  ClassStmt* c = program_.New<ClassStmt>();
  c->tok = cur_;
  Next();
  c->name = Ident{c->tok, ExpectIdent()};
  if (Is(TokenType::kColon)) {
    Next();
    // Position alone decides the roles: in "class C : A, B" the first name becomes the parent and
    // the later ones go to implements.
    std::string parent = ExpectIdent();
    c->parent = std::make_unique<Ident>(MakeIdent(std::move(parent)));
    while (Is(TokenType::kComma)) {
      Next();
      std::string name = ExpectIdent();
      c->implements.push_back(MakeIdent(std::move(name)));
    }
  }
  Expect(TokenType::kLBrace);
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    const Token member_start = cur_;
    if (Is(TokenType::kStatic)) {
      Record(msg::kStaticUnsupported);
      Next();
      continue;
    }
    Access access = Access::kPublic;
    // Access, override and open are read in this fixed order, each at most once. A member without
    // an access keyword is public.
    if (Is(TokenType::kPublic)) {
      Next();
    } else if (Is(TokenType::kPrivate)) {
      access = Access::kPrivate;
      Next();
    }
    bool is_override = false;
    bool is_open = false;
    if (Is(TokenType::kOverride)) {
      is_override = true;
      Next();
    }
    if (Is(TokenType::kOpen)) {
      is_open = true;
      Next();
    }
    if (Is(TokenType::kConstructor) || Is(TokenType::kFun)) {
      FunStmt* m = Is(TokenType::kConstructor) ? ParseConstructorStmt(c->name.value) : ParseFunStmt(false, false);
      if (m != nullptr) {
        m->is_override = is_override;
        m->is_open = is_open;
        m->access = access;
        c->methods.push_back(m);
      }
    } else {
      FieldDecl field;
      field.access = access;
      if (Is(TokenType::kOptional) && !PeekIs(TokenType::kColon)) {
        field.optional = true;
        Next();
      }
      field.name.tok = cur_;
      field.name.value = ExpectIdent();
      // Counted after the name, so the test below covers the colon and the type. A missing name
      // shows up as an empty value instead.
      const std::size_t n = ErrorCount();
      const bool had_colon = Is(TokenType::kColon);
      Expect(TokenType::kColon);
      // The missing-type test applies only if the colon was there; without it, the failed Expect
      // has already recorded an error.
      if (had_colon && StartsClassMember(cur_, pk_)) {
        Recordf(msg::kExpectedType, cur_.lexeme);
        SynchronizeClassMember();
      } else {
        field.type = ParseTypeAnnotation();
        if (ErrorCount() > n) {
          SynchronizeClassMember();
        } else if (!field.name.value.empty() && !field.type->name.empty()) {
          c->fields.push_back(std::move(field));
        }
      }
    }
    if (Is(TokenType::kComma)) Next();
    // A member that consumed nothing (a bad name that recovery stops at)
    // would be read again forever; the parse has already failed, so end the
    // class there.
    if (cur_.SameAs(member_start)) break;
  }
  Expect(TokenType::kRBrace);
  return c;
}

FunStmt* Parser::ParseConstructorStmt(const std::string& class_name) {
  FunStmt* f = program_.New<FunStmt>();
  f->tok = cur_;
  // A constructor takes the name of its class, with the position of the constructor keyword. It
  // has no return type and no expression body.
  f->name = Ident{cur_, class_name};
  Next();
  Expect(TokenType::kLParen);
  f->params = ParseParamList();
  Expect(TokenType::kRParen);
  if (Is(TokenType::kLBrace)) {
    f->body_line = cur_.line;
    f->body_col = cur_.col;
    f->body = ParseBlockStmt();
  }
  return f;
}

// Stops, without consuming, at a token that can begin a member or end the class. That may be the
// very token it started on, so the caller has to check for progress itself.
void Parser::SynchronizeClassMember() {
  for (;;) {
    switch (cur_.type) {
      case TokenType::kEOF:
      case TokenType::kError:
      case TokenType::kIdent:
      case TokenType::kFun:
      case TokenType::kConstructor:
      case TokenType::kOpen:
      case TokenType::kOverride:
      case TokenType::kPublic:
      case TokenType::kPrivate:
      case TokenType::kStatic:
      case TokenType::kRBrace: return;
      default: Next();
    }
  }
}

InterfaceStmt* Parser::ParseInterfaceStmt() {
  InterfaceStmt* i = program_.New<InterfaceStmt>();
  i->tok = cur_;
  Next();
  i->name = Ident{i->tok, ExpectIdent()};
  Expect(TokenType::kLBrace);
  while (!Is(TokenType::kRBrace) && !AtStop()) {
    if (!Is(TokenType::kFun)) {
      // The token is neither "fun" nor the closing brace, so the recovery call below consumes at
      // least one token.
      Recordf(msg::kExpectedInterfaceMethod, cur_.lexeme);
      SynchronizeInterfaceMember();
      continue;
    }
    // Counted before the signature, so an error in any part of it, or in the body, drops the whole
    // method.
    const std::size_t n = ErrorCount();
    Next();
    MethodSignature m;
    m.name.tok = cur_;
    m.name.value = ExpectIdent();
    Expect(TokenType::kLParen);
    m.params = ParseParamList();
    Expect(TokenType::kRParen);
    if (Is(TokenType::kColon) || Is(TokenType::kArrow)) {
      Next();
      m.return_type = ParseTypeAnnotation();
    }
    // A method may carry a body of its own; without one it is a bare signature.
    if (Is(TokenType::kLBrace)) m.body = ParseBlockStmt();
    if (ErrorCount() > n) {
      SynchronizeInterfaceMember();
      continue;
    }
    i->methods.push_back(std::move(m));
    if (Is(TokenType::kComma)) Next();
  }
  Expect(TokenType::kRBrace);
  return i;
}

void Parser::SynchronizeInterfaceMember() {
  while (!AtStop() && !Is(TokenType::kFun) && !Is(TokenType::kRBrace)) Next();
}

// Called only when "=" follows the name, so the Expect below cannot fail. The assignment is built
// by hand from the name and wrapped in an expression statement, with the name's token on each of
// the three nodes.
Statement* Parser::ParseTopLevelAssignStmt() {
  const Token name_tok = cur_;
  IdentExpr* target = program_.New<IdentExpr>();
  target->tok = name_tok;
  target->value = std::string(name_tok.lexeme);
  Next();
  Expect(TokenType::kAssign);
  AssignExpr* assign = program_.New<AssignExpr>();
  assign->tok = name_tok;
  assign->target = target;
  assign->value = ParseExpression(1);
  ExprStatement* s = program_.New<ExprStatement>();
  s->tok = name_tok;
  s->expr = assign;
  return s;
}

// Used at top level, in blocks and in the first clause of a for. A semicolon after the declaration
// is left unread, which the for clause depends on.
VarStmt* Parser::ParseVarStmt(bool exported) {
  VarStmt* v = program_.New<VarStmt>();
  v->tok = cur_;
  v->exported = exported;
  Next();
  v->name = Ident{v->tok, ExpectIdent()};
  // The type is required even when an initial value follows.
  Expect(TokenType::kColon);
  v->type = ParseTypeAnnotation();
  if (Is(TokenType::kAssign)) {
    Next();
    v->value = ParseExpression(1);
    // Both pointers refer to the same expression node, so a change made through one is seen
    // through the other.
    v->init_expr = v->value;
  }
  return v;
}

// Reads "type Name = T". As with the other declarations built this way, the name carries the token
// of the keyword, not its own.
TypeAliasStmt* Parser::ParseTypeAliasStmt(bool exported) {
  TypeAliasStmt* t = program_.New<TypeAliasStmt>();
  t->tok = cur_;
  t->exported = exported;
  Next();
  t->name = Ident{t->tok, ExpectIdent()};
  Expect(TokenType::kAssign);
  t->alias = ParseTypeAnnotation();
  return t;
}

}  // namespace zarvo::internal::script::frontend
