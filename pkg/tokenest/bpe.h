// The cl100k_base byte-pair encoding: the rank table, its parser and a
// counting encoder. An Encoding is immutable once built and shared by every
// estimate of the process without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/tokenest/long_tokens.h"
#include "pkg/tokenest/short_tokens.h"
#include "zarvo/base/error.h"

namespace quillnest::tokenest {

// Hashes byte strings and views alike, so a piece of the input is looked up
// without copying it.
struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// A token's bytes to its rank.
using RankTable = std::unordered_map<std::string, std::uint32_t, BytesHash, std::equal_to<>>;

// Parses a plain rank file: lines of "<base64 bytes> <decimal rank>", each
// ended by a line feed; empty lines are skipped. The first bad line ends the
// parse with its error.
zarvo::base::Result<RankTable> ParseRankFile(std::string_view block);

class Encoding {
 public:
  // The cl100k_base encoding over `ranks`; fails when the table is empty or
  // the pre-tokeniser cannot be built.
  static zarvo::base::Result<std::shared_ptr<const Encoding>> Build(RankTable ranks);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // The number of tokens of the ordinary encoding of `text` (special-token
  // look-alikes are plain text). Invalid UTF-8 is read as U+FFFD per bad byte.
  std::int64_t CountTokens(std::string_view text) const;

 private:
  struct Regex;
  Encoding(const RankTable& ranks, std::unique_ptr<Regex> regex);
  std::int64_t CountPiece(std::string_view piece) const;
  // The rank of a token's bytes; PairMerge::kNoRank when they are none.
  std::uint32_t RankOf(std::string_view bytes) const;

  // The table, split by length: the merge's look-ups are mostly of short
  // pairs.
  ShortTokens short_;
  LongTokens long_;
  std::unique_ptr<Regex> regex_;
};

// The rank table held by the program, empty when it was built without one.
std::string_view EmbeddedRankFile();

// The process's cl100k_base encoding from the embedded table, built once on
// first use; nullptr when it cannot be built (the failure is kept for good).
const Encoding* Cl100kBase();

}  // namespace quillnest::tokenest
