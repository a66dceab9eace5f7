// The notification record of a workflow map: what the updater last told the
// map's owner, how many nudges followed, which worker events the owner has
// been told about, and when the owner was last woken or rebound. It lives in
// the map card's data block under "wfDedup" as one line of JSON between
// single quotes.
//
// The rule over it decides, for every notice the updater wants to send,
// whether it goes out in full (a changed text, or a worker event the owner
// was not told about), as a nudge (unchanged, and the owner finished a turn
// since the last full send), is held (the owner has not finished a turn),
// or, after five nudges, unbinds the owner.
//
// Concurrency: the record is read and written only by the updater's pass,
// which never runs twice at once for a project. Each write of the card holds
// the card's store lock from its fresh read to the save and changes only the
// "wfDedup" line, so a change another call saved meanwhile (a task's last
// "done" completing the map, an owner binding) is never undone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/workflows/workflow_messages.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::domain {
struct AgentStatusResp;
}  // namespace quillnest::domain

namespace quillnest::project {

inline constexpr std::string_view kWfDedupKey = "wfDedup";
// Nudges that exhaust a notice.
inline constexpr std::int64_t kWfNudgeLimit = 5;

inline constexpr std::string_view kLogHoldingNudges =
    "workflow: owner has not consumed pending notification; holding nudges";
inline constexpr std::string_view kLogUnboundRepeated =
    "workflow: owner unbound after repeated identical notifications";

// Every field is left out of the JSON text when empty, zero or false.
struct WfDedupState {
  std::string LastMsg;                    // the last message sent in full
  std::int64_t NudgeCount = 0;            // nudges sent since then
  std::string LastRealSendAt;             // when it was sent
  bool Held = false;                      // nudges are held (and the hold was logged)
  std::vector<std::string> NotifiedKeys;  // events told about, sorted, unique
  std::string WakeAt;                     // the last wake or rebind attempt

  bool Empty() const;
  friend bool operator==(const WfDedupState&, const WfDedupState&) = default;
};
ZARVO_RECORD_DECLARE(WfDedupState);

// UTC RFC 3339 with the fraction trimmed of zeros.
std::string FormatWfTime(const zarvo::base::Time& t);
// RFC 3339 with or without fraction; none for an empty or unreadable text.
std::optional<zarvo::base::Time> ParseWfTime(std::string_view text);
// True when `text` parses and lies less than `span` before `now`.
bool WfTimeWithin(std::string_view text, const zarvo::base::Time& now, std::chrono::nanoseconds span);

// "<actor>|<task>|<type>".
std::string WfEventKey(const WfWorkerEvent& e);

// The JSON text (fields in declaration order); none when it cannot be made.
std::optional<std::string> EncodeWfDedupState(const WfDedupState& rec);
// The card's record; empty when absent or not decodable.
WfDedupState ReadWfDedupState(const cards::CardRecord& card);
// Writes a non-empty record when it differs from the stored text; an empty
// record is never written. Failures leave the card as it was.
void SaveWfDedupState(cards::FSCardStore* store, std::string_view map_id, const WfDedupState& rec);
// Removes the "wfDedup" line.
void ClearWfDedupState(cards::FSCardStore* store, std::string_view map_id);
// Cuts the stored record down to its WakeAt, or removes it when it has none.
void ResetWfDedupState(cards::FSCardStore* store, std::string_view map_id);

// Keeps the notified keys that are still current; true when some current
// event is new.
bool PruneNotifiedKeys(WfDedupState& rec, const std::vector<WfWorkerEvent>& events);
// Adds the current events' keys.
void CommitNotifiedKeys(WfDedupState& rec, const std::vector<WfWorkerEvent>& events);
// Records a full send of `message` at `at`.
void MarkSendApplied(WfDedupState& rec, std::string_view message, const zarvo::base::Time& at);
// Whether the owner finished a turn at or after `since`.
bool OwnerConsumedSince(const domain::AgentStatusResp* status, std::string_view since);

// What a notification reaches the world through.
struct OwnerNotifier {
  // Hands a chat text to the owner; true when it was accepted.
  std::function<bool(std::string_view owner, std::string_view text)> send;
  // Clears the map's owner binding.
  std::function<bool(std::string_view map_id)> unbind;
  wendrel::actor::LoggerPtr logger;  // may be null
  zarvo::base::Time now;
  NudgeRandom random;
};

// Sends `message` in full, a nudge of `hint`, nothing, or unbinds the owner,
// as the record says; true when a text was handed over. `forced` marks a
// notice carrying an event the owner was not told about.
bool NotifyOwnerWithDedup(const OwnerNotifier& n, std::string_view map_id, std::string_view owner,
                          std::string_view message, const domain::AgentStatusResp* status, bool forced,
                          std::string_view hint, WfDedupState& rec);

}  // namespace quillnest::project
