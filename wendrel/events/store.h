// The runtime event store: for every actor a bounded history of what happened
// to it (lifecycle changes, incoming calls, emitted application events), with
// reads of recent records, live subscriptions and statistics.
//
// Each actor gets its own Ring on its first record, subscription or call
// recorder and its own numbering from 1. A push never waits for anyone: it numbers the record,
// stores it and offers a copy to each matching subscription without waiting;
// a subscription whose 16-record queue is full loses the newest record (it
// stays in the ring, so the reader can catch up with Recent) and counts it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/concurrency/signal.h"
#include "wendrel/events/record.h"
#include "wendrel/events/ring.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/error.h"

namespace wendrel::events {

// Queue size of every subscription.
inline constexpr int kSubscriptionBuffer = 16;

// Code of the error Subscribe returns for a kind no record can carry.
inline constexpr std::string_view kCodeInvalidKinds = "wendrel.events.invalid_kinds";

// The end of a subscription's records, as every reply stream ends.
using zarvo::base::kEOF;  // the runtime-wide end-of-stream value

// A live feed of one actor's new records.
class Subscription {
 public:
  virtual ~Subscription();
  // Ends the subscription; always succeeds, later calls do nothing.
  virtual zarvo::base::Status Close() = 0;
  // Set once the subscription has ended.
  virtual concurrency::Signal Done() const = 0;
  // Waits for the next record. Fails with kEOF once the subscription was
  // closed; when the store ended it because its actor was removed, the
  // records already queued are handed out first.
  virtual zarvo::base::Result<Record> Recv() = 0;
};

// Receives every pushed record when installed; nothing installs one yet.
class RemoteSink {
 public:
  virtual ~RemoteSink();
  virtual void Push(const id::ActorID& actor, const Record& record) = 0;
};

struct RingStat {
  id::ActorID ActorID{};
  int Len = 0;
  int Capacity = 0;
  std::uint64_t Evicted = 0;
  friend bool operator==(const RingStat&, const RingStat&) = default;
};

struct SubscriberStat {
  id::ActorID ActorID{};
  std::vector<WatchKind> Kinds{};  // empty: every kind
  std::uint64_t Dropped = 0;
  int BufferCap = 0;
  friend bool operator==(const SubscriberStat&, const SubscriberStat&) = default;
};

class CallRecorder;

// What the store offers to the rest of the runtime.
class Store {
 public:
  virtual ~Store();
  // True when at least one subscription for `actor` is open.
  virtual bool HasSubscribers(const id::ActorID& actor) = 0;
  // The held records of `actor` after `since` matching `kinds` (empty: all),
  // oldest first, at most `limit` when `limit` > 0. An unknown actor gives an
  // empty list.
  virtual std::vector<Record> Recent(const id::ActorID& actor, std::uint64_t since, std::span<const WatchKind> kinds,
                                     int limit) = 0;
  // Subscribes to the new records of `actor` matching `kinds` (empty: all).
  // A `since` other than 0 first queues the held records after it. Each kind
  // must be a single flag from 1 to 4096, else the error names the first bad
  // value: "wendrel.events.invalid_kinds: 3 is not a valid WatchKind".
  virtual zarvo::base::Result<std::shared_ptr<Subscription>> Subscribe(const id::ActorID& actor, std::uint64_t since,
                                                                       std::span<const WatchKind> kinds) = 0;
};

class StoreImpl final : public Store {
 public:
  // Rings of `ring_capacity` records (<= 0: kDefaultRingCapacity).
  explicit StoreImpl(int ring_capacity);
  // Closes every open subscription, so blocked readers wake up.
  ~StoreImpl() override;
  StoreImpl(const StoreImpl&) = delete;
  StoreImpl& operator=(const StoreImpl&) = delete;

  bool HasSubscribers(const id::ActorID& actor) override;
  std::vector<Record> Recent(const id::ActorID& actor, std::uint64_t since, std::span<const WatchKind> kinds,
                             int limit) override;
  zarvo::base::Result<std::shared_ptr<Subscription>> Subscribe(const id::ActorID& actor, std::uint64_t since,
                                                               std::span<const WatchKind> kinds) override;

