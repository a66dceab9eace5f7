// The pending-call table: the open outgoing calls of one actor.
//
// A call frame carries a correlation id and every answer frame (reply, error,
// end) carries it back. The table maps each open correlation id to the
// caller's reply queue and routes arriving answer frames into it.
//
// Delivery never waits for a reader: a frame goes into the reply queue when
// there is room, otherwise into the call's overflow list, which the reader's
// pump moves into the queue as it reads. A reader that falls too far behind
// (more than kMaxOverflowFrames frames or kMaxOverflowBytes body bytes in
// overflow) is evicted as stalled; a table holding kMaxOpenCalls calls
// evicts its oldest call to make room; Flush fails every open call when the
// owner goes away. An evicted or flushed reader finds the frames still in
// its queue except the oldest (dropped to make room), then an error frame
// telling why.
//
// Every operation is safe from any thread. The open calls are split by
// correlation id into a few parts, each with its own lock, held only for map
// work: a caller's many calls in flight are opened, answered and closed from
// many threads at once, and one lock for all of them made every thread wait
// for it. Each call's own lock guards its overflow list; the order is a
// part's lock, then a call's lock, then the lock of the eviction records;
// two parts are never locked at once. No callback is ever run under any.
// A reply that ends its call (DeliverEnding) is queued with the part's lock
// held, so that finding the call, queueing its answer and closing it take
// that lock once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/function.h"
#include "wendrel/concurrency/stripes.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/invoke/reply_queue.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::invoke {

// Limits of one table.
inline constexpr std::size_t kMaxOpenCalls = 4096;
inline constexpr std::size_t kMaxOverflowFrames = 8192;
inline constexpr std::size_t kMaxOverflowBytes = 8 << 20;  // 8 MiB of frame bodies
inline constexpr std::size_t kRecentEvictions = 8;

// Why a call was evicted (EvictionRecord::Reason).
inline constexpr std::string_view kEvictCapacity = "capacity";
inline constexpr std::string_view kEvictStalled = "stalled";
inline constexpr std::string_view kEvictShutdown = "shutdown";

// Bodies of the error frames the table puts into an evicted caller's queue.
inline constexpr std::string_view kCapacityEvictedText = "invoke: pending table at capacity, oldest stream evicted";
inline constexpr std::string_view kStalledEvictedText = "invoke: caller stalled (buffer full), stream evicted";
// Followed by the reason given to Flush.
inline constexpr std::string_view kFlushedTextPrefix = "invoke: pending table flushed: ";
// The reason a table still holding open calls gives when it is destroyed.
inline constexpr std::string_view kTableDestroyedReason = "table destroyed";

struct EvictionRecord {
  std::string CallID;
  std::string Mode;
  std::uint64_t CorID = 0;
  std::string Reason;      // kEvictCapacity, kEvictStalled or kEvictShutdown
  std::int32_t Drops = 0;  // frames discarded by the eviction
  zarvo::base::Time At;    // when it was recorded

  friend bool operator==(const EvictionRecord&, const EvictionRecord&) = default;
};
ZARVO_RECORD(EvictionRecord, "invoke", ZARVO_FIELD(CallID, "CallID", R"(json:"callId")"),
             ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"), ZARVO_FIELD(CorID, "CorID", R"(json:"corId")"),
             ZARVO_FIELD(Reason, "Reason", R"(json:"reason")"), ZARVO_FIELD(Drops, "Drops", R"(json:"drops")"),
             ZARVO_FIELD(At, "At", R"(json:"at")"));

// What a table has done so far and holds now.
struct InvokeStats {
  zarvo::schema::Int InFlight;  // open calls
  // Open calls per call mode and per call id (empty texts are not counted).
  std::map<std::string, zarvo::schema::Int> InFlightByMode;
  std::map<std::string, zarvo::schema::Int> InFlightByCall;
  std::uint64_t Registered = 0;       // registrations, replacements included
  std::uint64_t Completed = 0;        // calls ended by an end frame
  std::uint64_t Errored = 0;          // calls ended by an error frame
  std::uint64_t SendFailed = 0;       // calls whose call frame could not be sent
  std::uint64_t ClosedEarly = 0;      // calls their reader closed or cancelled while open
  std::uint64_t EvictedStalled = 0;   // calls evicted because their reader stalled
  std::uint64_t EvictedCapacity = 0;  // calls evicted because the table was full
  std::uint64_t Flushed = 0;          // calls failed by Flush
  std::uint64_t DroppedFrames = 0;    // frames discarded by evictions and flushes
  // The most recent evictions, oldest first; absent (null) when there were none.
  std::optional<std::vector<EvictionRecord>> RecentEvictions;
};
ZARVO_RECORD(InvokeStats, "invoke", ZARVO_FIELD(InFlight, "InFlight", R"(json:"inFlight")"),
             ZARVO_FIELD(InFlightByMode, "InFlightByMode", R"(json:"inFlightByMode")"),
             ZARVO_FIELD(InFlightByCall, "InFlightByCall", R"(json:"inFlightByCall")"),
             ZARVO_FIELD(Registered, "Registered", R"(json:"registered")"),
             ZARVO_FIELD(Completed, "Completed", R"(json:"completed")"),
             ZARVO_FIELD(Errored, "Errored", R"(json:"errored")"),
             ZARVO_FIELD(SendFailed, "SendFailed", R"(json:"sendFailed")"),
             ZARVO_FIELD(ClosedEarly, "ClosedEarly", R"(json:"closedEarly")"),
             ZARVO_FIELD(EvictedStalled, "EvictedStalled", R"(json:"evictedStalled")"),
             ZARVO_FIELD(EvictedCapacity, "EvictedCapacity", R"(json:"evictedCapacity")"),
             ZARVO_FIELD(Flushed, "Flushed", R"(json:"flushed")"),
             ZARVO_FIELD(DroppedFrames, "DroppedFrames", R"(json:"droppedFrames")"),
             ZARVO_FIELD(RecentEvictions, "RecentEvictions", R"(json:"recentEvictions")"));

