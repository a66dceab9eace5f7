/*
 * Builds script source text around chains of a chosen length, as fixed modules through ChainModule
 * and as random ones through RandomChainModule. Both assemble plain strings and parse nothing. The
 * fixed path repeats one link after a starting name, while the random path draws a kind, a length,
 * the links and a place for each chain from the caller's generator, which is the only state
 * carried between calls. Class chains come from the same helper on both paths, because they are
 * whole declarations and not expressions.
 */
#include "zarvo/internal/script/frontend/testing/chains.h"

#include <cmath>
#include <cstddef>
#include <string_view>

namespace zarvo::internal::script::frontend::testing {
namespace {

// Reserves the full size first, so that a very long chain is built without repeated copying.
// `length` must not be negative, since it is converted to an unsigned size. Repeat("a", "[0]", 2)
// gives "a[0][0]", and a length of 0 gives just `first`.
std::string Repeat(std::string_view first, std::string_view link, int length) {
  std::string s(first);
  s.reserve(s.size() + link.size() * static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) s += link;
  return s;
}

// Counts links and not classes, so `length` 2 writes three classes: C0, then C1 : C0, then C2 :
// C1. Each class has a field numbered like itself, so no field name comes twice along the chain.
std::string ClassChain(int length, bool open) {
  std::string s = open ? "open class C0 { f0: int }\n" : "class C0 { f0: int }\n";
  for (int i = 1; i <= length; ++i) {
    s += open ? "open class C" : "class C";
    s += std::to_string(i) + " : C" + std::to_string(i - 1) + " { f" + std::to_string(i) + ": int }\n";
  }
  return s;
}

// Takes one draw from the generator. N is deduced from the array, so an option can be added to a
// table without changing a count elsewhere.
template <std::size_t N>
std::string_view Pick(std::mt19937& rng, const std::string_view (&options)[N]) {
  return options[rng() % N];
}

// A chain expression of `length` links over the names a, b, g and o.
std::string RandomChain(std::mt19937& rng, ChainKind kind, int length) {
  static constexpr std::string_view kOperators[] = {" + ",  " - ", " * ",  " / ",  " % ",
                                                    " == ", " < ", " && ", " || ", " ?? "};
  static constexpr std::string_view kOperands[] = {"a", "b", "1", "2.5", "\"s\"", "g()", "o.b", "-a"};
  static constexpr std::string_view kIndexLinks[] = {"[0]", "[\"k\"]", "[a]", "[a + 1]"};
  static constexpr std::string_view kCallLinks[] = {"()", "(1)", "(a, b)", "(() => a)"};
  static constexpr std::string_view kMemberLinks[] = {".b", "?.b", ".b()", "?.b[0]"};
  std::string s;
  switch (kind) {
    // One operand comes first and each link adds an operator and an operand, so `length` links
    // hold `length` + 1 operands. The two picks are separate statements, which fixes the order of
    // their draws.
    case ChainKind::kBinary:
      s = Pick(rng, kOperands);
      for (int i = 0; i < length; ++i) {
        s += Pick(rng, kOperators);
        s += Pick(rng, kOperands);
      }
      return s;
    case ChainKind::kIndex:
      s = "a";
      for (int i = 0; i < length; ++i) s += Pick(rng, kIndexLinks);
      return s;
    case ChainKind::kCall:
      s = "g";
      for (int i = 0; i < length; ++i) s += Pick(rng, kCallLinks);
      return s;
    case ChainKind::kMember:
      s = "o";
      // About three links in four are member links; the rest are split evenly between index and
      // call links.
      for (int i = 0; i < length; ++i) {
        // Now and then another kind of link, as real chains mix them.
        s += rng() % 4 == 0 ? (rng() % 2 ? Pick(rng, kIndexLinks) : Pick(rng, kCallLinks)) : Pick(rng, kMemberLinks);
      }
      return s;
    // Classes cannot stand inside an expression, so RandomChainModule sends this kind to
    // ClassChain before it gets here.
    case ChainKind::kInheritance: break;
  }
  return "a";
}

}  // namespace

std::string ChainModule(ChainKind kind, int length) {
  switch (kind) {
    // The parameter types are chosen to suit the links: for length 2 this returns a + b + b over
    // ints, while the call and member chains start from a value of type any.
    case ChainKind::kBinary: return "fun f(a: int, b: int): int { return " + Repeat("a", " + b", length) + " }\n";
    case ChainKind::kIndex: return "fun f(a: array<int>): any { return " + Repeat("a", "[0]", length) + " }\n";
    case ChainKind::kCall: return "fun f(g: any): any { return " + Repeat("g", "()", length) + " }\n";
    case ChainKind::kMember: return "fun f(o: any): any { return " + Repeat("o", ".b", length) + " }\n";
    case ChainKind::kInheritance: return ClassChain(length, true);
  }
  return {};
}

std::string RandomChainModule(std::mt19937& rng, int max_length) {
  // Lengths spread evenly over their orders of magnitude, so that short
  // chains, chains near the nesting bound and very long ones all occur.
  const auto length = [&] {
    // The exponential of an even draw from 0 to log(max_length + 1) lies between 1 and max_length
    // + 1, and the cast cuts it down to a whole number. With max_length 999, the ranges 1 to 9, 10
    // to 99 and 100 to 999 are equally likely. `max_length` should be at least 1.
    const double scale = std::log(static_cast<double>(max_length) + 1);
    return static_cast<int>(std::exp(std::uniform_real_distribution<double>(0, scale)(rng)));
  };
  // These globals give the names in a chain a meaning when it becomes a global's value. The
  // functions below take parameters with the same names and types.
  std::string s = "var a: int = 1\nvar b: array<int> = [1]\nvar g: any = null\nvar o: any = null\n";
  const int chains = 1 + static_cast<int>(rng() % 3);
  for (int c = 0; c < chains; ++c) {
    const ChainKind kind = kChainKinds[rng() % std::size(kChainKinds)];
    if (kind == ChainKind::kInheritance) {
      s += ClassChain(length(), rng() % 2 == 0);
      continue;
    }
    const std::string chain = RandomChain(rng, kind, length());
    const std::string head = "fun f" + std::to_string(c) + "(a: int, b: array<int>, g: any, o: any): any { ";
    // Four of the five places are inside a function and use `head`; the last writes a global
    // instead. Numbering by `c` keeps the function and global names of different chains apart.
    switch (rng() % 5) {
      case 0: s += head + "var x: any = " + chain + "\nreturn x }\n"; break;
      case 1: s += head + "return " + chain + " }\n"; break;
      case 2: s += head + "return g(1, " + chain + ") }\n"; break;
      case 3: s += head + "var h = () => " + chain + "\nreturn h }\n"; break;
      default: s += "var v" + std::to_string(c) + ": any = " + chain + "\n";
    }
  }
  return s;
}

}  // namespace zarvo::internal::script::frontend::testing
