#include "wendrel/events/ring.h"

#include <algorithm>
#include <mutex>

namespace wendrel::events {

bool MatchesKinds(WatchKind kind, std::span<const WatchKind> kinds) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Ring::Ring(int capacity) : capacity_(capacity > 0 ? capacity : kDefaultRingCapacity) {}

Record& Ring::SlotLocked(std::uint64_t seq) {
  latest_ = seq;
  if (count_ < capacity_) {
    // Until the ring first fills, head_ stays 0 and the free slot is the end
    // of buf_, so storage is allocated only as records arrive.
    if (count_ == 0) oldest_ = seq;
    ++count_;
    return buf_.emplace_back();
  }
  Record& slot = buf_[head_];
  head_ = (head_ + 1) % capacity_;
  ++evicted_;
  return slot;
}

void Ring::Push(Record&& record) {
  std::lock_guard lk(mu_);
  const bool was_full = count_ == capacity_;
  SlotLocked(record.SeqNo) = std::move(record);
  if (was_full) oldest_ = buf_[head_].SeqNo;
}

std::vector<Record> Ring::Since(std::uint64_t since, std::span<const WatchKind> kinds,
                                int limit) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (int i = 0; i < count_; ++i) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    const Record& r = buf_[(head_ + i) % capacity_];
    if (r.SeqNo > since && MatchesKinds(r.Kind, kinds)) out.push_back(r);
  }
  return out;
}

std::uint64_t Ring::Evicted() const {
  std::lock_guard lk(mu_);
  return evicted_;
}

std::uint64_t Ring::OldestSeqNo() const {
  std::lock_guard lk(mu_);
  return oldest_;
}

std::uint64_t Ring::LatestSeqNo() const {
  std::lock_guard lk(mu_);
  return latest_;
}

int Ring::Len() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace wendrel::events
