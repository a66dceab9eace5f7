// The parser: trees of expressions, statements and declarations, positions,
// and the exact positioned errors with one error per fault.
#include "zarvo/internal/script/frontend/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/diagnostics/diagnostic.h"
#include "zarvo/diagnostics/multi_error.h"
#include "zarvo/internal/script/frontend/ast.h"
#include "zarvo/internal/script/frontend/testing/dump.h"

namespace zarvo::internal::script::frontend {
namespace {

using testing::Dump;
using testing::DumpStmts;
using testing::ErrorTexts;
using Texts = std::vector<std::string>;

// Parses `source`, which must parse cleanly, and dumps its declarations.
std::string Decls(std::string_view source) {
  // ParseModule takes ownership of a string, so the view is copied first. The message after the
  // check is evaluated only when the check fails, which is why it may read r.error without testing
  // it: on a clean parse the optional is empty and that text is never built.
  ParseResult r = ParseModule(std::string(source));
  EXPECT_FALSE(r.error) << source << "\n" << r.error->Text();
  // A module that declares nothing has no program. The empty string returned then differs from any
  // nonempty expected dump, so the caller's comparison fails too instead of reading a null tree.
  return r.program ? DumpStmts(*r.program) : "";
}

// The value of the top-level assignment "x = <expr>".
std::string Expr(std::string_view expr) {
  // The assignment makes an expression acceptable at the top level, where a bare one is not a
  // declaration. The prefix is four characters long, so a fault at the first character of expr is
  // reported at column 5.
  ParseResult r = ParseModule("x = " + std::string(expr));
  EXPECT_FALSE(r.error) << expr << "\n" << r.error->Text();
  // The check above is not fatal, so the function goes on after a failed parse and has to look for
  // a missing or empty tree before it takes the first statement.
  if (!r.program || r.program->stmts.empty()) return "";
  // Assignment groups to the right, so the outer node is the one for "x" even when expr is itself
  // an assignment: "a = b = c" becomes x = (a = (b = c)), and the value taken here is (= a (= b
  // c)).
  const auto* s = r.program->stmts[0]->As<ExprStatement>();
  return Dump(s->expr->As<AssignExpr>()->value);
}

// The body of "fun f() { <body> }".
std::string Body(std::string_view body) {
  ParseResult r = ParseModule("fun f() {\n" + std::string(body) + "\n}");
  EXPECT_FALSE(r.error) << body << "\n" << r.error->Text();
  if (!r.program || r.program->stmts.empty()) return "";
  // Dumping the block, not the function, keeps the expected texts down to the braces and the
  // statements in them.
  return Dump(r.program->stmts[0]->As<FunStmt>()->body);
}

// Unlike the helpers above, this one expects nothing about the outcome: a clean parse gives an
// empty list, and tests compare with Texts{} to require that. The strings outlive the parse
// result, which is a temporary gone when the function returns.
Texts Errors(std::string_view source) { return ErrorTexts(ParseModule(std::string(source)).error); }

// Trees are written operator first, so the parentheses show the binding. In "a < b is T" both
// operators share a level and group to the left, giving (is (< a b) T); in "a == b is T" the
// equality binds more loosely and gets (is b T) as its right operand.
TEST(ParserTest, Expressions) {
  struct Case {
    std::string_view source;
    std::string_view tree;
  };
  // The "chain" node marks how far an optional access reaches. It wraps the whole run of postfix
  // links around a "?.", so in "a?.b.c" the later ".c" is inside it, while in "a?.b + 1" the
  // addition stays outside. Commas between array elements and before ".." may be left out, and
  // escapes in strings come back as written.
  const Case cases[] = {
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a = b = c", "(= a (= b c))"},
      {"a ?? b ?? c", "(?? (?? a b) c)"},
      {"a + b = c", "(= (+ a b) c)"},
      {"a || b && c == d < e", "(|| a (&& b (== c (< d e))))"},
      {"-x.y", "(- (. x y))"},
      {"-a.b(c)[d]", "(- (index (call (. a b) c) d))"},
      {"!f(x)", "(! (call f x))"},
      {"-a * b", "(* (- a) b)"},
      {"a % b / c", "(/ (% a b) c)"},
      {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
      {"x is array<int>", "(is x array)"},
      {"a < b is T", "(is (< a b) T)"},
      {"a == b is T", "(== a (is b T))"},
      {"v as map<string, int>", "(as v map<string,int>)"},
      {"a?.b.c", "(chain (. (?. a b) c))"},
      {"a?.b + 1", "(+ (chain (?. a b)) 1)"},
      {"a.b?.c(1).d", "(chain (. (call (?. (. a b) c) 1) d))"},
      {"a?.b ?? c", "(?? (chain (?. a b)) c)"},
      {"Point{x: 1, ..}", "Point{ x:1 ..}"},
      {"Point{x: 1 ..}", "Point{ x:1 ..}"},
      {"Point{..}", "Point{ ..}"},
      {"Point{}", "Point{}"},
      {"Point{x: 1, y: f(2)}", "Point{ x:1 y:(call f 2)}"},
      {"{\"a\": 1, \"b\\n\": true}", "(map \"a\":1 \"b\\n\":true)"},
      {"[1 2 3]", "[ 1 2 3]"},
      {"[1, 2,]", "[ 1 2]"},
      {"[]", "[]"},
      {"(a, b) => a + b", "(lambda (a b) (+ a b))"},
      {"x => x * 2", "(lambda (x) (* x 2))"},
      {"(a: int): int => a", "(lambda (a:int):int a)"},
      {"() => 1", "(lambda () 1)"},
      {"(x) => {\"k\": x}", "(lambda (x) (map \"k\":x))"},
      {"fun(a: int): int = a * 2", "(lambda (a:int):int (* a 2))"},
      {"fun(a: int) -> int { return a }", "(lambda (a:int):int {return a})"},
      {"new Foo", "(new Foo)"},
      {"new Foo(1, 2)", "(new Foo 1 2)"},
      {"super.m(1)", "(super.m 1)"},
      {"super.m", "(super.m)"},
      {"super(1)", "(super 1)"},
      {"super", "(super)"},
      {"this.n", "(. this n)"},
      {"null ?? false", "(?? null false)"},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"2.5 + 007", "(+ 2.5f 7)"},
      {"f(1)(2)", "(call (call f 1) 2)"},
  };
  // A failed row does not end the loop, so one run shows each row that broke, and the source is
  // printed because the trees alone may not tell which row it was.
  for (const Case& c : cases) EXPECT_EQ(Expr(c.source), c.tree) << c.source;
}

// A keyword after "." or "?." and a struct literal's field named by one are
// plain names there; elsewhere a keyword keeps its meaning.
TEST(ParserTest, KeywordsNameMembers) {
  struct Case {
    std::string_view source;
    std::string_view tree;
  };
  // What counts is the position and not the word: in "S{type: 1, map: m.string}" the words "type"
  // and "map" stand where a field name is due and "string" follows a dot, so the three of them
  // come out as plain names.
  const Case cases[] = {
      {"obj.type", "(. obj type)"},
      {"a?.class", "(chain (?. a class))"},
      {"ctx.stream(t, \"c\", p, 0).recv()", "(call (. (call (. ctx stream) t \"c\" p 0) recv))"},
      {"S{type: 1, map: m.string}", "S{ type:1 map:(. m string)}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expr(c.source), c.tree) << c.source;
  // The same word outside a member position is still the keyword.
  EXPECT_EQ(Errors("x = a.stream + stream"), Texts{"line 1, column 16: unexpected token in expression: stream"});
  // Both positions work inside a function body as well. The first "type" names a field of the
  // literal, "fun" after the dot is a member and starts no lambda, and the last "type" is a member
  // again.
  EXPECT_EQ(Body("var t: S = S{type: s.fun}\nreturn t.type"), "{var t:S = S{ type:(. s fun)}; return (. t type)}");
}

// A line break does not end a statement. The parser goes on while the next token can continue the
// expression, so "f()" followed by "(g)" on the next line is a call of the result of f(), "a"
// followed by "[0]" is an index, and "return" takes the expression on the line below as its value.
TEST(ParserTest, Statements) {
  struct Case {
    std::string_view body;
    std::string_view tree;
  };
  // A missing part of a for clause is dumped as "_". One case clause can hold several expressions,
  // as in "case 1, 2", or a typed name with a guard after it, as in "case n: int when n > 3".
  const Case cases[] = {
      {"return;", "{return}"},
      {"return", "{return}"},
      {"return\n1 + 2", "{return (+ 1 2)}"},
      {"yield x; yield", "{yield x; yield}"},
      {"f()\n(g)", "{(call (call f) g)}"},
      {"a\n[0]", "{(index a 0)}"},
      {"var x: int = 1\nx = 2;", "{var x:int = 1; (= x 2)}"},
      {"if a { } else if b { } else { }", "{if a {} else if b {} else {}}"},
      {"if (a) { b() }", "{if a {(call b)}}"},
      {"while i < n { i = i + 1 }", "{while (< i n) {(= i (+ i 1))}}"},
      {"for (x in items) { }", "{for x in items {}}"},
      {"for (var i: int = 0; i < n; i = i + 1) { }", "{for var i:int = 0; (< i n); (= i (+ i 1)) {}}"},
      {"for (; i < n; i = i + 1) { }", "{for _; (< i n); (= i (+ i 1)) {}}"},
      {"when (v) { case 1, 2 { } case n: int when n > 3 { } else { } }",
       "{when v { case 1 2 {} case n:int when (> n 3) {} else {} }}"},
      {"break; continue", "{break; continue}"},
      {"try { f() } catch (e) { g(e) }", "{try {(call f)} catch e {(call g e)}}"},
      {"defer { close() }", "{defer {(call close)}}"},
      {"{ a; { b } }", "{{a; {b}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(c.body), c.tree) << c.body;
}

// Several spellings lead to one tree, so the dump is often not the source. A parameter may drop
// its colon ("b int"), a return type may follow ":" or "->", and commas between struct fields or
// function type parameters are optional. A constructor becomes a function with the name of its
// class.
TEST(ParserTest, Declarations) {
  struct Case {
    std::string_view source;
    std::string_view decls;
  };
  // The word "optional" is a modifier only when a field name follows it. In "optional note: string
  // optional: bool" the first one marks the field "note", while the second has a colon after it
  // and is therefore the name of a field.
  const Case cases[] = {
      {"fun add(a: int, b int): int { return a + b }", "fun add(a:int b:int):int {return (+ a b)}"},
      {"export stream fun ticks(n: int) -> int { yield n }", "export stream fun ticks(n:int):int {yield n}"},
      {"fun f() = 1 + 2", "fun f() = (+ 1 2)"},
      {"fun g()", "fun g()"},
      {"fun h(cb: fun(int, string): bool, m: map<string, array<int>>, b: Box<T, U>, t: fun())",
       "fun h(cb:fun(int,string):bool m:map<string,array<int>> b:Box<T,U> t:fun())"},
      {"fun k(cb: fun(int string) -> bool)", "fun k(cb:fun(int,string):bool)"},
      {"struct Point { x: int, y: int }", "struct Point { x:int y:int }"},
      {"struct N { optional note: string optional: bool type: string map: map }",
       "struct N { optional note:string optional:bool type:string map:map }"},
      {"export @schema(12) @component struct S { a: int }", "export @schema(12) @component struct S { a:int }"},
      {"enum E { A = -1, B, C = 5, }", "enum E { A=-1 B C=5 }"},
      {"export enum Color { Red, Green }", "export enum Color { Red Green }"},
      {"open class C : Base, I1, I2 { x: int, private optional y: string\n"
       "constructor(a: int) { }\nprivate override open fun f() {} fun g(): int = 1 }",
       "open class C : Base, I1, I2 { x:int private optional y:string fun C(a:int) {} "
       "private override open fun f() {} fun g():int = 1 }"},
      {"export interface Shape { fun area(): double, fun name() -> string { return \"s\" } }",
       "export interface Shape { fun area():double fun name():string {return \"s\"} }"},
      {"var x: int = 1", "var x:int = 1"},
      {"export var names: array<string>", "export var names:array<string>"},
      {"type Table = map<string, array<int>>", "type Table = map<string,array<int>>"},
      {"x = 1\ny = f(x)", "(= x 1) | (= y (call f x))"},
      {"open struct S {}", "struct S { }"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decls(c.source), c.decls) << c.source;
}

TEST(ParserTest, ModuleStructure) {
  // An import list yields one ImportStmt for each name in it, so "{ A, B as Bee, }" gives two,
  // with the trailing comma ignored, and "{}" gives none and leaves no trace of its path.
  ParseResult r = ParseModule(
      "package a.b.c\n"
      "import { A, B as Bee, } from \"lib/x\"\n"
      "import C as See from \"mod\\\\y\"\n"
      "import {} from \"dropped\"\n"
      "export * from \"all\"\n"
      "export one from \"one\"\n"
      "fun f() {}\n");
  // This check is fatal because the lines below read the program without testing it.
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.program->PackageName(), "a.b.c");
  std::vector<std::string> imports;
  for (const ImportStmt* i : r.program->imports) imports.push_back(Dump(i));
  EXPECT_EQ(imports, (Texts{"import A from lib/x", "import B as Bee from lib/x", "import C as See from mod\\\\y",
                            "export * from all", "export one from one"}));
  EXPECT_EQ(r.program->imports[3]->Pos(), (SourcePos{5, 1}));

  // Imports alone are enough for a module to have a program, with no statements in it. A package
  // line alone is not: PositionedErrors has that case among the empty modules.
  ParseResult only_imports = ParseModule("import A from \"a\"");
  ASSERT_FALSE(only_imports.error);
  EXPECT_TRUE(only_imports.program->stmts.empty());
  EXPECT_EQ(only_imports.program->Pos(), (SourcePos{1, 1}));
  EXPECT_EQ(only_imports.program->PackageName(), "");
}

// The name tokens checked here are mostly not the names themselves. A name is paired with the
// token the parser stands on when it builds the node, often the one after the name, so code that
// needs the place of a declaration should use Pos() and not name.tok.
TEST(ParserTest, Positions) {
  ParseResult r = ParseModule(
      "fun f() = 1 + 2\n"
      "  var v: int = 3\n"
      "@schema(1) struct S {}\n"
      "class C : B { constructor() {} }\n"
      "fun g(a: int) {\n  x.y\n}\n"
      "struct P {}\n");
  ASSERT_FALSE(r.error) << r.error->Text();
  const auto& stmts = r.program->stmts;
  const auto* f = stmts[0]->As<FunStmt>();
  EXPECT_EQ(f->Pos(), (SourcePos{1, 1}));
  EXPECT_EQ(f->name.tok.type, TokenType::kAssign);  // the token after the signature
  EXPECT_EQ(f->body_line, 1);
  // The body starts at its first token, the "1" in column 11, while the position of a binary
  // expression is that of its operator, the "+" in column 13. The two differ whenever the
  // expression starts with a left operand.
  EXPECT_EQ(f->body_col, 11);
  EXPECT_EQ(f->expr_body->Pos(), (SourcePos{1, 13}));  // the operator
  const auto* v = stmts[1]->As<VarStmt>();
  EXPECT_EQ(v->Pos(), (SourcePos{2, 3}));
  // Both fields point to the same node, so a walk that follows each of them would visit the
  // initializer twice.
  EXPECT_EQ(v->value, v->init_expr);
  EXPECT_EQ(stmts[2]->Pos(), (SourcePos{3, 1}));
  const auto* c = stmts[3]->As<ClassStmt>();
  EXPECT_EQ(c->parent->tok.type, TokenType::kLBrace);
  EXPECT_EQ(c->methods[0]->name.value, "C");
  EXPECT_EQ(c->methods[0]->Pos(), (SourcePos{4, 15}));
  const auto* g = stmts[4]->As<FunStmt>();
  // The parameter's name carries the ")" because the type has been read by the time the name is
  // stored.
  EXPECT_EQ(g->params[0].name.tok.type, TokenType::kRParen);
  EXPECT_EQ(g->body->stmts[0]->Pos(), (SourcePos{6, 3}));
  const auto* member = g->body->stmts[0]->As<ExprStatement>()->expr->As<MemberExpr>();
  // A member access is placed at its dot, column 4, and the statement around it at its first
  // token, column 3.
  EXPECT_EQ(member->Pos(), (SourcePos{6, 4}));
  EXPECT_EQ(member->member.tok.type, TokenType::kRBrace);
  EXPECT_EQ(g->body_line, 5);
  EXPECT_EQ(g->body_col, 15);
  const auto* p = stmts[5]->As<StructStmt>();
  EXPECT_EQ(p->Pos(), (SourcePos{8, 1}));
  // A struct's name carries the token that opens the declaration: "struct" here, and "@" in the
  // check below, where an annotation comes first.
  EXPECT_EQ(p->name.tok.type, TokenType::kStruct);
  EXPECT_EQ(stmts[2]->As<StructStmt>()->name.tok.type, TokenType::kAt);
  ParseResult without_body = ParseModule("fun h()");
  ASSERT_FALSE(without_body.error);
  const auto* bare = without_body.program->stmts[0]->As<FunStmt>();
  EXPECT_EQ(bare->body, nullptr);
  EXPECT_EQ(bare->expr_body, nullptr);
  // Real lines and columns start at 1, so zero in both fields means that the function has no body.
  EXPECT_EQ(bare->body_line, 0);
  EXPECT_EQ(bare->body_col, 0);
}

// Each case holds every error its source must give, in order, and no more.
TEST(ParserTest, PositionedErrors) {
  // Some errors come from a fallback. In "(a, a) => a" the trial parse as a lambda fails on the
  // repeated name, its error is dropped, and the text is read again as a group, which breaks at
  // the comma in column 7. In "if Ready { }" the capitalized name takes the braces as a struct
  // literal, so the block is found missing at the last brace.
  struct Case {
    std::string_view source;
    Texts errors;
  };
  // The position is fixed at the start of the module, even where comments or a package line take
  // up the text.
  const std::string empty = "line 1, column 1: source does not declare any callables or objects";
  // At the end of input the column is one past the last character and the token's text is empty,
  // so "x = " fails at column 5 with nothing after the colon. A lexical error is likewise placed
  // just after the text that caused it: "#" in column 1 is reported at column 2.
  const Case cases[] = {
      // A module that declares nothing.
      {"", {empty}},
      {"// note\n/* more */", {empty}},
      {"package a.b", {empty}},
      // Modifiers a declaration does not take.
      {"export class C {}", {"line 1, column 8: export cannot be applied to class"}},
      {"open fun f() {}", {"line 1, column 6: open cannot be applied to top-level fun"}},
      {"open enum E {}", {"line 1, column 6: open cannot be applied to enum"}},
      {"stream struct S {}", {"line 1, column 8: stream must be followed by fun"}},
      {"stream class C {}", {"line 1, column 8: stream must be followed by fun"}},
      {"stream export fun f() {}", {"line 1, column 8: expected declaration, got export"}},
      {"fun f() {}\nclass C { static x: int }", {"line 2, column 11: static is not supported in Zarvo"}},
      // defer without a block, and its neighbours in statements.
      {"fun f() {\n  defer x()\n}", {"line 2, column 9: defer requires a block body: defer { ... }"}},
      {"fun f() { try { } }", {"line 1, column 19: try requires a catch clause: try { ... } catch (e) { ... }"}},
      {"fun f() { for x in items { } }", {"line 1, column 15: expected for-in or for loop"}},
      {"fun f() { when v { } }", {"line 1, column 16: when requires a subject expression"}},
      {"fun f() { async g() }", {"line 1, column 11: async is not supported in Zarvo"}},
      {"fun f() { var x: int = 1; }", {"line 1, column 25: unexpected token in expression: ;"}},
      {"fun f() { when (v) { case { } } }", {"line 1, column 33: expected case expression before block"}},
      {"fun f() { when (v) { 5 } }", {"line 1, column 26: invalid when case"}},
      {"fun f() { when (v) { case + { } case 1 { } } }", {"line 1, column 46: invalid when case"}},
      {"fun f() { try { } catch e { } }",
       {"line 1, column 25: expected (, got e", "line 1, column 27: expected ), got {"}},
      {"fun f() { when (v) { else { } case 1 { } } }", {"line 1, column 31: expected }, got case"}},
      {"fun f() { if Ready { } }", {"line 1, column 24: expected {, got }"}},
      // A keyword where an identifier is expected (after "." it names a
      // member: see KeywordsNameMembers).
      {"fun class() {}", {"line 1, column 5: expected identifier, got class"}},
      {"var type: int", {"line 1, column 5: expected identifier, got type"}},
      {"x = a.+",
       {"line 1, column 7: expected identifier, got +", "line 1, column 8: unexpected token in expression: "}},
      {"x = P{+: 1}",
       {"line 1, column 7: expected identifier, got +", "line 1, column 8: unexpected token in expression: :"}},
      {"import * from \"x\"", {"line 1, column 8: expected identifier, got *"}},
      {"enum E { A, fun }", {"line 1, column 13: expected identifier, got fun"}},
      // Top level.
      {"x = 1;", {"line 1, column 6: expected declaration, got ;"}},
      {"fun f() {}\nimport a from \"b\"", {"line 2, column 1: expected declaration, got import"}},
      {"class C {", {"line 1, column 10: expected }, got "}},
      {"export foo", {"line 1, column 8: expected declaration after export, got foo"}},
      {"export { a } from \"b\"", {"line 1, column 8: expected declaration, got {"}},
      {"* x", {"line 1, column 1: unexpected '*' at top level"}},
      {"fun f() = x.", {"line 1, column 13: expected identifier, got "}},
      {"stream fun f() = 1", {"line 1, column 16: stream fun cannot use expression body"}},
      // Declarations.
      {"import { a b } from \"m\"", {"line 1, column 12: expected ',' or '}' in import list, got Ident"}},
      {"enum E { A, A }", {"line 1, column 15: duplicate enum member \"A\" in enum E"}},
      {"enum E { A = b }", {"line 1, column 14: expected integer enum value after '=', got b"}},
      {"enum E { A B }", {"line 1, column 12: expected ',' or '}' after enum member, got B"}},
      {"@component @component struct S {}", {"line 1, column 23: duplicate @component annotation"}},
      {"@schema(x) struct S {}", {"line 1, column 9: expected integer schema id, got x"}},
      {"@table struct S {}", {"line 1, column 8: expected schema or component annotation, got @table"}},
      {"@component fun f() {}",
       {"line 1, column 12: @schema/@component annotation must precede a struct "
        "declaration, got fun"}},
      {"class C { x: }", {"line 1, column 14: expected type, got }"}},
      {"interface I { x }", {"line 1, column 15: expected interface method, got x"}},
      {"var x = 1", {"line 1, column 7: expected :, got ="}},
      {"fun f(a: int, a: int) {}", {"line 1, column 16: duplicate parameter \"a\""}},
      {"fun f(a, b) {}", {"line 1, column 8: expected type, got ,", "line 1, column 11: expected type, got )"}},
      {"struct S { a: int, a: int }", {"line 1, column 21: duplicate field \"a\""}},
      {"type M = map<string>", {"line 1, column 20: expected ,, got >"}},
      {"x = fun(a) { }", {"line 1, column 10: expected type, got )"}},
      {"fun f(a: int?) {}", {"line 1, column 13: expected identifier, got ?"}},
      // Expressions.
      {"x = {a: 1}", {"line 1, column 6: expected string key in map literal, got a"}},
      {"x = Point{.., x: 1}", {"line 1, column 15: spread '..' must be the last element in a struct literal"}},
      {"x = fun(a: int) 1", {"line 1, column 17: expected lambda body '{' or '=', got 1"}},
      {"x = (a, a) => a", {"line 1, column 7: expected ), got ,"}},
      {"x = fun f() {}", {"line 1, column 5: unexpected token in expression: fun"}},
      {"x = ", {"line 1, column 5: unexpected token in expression: "}},
      // Lexical errors are reported where they stand, once.
      {"fun f() {}\n#", {"line 2, column 2: expected declaration, got unexpected character"}},
      {"fun f() { a # b }", {"line 1, column 14: expected }, got unexpected character"}},
      {"x = \"open", {"line 1, column 10: unexpected token in expression: unterminated string"}},
  };
  // Whole lists are compared, so an extra error that follows from an earlier one fails the row
  // just as a missing or misplaced one does.
  for (const Case& c : cases) EXPECT_EQ(Errors(c.source), c.errors) << c.source;
}

TEST(ParserTest, ErrorsCarryTheirDiagnostics) {
  ParseResult one = ParseModule("export class C {}");
  ASSERT_TRUE(one.error);
  const auto* detail = one.error->As<ParseError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->line(), 1);
  EXPECT_EQ(detail->column(), 8);
  diagnostics::Descriptor d = diagnostics::FromError(&*one.error);
  EXPECT_EQ(d.code, "parse_error");
  EXPECT_EQ(d.category, "load");
  EXPECT_EQ(d.path, "frontend/parse/token");
  EXPECT_EQ(d.span.start, (diagnostics::Position{1, 8}));
  EXPECT_EQ(d.span.end, (diagnostics::Position{1, 8}));
  // Column 0 stands for an unknown column, and the text then leaves that part out.
  EXPECT_EQ(ParseError(3, 0, "m", "").Text(), "line 3: m");

  // This error belongs to the module and not to a token, so its diagnostic path lacks the last
  // part that the token errors have.
  ParseResult empty = ParseModule("");
  EXPECT_EQ(empty.program, nullptr);
  EXPECT_EQ(diagnostics::FromError(&*empty.error).path, "frontend/parse");

  // With two errors the result is a wrapper with a code and path of its own. Its text gives the
  // count and then the single messages in source order, joined by semicolons.
  ParseResult two = ParseModule("export class C {}\nopen fun f() {}");
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->Text(),
            "2 diagnostics: line 1, column 8: export cannot be applied to class; "
            "line 2, column 6: open cannot be applied to top-level fun");
  diagnostics::Descriptor multi = diagnostics::FromError(&*two.error);
  EXPECT_EQ(multi.code, "multiple_diagnostics");
  EXPECT_EQ(multi.category, "load");
  EXPECT_EQ(multi.path, "frontend/diagnostics");
  // The declarations after refused prefixes are still parsed.
  ASSERT_NE(two.program, nullptr);
  EXPECT_EQ(DumpStmts(*two.program), "class C { } | fun f() {}");
}

TEST(ParserTest, RecoveryReachesTheNextDeclaration) {
  // The fault is the ";" in column 15, where a value should start. The assignment is kept with its
  // value missing, shown as "_" in the dump, and the rest of the body is skipped up to its closing
  // brace.
  ParseResult r = ParseModule(
      "fun a() { x = ; var y: int }\n"
      "@schema(1) struct Lost {}\n"
      "fun b() {}\n");
  EXPECT_EQ(ErrorTexts(r.error), Texts{"line 1, column 15: unexpected token in expression: ;"});
  // The body's own "var" is not taken for a declaration; the skip drops the
  // annotations before the next declaration keyword.
  EXPECT_EQ(DumpStmts(*r.program), "fun a() {(= x _)} | struct Lost { } | fun b() {}");
}

// Nesting deeper than the bound is refused with one error where it crosses
// the bound; nothing is read, and nothing more reported, after it.
TEST(ParserTest, NestingIsBounded) {
  struct Case {
    std::string open;
    std::string close;
    std::string prefix;
  };
  // The rows cover the separate ways to nest: groups, unary operators, arrays, right-grouping
  // assignments, blocks, type arguments and lambdas with bodies. Each needs its own guard in the
  // parser, so a new recursive rule needs a row here.
  const Case cases[] = {
      {"(", ")", "x = "},         {"-", "", "x = "},      {"[", "]", "x = "},
      {"a = ", "", "x = "},       {"{", "}", "fun f() "}, {"array<", ">", "type T = "},
      {"fun() { ", " }", "x = "},
  };
  for (const Case& c : cases) {
    // The two depths lie well on either side of the limit of 256, so the test does not depend on
    // how many levels one opener uses up, as long as 100 of them fit.
    for (int depth : {100, 5000}) {
      std::string source = c.prefix;
      for (int i = 0; i < depth; ++i) source += c.open;
      // The innermost item has to suit what surrounds it: a type inside "array<", and a number
      // elsewhere.
      source += c.open.back() == '<' ? "int" : "1";
      for (int i = 0; i < depth; ++i) source += c.close;
      Texts errors = Errors(source);
      if (depth == 100) {
        EXPECT_EQ(errors, Texts{}) << c.open;
      } else {
        // This is fatal because the next line reads the first element. A count of one also shows
        // that the thousands of closers left unread cause no errors of their own.
        ASSERT_EQ(errors.size(), 1u) << c.open;
        EXPECT_NE(errors[0].find("nesting deeper than 256 levels"), std::string::npos) << errors[0];
      }
    }
  }
  // Each "else if" is the else branch of the one before it, so the chain goes one level deeper
  // with each link although the braces never nest.
  std::string chain = "fun f() { if a { }";
  for (int i = 0; i < 5000; ++i) chain += " else if a { }";
  EXPECT_EQ(Errors(chain + " }").size(), 1u);
}

// A flat chain nests nothing in the source but builds a tree as high as it
// is long, which every later walk of the tree descends: the same bound
// holds for the tree's height.
TEST(ParserTest, FlatChainsAreBoundedLikeNesting) {
  struct Case {
    std::string first;
    std::string link;
  };
  // Each link takes the tree built so far as its left operand, so the height grows with the
  // length. Some links add two nodes, such as ".b(c)" with a member access and a call: 50 of them
  // give a height of about 100, still under the limit.
  const Case cases[] = {
      {"1", " + 1"},  {"a", "[0]"},      {"f", "()"},        {"a", ".b"},    {"a", "?.b"},
      {"a", ".b(c)"}, {"1", " * 2 - 3"}, {"a", " ?? b + c"}, {"a", " is T"}, {"x", " as T"},
  };
  for (const Case& c : cases) {
    for (int length : {50, 100000}) {
      std::string source = "x = " + c.first;
      for (int i = 0; i < length; ++i) source += c.link;
      Texts errors = Errors(source);
      if (length == 50) {
        EXPECT_EQ(errors, Texts{}) << c.link;
      } else {
        ASSERT_EQ(errors.size(), 1u) << c.link;
        EXPECT_NE(errors[0].find("nesting deeper than 256 levels"), std::string::npos) << errors[0];
      }
    }
  }
  // Heights add up through operands: a chain inside the right operand of
  // each link of another chain is as high as both together.
  std::string inner = "a";
  // The inner chain is about 150 high and the outer one has 150 links, so each alone is under 256.
  // The first "+" lies at the bottom of the outer chain, and its right operand adds the inner
  // height below it, about 300 in all, which is refused.
  for (int i = 0; i < 150; ++i) inner += "[0]";
  std::string source = "x = 1";
  for (int i = 0; i < 150; ++i) source += " + " + inner;
  ASSERT_EQ(Errors(source).size(), 1u);
  // The same inner chain under a single "+" is only about 151 high and passes, so the refusal
  // above comes from the sum and not from the inner chain.
  EXPECT_EQ(Errors("x = 1 + " + inner), Texts{});
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
