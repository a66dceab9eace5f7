#include "wendrel/events/ring.h"

#include <algorithm>

namespace wendrel::events {

bool MatchesKinds(WatchKind kind, std::span<const WatchKind> kinds) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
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
  const auto slot = static_cast<std::size_t>(head_);
  // A compare rather than a remainder: a division costs more than the rest
  // of a push's bookkeeping.
  if (++head_ == capacity_) head_ = 0;
  ++evicted_;
  return slot;
}

void Ring::Push(Record&& record) {
  const bool was_full = count_ == capacity_;
  Slot& slot = buf_[NextSlot(record.SeqNo)];
  slot.record = std::move(record);
  slot.call_shaped = false;
  if (was_full) oldest_ = buf_[head_].record.SeqNo;
}

std::vector<Record> Ring::Since(std::uint64_t since, std::span<const WatchKind> kinds,
                                int limit) const {
  std::vector<Record> out;
  for (int i = 0; i < count_; ++i) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    const Record& r = buf_[(head_ + i) % capacity_].record;
    if (r.SeqNo > since && MatchesKinds(r.Kind, kinds)) out.push_back(r);
  }
  return out;
}

}  // namespace wendrel::events
