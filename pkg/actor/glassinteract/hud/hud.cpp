// The status line's state and the texts the idle frame shows from it.
#include "pkg/actor/glassinteract/hud/hud.h"

#include <algorithm>

namespace quillnest::glassinteract::hud {

// An equal value returns false without writing, so a caller that publishes on true sends one
// update per real change. Values other than kOnline and kOffline are stored as given.
bool Hud::SetConnection(std::string_view connection) {
  std::lock_guard lk(mu_);
  if (connection_ == connection) return false;
  connection_ = std::string(connection);
  return true;
}

// With `reported` false after an earlier report, the battery goes back to unknown. The level
// passed is still stored, but BatteryBar and Snapshot look at battery_set_ first and do not show
// it.
bool Hud::SetBattery(std::int32_t level, bool charging, bool reported) {
  std::lock_guard lk(mu_);
  if (!reported && !battery_set_) return false;
  if (reported && battery_set_ && level == battery_level_ && charging == charging_) return false;
  battery_level_ = level;
  charging_ = charging;
  battery_set_ = reported;
  return true;
}

bool Hud::SetAgent(const domain::AgentStatusResp& status) {
  std::lock_guard lk(mu_);
  const bool running = status.State == "running";
  std::string outcome = agent_outcome_;
  // The outcome is decided only on the step from running to not running. Going from "idle" to
  // "error" without a run in between leaves the old outcome.
  if (agent_running_ && !running) outcome = status.State == "error" ? "failed" : "completed";
  if (running == agent_running_ && status.DisplayName == agent_name_ && status.State == agent_state_ &&
      outcome == agent_outcome_) {
    return false;
  }
  agent_running_ = running;
  agent_name_ = status.DisplayName;
  agent_state_ = status.State;
  agent_outcome_ = std::move(outcome);
  return true;
}

std::string Hud::BatteryBar() const {
  std::lock_guard lk(mu_);
  int filled = 0;
  if (battery_set_ && battery_level_ >= 0) {
    // The product is taken in 64 bits so that no int32 level can overflow. Division rounds down:
    // 39 gives 1 cell and 99 gives 4.
    filled = static_cast<int>(static_cast<std::int64_t>(battery_level_) * 5 / 100);
    // A level of 1 to 19 would round down to no cells, so it shows one; only 0 or less shows an
    // empty bar.
    if (filled == 0 && battery_level_ > 0) filled = 1;
    // Levels past 100 are stored as reported; the bar never grows past its
    // five cells.
    filled = std::min(filled, 5);
  }
  std::string bar;
  for (int i = 0; i < 5; ++i) bar += i < filled ? "█" : "░";
  if (battery_set_ && battery_level_ >= 0 && charging_) bar += "+";
  return bar;
}

std::string Hud::ConnectionGlyph() const {
  std::lock_guard lk(mu_);
  return connection_ == kOnline ? "●" : "○";
}

domain::GlassHudStatus Hud::Snapshot() const {
  std::lock_guard lk(mu_);
  domain::GlassHudStatus out;
  out.Connection = connection_;
  if (battery_set_) {
    out.BatteryLevel = std::max<std::int32_t>(battery_level_, 0);
    out.Charging = charging_;
  }
  out.AgentRunning = agent_running_;
  out.AgentName = agent_name_;
  out.AgentState = agent_state_;
  out.AgentOutcome = agent_outcome_;
  return out;
}

}  // namespace quillnest::glassinteract::hud
