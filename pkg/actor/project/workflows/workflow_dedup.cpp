// The notification record of a workflow map and the rule over it (see
// workflow_dedup.h).
#include "pkg/actor/project/workflows/workflow_dedup.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "pkg/cards/cardstore_data.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/domain/gen/agent.h"
#include "zarvo/transport/json.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// Keeps a map's notification record as one JSON field in the map's card and decides from it what
// an owner is sent. Save, clear and reset each take the card's title lock, read the card afresh
// under it, and edit one field of its raw text. The decision works on a record in memory, which
// the caller has to save afterwards. Event keys are pruned before a notice to learn whether
// something is new, and are added by a separate commit, because the notice itself adds none.
ZARVO_RECORD_DEFINE(WfDedupState, "project", ZARVO_FIELD(LastMsg, "LastMsg", R"(json:"lastMsg,omitempty")"),
                    ZARVO_FIELD(NudgeCount, "NudgeCount", R"(json:"nudgeCount,omitempty")"),
                    ZARVO_FIELD(LastRealSendAt, "LastRealSendAt", R"(json:"lastRealSendAt,omitempty")"),
                    ZARVO_FIELD(Held, "Held", R"(json:"held,omitempty")"),
                    ZARVO_FIELD(NotifiedKeys, "NotifiedKeys", R"(json:"notifiedKeys,omitempty")"),
                    ZARVO_FIELD(WakeAt, "WakeAt", R"(json:"wakeAt,omitempty")"));

namespace {

// The stored text of the record, when the card holds one as text.
std::optional<std::string> StoredText(const cards::CardRecord& card) {
  if (!card.Data) return std::nullopt;
  // A record written as a list or nested block counts as absent, because the encoded form is text.
  auto it = card.Data->find(std::string(kWfDedupKey));
  if (it == card.Data->end() || it->second.kind != cards::DataValue::Kind::kString) return std::nullopt;
  return it->second.text;
}

// Writes `encoded` into the card read under its lock, unless it is stored
// already. REQUIRES: store.LockTitle(card.Title) held.
void WriteEncodedLocked(cards::FSCardStore& store, cards::CardRecord card, const std::string& encoded) {
  // An absent record compares unequal to any text, so a first save goes through. The comparison is
  // on text, so a changed field order in the encoding would cause a rewrite.
  if (StoredText(card) == encoded) return;
  card.Raw = workflowgraph::SetCardDataFieldInRaw(card.Raw, kWfDedupKey, encoded);
  // The parsed data was made from the old text and no longer matches Raw.
  card.Data.reset();
  (void)store.SaveLocked(card);
}

// REQUIRES: store.LockTitle(card.Title) held.
void ClearLocked(cards::FSCardStore& store, cards::CardRecord card) {
  std::string text = workflowgraph::RemoveCardDataFieldInRaw(card.Raw, kWfDedupKey);
  // Unchanged text means there was no field to remove, and the file is left unwritten.
  if (text == card.Raw) return;
  card.Raw = std::move(text);
  card.Data.reset();
  (void)store.SaveLocked(card);
}

// The length check demands at least 14 characters before the prefix is compared.
bool IsNudge(std::string_view text) { return text.size() >= 14 && text.starts_with(kNudgePrefix); }

// A set gives sorted, unique keys, so repeated events with the same actor, task and type count
// once.
std::set<std::string> KeysOf(const std::vector<WfWorkerEvent>& events) {
  std::set<std::string> keys;
  for (const WfWorkerEvent& e : events) keys.insert(WfEventKey(e));
  return keys;
}

}  // namespace

bool WfDedupState::Empty() const {
  return LastMsg.empty() && NudgeCount == 0 && LastRealSendAt.empty() && !Held && NotifiedKeys.empty() &&
         WakeAt.empty();
}

std::string FormatWfTime(const zb::Time& t) { return t.UTC().FormatRFC3339Nano(); }

std::optional<zb::Time> ParseWfTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  zb::Result<zb::Time> t = zb::Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

bool WfTimeWithin(std::string_view text, const zb::Time& now, std::chrono::nanoseconds span) {
  std::optional<zb::Time> t = ParseWfTime(text);
  // The bound is exclusive: with a span of 60 seconds, 59 seconds ago is within and exactly 60 is
  // not. A time later than now gives a negative difference and is within too.
  return t && now.Sub(*t) < span;
}

std::string WfEventKey(const WfWorkerEvent& e) { return e.ActorID + "|" + e.TaskCardID + "|" + e.EventType; }

std::optional<std::string> EncodeWfDedupState(const WfDedupState& rec) {
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(rec);
  if (!json) return std::nullopt;
  return std::move(*json);
}

WfDedupState ReadWfDedupState(const cards::CardRecord& card) {
  std::optional<std::string> text = StoredText(card);
  if (!text) return {};
  WfDedupState rec;
  // Decoding may fail after some fields were filled, so a fresh record is returned instead of the
  // partial one.
  if (!zarvo::transport::UnmarshalJSON(*text, rec)) return {};
  return rec;
}

void SaveWfDedupState(cards::FSCardStore* store, std::string_view map_id, const WfDedupState& rec) {
  if (map_id.empty() || store == nullptr || rec.Empty()) return;
  // Encoding needs nothing from the card, so it is done before the lock is taken.
  std::optional<std::string> encoded = EncodeWfDedupState(rec);
  if (!encoded) return;
  std::lock_guard lock(store->LockTitle(std::string(map_id)));
  zb::Result<cards::CardRecord> card = store->Get(map_id);
  if (!card) return;
  WriteEncodedLocked(*store, std::move(*card), *encoded);
}

