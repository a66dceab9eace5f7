// The remaining readers of a scheduled card's keys (run state, instance,
// agents, model slots, the agent-action readers) and the two writers of
// run state. The readers never fail: absent or malformed values read as
// empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace wendrel::concurrency {
class Clock;
}

namespace quillnest::project {

// The run-state key of a scheduled card and the states a run goes through:
// "idle" (also when the key is absent), "running", "pending_review" while
// its reviewer works, "failed".
inline constexpr std::string_view kTimerRunStatus = "run_status";
inline constexpr std::string_view kTimerRunIdle = "idle";
inline constexpr std::string_view kTimerRunRunning = "running";
inline constexpr std::string_view kTimerRunPendingReview = "pending_review";
inline constexpr std::string_view kTimerRunFailed = "failed";

// Any key: a data text, else the top-level front-matter line's value.
std::string TimerRuntimeField(const cards::CardRecord& card, std::string_view key);
std::string CurrentInstance(const cards::CardRecord& card);
std::string LastRunAgentOf(const cards::CardRecord& card);

// Schedule type "task" and no workflow template.
bool IsPromptTaskCard(const cards::CardRecord& card);

// The five model slots a card asks its scheduler agents to use.
struct SchedulerSlots {
  std::optional<domain::ModelSlot> primary, fast, execution, review, summary;
};
// The data text `model_slots` decoded as a JSON object; nothing from an
// empty or undecodable text.
SchedulerSlots SchedulerModelSlots(const cards::CardRecord& card);

// The present in UTC to the second, written with "Z".
std::string TimerNow(const wendrel::concurrency::Clock& clock);

// Run-state keys and the text each takes.
using TimerFields = std::map<std::string, std::string, std::less<>>;

// Writes each field as a quoted data text into `card`'s text and data map;
// nothing is saved.
void SetTimerFields(cards::CardRecord& card, const TimerFields& fields);

// Writes each field as a quoted data text into the stored card `id` and
// saves it. The card is read again under its lock, so a change saved since
// the caller read it (a new schedule, a new body) is kept; the store's
// error is returned unchanged.
// A `run_count` is written as digits.
zarvo::base::Status SaveTimerState(cards::FSCardStore& store, std::string_view id, const TimerFields& fields,
                                   std::optional<std::int64_t> run_count = std::nullopt);

// Sets the status of the stored card `id` to "failed" and adds the
// standard keys it lacks, unless it is missing or already "done" or
// "failed". Reports nothing.
void MarkCardFailed(cards::FSCardStore& store, std::string_view id, const wendrel::concurrency::Clock& clock);

}  // namespace quillnest::project
