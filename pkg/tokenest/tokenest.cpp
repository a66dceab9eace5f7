// The text estimate and character counts.
#include "pkg/tokenest/tokenest.h"

#include "pkg/tokenest/bpe.h"

namespace quillnest::tokenest {

// The heuristic and the class counts both go through this test, so a changed range shifts both.
// Ideographs beyond the listed blocks, such as those from U+20000 up, count as other.
bool IsCJK(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3040 && cp <= 0x309F) ||
         (cp >= 0x30A0 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF);
}

char32_t DecodeRune(std::string_view text, std::size_t& size) {
  constexpr char32_t kBad = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(text[0]);
  // Set before any check, so each early return of kBad still moves the caller's loop on by one
  // byte.
  size = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  // `need` excludes the lead byte, so a text of exactly `need` bytes is one short; this keeps
  // text[i] in bounds.
  if (text.size() <= need) return kBad;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    // For E4 B8 AD, cp goes 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  size = need + 1;
  return cp;
}

void CharCounts::Add(std::string_view text) {
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t cp = DecodeRune(text, size);
    text.remove_prefix(size);
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
      ++Latin;
    } else if (IsCJK(cp)) {
      ++CJK;
    } else {
      ++Other;
    }
  }
}

// Ten code points with three CJK give 7 / 4 = 1 plus 9 / 2 = 4, so 5. Fractions drop per call, so
// estimates of pieces can sum to less than the whole.
std::int64_t HeuristicEstimate(std::string_view text) {
  std::int64_t n = 0;
  std::int64_t c = 0;
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t cp = DecodeRune(text, size);
    text.remove_prefix(size);
    ++n;
    if (IsCJK(cp)) ++c;
  }
  // c * 1.5 with the fraction dropped, in integers.
  return (n - c) / 4 + (c * 3) / 2;
}

std::int64_t EstimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  if (const Encoding* encoding = Cl100kBase()) return encoding->CountTokens(text);
  // One to three non-CJK code points give 0 here, so a zero does not mean an empty text.
  return HeuristicEstimate(text);
}

CharCounts CountMessageChars(std::span<const domain::ChatMessage> messages) {
  CharCounts counts;
  for (const auto& message : messages) {
    counts.Add(message.ReasoningContent);
    for (const auto& block : message.Content) {
      counts.Add(block.Text);
      // Fields are decoded separately: a sequence cut off at the end of one counts as bad bytes.
      counts.Add(block.Input);
    }
  }
  return counts;
}

}  // namespace quillnest::tokenest
