#include "wendrel/invoke/pending_table.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "wendrel/concurrency/spin.h"
#include "wendrel/message/held_value.h"

namespace wendrel::invoke {

using message::Frame;
using message::FrameKind;

struct PendingTable::Slot {
  std::shared_ptr<ReplyQueue> ch;
  std::string call_id;
  std::string mode;

  // Guards everything below, and a renewed slot's every field (Renew): a
  // holder that let go of the slot last touched it under this lock.
  mutable std::mutex ov_mu;
  // Frames waiting for room in `ch`, oldest first. Allocated on the first
  // overflow and released once emptied: most calls never need it.
  std::unique_ptr<std::deque<Frame>> ov;
  std::size_t ov_bytes = 0;
  // The table let the call go (evicted or flushed): nothing enters `ch` any
  // more, so the error frame put last stays where the reader will find it.
  bool failed = false;
  // The call's error or end frame was taken; its answer is complete and no
  // eviction may drop any of it.
  bool ended = false;
  // The call's entries in its part's in-flight counts, null for an empty
  // text; guarded by the part's lock. A renewed slot keeps them as hints.
  std::pair<const std::string, std::int64_t>* mode_count = nullptr;
  std::pair<const std::string, std::int64_t>* call_count = nullptr;

  std::size_t OverflowLen() const { return ov ? ov->size() : 0; }

  // Makes a slot nothing else holds any more new for another call; what it
  // held goes to `dropped`, for the caller to release outside its locks.
  void Renew(std::shared_ptr<ReplyQueue>& dropped) {
    const std::lock_guard<std::mutex> lk(ov_mu);
    dropped = std::move(ch);
    call_id.clear();
    mode.clear();
    ov.reset();
    ov_bytes = 0;
    failed = false;
    ended = false;
  }

  // Moves frames from the head of the overflow list into `ch` while it takes
  // them without waiting.
  void MoveOverflowLocked() {
    if (!ov || failed) return;
    while (!ov->empty()) {
      std::size_t len = ov->front().Body.size();
      if (!ch->TryPush(std::move(ov->front()))) return;
      ov->pop_front();
      ov_bytes -= len;
    }
    ov.reset();
  }

