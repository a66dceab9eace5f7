// Canonical identifiers: the 128-bit value that names every actor and records
// when and where it was made.
//
// Layout, all fields unsigned and big-endian (most significant byte first):
//   bytes 0-5    creation time, milliseconds since the Unix epoch (48 bits)
//   bytes 6-7    runtime slot (16 bits)
//   bytes 8-9    incarnation (16 bits)
//   bytes 10-15  sequence number (48 bits)
// The text form is 32 hexadecimal digits with no separators, printed in lower
// case and parsed in either case. The all-zero id stands for "no id".
//
// A CanonicalID is a 16-byte trivially copyable value: comparing, hashing,
// reading fields and printing into a caller's buffer never allocate.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/error.h"

namespace zarvo::identity {

// Fixed errors, recognised with err.Is(...).
extern const base::Error& kErrInvalidFormat;      // text is not 32 hexadecimal digits
extern const base::Error& kErrTimestampOverflow;  // time does not fit 48 bits
extern const base::Error& kErrSequenceOverflow;   // sequence does not fit 48 bits

// Largest value of the 48-bit time and sequence fields.
inline constexpr std::uint64_t kMax48 = (std::uint64_t{1} << 48) - 1;

class alignas(8) CanonicalID {
 public:
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kTextSize = 32;
  using ByteArray = std::array<std::uint8_t, kSize>;

  // The four fields in layout order, as returned by Split.
  struct Fields {
    std::uint64_t timestamp_ms;
    std::uint16_t runtime_slot;
    std::uint16_t incarnation;
    std::uint64_t sequence;
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // The zero id.
  constexpr CanonicalID() = default;
  // Wraps 16 bytes as they are (codecs reading an id off the wire).
  constexpr explicit CanonicalID(const ByteArray& bytes) : bytes_(bytes) {}

  const ByteArray& Bytes() const { return bytes_; }

  std::uint64_t TimestampMS() const { return High() >> 16; }
  std::uint16_t RuntimeSlot() const { return static_cast<std::uint16_t>(High()); }
  std::uint16_t Incarnation() const { return static_cast<std::uint16_t>(Low() >> 48); }
  std::uint64_t Sequence() const { return Low() & kMax48; }
  // All four fields at once: time, slot, incarnation, sequence.
  Fields Split() const {
    const std::uint64_t hi = High(), lo = Low();
    return {hi >> 16, static_cast<std::uint16_t>(hi), static_cast<std::uint16_t>(lo >> 48), lo & kMax48};
  }

  bool IsZero() const { return (High() | Low()) == 0; }

  // Writes the 32 lower-case digits into `out` without allocating.
  void FormatTo(std::span<char, kTextSize> out) const;
  // The 32-digit lower-case text form.
  std::string String() const;

  // Byte order, which for ids of one runtime is creation-time order.
  friend bool operator==(const CanonicalID&, const CanonicalID&) = default;
  friend std::strong_ordering operator<=>(const CanonicalID& a, const CanonicalID& b) {
    const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

  // A well-mixed hash of all 16 bytes, for unordered containers.
  std::size_t Hash() const {
    // Ids of one generator differ mostly in the low sequence bytes; the
    // finaliser spreads that into every bit of the result.
    std::uint64_t h = High() * 0x9E3779B97F4A7C15ULL ^ Low();
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

 private:
  // Bytes 0-7 and 8-15 read as big-endian words.
  std::uint64_t High() const { return LoadBE(0); }
  std::uint64_t Low() const { return LoadBE(8); }
  std::uint64_t LoadBE(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }

  ByteArray bytes_{};
};

static_assert(sizeof(CanonicalID) == CanonicalID::kSize);

// Composes an id from its fields. A time above 48 bits fails with
// kErrTimestampOverflow; otherwise a sequence above 48 bits fails with
// kErrSequenceOverflow.
base::Result<CanonicalID> NewCanonicalID(std::uint64_t timestamp_ms, std::uint16_t runtime_slot,
                                         std::uint16_t incarnation, std::uint64_t sequence);

// Parses exactly 32 hexadecimal digits in either case; anything else fails
// with kErrInvalidFormat.
base::Result<CanonicalID> ParseCanonicalID(std::string_view text);

}  // namespace zarvo::identity

template <>
struct std::hash<zarvo::identity::CanonicalID> {
  std::size_t operator()(const zarvo::identity::CanonicalID& id) const noexcept { return id.Hash(); }
};

// "{}" prints the 32-digit text form.
template <>
struct fmt::formatter<zarvo::identity::CanonicalID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zarvo::identity::CanonicalID& id, Ctx& ctx) const {
    std::array<char, zarvo::identity::CanonicalID::kTextSize> text;
    id.FormatTo(text);
    return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
  }
};
