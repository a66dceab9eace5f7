// Token estimates for any text, and character counts by class.
//
// EstimateTokens gives the number of tokens of the cl100k_base byte-pair
// encoding when that encoding is available to the process, and otherwise a
// character heuristic that weighs Chinese, Japanese and Korean characters more
// heavily. Every function here is stateless and safe to call from any thread;
// none takes a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::tokenest {

// Code points of a text by class. Latin counts only the ASCII letters; CJK the
// unified ideographs (and extension A), kana and Hangul syllables; Other every
// other code point, including U+FFFD for each byte of invalid UTF-8.
struct CharCounts {
  std::int64_t Latin = 0;
  std::int64_t CJK = 0;
  std::int64_t Other = 0;

  // Adds the code points of `text` to the counts.
  void Add(std::string_view text);

  friend bool operator==(const CharCounts&, const CharCounts&) = default;
};

// The token estimate of `text`; 0 for an empty text. Never fails.
std::int64_t EstimateTokens(std::string_view text);

// The character heuristic: (code points outside the CJK ranges) / 4 plus
// (CJK code points) * 1.5, each with the fraction dropped.
std::int64_t HeuristicEstimate(std::string_view text);

// Counts the reasoning text, and each content block's text and input, of
// every message.
CharCounts CountMessageChars(std::span<const domain::ChatMessage> messages);

// True when the code point lies in one of the CJK ranges.
bool IsCJK(char32_t cp);

// Decodes the code point at the start of `text` (which must not be empty);
// sets `size` to the bytes it takes. Invalid UTF-8 gives U+FFFD with size 1,
// so a bad byte counts as one code point.
char32_t DecodeRune(std::string_view text, std::size_t& size);

}  // namespace quillnest::tokenest
