// The value encodings that are not constexpr.
#include "zarvo/internal/script/vm/value.h"

#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::vm {
namespace {

// Byte i is shifted to bit 8i+4, above the count in bits 0-3: "abc" gives 3 | 0x610 | 0x62000 |
// 0x6300000 = 0x6362613. A sixth byte ends at bit 51, so the mask cuts nothing off.
Value PackShort(Tag t, std::string_view s) {
  if (s.size() > std::size_t(kShortMax)) Panicf("short value of {} bytes", s.size());
  Value w = s.size();
  // Without the uint8_t cast a signed char from 0x80 up would sign-extend over the later bytes.
  for (std::size_t i = 0; i < s.size(); ++i) w |= Value(std::uint8_t(s[i])) << (8 * i + 4);
  return TagBase(t) | (w & kPayloadMask);
}

}  // namespace

Value EncodeDouble(double d) {
  Value bits = DoubleBits(d);
  if (IsTagged(bits)) Panicf("double {:#x} has no inline encoding", bits);
  return bits;
}

Value EncodeShortString(std::string_view s) { return PackShort(Tag::kShortString, s); }
Value EncodeShortBytes(std::string_view s) { return PackShort(Tag::kShortBytes, s); }

std::string ShortContent(Value v) {
  std::string out;
  int n = ShortLength(v);
  // The count field can read up to 15, and from i = 8 ShortByteAt would shift by 68, past the
  // word's width.
  if (n > kShortMax) n = kShortMax;
  for (int i = 0; i < n; ++i) out.push_back(char(ShortByteAt(v, i)));
  return out;
}

}  // namespace zarvo::internal::script::vm
