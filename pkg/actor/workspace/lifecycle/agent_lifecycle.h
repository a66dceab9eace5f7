// Which agent state changes the user hears of away from the desk (the
// agent started, finished, failed or waits for the user), and the event
// handed to the wearable-glasses link for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/time.h"

namespace quillnest::workspace {

inline constexpr std::string_view kServiceGlassInteract = "glass_interact";
inline constexpr std::string_view kCallGlassEventEnqueue = "glass_interact.event_enqueue";
inline constexpr std::string_view kGlassSourceAgent = "agent";
// What the payload says instead of the agent's own error text, which may
// hold anything the model or a tool wrote.
inline constexpr std::string_view kLifecycleErrorText = "Agent reported an error; inspect diagnostics for details.";

struct AgentLifecycleEvent {
  std::string Kind;
  std::string Priority;
  std::string DedupeKey;
  std::string Payload;  // a JSON object
};

// The event kind and priority of a change; both empty when it is not told.
std::pair<std::string, std::string> LifecycleTransition(const domain::AgentRuntimeState& previous,
                                                        const domain::AgentRuntimeState& next);

// The event of one status report of a registered agent; none when the
// change is not told or the payload cannot be encoded.
std::optional<AgentLifecycleEvent> LifecycleEventForAgent(const zarvo::base::Time& now,
                                                          const domain::AgentRuntimeState& previous,
                                                          const domain::AgentRuntimeState& next,
                                                          const domain::AgentRef& agent);

// What a status report of a registered agent tells the glasses link: the
// event of the change, from the report's time, the agent's previous and new
// run state and its entry as it was; nothing when the change is not told.
void NoteAgentLifecycle(const wendrel::actor::PureContextPtr& ctx, const zarvo::base::Time& now,
                        const std::optional<domain::AgentRuntimeState>& previous, const domain::AgentRuntimeState& next,
                        const domain::AgentRef& before);

// Hands the event to the glasses link without waiting; nothing when the
// link is not running.
void EnqueueAgentLifecycle(const wendrel::actor::PureContextPtr& ctx, const AgentLifecycleEvent& event);

}  // namespace quillnest::workspace
