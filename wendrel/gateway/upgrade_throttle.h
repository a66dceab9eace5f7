// Spreads a burst of WebSocket upgrades. After a restart every client
// reconnects at once; while more than a few upgrades are in progress, each
// further one first waits a random while, so that the crowd arrives spread
// out instead of all at the same moment.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace wendrel::gateway {

// Upgrades that may be in progress before further ones wait.
inline constexpr int kUpgradeBurst = 8;
// The longest wait of an upgrade beyond the burst.
inline constexpr std::chrono::milliseconds kUpgradeJitterMax{2000};

// Counts the upgrades in progress. Thread-safe.
class UpgradeThrottle {
 public:
  // Draws the wait of one upgrade beyond the burst.
  using Jitter = std::function<std::chrono::milliseconds()>;

  // Uniform over [0, max], both ends included.
  static Jitter UniformJitter(std::chrono::milliseconds max);
  // The one throttle of the process, which every listener shares by
  // default; never destroyed.
  static const std::shared_ptr<UpgradeThrottle>& ProcessWide();

  explicit UpgradeThrottle(int burst = kUpgradeBurst, Jitter jitter = UniformJitter(kUpgradeJitterMax));

  // One upgrade in progress: counted from Enter until Release or the pass's
  // destruction, whichever comes first, so that an upgrade that never
  // completes still leaves the count.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { Release(); }

    // How long the upgrade waits before it goes on.
    std::chrono::milliseconds Delay() const { return delay_; }
    void Release();

   private:
    friend class UpgradeThrottle;
    Pass(std::shared_ptr<UpgradeThrottle> throttle, std::chrono::milliseconds delay)
        : throttle_(std::move(throttle)), delay_(delay) {}
    std::shared_ptr<UpgradeThrottle> throttle_;  // null once released
    std::chrono::milliseconds delay_;
  };

  // Counts an upgrade in. Its wait is zero while at most `burst` upgrades
  // are in progress (this one included), else a draw of the jitter.
  static Pass Enter(const std::shared_ptr<UpgradeThrottle>& throttle);
  int InProgress() const { return in_progress_.load(); }

 private:
  const int burst_;
  const Jitter jitter_;
  std::atomic<int> in_progress_{0};
};

}  // namespace wendrel::gateway
