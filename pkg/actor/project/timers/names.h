// The fixed names the timers wing's sources share: the scheduler service and
// the title prefix of its cards, the agent call a firing or a plan submits,
// and the time a scheduler call may take. Each is defined once here, which
// also lets the wing's sources compile together in one unity batch.
#pragma once

#include <chrono>
#include <string_view>

namespace quillnest::project::timers {

inline constexpr std::string_view kSchedulerService = "scheduler";
inline constexpr std::string_view kSchedulerPrefix = "scheduler:";
inline constexpr std::string_view kCallChatSubmit = "chat_submit";
inline constexpr std::chrono::seconds kSchedulerLimit{5};

}  // namespace quillnest::project::timers