  // Numbers `record` as the actor's next (SeqNo), keeps it and offers it to
  // the actor's subscriptions; then hands it to the remote sink, if any.
  // Taken by reference so that a record is built once and moved only into
  // its ring slot.
  void Push(const id::ActorID& actor, Record&& record);

  using CallFields = events::CallFields;
  // Pushes what Push would push for a Record of `actor` with these fields
  // (the others zero). Every call pushes two, so when only the ring reads
  // them the record is written straight into its ring slot instead of being
  // built and moved there. A producer that records many calls of one actor
  // does better with a CallRecorder.
  void PushCall(const id::ActorID& actor, const CallFields& fields);

  // A recorder of `actor`'s calls, for a producer to obtain once and keep;
  // see CallRecorder. Makes the actor known to the store as a subscription
  // does: RingStats lists it from now on, with no records yet.
  CallRecorder CallRecorderFor(const id::ActorID& actor);

  // One line per actor, most evicted records first, ties by actor id.
  std::vector<RingStat> RingStats();
  // One line per open subscription, most dropped records first, ties by
  // actor id, then in subscribe order.
  std::vector<SubscriberStat> SubscriberStats();

  // Closes every open subscription (once). Rings stay and the store remains
  // usable for pushes and new subscriptions.
  void Close();

  // Forgets a destroyed actor: frees its ring and numbering and ends its
  // subscriptions (their readers still get what is queued, such as the
  // "terminated" record, then kEOF). The cell calls this once the actor's
  // last record is pushed; a record pushed later starts a fresh history.
  void RemoveActor(const id::ActorID& actor);

  // Installs (or with nullptr removes) the sink that sees every push.
  void SetRemoteSink(std::shared_ptr<RemoteSink> sink);

  struct Core;
  struct ActorState;

 private:
  std::shared_ptr<Core> core_;
};

// Records one actor's calls as StoreImpl::PushCall does, with the actor's
// state found once, when the recorder was made, rather than on every record.
// Records pushed through a recorder and through the store (Push, PushCall)
// share one numbering, one ring and the same subscriptions, in push order;
// a remote sink sees them as it sees any push.
//
// Once the store has removed the actor (RemoveActor), the recorder holds on
// to nothing of its history: the ring is freed at removal even while
// recorders live, and the recorder keeps only a small empty state. A record
// pushed through it afterwards goes exactly where PushCall would put it: into
// the actor's fresh history in the store, numbered from 1 like any history
// begun after a removal, which later pushes through the recorder or the
// store continue and which stays until the actor is removed again. Those
// pushes take PushCall's slower way.
//
// Safe from any thread; copies share everything. A recorder may outlive its
// store: its records then go where nobody reads them, and the store's memory
// is freed with the last recorder. A default-made recorder records nothing.
class CallRecorder {
 public:
  CallRecorder() = default;

  // What StoreImpl::PushCall(actor, fields) would do, for a call record or
  // a lifecycle one (a record without a caller or a call). Without a remote
  // sink and before removal, this takes only the actor's own lock, which is
  // contended only by other pushes, reads and subscriptions for that actor.
  void Push(const CallFields& fields) const;

  const id::ActorID& Actor() const { return actor_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class StoreImpl;
  CallRecorder(std::shared_ptr<StoreImpl::Core> core, std::shared_ptr<StoreImpl::ActorState> state,
               const id::ActorID& actor)
      : core_(std::move(core)), state_(std::move(state)), actor_(actor) {}

  // Pushes with a remote sink set, or after the actor was removed.
  void PushSlow(const CallFields& fields) const;

  std::shared_ptr<StoreImpl::Core> core_;
  std::shared_ptr<StoreImpl::ActorState> state_;
  id::ActorID actor_{};
};

}  // namespace wendrel::events
