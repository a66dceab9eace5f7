// The turn lifecycle rule.
#include "pkg/domain/turn_lifecycle.h"

#include <algorithm>
#include <string>

#include "zarvo/base/text.h"

namespace quillnest::domain {
namespace {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Quote;

// Applied to the record's state as well as the event's, so a record stored as "resumed" counts as
// completed and therefore terminal.
std::string_view ReadState(std::string_view s) { return s == kTurnResumedAlias ? kTurnCompleted : s; }

// The pointer leads into a constant table and stays valid for the whole program; null means the
// state is unknown.
const TurnStateInfo* FindState(std::string_view s) {
  for (const TurnStateInfo& info : kTurnStates) {
    if (info.state == s) return &info;
  }
  return nullptr;
}

const TurnEventKindInfo* FindKind(std::string_view kind) {
  for (const TurnEventKindInfo& info : kTurnLifecycleKinds) {
    if (info.kind == kind) return &info;
  }
  return nullptr;
}

bool IsPauseReason(std::string_view reason) {
  return std::find(kTurnPauseReasons.begin(), kTurnPauseReasons.end(), reason) != kTurnPauseReasons.end();
}

}  // namespace

zarvo::base::Result<Turn> ApplyTurnLifecycleEvent(std::string_view now, const Turn& record,
                                                  const TurnLifecycleEvent& event) {
  // An event without a turn id is taken as meant for this record.
  if (!event.TurnID.empty() && event.TurnID != record.ID) {
    return Fail(Errorf("turn id mismatch: record {}, event {}", Quote(record.ID), Quote(event.TurnID)));
  }
  // A kind that is not in the table skips this check, and its state alone is judged below.
  if (const TurnEventKindInfo* kind = FindKind(event.Kind); kind != nullptr && event.State != kind->state) {
    return Fail(
        Errorf("event kind {} expects state {}, got {}", Quote(event.Kind), Quote(kind->state), Quote(event.State)));
  }
  const std::string_view target = ReadState(event.State);
  const TurnStateInfo* target_info = FindState(target);
  if (target_info == nullptr) return Fail(Errorf("unknown turn state {}", Quote(event.State)));

  // An empty or unknown record state counts as not terminal.
  const std::string_view source = ReadState(record.State);
  const TurnStateInfo* source_info = FindState(source);
  // A terminal state may be applied again to itself: completed to completed passes, completed to
  // running is refused.
  if (source != target && source_info != nullptr && source_info->terminal) {
    return Fail(Errorf("illegal transition from {} to {}", Quote(record.State), Quote(event.State)));
  }
  // Equal revisions pass: against a record at 4, an event at 4 is accepted and one at 3 refused.
  if (record.Revision > event.Revision) {
    return Fail(Errorf("stale event revision {} < record revision {}", event.Revision, record.Revision));
  }
  if (target == kTurnPaused) {
    if (event.PauseReason.empty()) return Fail(Errorf("paused transition requires PauseReason"));
    if (!IsPauseReason(event.PauseReason)) return Fail(Errorf("unknown PauseReason {}", Quote(event.PauseReason)));
  }
  if (target == kTurnFailed && event.Error.empty()) return Fail(Errorf("failed transition requires Error"));

  // All refusals lie above, and the changes go to a copy, so the caller's record is never left
  // half updated.
  Turn next = record;
  next.State = std::string(target);
  next.Revision = std::max(record.Revision, event.Revision);
  // No check above refuses a lower order, so the maximum keeps it from going back: record 5 and
  // event 0 give 5.
  next.TurnOrder = std::max(record.TurnOrder, event.TurnOrder);
  // The first start time stays; a later event can't move it.
  if (next.StartedAt.empty() && !event.StartedAt.empty()) next.StartedAt = event.StartedAt;

  const auto complete = [&] { next.CompletedAt = event.CompletedAt.empty() ? std::string(now) : event.CompletedAt; };
  // ResumeDescriptor is kept only here; any other target clears it along with the pause reason.
  if (target == kTurnPaused) {
    next.Error.clear();
    next.PauseReason = event.PauseReason;
  } else {
    // Error text survives only for failed and abandoned turns. A failed one was checked to have
    // it, an abandoned one may leave it empty.
    next.Error = target == kTurnFailed || target == kTurnAbandoned ? event.Error : std::string();
    next.PauseReason.clear();
    next.ResumeDescriptor.clear();
    if (target != kTurnRunning) complete();
    if (target == kTurnCancelled) next.Cancelled = true;
  }
  return next;
}

// Expects the record as it is after the event was applied: the payload takes its values from
// there, so it shows the merged revision and order, not the event's own.
TurnEvent LifecycleTurnEvent(const Turn& updated, const TurnLifecycleEvent& event) {
  TurnEvent out;
  out.Kind = event.Kind;
  out.TurnID = updated.ID;
  auto& p = out.Payload;
  p["state"] = updated.State;
  p["revision"] = updated.Revision;
  p["turnOrder"] = updated.TurnOrder;
  const auto set_text = [&](const char* key, const std::string& value) {
    if (!value.empty()) p[key] = value;
  };
  set_text("startedAt", updated.StartedAt);
  set_text("completedAt", updated.CompletedAt);
  set_text("error", updated.Error);
  set_text("pauseReason", updated.PauseReason);
  // The turn's own keys are reserved even when the turn leaves them out.
  static constexpr std::string_view kReserved[] = {"state",       "revision", "turnOrder",  "startedAt",
                                                   "completedAt", "error",    "pauseReason"};
  // Without this test, emplace would keep the keys already set but let in one left out above: an
  // "error" in the event's payload would pass for the error of a turn that has none.
  for (const auto& [key, value] : event.Payload) {
    if (std::find(std::begin(kReserved), std::end(kReserved), key) == std::end(kReserved)) p.emplace(key, value);
  }
  return out;
}

}  // namespace quillnest::domain
