// The bounded history of one actor: a ring of records that overwrites its
// oldest record once full and counts what it overwrote.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "wendrel/events/record.h"

namespace wendrel::events {

// Ring size used when none (or a size of 0 or less) is configured.
inline constexpr int kDefaultRingCapacity = 256;

// Safe from any thread. One plain lock: every call records a push or two,
// while reads are rare and short, so a reader-writer lock would only make
// the pushes dearer.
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
  // Held records with SeqNo above `since` and, when `kinds` is not empty, a
  // Kind equal to one of them (no bit-mask matching), oldest first; at most
  // `limit` of them when `limit` > 0.
  std::vector<Record> Since(std::uint64_t since, std::span<const WatchKind> kinds,
                            int limit) const;

  std::uint64_t Evicted() const;      // records overwritten so far
  std::uint64_t OldestSeqNo() const;  // SeqNo of the oldest held record
  std::uint64_t LatestSeqNo() const;  // SeqNo of the newest record pushed
  int Len() const;                    // records held

 private:
  mutable std::mutex mu_;
  std::vector<Record> buf_;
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
