// Scheduled-card run state: its readers and its two writers.
#include "pkg/actor/project/schedule/timer_fields.h"

#include <mutex>

#include <boost/json.hpp>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/cards/vars.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

using cards::CardRecord;
using zarvo::base::EqualFoldAscii;

namespace zb = zarvo::base;

// Reads a scheduled card's run state and writes it back. The readers work on a record the caller
// already holds; those for the instance and the last agent share one lookup. The two writers take
// only an id: each locks the title, reads the stored card afresh, edits its raw text and calls
// SaveLocked while the guard is still held. SaveTimerState returns a failure to its caller, while
// MarkCardFailed drops it.
std::string TimerRuntimeField(const CardRecord& card, std::string_view key) {
  return DataOrFrontmatterValue(card, key);
}
std::string CurrentInstance(const CardRecord& card) { return TimerRuntimeField(card, "current_instance"); }
std::string LastRunAgentOf(const CardRecord& card) { return TimerRuntimeField(card, "last_run_agent"); }

bool IsPromptTaskCard(const CardRecord& card) {
  return ScheduleTypeOf(card) == "task" && WorkflowTemplate(card).empty();
}

SchedulerSlots SchedulerModelSlots(const CardRecord& card) {
  SchedulerSlots out;
  const std::string text = CardDataString(&card, "model_slots");
  if (text.empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return out;
  // Pairs each name with a pointer into `out`, so a decoded slot lands directly in the result.
  // Keys match in any ASCII case: given both "Fast" and "fast", the later non-null one wins.
  std::pair<std::string_view, std::optional<domain::ModelSlot>*> slots[] = {{"primary", &out.primary},
                                                                            {"fast", &out.fast},
                                                                            {"execution", &out.execution},
                                                                            {"review", &out.review},
                                                                            {"summary", &out.summary}};
  for (const auto& member : v.as_object()) {
    std::string_view key(member.key().data(), member.key().size());
    for (auto& [name, slot] : slots) {
      if (!EqualFoldAscii(key, name) || member.value().is_null()) continue;
      domain::ModelSlot decoded;
      // One slot that fails to decode voids them all, even those already stored in `out`.
      if (!zarvo::transport::UnmarshalJSON(boost::json::serialize(member.value()), decoded)) return SchedulerSlots{};
      *slot = std::move(decoded);
    }
  }
  return out;
}

std::string TimerNow(const wendrel::concurrency::Clock& clock) {
  const zb::Time now = clock.Now().UTC();
  return zb::Time::Unix(now.UnixSeconds()).UTC().FormatRFC3339();
}

void SetTimerFields(CardRecord& card, const TimerFields& fields) {
  // Created only when absent, so entries already in the map survive.
  if (!card.Data) card.Data.emplace();
  for (const auto& [key, value] : fields) {
    // Text and map change together, so a later read of this same record sees the new value. Each
    // pass edits the text left by the previous one.
    card.Raw = workflowgraph::SetCardDataStringInRaw(card.Raw, key, value);
    (*card.Data)[key] = cards::DataValue::String(value);
  }
}

zb::Status SaveTimerState(cards::FSCardStore& store, std::string_view id, const TimerFields& fields,
                          std::optional<std::int64_t> run_count) {
  // Taken before the read and held until the save returns; otherwise another save under this lock
  // could land in between and be overwritten.
  std::lock_guard lock(store.LockTitle(std::string(id)));
  zb::Result<CardRecord> fresh = store.Get(id);
  if (!fresh) return zb::Fail(fresh.error());
  CardRecord card = std::move(*fresh);
  SetTimerFields(card, fields);
  if (run_count) {
    // The text gets bare digits, the map the same number as a string. SetTimerFields has already
    // created the map, even for empty `fields`.
    card.Raw = workflowgraph::SetCardDataIntInRaw(card.Raw, "run_count", *run_count);
    (*card.Data)["run_count"] = cards::DataValue::String(std::to_string(*run_count));
  }
  return store.SaveLocked(card);
}

void MarkCardFailed(cards::FSCardStore& store, std::string_view id, const wendrel::concurrency::Clock& clock) {
  std::lock_guard lock(store.LockTitle(std::string(id)));
  zb::Result<CardRecord> fresh = store.Get(id);
  if (!fresh) return;
  if (fresh->Status == cards::kStatusDone || fresh->Status == "failed") return;
  CardRecord out;
  out.Title = std::string(id);
  // The saved record carries just a title and the edited text; the other members of `fresh` are
  // not copied.
  out.Raw = cards::EnsureCardMeta(id, workflowgraph::SetCardStatusInRaw(fresh->Raw, "failed"), clock.Now().UTC());
  (void)store.SaveLocked(out);
}

}  // namespace quillnest::project
