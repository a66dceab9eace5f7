// The event inbox: short notices for the wearer (agent lifecycle events and
// the like), queued by priority and handed to the coordinator one at a time,
// with lifetimes, retries and completion; and the in-memory log of delivery
// attempts. The inbox's events and id counter are part of the actor's
// document.
//
// Event states: "pending" and "in_flight" are live; "completed", "ignored"
// and "expired" are terminal and final.
//
//   (new) --enqueue--> pending --begin--> in_flight --handled--> completed
//                        ^   |               |  |  \--ignored--> ignored
//                        |   '--TTL-->  expired  |
//                        '-- failed delivery (held 120 s), complete
//                            "defer" (30 s) or "failed" (120 s), both held
//                            at most until TTL, or 120 s without completion
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/glass.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::glassinteract::inbox {

inline constexpr std::string_view kHigh = "high";
inline constexpr std::string_view kNormal = "normal";
inline constexpr std::string_view kLow = "low";

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInFlight = "in_flight";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kIgnored = "ignored";
inline constexpr std::string_view kExpired = "expired";

inline constexpr std::string_view kHandled = "handled";
inline constexpr std::string_view kDefer = "defer";
inline constexpr std::string_view kFailedOutcome = "failed";

// Above this many events the oldest terminal ones are dropped.
inline constexpr std::size_t kKeep = 256;
// A failed delivery, or one never completed, is handed out again after this.
inline constexpr std::chrono::seconds kRetryAfter{120};
inline constexpr std::chrono::seconds kDeferFor{30};
inline constexpr std::size_t kDeliveryLogCap = 32;

inline constexpr std::string_view kErrSourceKind = "source and kind are required";
inline constexpr std::string_view kErrPayload = "payload is required";

// One queued event; also its stored form.
struct Event {
  std::string EventID;
  std::string Source;
  std::string Kind;
  std::string Priority;
  std::string DedupeKey;
  std::string Payload;
  std::string State;
  zarvo::base::Time CreatedAt;
  zarvo::base::Time TTLAt;
  zarvo::base::Time RetryAt;  // zero: no hold
  std::int64_t Retries = 0;
  zarvo::base::Time InFlightAt;
  zarvo::base::Time CompletedAt;
  std::string Outcome;

  friend bool operator==(const Event&, const Event&) = default;
};
ZARVO_RECORD_DECLARE(Event);

// The inbox part of the actor's document.
struct Durable {
  std::vector<Event> Events;
  std::uint64_t Counter = 0;
};
ZARVO_RECORD_DECLARE(Durable);

struct Enqueued {
  std::string EventID;
  bool Refreshed = false;       // an existing live event of the same key was refreshed
  std::optional<Event> Before;  // that event as it was before, when refreshed
};

bool Terminal(std::string_view state);
// The lifetime of a priority; zero for one not known.
std::chrono::seconds Lifetime(std::string_view priority);
// The wire form: times as UTC RFC 3339 to the second, "" when unset.
domain::GlassEvent ToGen(const Event& e);

// Thread-safe: every operation holds the one mutex for its whole run and
// calls nothing else meanwhile. Events handed out are copies.
//
// Every change stamps the events it touches (and the ids it removes) with
// a rising version, so a save takes only what changed since the version it
// stored last instead of comparing every held event.
class Inbox {
 public:
  // What changed after a version, and the version it brings the inbox to.
  struct Changes {
    std::vector<Event> events;         // new or changed, in inbox order
    std::vector<std::string> removed;  // ids no longer held
    std::uint64_t counter = 0;
    std::uint64_t version = 0;
  };

  // Validates and queues (or refreshes the live event of the same dedupe key).
  zarvo::base::Result<Enqueued> Enqueue(zarvo::base::Time now, std::string_view source, std::string_view kind,
                                        std::string_view priority, std::string_view payload,
                                        std::string_view dedupe_key);
  std::optional<Event> Get(std::string_view event_id) const;
  // With the version of the event's last change.
  std::optional<Event> Get(std::string_view event_id, std::uint64_t* stamp) const;
  // Expires live events past their lifetime and hands out again deliveries
  // begun 120 s ago or more.
  void Housekeep(zarvo::base::Time now);
  // Chooses the best eligible pending event and starts its delivery, in one
  // step, so at most one event is ever in flight. Nullopt when none is due
  // or one is in flight already. `before`, when given, gets the event as it
  // was, for Restore.
  std::optional<Event> BeginNext(zarvo::base::Time now, Event* before = nullptr);
  zarvo::base::Status BeginDelivery(std::string_view event_id, zarvo::base::Time now);
  bool HasInflight() const;
  // A failed delivery: back to pending, held 120 s, one more retry.
  zarvo::base::Status Requeue(std::string_view event_id, zarvo::base::Time now);
  // The event's new state.
  zarvo::base::Result<std::string> Complete(std::string_view event_id, std::string_view outcome, zarvo::base::Time now);
  // Puts `original` back in place of the event of its id when that event is
  // still exactly `expected`: the undo of a step whose save failed, which
  // leaves alone an event something else has changed since. False when
  // nothing was put back.
  bool Restore(const Event& expected, const Event& original);
  // Takes out the event of that id when it is still exactly `expected`: the
  // undo of an enqueue whose save failed. False when nothing was taken.
  bool Withdraw(const Event& expected);
  void Clear();
  // Every event in delivery order, with counts by state.
  domain::GlassInboxSnapshot Snapshot() const;
  // With the version it shows, when asked.
  Durable Export(std::uint64_t* version = nullptr) const;
  // Adds stored events (at a start), which count as unchanged.
  void Import(const Durable& stored);
  Changes ChangesSince(std::uint64_t version) const;
  // A save has stored everything up to `version`: the removals it holds
  // need no keeping.
  void Stored(std::uint64_t version);

 private:
  Event* Find(std::string_view event_id);
  std::optional<std::size_t> NextIndex(zarvo::base::Time now) const;
  zarvo::base::Status Begin(Event& e, zarvo::base::Time now);
  void Prune();
  // Stamps a held event with a new version.
  void Touch(const Event& e);

  mutable std::mutex mu_;
  // All guarded by mu_.
  std::vector<Event> events_;                                // in insertion order
  std::vector<std::uint64_t> stamps_;                        // the version of each event's last change
  std::vector<std::pair<std::string, std::uint64_t>> gone_;  // removed ids and when, not yet stored
  std::uint64_t version_ = 0;
  std::uint64_t counter_ = 0;
};

// The outcome of the latest delivery attempts, oldest first.
class DeliveryLog {
 public:
  void Record(bool success, std::string_view event_id, std::string_view detail, zarvo::base::Time at);
  std::vector<domain::GlassDeliveryLogEntry> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<domain::GlassDeliveryLogEntry> entries_;  // guarded by mu_
};

}  // namespace quillnest::glassinteract::inbox
