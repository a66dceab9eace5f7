// The bounded history of one actor: a ring of records that overwrites its
// oldest record once full and counts what it overwrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Appends a copy of `record` (its texts copied into the slot's storage),
  // overwriting the oldest one when the ring is full.
  void Push(const Record& record);
  // Appends the call record numbered `seq` of `actor` (every field but the
  // call's is zero). The slot keeps the storage of the text it held, so that
  // pushes into a full ring allocate nothing for text that fits.
  void PushCall(std::uint64_t seq, const id::ActorID& actor, const CallFields& fields);
  // Held records with SeqNo above `since` and, when `kinds` is not empty, a
  // Kind equal to one of them (no bit-mask matching), oldest first; at most
  // `limit` of them when `limit` > 0.
  std::vector<Record> Since(std::uint64_t since, std::span<const WatchKind> kinds, int limit) const;

  std::uint64_t Evicted() const { return evicted_; }     // records overwritten so far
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

  // A slot's texts back to back: in the slot itself while they fit, as the
  // texts of nearly every call record do (a callable's name), else in a
  // block of its own that the slot keeps when written again. The rings of
  // the long-lived actors are written all through a busy spell; a block
  // for each slot's text would lie wherever the allocator found room among
  // the spell's passing data, and once that data is freed those blocks
  // would keep its pages from going back to the system.
  class Text {
   public:
    static constexpr std::size_t kInline = 40;

    Text() = default;
    Text(Text&& other) noexcept;
    Text& operator=(Text&& other) noexcept;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() = default;

    void clear() { size_ = 0; }
    void append(std::string_view part);
    std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }

   private:
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInline;
    std::unique_ptr<char[]> heap_;  // null while the texts fit in inline_
    char inline_[kInline];
  };

  // A record as the ring holds it: its five texts back to back, so that a
  // slot is 192 bytes where a Record is 280 (a full ring of 256 is 48 KB
  // rather than 72), and a record's text takes no allocation when it fits
  // the slot and at most one when not. The fields of a call record come
  // first: writing one touches two of the slot's lines.
  struct Slot {
    std::uint64_t seq = 0;
    zarvo::base::Time timestamp;
    WatchKind kind{};
    std::uint32_t schema_id = 0;
    // The lengths of the call id, the error text, the event and the schema
    // namespace at the front of `text`; the reason is the rest.
    std::uint32_t len[4] = {};
    Text text;
    id::ActorID actor{};
    id::ActorID caller{};
    // Written by PushCall: every field a call record leaves zero is zero.
    bool call_shaped = false;
    id::CorID cor = 0;
    std::chrono::nanoseconds duration{0};
    id::ActorID target{};
    id::ActorID child{};

    void Set(const Record& r);
    Record Get() const;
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
