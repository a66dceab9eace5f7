// The workspace's public face in one place: every call it registers, in
// registration order, with its visibility, effect class and description;
// the label each call's registration error names; and the rows'
// registration options. The ids of the start's self-calls, which the
// wings answer too, are in core/names.h.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/actor/workspace/core/names.h"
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

}  // namespace quillnest::workspace
