#include "zarvo/identity/canonical_id.h"

namespace zarvo::identity {

const base::Error& kErrInvalidFormat = *new base::Error("zarvo/identity: invalid canonical id format");
const base::Error& kErrTimestampOverflow = *new base::Error("zarvo/identity: timestamp exceeds 48 bits");
const base::Error& kErrSequenceOverflow = *new base::Error("zarvo/identity: sequence exceeds 48 bits");

namespace {

// The two lower-case digits of every byte value, so printing is one table
// lookup and one two-byte copy per byte.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 0x0F];
  }
  return t;
}();

// Value of each byte as a hexadecimal digit, or 0xFF when it is none.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}();

void StoreBE(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void CanonicalID::FormatTo(std::span<char, kTextSize> out) const {
  for (std::size_t i = 0; i < kSize; ++i) {
    std::memcpy(out.data() + 2 * i, kHexPairs.data() + 2 * bytes_[i], 2);
  }
}

std::string CanonicalID::String() const {
  std::string s(kTextSize, '\0');
  FormatTo(std::span<char, kTextSize>(s.data(), kTextSize));
  return s;
}

base::Result<CanonicalID> NewCanonicalID(std::uint64_t timestamp_ms, std::uint16_t runtime_slot,
                                         std::uint16_t incarnation, std::uint64_t sequence) {
  // The time is checked first, so an id with both fields out of range
  // reports the time.
  if (timestamp_ms > kMax48) return base::Fail(kErrTimestampOverflow);
  if (sequence > kMax48) return base::Fail(kErrSequenceOverflow);
  CanonicalID::ByteArray b;
  StoreBE(b.data(), timestamp_ms, 6);
  StoreBE(b.data() + 6, runtime_slot, 2);
  StoreBE(b.data() + 8, incarnation, 2);
  StoreBE(b.data() + 10, sequence, 6);
  return CanonicalID(b);
}

base::Result<CanonicalID> ParseCanonicalID(std::string_view text) {
  if (text.size() != CanonicalID::kTextSize) return base::Fail(kErrInvalidFormat);
  CanonicalID::ByteArray b;
  for (std::size_t i = 0; i < CanonicalID::kSize; ++i) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    if ((hi | lo) > 0x0F) return base::Fail(kErrInvalidFormat);
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return CanonicalID(b);
}

}  // namespace zarvo::identity
