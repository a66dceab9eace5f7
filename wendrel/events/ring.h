// The bounded history of one actor: a ring of records that overwrites its
// oldest record once full and counts what it overwrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wendrel/events/record.h"

namespace wendrel::events {

// Ring size used when none (or a size of 0 or less) is configured.
inline constexpr int kDefaultRingCapacity = 256;

// Not synchronised: the store guards each ring with the lock of the actor it
// belongs to, which also guards the actor's numbering and subscriptions, so
// that recording a record takes that one lock and no second one here.
class Ring {
 public:
  // `capacity` <= 0 means kDefaultRingCapacity. Storage grows with use, so an
  // actor with few records costs little.
  explicit Ring(int capacity);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int Capacity() const { return capacity_; }
  // Appends `record`, overwriting the oldest one when the ring is full.
  void Push(Record&& record);
  void Push(const Record& record) { Push(Record(record)); }
  // Appends the call record numbered `seq` (kind, time, actor, caller, call
  // id and error text, every other field zero), written in place: its
  // strings keep the storage of the record it overwrites, so that pushes
  // into a full ring allocate nothing for text that fits, and a slot whose
  // last record was such a call record is not zeroed first (the fields it
  // left zero still are).
  void PushCall(std::uint64_t seq, WatchKind kind, const zarvo::base::Time& at, const id::ActorID& actor,
                const id::ActorID& caller, std::string_view call_id, std::string_view error);
  // Held records with SeqNo above `since` and, when `kinds` is not empty, a
  // Kind equal to one of them (no bit-mask matching), oldest first; at most
  // `limit` of them when `limit` > 0.
  std::vector<Record> Since(std::uint64_t since, std::span<const WatchKind> kinds,
                            int limit) const;

  std::uint64_t Evicted() const { return evicted_; }      // records overwritten so far
  std::uint64_t OldestSeqNo() const { return oldest_; }  // SeqNo of the oldest held record
  std::uint64_t LatestSeqNo() const { return latest_; }  // SeqNo of the newest record pushed
  int Len() const { return count_; }                     // records held

 private:
  // The index of the slot the record numbered `seq` goes to; moves the
  // ring on by one. Once the ring is full, the caller sets oldest_ after
  // writing the slot.
  std::size_t NextSlot(std::uint64_t seq);

  // Slots the storage is first made with.
  static constexpr int kFirstSlots = 4;

  struct Slot {
    Record record;
    // Written by PushCall: every field a call record leaves zero is zero.
    bool call_shaped = false;
  };
  std::vector<Slot> buf_;
  const int capacity_;
  int head_ = 0;  // index of the oldest record once the ring has wrapped
  int count_ = 0;
  std::uint64_t latest_ = 0;
  std::uint64_t oldest_ = 0;
  std::uint64_t evicted_ = 0;
};

// True when `kinds` is empty or holds `kind` exactly.
bool MatchesKinds(WatchKind kind, std::span<const WatchKind> kinds);

}  // namespace wendrel::events