void ClearWfDedupState(cards::FSCardStore* store, std::string_view map_id) {
  if (map_id.empty() || store == nullptr) return;
  std::lock_guard lock(store->LockTitle(std::string(map_id)));
  zb::Result<cards::CardRecord> card = store->Get(map_id);
  if (!card) return;
  ClearLocked(*store, std::move(*card));
}

void ResetWfDedupState(cards::FSCardStore* store, std::string_view map_id) {
  if (map_id.empty() || store == nullptr) return;
  std::lock_guard lock(store->LockTitle(std::string(map_id)));
  zb::Result<cards::CardRecord> card = store->Get(map_id);
  if (!card) return;
  const WfDedupState stored = ReadWfDedupState(*card);
  // A record that cannot be decoded also reads as empty, so a reset leaves its text in place,
  // whereas a clear removes it.
  if (stored.Empty()) return;
  if (stored.WakeAt.empty()) {
    ClearLocked(*store, std::move(*card));
    return;
  }
  WfDedupState kept;
  // Only WakeAt survives, so the next notice counts as new and every current event as untold.
  kept.WakeAt = stored.WakeAt;
  if (std::optional<std::string> encoded = EncodeWfDedupState(kept)) {
    WriteEncodedLocked(*store, std::move(*card), *encoded);
  }
}

bool PruneNotifiedKeys(WfDedupState& rec, const std::vector<WfWorkerEvent>& events) {
  // With stored keys A and B and current events B and C, the record keeps B and the result is true
  // because of C. With no events, all keys go and the result is false. Dropping A means that it
  // counts as new if it returns.
  const std::set<std::string> current = KeysOf(events);
  std::set<std::string> kept;
  for (const std::string& k : rec.NotifiedKeys) {
    if (current.contains(k)) kept.insert(k);
  }
  rec.NotifiedKeys.assign(kept.begin(), kept.end());
  return std::any_of(current.begin(), current.end(), [&](const std::string& k) { return !kept.contains(k); });
}

void CommitNotifiedKeys(WfDedupState& rec, const std::vector<WfWorkerEvent>& events) {
  std::set<std::string> all(rec.NotifiedKeys.begin(), rec.NotifiedKeys.end());
  // Merging keeps earlier keys, so pruning is what stops the list from growing with vanished
  // events.
  all.merge(KeysOf(events));
  rec.NotifiedKeys.assign(all.begin(), all.end());
}

// Starts a new round of nudges. The hold flag, the event keys and WakeAt are left to the callers.
void MarkSendApplied(WfDedupState& rec, std::string_view message, const zb::Time& at) {
  rec.LastMsg = std::string(message);
  rec.NudgeCount = 0;
  rec.LastRealSendAt = FormatWfTime(at);
}

bool OwnerConsumedSince(const domain::AgentStatusResp* status, std::string_view since) {
  if (status == nullptr) return false;
  std::optional<zb::Time> from = ParseWfTime(since);
  if (!from) return false;
  std::optional<zb::Time> done = ParseWfTime(status->LastTurnCompletedAt);
  // Equal times count as consumed. A missing or unreadable time on either side counts as not
  // consumed.
  return done && *done >= *from;
}

bool NotifyOwnerWithDedup(const OwnerNotifier& n, std::string_view map_id, std::string_view owner,
                          std::string_view message, const domain::AgentStatusResp* status, bool forced,
                          std::string_view hint, WfDedupState& rec) {
  enum class Kind { kNew, kRepeat, kExhausted };
  Kind kind = Kind::kNew;
  if (!forced) {
    // Exhaustion is tested before the text is compared, so after five nudges even a changed
    // message leads to unbinding unless it is forced.
    if (rec.NudgeCount >= kWfNudgeLimit) {
      kind = Kind::kExhausted;
    } else if (message == rec.LastMsg) {
      kind = Kind::kRepeat;
    }
  }
  // A new notice passes without looking at the owner's status. Repeats and exhausted notices wait
  // until a turn has finished since the last full send.
  if (kind != Kind::kNew && !OwnerConsumedSince(status, rec.LastRealSendAt)) {
    // The flag makes the warning appear once per hold, however many passes find the owner still
    // busy.
    if (rec.Held) return false;
    rec.Held = true;
    if (n.logger) n.logger->Warn(kLogHoldingNudges, {"map", std::string(map_id), "owner", std::string(owner)});
    return false;
  }
  // Cleared before the send, so a refused send still ends the hold, and a later hold is logged
  // again.
  rec.Held = false;
  if (kind == Kind::kExhausted) {
    if (n.logger) n.logger->Warn(kLogUnboundRepeated, {"map", std::string(map_id), "owner", std::string(owner)});
    if (n.unbind) (void)n.unbind(map_id);
    // The whole record goes, WakeAt and event keys included, so nothing told to this owner carries
    // over to the next.
    rec = WfDedupState{};
    return false;
  }
  const std::string text = kind == Kind::kNew ? std::string(message) : VaryNudge(MakeNudge(hint), n.random);
  // A refused send leaves the count, last message and send time alone, so the next pass faces the
  // same choice.
  if (!n.send || !n.send(owner, text)) return false;
  if (IsNudge(text)) {
    // LastRealSendAt stays at the full send, so one finished turn after it lets all later nudges
    // of the round through.
    ++rec.NudgeCount;
  } else {
    MarkSendApplied(rec, message, n.now);
  }
  return true;
}

}  // namespace quillnest::project