  // Empties the overflow list; returns how many frames it held.
  std::size_t DropOverflowLocked() {
    std::size_t n = OverflowLen();
    ov.reset();
    ov_bytes = 0;
    return n;
  }
};

namespace {

Frame ErrorFrame(id::CorID cor, std::string body) {
  Frame f;
  f.Kind = FrameKind::kError;
  f.CorID = cor;
  f.Body = std::move(body);
  return f;
}

bool IsTerminal(FrameKind kind) { return kind == FrameKind::kError || kind == FrameKind::kEnd; }

// Makes room for the error frame and puts it last into the reader's queue.
// The slot is already `failed`, so no delivery can take the freed place.
void FailReader(PendingTable::Slot& slot, id::CorID cor, std::string body) {
  auto lk = concurrency::LockedBriefly(slot.ov_mu);
  if (slot.ended) return;  // the reader has its whole answer; leave it be
  (void)slot.ch->TryPop();
  (void)slot.ch->TryPush(ErrorFrame(cor, std::move(body)));
}

using CountEntry = std::pair<const std::string, std::int64_t>;

// Counts one more for `key` and returns its entry (null for an empty key).
// `hint` is the entry the slot counted in last, if any: a caller making the
// same call again finds it without a search.
CountEntry* AddCount(std::map<std::string, std::int64_t, std::less<>>& counts, std::string_view key, CountEntry* hint) {
  if (key.empty()) return nullptr;
  if (hint == nullptr || hint->first != key) {
    auto it = counts.find(key);
    if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
    hint = &*it;
  }
  ++hint->second;
  return hint;
}

// An entry that drops to 0 stays (the stats leave it out): a caller with one
// call at a time would otherwise make and free a node per call, and the
// freeing side is usually the callee's thread delivering the end frame.
void SubCount(CountEntry* entry) {
  if (entry != nullptr && entry->second > 0) --entry->second;
}

std::int32_t ClampDrops(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

PendingTable::PendingTable(concurrency::Clock& clock) : clock_(clock) {}

PendingTable::~PendingTable() {
  if (open_.load(std::memory_order_acquire) != 0) Flush(kTableDestroyedReason);
}

void PendingTable::CountInFlight(Part& part, Slot& slot) {
  slot.mode_count = AddCount(part.in_flight_mode, slot.mode, slot.mode_count);
  slot.call_count = AddCount(part.in_flight_call, slot.call_id, slot.call_count);
}

void PendingTable::UncountInFlight(const Slot& slot) {
  SubCount(slot.mode_count);
  SubCount(slot.call_count);
}

void PendingTable::KeepEnded(Part& part, Slots::node_type node, EndedNodes& released) {
  // A caller that stopped registering leaves at most a few behind.
  if (part.ended_count == kEndedKept) {
    for (std::size_t i = 0; i < kEndedKept; ++i) released[i] = std::move(part.ended[i]);
    part.ended_count = 0;
  }
  part.ended[part.ended_count++] = std::move(node);
}

void PendingTable::RecordEviction(const Slot& slot, id::CorID cor, std::string_view reason, std::int32_t drops) {
  EvictionRecord record{
      .CallID = {},
      .Mode = {},
      .CorID = cor,
      .Reason = std::string(reason),
      .Drops = drops,
      .At = clock_.Now(),
  };
  {
    // Read as Renew writes them: the slot may be renewed once let go of.
    auto lk = concurrency::LockedBriefly(slot.ov_mu);
    record.CallID = slot.call_id;
    record.Mode = slot.mode;
  }
  auto lk = concurrency::LockedBriefly(evictions_mu_);
  recent_evictions_.push_back(std::move(record));
  if (recent_evictions_.size() > kRecentEvictions) {
    recent_evictions_.erase(recent_evictions_.begin(),
                            recent_evictions_.end() - static_cast<std::ptrdiff_t>(kRecentEvictions));
  }
}

bool PendingTable::RemoveIfLocked(Part& part, id::CorID cor, const SlotPtr& slot) {
  auto it = part.slots.find(cor);
  if (it == part.slots.end() || it->second != slot) return false;
  UncountInFlight(*slot);
  part.slots.erase(it);
  open_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void PendingTable::Register(id::CorID cor, std::string_view call_id, std::string_view mode,
                            std::shared_ptr<ReplyQueue> queue) {
  // Released after the lock: what the call registered before under `cor`
  // held, the calls that ended, and what a renewed slot held.
  SlotPtr replaced;
  EndedNodes ended;
  std::size_t ended_count = 0;
  std::shared_ptr<ReplyQueue> dropped;
  bool added = false;
  {
    Parts::Part& p = parts_.Of(cor);
    auto lk = concurrency::LockedBriefly(p.mu);
    Part& part = p.value;
    ended_count = std::exchange(part.ended_count, 0);
    for (std::size_t i = 0; i < ended_count; ++i) ended[i] = std::move(part.ended[i]);
    // A call that ended is made over into this one, its map entry and,
    // when nothing else holds it any more, its slot (out of the map, nothing
    // can reach it again), rather than freed and allocated again.
    Slots::node_type reused;
    if (ended_count != 0) reused = std::move(ended[--ended_count]);
    SlotPtr slot;
    if (reused && reused.mapped().use_count() == 1) {
      slot = reused.mapped();
      slot->Renew(dropped);
    } else {
      slot = std::make_shared<Slot>();
    }
    slot->ch = std::move(queue);
    slot->call_id.assign(call_id);
    slot->mode.assign(mode);
    auto it = part.slots.find(cor);
    if (it != part.slots.end()) {
      UncountInFlight(*it->second);
      replaced = std::exchange(it->second, slot);
      if (reused) ended[ended_count++] = std::move(reused);  // the place it was taken from
    } else {
      if (reused) {
        SlotPtr held = std::exchange(reused.mapped(), slot);
        reused.key() = cor;
        part.slots.insert(std::move(reused));
        if (held != slot) replaced = std::move(held);  // a slot still held elsewhere
      } else {
        part.slots.emplace(cor, slot);
      }
      open_.fetch_add(1, std::memory_order_relaxed);
      added = true;
    }
    CountInFlight(part, *slot);
  }
  registered_.fetch_add(1, std::memory_order_relaxed);
  if (added && open_.load(std::memory_order_relaxed) > kMaxOpenCalls) EvictOldest(cor);
}

void PendingTable::EvictOldest(id::CorID keep) {
  while (open_.load(std::memory_order_relaxed) > kMaxOpenCalls) {
    // Correlation ids only grow, so the smallest is the oldest call.
    bool any = false;
    id::CorID oldest = 0;
    for (const Parts::Part& p : parts_) {
      auto lk = concurrency::LockedBriefly(p.mu);
      for (const auto& [cor, slot] : p.value.slots) {
        if (cor == keep || (any && cor >= oldest)) continue;
        oldest = cor;
        any = true;
      }
    }
    if (!any) return;
    SlotPtr evicted;
    std::size_t cleared = 0;
    {
      Parts::Part& p = parts_.Of(oldest);
      auto lk = concurrency::LockedBriefly(p.mu);
      Part& part = p.value;
      auto it = part.slots.find(oldest);
      if (it == part.slots.end()) continue;  // it ended meanwhile: look again
      evicted = std::move(it->second);
      part.slots.erase(it);
      open_.fetch_sub(1, std::memory_order_relaxed);
      UncountInFlight(*evicted);
      RecordEviction(*evicted, oldest, kEvictCapacity, 0);
      auto slot_lk = concurrency::LockedBriefly(evicted->ov_mu);
      if (!evicted->ended) {
        evicted->failed = true;
        cleared = evicted->DropOverflowLocked();
      }
    }
    dropped_frames_.fetch_add(cleared, std::memory_order_relaxed);
    evicted_capacity_.fetch_add(1, std::memory_order_relaxed);
    FailReader(*evicted, oldest, std::string(kCapacityEvictedText));
  }
}

void PendingTable::RemoveOpen(id::CorID cor, std::atomic<std::uint64_t>& counter) {
  SlotPtr removed;  // released after the lock
  {
    Parts::Part& p = parts_.Of(cor);
    auto lk = concurrency::LockedBriefly(p.mu);
    Part& part = p.value;
    auto it = part.slots.find(cor);
    if (it == part.slots.end()) return;
    removed = std::move(it->second);
    UncountInFlight(*removed);
    part.slots.erase(it);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }
  counter.fetch_add(1, std::memory_order_relaxed);
}

void PendingTable::Unregister(id::CorID cor) { RemoveOpen(cor, closed_early_); }

void PendingTable::SendFailed(id::CorID cor) { RemoveOpen(cor, send_failed_); }

PendingTable::Enqueued PendingTable::Enqueue(Slot& slot, Frame&& frame) {
  bool terminal = IsTerminal(frame.Kind);
  auto lk = concurrency::LockedBriefly(slot.ov_mu);
  if (slot.failed || slot.ended) return Enqueued::kRefused;
  if (slot.OverflowLen() == 0 && slot.ch->TryPush(std::move(frame))) {
    slot.ended = terminal;
    return Enqueued::kTaken;
  }
  if (frame.Held) {
    // A value waiting for a slow reader is given its bytes, so that the
    // overflow's byte limit counts it; it is encoded with the lock let go.
    lk.unlock();
    message::MaterializeBody(frame);
    terminal = IsTerminal(frame.Kind);  // a value that fails to encode is an error now
    lk.lock();
    if (slot.failed || slot.ended) return Enqueued::kRefused;
    if (slot.OverflowLen() == 0 && slot.ch->TryPush(std::move(frame))) {
      slot.ended = terminal;
      return Enqueued::kTaken;
    }
  }
  // Frames never overtake frames already waiting in the list.
  if (!slot.ov) slot.ov = std::make_unique<std::deque<Frame>>();
  slot.ov_bytes += frame.Body.size();
  slot.ov->push_back(std::move(frame));
  if (slot.ov->size() > kMaxOverflowFrames || slot.ov_bytes > kMaxOverflowBytes) {
    return Enqueued::kStalled;
  }
  slot.ended = terminal;
  slot.MoveOverflowLocked();
  return Enqueued::kTaken;
}

void PendingTable::EvictStalled(id::CorID cor, const SlotPtr& slot) {
  std::size_t n = 0;
  {
    Parts::Part& p = parts_.Of(cor);
    auto lk = concurrency::LockedBriefly(p.mu);
    if (!RemoveIfLocked(p.value, cor, slot)) return;
    {
      auto slot_lk = concurrency::LockedBriefly(slot->ov_mu);
      slot->failed = true;
      n = slot->DropOverflowLocked();
    }
    RecordEviction(*slot, cor, kEvictStalled, ClampDrops(n + 1));
  }
  evicted_stalled_.fetch_add(1, std::memory_order_relaxed);
  dropped_frames_.fetch_add(n + 1, std::memory_order_relaxed);
  FailReader(*slot, cor, std::string(kStalledEvictedText));
}

bool PendingTable::Deliver(Frame&& frame) {
  // A table with no open call refuses without a lock: the answers of calls
  // whose sender opened nothing (a timer's call to its own actor, a call
  // that answers nothing) end here. An open call's count was added before
  // its call frame left, so its answers always see it.
  if (open_.load(std::memory_order_relaxed) == 0) return false;
  const id::CorID cor = frame.CorID;
  const FrameKind kind = frame.Kind;
  Parts::Part& p = parts_.Of(cor);
  SlotPtr slot;
  {
    auto lk = concurrency::LockedBriefly(p.mu);
    auto it = p.value.slots.find(cor);
    if (it == p.value.slots.end()) return false;
    slot = it->second;
  }
  switch (Enqueue(*slot, std::move(frame))) {
    case Enqueued::kRefused: return false;
    case Enqueued::kStalled: EvictStalled(cor, slot); return false;
    case Enqueued::kTaken: break;
  }
  if (!IsTerminal(kind)) return true;
  (kind == FrameKind::kError ? errored_ : completed_).fetch_add(1, std::memory_order_relaxed);
  EndedNodes overflow;  // released after the lock
  auto lk = concurrency::LockedBriefly(p.mu);
  Part& part = p.value;
  auto it = part.slots.find(cor);
  if (it == part.slots.end() || it->second != slot) return true;
  UncountInFlight(*slot);
  KeepEnded(part, part.slots.extract(it), overflow);
  open_.fetch_sub(1, std::memory_order_relaxed);
  lk.unlock();
  return true;
}

bool PendingTable::DeliverEnding(Frame&& reply) {
  if (open_.load(std::memory_order_relaxed) == 0) return false;  // as in Deliver
  const id::CorID cor = reply.CorID;
  Frame end;
  end.Kind = FrameKind::kEnd;
  end.CorID = cor;
  {
    EndedNodes overflow;  // released after the lock
    Parts::Part& p = parts_.Of(cor);
    auto lk = concurrency::LockedBriefly(p.mu);
    Part& part = p.value;
    auto it = part.slots.find(cor);
    if (it == part.slots.end()) return false;
    Slot& slot = *it->second;
    bool taken = false;
    {
      auto slot_lk = concurrency::LockedBriefly(slot.ov_mu);
      if (slot.failed || slot.ended) return false;
      // Nothing waits in overflow and both fit: the whole answer goes in now.
      if (slot.OverflowLen() == 0 && slot.ch->TryPushPair(std::move(reply), std::move(end))) {
        slot.ended = true;
        taken = true;
      }
    }
    if (taken) {
      completed_.fetch_add(1, std::memory_order_relaxed);
      UncountInFlight(slot);
      KeepEnded(part, part.slots.extract(it), overflow);
      open_.fetch_sub(1, std::memory_order_relaxed);
      lk.unlock();
      return true;
    }
  }
  // A reader that is behind: frame by frame, through its overflow.
  if (!Deliver(std::move(reply))) return false;
  (void)Deliver(std::move(end));
  return true;
}

std::size_t PendingTable::Flush(std::string_view reason) {
  std::vector<std::pair<id::CorID, SlotPtr>> noted;
  std::vector<Slots::node_type> ended;
  for (Parts::Part& p : parts_) {
    auto lk = concurrency::LockedBriefly(p.mu);
    Part& part = p.value;
    for (auto& [cor, slot] : part.slots) {
      RecordEviction(*slot, cor, kEvictShutdown, 0);
      noted.emplace_back(cor, std::move(slot));
    }
    open_.fetch_sub(part.slots.size(), std::memory_order_relaxed);
    part.slots.clear();
    for (std::size_t i = 0; i < part.ended_count; ++i) ended.push_back(std::move(part.ended[i]));
    part.ended_count = 0;
    part.in_flight_mode.clear();
    part.in_flight_call.clear();
  }
  // Every destroyed cell flushes its table, most with no call open: the
  // text is made only for a call it fails.
  if (noted.empty()) return 0;
  const std::string text = std::string(kFlushedTextPrefix).append(reason);
  for (const auto& [cor, slot] : noted) {
    flushed_.fetch_add(1, std::memory_order_relaxed);
    std::size_t n = 0;
    {
      auto slot_lk = concurrency::LockedBriefly(slot->ov_mu);
      if (slot->ended) continue;
      slot->failed = true;
      n = slot->DropOverflowLocked();
    }
    dropped_frames_.fetch_add(n, std::memory_order_relaxed);
    FailReader(*slot, cor, text);
  }
  return noted.size();
}

InvokeStats PendingTable::Snapshot() const {
  InvokeStats s;
  for (const Parts::Part& p : parts_) {
    auto lk = concurrency::LockedBriefly(p.mu);
    for (const auto& [k, v] : p.value.in_flight_mode) {
      if (v > 0) s.InFlightByMode[k] += v;
    }
    for (const auto& [k, v] : p.value.in_flight_call) {
      if (v > 0) s.InFlightByCall[k] += v;
    }
  }
  // The one count of open calls, not a sum of the parts taken one lock at
  // a time: calls that open in a part not yet read while others end in a
  // part already read would be counted on both sides.
  s.InFlight = static_cast<std::int64_t>(open_.load(std::memory_order_relaxed));
  s.Registered = registered_.load(std::memory_order_relaxed);
  s.Completed = completed_.load(std::memory_order_relaxed);
  s.Errored = errored_.load(std::memory_order_relaxed);
  s.SendFailed = send_failed_.load(std::memory_order_relaxed);
  s.ClosedEarly = closed_early_.load(std::memory_order_relaxed);
  s.EvictedStalled = evicted_stalled_.load(std::memory_order_relaxed);
  s.EvictedCapacity = evicted_capacity_.load(std::memory_order_relaxed);
  s.Flushed = flushed_.load(std::memory_order_relaxed);
  s.DroppedFrames = dropped_frames_.load(std::memory_order_relaxed);
  auto lk = concurrency::LockedBriefly(evictions_mu_);
  if (!recent_evictions_.empty()) s.RecentEvictions = recent_evictions_;
  return s;
}

bool PendingTable::Has(id::CorID cor) const {
  const Parts::Part& p = parts_.Of(cor);
  auto lk = concurrency::LockedBriefly(p.mu);
  return p.value.slots.contains(cor);
}

std::size_t PendingTable::Len() const {
  std::size_t n = 0;
  for (const Parts::Part& p : parts_) {
    auto lk = concurrency::LockedBriefly(p.mu);
    n += p.value.slots.size();
  }
  return n;
}

PendingTable::Pump PendingTable::PumpFor(id::CorID cor) const {
  SlotPtr slot;
  {
    const Parts::Part& p = parts_.Of(cor);
    auto lk = concurrency::LockedBriefly(p.mu);
    auto it = p.value.slots.find(cor);
    if (it == p.value.slots.end()) return [] {};
    slot = it->second;
  }
  return [slot = std::move(slot)] {
    auto lk = concurrency::LockedBriefly(slot->ov_mu);
    slot->MoveOverflowLocked();
  };
}

std::shared_ptr<PendingTable> NewPendingTable(concurrency::Clock& clock) {
  return std::make_shared<PendingTable>(clock);
}

}  // namespace wendrel::invoke
