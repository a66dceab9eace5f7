// The count of WebSocket upgrades in progress and the wait beyond the burst.
#include "wendrel/gateway/upgrade_throttle.h"

#include <random>
#include <utility>

#include "zarvo/base/no_destructor.h"

namespace wendrel::gateway {

UpgradeThrottle::Jitter UpgradeThrottle::UniformJitter(std::chrono::milliseconds max) {
  return [max] {
    // A generator is not safe to share between threads, so each thread seeds its own on first use.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::chrono::milliseconds::rep> ms(0, max.count());
    return std::chrono::milliseconds(ms(rng));
  };
}

const std::shared_ptr<UpgradeThrottle>& UpgradeThrottle::ProcessWide() {
  static zarvo::base::NoDestructor<std::shared_ptr<UpgradeThrottle>> throttle(std::make_shared<UpgradeThrottle>());
  return *throttle;
}

UpgradeThrottle::UpgradeThrottle(int burst, Jitter jitter) : burst_(burst), jitter_(std::move(jitter)) {}

// Moving empties the source, so just one of the two passes counts the upgrade out.
UpgradeThrottle::Pass::Pass(Pass&& other) noexcept : throttle_(std::move(other.throttle_)), delay_(other.delay_) {}

void UpgradeThrottle::Pass::Release() {
  // The pointer is cleared before counting down, so a second call, or the destructor after
  // Release, does nothing.
  if (auto t = std::exchange(throttle_, nullptr)) t->in_progress_.fetch_sub(1);
}

UpgradeThrottle::Pass UpgradeThrottle::Enter(const std::shared_ptr<UpgradeThrottle>& throttle) {
  // fetch_add returns the count before this upgrade: with a burst of 8, the eighth gives 7 + 1 and
  // passes, the ninth 8 + 1 and waits.
  const bool beyond = throttle->in_progress_.fetch_add(1) + 1 > throttle->burst_;
  return Pass(throttle, beyond ? throttle->jitter_() : std::chrono::milliseconds::zero());
}

}  // namespace wendrel::gateway