class PendingTable {
 public:
  // `clock` stamps eviction records; it must outlive the table.
  explicit PendingTable(concurrency::Clock& clock = concurrency::RealClock());
  // Fails the calls still open (as Flush(kTableDestroyedReason) does), so
  // that no reader waits for an answer that can no longer arrive.
  ~PendingTable();
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;

  // Opens a call. With kMaxOpenCalls calls open already, the one with the
  // smallest correlation id is evicted first. Registering an open id again
  // replaces its entry (the old reader's queue is left as it is).
  void Register(id::CorID cor, std::string_view call_id, std::string_view mode, std::shared_ptr<ReplyQueue> queue);
  // Removes an open call whose reader closed or cancelled it. Nothing happens
  // for an id that is not open.
  void Unregister(id::CorID cor);
  // Removes an open call whose call frame could not be sent.
  void SendFailed(id::CorID cor);

  // Routes an answer frame to its open call without waiting; true when it
  // was taken. An error or end frame ends the call. A frame for an id that is
  // not open is refused; a frame that overflows a stalled reader evicts it.
  bool Deliver(message::Frame&& frame);
  bool Deliver(const message::Frame& frame) { return Deliver(message::Frame(frame)); }
  // Routes `reply` (a reply frame) followed by the end frame of its call, as
  // Deliver(reply) then Deliver(end) would: the answer of a unary call in
  // one step. True when the reply was taken.
  bool DeliverEnding(message::Frame&& reply);

  // Fails every open call with "invoke: pending table flushed: <reason>";
  // the table stays usable. Returns the number of calls failed.
  std::size_t Flush(std::string_view reason);

  InvokeStats Snapshot() const;
  bool Has(id::CorID cor) const;
  std::size_t Len() const;

  // Moves a call's overflow into its queue. It holds one pointer and so
  // needs no allocation of its own: every call's reader makes one.
  using Pump = concurrency::MoveOnlyFunction<void() const>;

  // A function that moves the call's overflow into its queue, for the reader
  // to run after each frame it takes. The call is looked up once, now: for an
  // id that is not open the function does nothing.
  Pump PumpFor(id::CorID cor) const;

  struct Slot;

 private:
  using SlotPtr = std::shared_ptr<Slot>;
  using Slots = std::unordered_map<id::CorID, SlotPtr>;
  using Counts = std::map<std::string, std::int64_t, std::less<>>;
  enum class Enqueued { kTaken, kRefused, kStalled };

  // Ended calls a part keeps for its next Register: 16 in all.
  static constexpr std::size_t kEndedKept = 2;
  using EndedNodes = std::array<Slots::node_type, kEndedKept>;

  // The open calls of one part of the correlation ids.
  struct Part {
    Slots slots;
    // Calls ended by their last frame, freed by the part's next Register.
    // The last frame is delivered on the callee's thread, the slot was made
    // on the caller's: freed where it was made, it costs malloc no
    // cross-thread free. Kept in place: a list that grew and was handed
    // over cost an allocation per call.
    EndedNodes ended;
    std::size_t ended_count = 0;
    // Open calls per mode and per call id. An entry is never erased but by
    // Flush, which empties the part along with them, so an open call keeps
    // pointers to its two entries (Slot).
    Counts in_flight_mode;
    Counts in_flight_call;
  };
  static constexpr std::size_t kParts = 8;
  using Parts = concurrency::Stripes<Part, kParts>;

  static void CountInFlight(Part& part, Slot& slot);
  static void UncountInFlight(const Slot& slot);
  // Keeps `node`, an ended call's, in `part`; what no longer fits goes to
  // `released`, to be let go of after the part's lock. REQUIRES: that lock.
  static void KeepEnded(Part& part, Slots::node_type node, EndedNodes& released);
  // Takes the lock of the eviction records.
  void RecordEviction(const Slot& slot, id::CorID cor, std::string_view reason, std::int32_t drops);
  // Removes the call if `cor` still maps to `slot`. REQUIRES: the lock of
  // `part`, the part of `cor`.
  bool RemoveIfLocked(Part& part, id::CorID cor, const SlotPtr& slot);
  void RemoveOpen(id::CorID cor, std::atomic<std::uint64_t>& counter);
  // While more than kMaxOpenCalls calls are open, evicts the one with the
  // smallest correlation id other than `keep`.
  void EvictOldest(id::CorID keep);

  static Enqueued Enqueue(Slot& slot, message::Frame&& frame);
  void EvictStalled(id::CorID cor, const SlotPtr& slot);

  concurrency::Clock& clock_;

  Parts parts_;
  // Open calls in every part; changed under the part's lock.
  std::atomic<std::size_t> open_{0};
  mutable std::mutex evictions_mu_;
  std::vector<EvictionRecord> recent_evictions_;  // guarded by evictions_mu_

  std::atomic<std::uint64_t> registered_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> errored_{0};
  std::atomic<std::uint64_t> send_failed_{0};
  std::atomic<std::uint64_t> closed_early_{0};
  std::atomic<std::uint64_t> evicted_stalled_{0};
  std::atomic<std::uint64_t> evicted_capacity_{0};
  std::atomic<std::uint64_t> flushed_{0};
  std::atomic<std::uint64_t> dropped_frames_{0};
};

// A new empty table.
std::shared_ptr<PendingTable> NewPendingTable(concurrency::Clock& clock = concurrency::RealClock());

}  // namespace wendrel::invoke
