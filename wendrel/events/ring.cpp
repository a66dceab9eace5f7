/*
 * Keeps the newest records of an actor in a fixed number of reusable slots, overwriting the oldest
 * once full. Push and PushCall both claim a slot through NextSlot, fill it, and then refresh
 * oldest_. A slot packs a record's strings into one Text buffer, which Get splits again when Since
 * copies matching records out. Nothing here takes a lock, so callers must serialise access.
 */
#include "wendrel/events/ring.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace wendrel::events {

bool MatchesKinds(WatchKind kind, std::span<const WatchKind> kinds) {
  // An empty list matches every kind.
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Ring::Text::Text(Text&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_), heap_(std::move(other.heap_)) {
  if (!heap_) std::memcpy(inline_, other.inline_, size_);
  // With heap_ gone, the source must fall back to the inline capacity, or its next append would
  // trust the old one and overrun inline_.
  other.size_ = 0;
  other.capacity_ = kInline;
}

Ring::Text& Ring::Text::operator=(Text&& other) noexcept {
  if (this == &other) return *this;
  size_ = other.size_;
  capacity_ = other.capacity_;
  heap_ = std::move(other.heap_);
  if (!heap_) std::memcpy(inline_, other.inline_, size_);
  other.size_ = 0;
  other.capacity_ = kInline;
  return *this;
}

// `part` must not point into this text: growing frees the old heap block before `part` is copied.
void Ring::Text::append(std::string_view part) {
  if (part.empty()) return;
  const std::size_t need = size_ + part.size();
  if (need > capacity_) {
    // With capacity 100 and 90 bytes held, adding 20 needs 110 and allocates 200.
    const std::size_t capacity = std::max<std::size_t>(need, 2 * std::size_t{capacity_});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(grown.get(), view().data(), size_);
    heap_ = std::move(grown);
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  std::memcpy((heap_ ? heap_.get() : inline_) + size_, part.data(), part.size());
  size_ = static_cast<std::uint32_t>(need);
}

Ring::Ring(int capacity) : capacity_(capacity > 0 ? capacity : kDefaultRingCapacity) {}

std::size_t Ring::NextSlot(std::uint64_t seq) {
  latest_ = seq;
  if (count_ < capacity_) {
    // Until the ring first fills, head_ stays 0 and the free slot is the end
    // of buf_, so storage is allocated only as records arrive.
    if (count_ == 0) oldest_ = seq;
    // A few slots at once: an actor's lifecycle alone records three, which
    // one by one cost three allocations and two moves.
    if (buf_.empty()) buf_.reserve(static_cast<std::size_t>(std::min(capacity_, kFirstSlots)));
    ++count_;
    buf_.emplace_back();
    return buf_.size() - 1;
  }
  // head_ is the oldest slot. With capacity 3 holding 1, 2, 3, pushing 4 reuses slot 0 and leaves
  // head_ at 1, where record 2 is now the oldest.
  const auto slot = static_cast<std::size_t>(head_);
  // A compare rather than a remainder: a division costs more than the rest
  // of a push's bookkeeping.
  if (++head_ == capacity_) head_ = 0;
  ++evicted_;
  return slot;
}

void Ring::Slot::Set(const Record& r) {
  seq = r.SeqNo;
  timestamp = r.Timestamp;
  kind = r.Kind;
  schema_id = r.SchemaID;
  // Get must split in this same order. Reason comes last because it is read as whatever follows
  // the first four strings.
  const std::string* parts[] = {&r.CallID, &r.ErrorMsg, &r.Event, &r.SchemaNS, &r.Reason};
  for (std::size_t i = 0; i < std::size(len); ++i) len[i] = static_cast<std::uint32_t>(parts[i]->size());
  text.clear();
  for (const std::string* part : parts) text.append(*part);
  actor = r.ActorID;
  caller = r.Caller;
  call_shaped = false;
  cor = r.CorID;
  duration = r.Duration;
  target = r.Target;
  child = r.ChildID;
}

Record Ring::Slot::Get() const {
  Record r;
  r.SeqNo = seq;
  r.Kind = kind;
  r.Timestamp = timestamp;
  r.ActorID = actor;
  r.Caller = caller;
  std::string* parts[] = {&r.CallID, &r.ErrorMsg, &r.Event, &r.SchemaNS};
  const std::string_view all = text.view();
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    parts[i]->assign(all.substr(at, len[i]));
    at += len[i];
  }
  r.Reason.assign(all.substr(at));
  r.Target = target;
  r.SchemaID = schema_id;
  r.CorID = cor;
  r.Duration = duration;
  r.ChildID = child;
  return r;
}

void Ring::Push(const Record& record) {
  const bool was_full = count_ == capacity_;
  buf_[NextSlot(record.SeqNo)].Set(record);
  // Read only after the slot is written: with capacity 1, head_ is the slot just filled.
  if (was_full) oldest_ = buf_[head_].seq;
}

void Ring::PushCall(std::uint64_t seq, const id::ActorID& actor, const CallFields& fields) {
  const bool was_full = count_ == capacity_;
  Slot& slot = buf_[NextSlot(seq)];
  // A slot last filled by PushCall already has these fields zeroed, so only one last filled by Set
  // needs the reset.
  if (!slot.call_shaped) {
    slot.schema_id = 0;
    slot.cor = 0;
    slot.duration = std::chrono::nanoseconds{0};
    slot.target = id::ActorID();
    slot.child = id::ActorID();
    slot.call_shaped = true;
  }
  slot.seq = seq;
  slot.timestamp = fields.Timestamp;
  slot.kind = fields.Kind;
  slot.len[0] = static_cast<std::uint32_t>(fields.CallID.size());
  slot.len[1] = static_cast<std::uint32_t>(fields.ErrorMsg.size());
  // Lengths left from an earlier record would push Get's offset past the end of the text, where
  // substr throws.
  slot.len[2] = 0;
  slot.len[3] = 0;
  // Emptied and appended to rather than assigned, which goes through the
  // general replace; the storage is kept.
  slot.text.clear();
  slot.text.append(fields.CallID);
  if (!fields.ErrorMsg.empty()) slot.text.append(fields.ErrorMsg);
  slot.actor = actor;
  slot.caller = fields.Caller;
  if (was_full) oldest_ = buf_[head_].seq;
}

// Returns oldest first. `limit` counts matches, not slots scanned, and zero or less means no
// limit.
std::vector<Record> Ring::Since(std::uint64_t since, std::span<const WatchKind> kinds, int limit) const {
  std::vector<Record> out;
  for (int i = 0; i < count_; ++i) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    // With capacity 4 and head_ 1, the slots are visited as 1, 2, 3, 0.
    const Slot& slot = buf_[(head_ + i) % capacity_];
    if (slot.seq > since && MatchesKinds(slot.kind, kinds)) out.push_back(slot.Get());
  }
  return out;
}

}  // namespace wendrel::events
