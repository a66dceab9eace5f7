// Script modules built around long flat chains: operator chains, index,
// call and member chains, and classes each inheriting from the one before.
// A chain nests nothing in the source, yet it makes a syntax tree as high
// (or a class table as deep) as the chain is long, which every walk over
// the tree or the table must survive. For the fuzz tests of the parser and
// the compiler.
#pragma once

#include <random>
#include <string>

namespace zarvo::internal::script::frontend::testing {

enum class ChainKind { kBinary, kIndex, kCall, kMember, kInheritance };

inline constexpr ChainKind kChainKinds[] = {ChainKind::kBinary, ChainKind::kIndex, ChainKind::kCall, ChainKind::kMember,
                                            ChainKind::kInheritance};

// A module with one chain of `length` links of `kind`, which compiles
// without errors as long as the parser takes it.
std::string ChainModule(ChainKind kind, int length);

// A module of one to three random chains of up to `max_length` links each:
// random kinds, operators and link shapes, in random places (a statement,
// a return, an argument, a lambda's body, a global's value).
std::string RandomChainModule(std::mt19937& rng, int max_length);

}  // namespace zarvo::internal::script::frontend::testing
