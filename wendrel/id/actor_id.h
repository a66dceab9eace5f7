// Actor identifiers and the generator that mints them.
//
// An ActorID is the canonical 128-bit id (creation time, runtime slot,
// incarnation, sequence) under the runtime's own name; the zero id names no
// actor. The application owns exactly one Canonical generator and shares it
// with every cell, so the sequence counter is unique per application.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "zarvo/base/error.h"
#include "zarvo/identity/canonical_id.h"

namespace wendrel::id {

class ActorID {
 public:
  using CanonicalID = zarvo::identity::CanonicalID;
  static constexpr std::size_t kTextSize = CanonicalID::kTextSize;

  // The zero id.
  constexpr ActorID() = default;

  // The wrapped canonical id.
  const CanonicalID& Canonical() const { return inner_; }

  bool IsZero() const { return inner_.IsZero(); }
  std::uint64_t TimestampMS() const { return inner_.TimestampMS(); }
  std::uint16_t RuntimeSlot() const { return inner_.RuntimeSlot(); }
  std::uint16_t Incarnation() const { return inner_.Incarnation(); }
  std::uint64_t Sequence() const { return inner_.Sequence(); }

  // 32 lower-case hexadecimal digits; FormatTo writes them without allocating.
  void FormatTo(std::span<char, kTextSize> out) const { inner_.FormatTo(out); }
  std::string String() const { return inner_.String(); }

  friend bool operator==(const ActorID&, const ActorID&) = default;
  friend std::strong_ordering operator<=>(const ActorID&, const ActorID&) = default;
  std::size_t Hash() const { return inner_.Hash(); }

 private:
  friend constexpr ActorID From(const CanonicalID& id);
  constexpr explicit ActorID(const CanonicalID& id) : inner_(id) {}

  CanonicalID inner_;
};

static_assert(sizeof(ActorID) == 16);

// Wraps a canonical id as an actor id.
constexpr ActorID From(const zarvo::identity::CanonicalID& id) { return ActorID(id); }

// Parses the text form: exactly 32 hexadecimal digits in either case. Any
// other text fails with zarvo::identity::kErrInvalidFormat itself.
zarvo::base::Result<ActorID> Parse(std::string_view text);

// Thrown by Canonical::Next when an id cannot be formed (a clock reading or
// the sequence past 48 bits). That is a fault of the runtime, not an outcome
// callers handle, so it travels as an exception to the nearest panic guard;
// Error() is the identity error (timestamp or sequence overflow).
class MintFault : public std::exception {
 public:
  explicit MintFault(zarvo::base::Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.Text().c_str(); }
  const zarvo::base::Error& Error() const { return error_; }

 private:
  zarvo::base::Error error_;
};

// Current time in milliseconds since the Unix epoch. Called concurrently
// from any thread, so it must be thread-safe.
using MilliClock = std::function<std::uint64_t()>;

// The actor-id generator. Next() is lock-free and safe from any thread.
class Canonical {
 public:
  // An empty clock means the wall clock.
  Canonical(std::uint16_t slot, std::uint16_t incarnation, MilliClock clock);
  Canonical(const Canonical&) = delete;
  Canonical& operator=(const Canonical&) = delete;

  // Mints the next id: takes the next sequence number (the first is 1), then
  // reads the clock. The sequence never resets, so ids of one generator never
  // repeat whatever the clock does; ids minted concurrently may carry
  // timestamps out of sequence order. A sequence number is used up even when
  // minting fails; the failure throws MintFault.
  ActorID Next();

 private:
  friend class CanonicalTestPeer;  // tests move the counter near its end

  std::uint16_t slot_;
  std::uint16_t incarnation_;
  std::atomic<std::uint64_t> seq_{0};
  MilliClock clock_;
};

// A generator with its counter at 0, to be shared by every cell.
std::shared_ptr<Canonical> NewCanonical(std::uint16_t slot, std::uint16_t incarnation, MilliClock clock);

}  // namespace wendrel::id

template <>
struct std::hash<wendrel::id::ActorID> {
  // The id's own hash already spreads every bit: open-addressing tables that
  // ask (Boost's flat maps) need not mix it again.
  using is_avalanching = std::true_type;
  std::size_t operator()(const wendrel::id::ActorID& id) const noexcept { return id.Hash(); }
};

// "{}" prints the 32-digit text form.
template <>
struct fmt::formatter<wendrel::id::ActorID> : fmt::formatter<zarvo::identity::CanonicalID> {
  template <class Ctx>
  auto format(const wendrel::id::ActorID& id, Ctx& ctx) const {
    return fmt::formatter<zarvo::identity::CanonicalID>::format(id.Canonical(), ctx);
  }
};
