// The workspace's public face in one place: every call it registers, in
// registration order, with its visibility, effect class and description;
// the label each call's registration error names; and the two fixed sets
// of the package.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "wendrel/actor/kinds.h"
#include "wendrel/actor/options.h"

namespace quillnest::workspace {

// One registered call. `effect` and `description` are empty where the call
// declares none.
struct CallRow {
  int no;
  std::string_view id;
  wendrel::actor::Visibility visibility;
  std::string_view effect;
  std::string_view description;
};

inline constexpr std::size_t kCallCount = 108;
// Calls 1 to kFirstBatchEnd are registered before any project is spawned,
// the rest after the start-up work.
inline constexpr int kFirstBatchEnd = 17;

// The table, row i holding call number i + 1.
const std::array<CallRow, kCallCount>& CallTable();

// The row of a call id; null when the workspace has no such call.
const CallRow* FindCall(std::string_view call_id);

// The label a failed registration of the call names ("workspace: register
// <label>: <cause>").
std::string CallLabel(std::string_view call_id);

// The registration options of a row: its visibility, its effect class and
// its description where it has them.
wendrel::actor::RegisterOptions RowOptions(const CallRow& row);

// Call ids the start itself relies on.
inline constexpr std::string_view kCallFlushState = "workspace.internal_flush_state";
inline constexpr std::string_view kCallScatterSweep = "workspace.internal_scatter_sweep";
inline constexpr std::string_view kCallPublishAgents = "workspace.internal_publish_agents";
inline constexpr std::string_view kCallPublishDataFolder = "workspace.internal_publish_data_folder";

}  // namespace quillnest::workspace
