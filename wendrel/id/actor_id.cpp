/*
 * Mints and parses actor ids by leaving field layout and range checks to zarvo::identity and
 * wrapping the result with From. Parse hands a failure back as a value, while Canonical::Next
 * throws it as MintFault.
 */
#include "wendrel/id/actor_id.h"

#include <chrono>
#include <utility>

namespace wendrel::id {

namespace {

std::uint64_t WallClockMS() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

zarvo::base::Result<ActorID> Parse(std::string_view text) {
  auto id = zarvo::identity::ParseCanonicalID(text);
  if (!id) return std::unexpected(std::move(id.error()));
  return From(*id);
}

// The emptiness test runs before the chosen branch moves from the parameter, and the wall clock
// fills the gap, so Next calls clock_ without checking it.
Canonical::Canonical(std::uint16_t slot, std::uint16_t incarnation, MilliClock clock)
    : slot_(slot), incarnation_(incarnation), clock_(clock ? std::move(clock) : WallClockMS) {}

ActorID Canonical::Next() {
  // Uniqueness needs only the atomicity of the increment, not ordering.
  const std::uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto id = zarvo::identity::NewCanonicalID(clock_(), slot_, incarnation_, seq);
  if (!id) throw MintFault(std::move(id.error()));
  return From(*id);
}

std::shared_ptr<Canonical> NewCanonical(std::uint16_t slot, std::uint16_t incarnation, MilliClock clock) {
  return std::make_shared<Canonical>(slot, incarnation, std::move(clock));
}

}  // namespace wendrel::id
