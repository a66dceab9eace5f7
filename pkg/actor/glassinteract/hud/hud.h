// The glasses' status line: connection, battery and what the coordinator
// is doing. Held in memory only; the actor publishes its snapshot as
// "glass.hud.update" whenever an operation reports a change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/glass.h"

namespace quillnest::glassinteract::hud {

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// Thread-safe: each operation is atomic under the one mutex, which guards
// every field and is never held while anything else is called. Each setter
// returns whether the state changed, so the caller publishes only then.
class Hud {
 public:
  bool SetConnection(std::string_view connection);
  // `reported` false with no earlier report changes nothing.
  bool SetBattery(std::int32_t level, bool charging, bool reported);
  // Reads the status's State and DisplayName; a run that ends keeps its
  // outcome ("completed", or "failed" after "error") until the next run ends.
  bool SetAgent(const domain::AgentStatusResp& status);
  // Five cells, "█" filled and "░" empty, "+" when charging.
  std::string BatteryBar() const;
  // "●" online, "○" otherwise.
  std::string ConnectionGlyph() const;
  // The published form, without a time stamp.
  domain::GlassHudStatus Snapshot() const;

 private:
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::string connection_{kOffline};
  std::int32_t battery_level_ = -1;
  bool charging_ = false;
  bool battery_set_ = false;
  bool agent_running_ = false;
  std::string agent_name_;
  std::string agent_state_;
  std::string agent_outcome_;
};

}  // namespace quillnest::glassinteract::hud
