// Rules over the agent records.
#include "pkg/domain/agent_records.h"

#include <string>

#include "pkg/domain/conversation.h"

namespace quillnest::domain {

// Setting both fields together keeps them in agreement. The mode is stored unchecked, and any
// value other than "streaming" clears the flag.
void SetCallableKind(CallableInterface& call, std::string_view kind) {
  call.Kind = kind;
  call.Stream = kind == kCallStreaming;
}

// Works on its own copy of the record, so the caller's record is unchanged unless it was moved in.
AgentRef UnloadedAgentRef(AgentRef ref) {
  ref.LoadState = kAgentUnloaded;
  ref.Degraded = false;
  ref.DegradedReason.clear();
  ref.ActiveTurnRef.clear();
  if (ref.Status == kAgentRunning || ref.Status == kAgentWaiting) {
    ref.Status = kAgentPaused;
  } else if (!ref.Status.empty() && ref.Status != kAgentPaused) {
    ref.Status = kAgentIdle;
  }
  return ref;
}

std::optional<AgentChildRef> ChildRefOf(const AgentRef& child) {
  if (child.DeletionStatus == kAgentDeleting || child.ParentAgentID.empty()) return std::nullopt;
  AgentChildRef c;
  c.ID = child.ID;
  c.ActorID = child.ActorID;
  c.ParentAgentID = child.ParentAgentID;
  c.DisplayName = child.DisplayName;
  c.AgentKind = child.AgentKind;
  c.LifecycleScope = child.LifecycleScope;
  c.Status = child.Status;
  // Without an actor id the target stays empty rather than becoming a bare "actor:".
  if (!child.ActorID.empty()) c.ConversationTarget = "actor:" + child.ActorID;
  c.LastActivity = child.LastActivity;
  return c;
}

// The result may point into `ref.AggregatorID`, so it must not outlive `ref` or a change to that
// field; the "system" result is a constant without that limit.
std::string_view ModelRefPool(const ModelRef& ref) {
  if ((ref.Kind == kModelRefUnit || ref.Kind == kModelRefAggregator) && !ref.AggregatorID.empty()) {
    return ref.AggregatorID;
  }
  return kSystemPool;
}

bool ModelRefUsable(const ModelRef& ref) {
  // The presence test must come first, since reading an absent unit is undefined. An aggregator id
  // does not make up for a missing unit.
  if (ref.Kind == kModelRefUnit) return ref.Unit.has_value() && ModelUnitUsable(*ref.Unit);
  return ref.Kind == kModelRefAggregator || ref.Kind == kModelRefAuto || ref.Kind.empty();
}

std::vector<ModelRef> SlotCandidates(const ModelSlot& slot) {
  // Returns a copy that is never empty, so callers can take the first candidate without a check.
  if (!slot.Candidates.empty()) return slot.Candidates;
  ModelRef auto_ref;
  auto_ref.Kind = kModelRefAuto;
  return {auto_ref};
}

}  // namespace quillnest::domain
