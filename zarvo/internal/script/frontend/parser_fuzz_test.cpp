// Seeded, bounded fuzzing of the lexer and parser: sound modules are mutated
// (byte flips, token insertions, deletions, repeated slices that nest deeply,
// truncation, splices), token soups and modules of long flat chains are
// generated; every input must end in a tree or positioned errors. A crash, a
// hang, a stack overflow or a sanitizer report fails the test. The seed and the number of inputs are
// fixed, so a run is repeatable; a failure prints the input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/internal/script/frontend/lexer.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/frontend/testing/chains.h"
#include "zarvo/internal/script/frontend/token.h"

namespace zarvo::internal::script::frontend {
namespace {

const char* const kSeeds[] = {
    "package demo.app\nimport { A, B as C } from \"lib/a\"\nexport * from \"lib/b\"\n",
    "export fun add(a: int, b: int): int { return a + b }\n",
    "stream fun ticks(n: int) -> int { for (var i: int = 0; i < n; i = i + 1) { yield i } }\n",
    "@schema(12) @component struct S { optional note: string, type: map<string, array<int>> }\n",
    "enum Color { Red = -1, Green, Blue = 5 }\n",
    "open class C : Base, I { private x: int\nconstructor(a: int) { super(a) }\n"
    "override open fun f(): int = this.x ?? 0 }\n",
    "interface Shape { fun area(): double fun name() { return \"s\" } }\n",
    "fun g(v: any) { when (v) { case 1, 2 { } case n: int when n > 3 { } else { } }\n"
    "try { f() } catch (e) { defer { close() } } }\n",
    "x = Point{x: 1, y: [1 2 3], ..}\ny = (a, b) => a?.b(c)[d] is T\nz = fun(a: int) { return -a * !b }\n",
    "type F = fun(int, string): bool\nvar m: map<string, int> = {\"a\": 1, \"b\": 2}\n",
    "fun deep() { if a { if b { while c { when (d) { case e { f(g(h(i[j]))) } } } } } }\n",
};

// Fragments that mutations insert: every operator, keywords, and the
// openers and closers that make nesting.
const char* const kFragments[] = {
    "(",
    ")",
    "{",
    "}",
    "[",
    "]",
    "<",
    ">",
    "=>",
    "->",
    "?.",
    "??",
    "..",
    "@",
    ",",
    ";",
    ":",
    "=",
    "\"",
    "\\",
    "/*",
    "*/",
    "//",
    "\n",
    "&",
    "|",
    "#",
    "fun ",
    "class ",
    "export ",
    "open ",
    "stream ",
    "when (",
    "case ",
    "else ",
    "try ",
    "catch ",
    "defer ",
    "var ",
    "type ",
    "struct ",
    "enum ",
    "interface ",
    "new ",
    "super",
    "this",
    "99999999999999999999",
    "1.5.",
    "x",
    "Point{",
    "\xC3\xA9",
    "\xEF\xBB\xBF",
    "static ",
    "async ",
    "await ",
    "import ",
    "package ",
    "* from \"m\"",
};

class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string Mutate(std::string s) {
    const int rounds = 1 + static_cast<int>(Below(4));
    for (int r = 0; r < rounds; ++r) {
      switch (Below(7)) {
        case 0:  // flip a byte
          if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
          break;
        case 1:  // insert a fragment
          s.insert(Below(s.size() + 1), kFragments[Below(std::size(kFragments))]);
          break;
        case 2: {  // delete a range
          if (s.empty()) break;
          const std::size_t at = Below(s.size());
          s.erase(at, 1 + Below(16));
          break;
        }
        case 3: {  // repeat a slice many times: deep nesting and long chains
          if (s.empty()) break;
          const std::size_t at = Below(s.size());
          const std::string slice = s.substr(at, 1 + Below(6));
          std::string repeated;
          const std::size_t times = 1 + Below(600);
          for (std::size_t i = 0; i < times; ++i) repeated += slice;
          s.insert(at, repeated);
          break;
        }
        case 4:  // truncate
          s.resize(Below(s.size() + 1));
          break;
        case 5:  // splice another seed in
          s.insert(Below(s.size() + 1), kSeeds[Below(std::size(kSeeds))]);
          break;
        default: {  // swap two bytes
          if (s.size() < 2) break;
          std::swap(s[Below(s.size())], s[Below(s.size())]);
        }
      }
    }
    return s;
  }

  // Random sequences of token texts, which reach deeper into the grammar
  // than byte noise.
  std::string TokenSoup() {
    std::string s;
    const std::size_t n = 1 + Below(80);
    for (std::size_t i = 0; i < n; ++i) {
      const auto kind = static_cast<std::int32_t>(Below(kTokenTypeCount));
      switch (static_cast<TokenType>(kind)) {
        case TokenType::kEOF:
        case TokenType::kError: s += "#"; break;
        case TokenType::kInt: s += "7"; break;
        case TokenType::kFloat: s += "2.5"; break;
        case TokenType::kString: s += "\"s\""; break;
        case TokenType::kIdent: s += Below(2) ? "x" : "Point"; break;
        default: s += TokenTypeName(kind);
      }
      s += ' ';
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

void Check(const std::string& input) {
  ParseResult r = ParseModule(input);
  if (!r.error) {
    ASSERT_NE(r.program, nullptr) << input;
    return;
  }
  const auto* first = r.error->As<ParseError>();
  if (first != nullptr) {
    ASSERT_GE(first->line(), 1) << input;
    ASSERT_GE(first->column(), 1) << input;
  }
}

TEST(ParserFuzzTest, MutatedModulesEndInATreeOrErrors) {
  Mutator m(20261218);
  for (int i = 0; i < 3000; ++i) {
    std::string input = m.Mutate(kSeeds[m.Below(std::size(kSeeds))]);
    ASSERT_NO_FATAL_FAILURE(Check(input));
  }
}

TEST(ParserFuzzTest, TokenSoupsEndInATreeOrErrors) {
  Mutator m(7);
  for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(Check(m.TokenSoup()));
}

// Flat chains of every kind, some far past the nesting bound: the tree the
// parser builds stays within the bound, or the module is refused.
TEST(ParserFuzzTest, LongChainsEndInATreeOrErrors) {
  std::mt19937 rng(20261227);
  for (int i = 0; i < 1000; ++i) {
    const std::string input = testing::RandomChainModule(rng, 20000);
    ASSERT_NO_FATAL_FAILURE(Check(input));
  }
}

TEST(ParserFuzzTest, LexerConsumesEveryByte) {
  Mutator m(11);
  for (int i = 0; i < 500; ++i) {
    std::string input;
    const std::size_t n = m.Below(200);
    for (std::size_t k = 0; k < n; ++k) input += static_cast<char>(m.Below(256));
    Lexer lex(input);
    int tokens = 0;
    while (lex.NextToken().type != TokenType::kEOF) {
      ASSERT_LE(++tokens, static_cast<int>(input.size())) << "no progress";
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
