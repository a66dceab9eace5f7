// Long flat chains through the parser and the compiler: every kind of chain
// compiles, or is refused with the nesting diagnostic, without exhausting
// the stack; and random modules of long chains end in a chunk or errors.
// Runs under the address sanitizer with the other parser programs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/frontend/testing/chains.h"
#include "zarvo/internal/script/frontend/testing/dump.h"

namespace zarvo::internal::script::compiler {
namespace {

using frontend::testing::ChainKind;
using frontend::testing::ChainModule;

constexpr char kNestingTooDeep[] = "nesting deeper than 256 levels";

struct Outcome {
  std::vector<std::string> parse_errors;
  bool compiled = false;
  std::string compile_error;
};

Outcome ParseAndCompile(const std::string& source) {
  Outcome out;
  frontend::ParseResult parsed = frontend::ParseModule(source);
  out.parse_errors = frontend::testing::ErrorTexts(parsed.error);
  if (parsed.error || parsed.program == nullptr) return out;
  Compiler compiler;
  auto chunk = compiler.Compile(*parsed.program);
  out.compiled = chunk.has_value();
  if (!chunk) out.compile_error = chunk.error().Text();
  return out;
}

TEST(LongChainTest, ChainsUpToTheBoundCompile) {
  for (ChainKind kind : frontend::testing::kChainKinds) {
    const Outcome out = ParseAndCompile(ChainModule(kind, 200));
    EXPECT_TRUE(out.parse_errors.empty()) << int(kind) << ": " << out.parse_errors.front();
    EXPECT_TRUE(out.compiled) << int(kind) << ": " << out.compile_error;
  }
}

TEST(LongChainTest, LongerChainsAreRefusedWithTheNestingDiagnostic) {
  for (ChainKind kind : {ChainKind::kBinary, ChainKind::kIndex, ChainKind::kCall, ChainKind::kMember}) {
    for (int length : {257, 5000, 100000}) {
      const Outcome out = ParseAndCompile(ChainModule(kind, length));
      ASSERT_EQ(out.parse_errors.size(), 1u) << int(kind) << " " << length;
      EXPECT_NE(out.parse_errors[0].find(kNestingTooDeep), std::string::npos) << out.parse_errors[0];
    }
  }
}

TEST(LongChainTest, AnInheritanceChainIsBoundedLikeNesting) {
  // The class table is walked along parent links, not by the parser, and a
  // class's layout holds every ancestor's fields: chains past the bound are
  // refused by the compiler, which walks them once.
  EXPECT_TRUE(ParseAndCompile(ChainModule(ChainKind::kInheritance, 255)).compiled);
  for (int length : {300, 20000}) {
    const Outcome out = ParseAndCompile(ChainModule(ChainKind::kInheritance, length));
    ASSERT_TRUE(out.parse_errors.empty());
    EXPECT_FALSE(out.compiled);
    EXPECT_NE(out.compile_error.find("class \"C257\" inherits through more than 256 classes"), std::string::npos)
        << out.compile_error.substr(0, 300);
  }
}

TEST(LongChainTest, ATypeAliasChainIsFollowedOnlyToTheTypeDepth) {
  // Aliases of aliases are followed 64 levels deep; the walks that check
  // and expand them stop there too instead of recursing down the chain.
  std::string source = "type T0 = int\n";
  for (int i = 1; i <= 20000; ++i) source += fmt::format("type T{} = T{}\n", i, i - 1);
  source += "fun f(a: T20000): int { return 1 }\n";
  const Outcome out = ParseAndCompile(source);
  ASSERT_TRUE(out.parse_errors.empty());
  EXPECT_FALSE(out.compiled);
  EXPECT_NE(out.compile_error.find("type alias \"T20000\" references unknown type \"T19999\""), std::string::npos);
  EXPECT_EQ(out.compile_error.find("type alias \"T64\" "), std::string::npos);
}

TEST(LongChainTest, RandomChainsEndInAChunkOrErrors) {
  std::mt19937 rng(20261227);
  for (int i = 0; i < 300; ++i) {
    const std::string source = frontend::testing::RandomChainModule(rng, 3000);
    const Outcome out = ParseAndCompile(source);
    if (out.compiled || !out.compile_error.empty()) continue;
    ASSERT_FALSE(out.parse_errors.empty()) << source.substr(0, 400);
  }
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
