#include "pkg/actor/appmanager/access/time_limits.h"

#include <utility>

namespace quillnest::appmanager::access {

namespace wc = wendrel::concurrency;

std::shared_ptr<TimeLimits> TimeLimits::Make(wc::Clock& clock) { return std::make_shared<TimeLimits>(Key{}, clock); }

TimeLimits::~TimeLimits() { timer_.Stop(); }

void TimeLimits::Arm(std::shared_ptr<Entry> entry, wc::Duration timeout) {
  entry->deadline_ = wc::AddSaturating(clock_.MonotonicNow(), timeout);
  std::lock_guard lk(mu_);
  heap_.emplace_back();
  Place(heap_.size() - 1, std::move(entry));
  SiftUp(heap_.size() - 1);
  ArmTimerLocked();
}

bool TimeLimits::Disarm(Entry& entry) {
  std::shared_ptr<Entry> taken;  // let go of after the lock
  std::lock_guard lk(mu_);
  if (entry.slot_ == Entry::kNotArmed) return false;
  taken = RemoveAt(entry.slot_);
  // The timer stays where it is: going off early finds nothing due and
  // moves on, which costs less than moving it on every call.
  return true;
}

std::size_t TimeLimits::Armed() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

void TimeLimits::Fire(std::uint64_t generation) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;  // replaced by an earlier one
    timer_armed_ = false;
    const wc::MonoTime now = clock_.MonotonicNow();
    while (!heap_.empty() && heap_.front()->deadline_ <= now) due.push_back(RemoveAt(0));
    if (!heap_.empty()) ArmTimerLocked();
  }
  for (const std::shared_ptr<Entry>& e : due) e->Expire();
}

void TimeLimits::ArmTimerLocked() {
  const wc::MonoTime at = heap_.front()->deadline_;
  if (timer_armed_ && timer_at_ <= at) return;
  timer_.Stop();
  timer_armed_ = true;
  timer_at_ = at;
  const std::uint64_t generation = ++generation_;
  // Never called from inside AfterFunc, so arming under mu_ is safe.
  timer_ = clock_.AfterFunc(at - clock_.MonotonicNow(), [weak = weak_from_this(), generation] {
    if (std::shared_ptr<TimeLimits> self = weak.lock()) self->Fire(generation);
  });
}

void TimeLimits::Place(std::size_t at, std::shared_ptr<Entry> e) {
  e->slot_ = at;
  heap_[at] = std::move(e);
}

void TimeLimits::SiftUp(std::size_t at) {
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (heap_[parent]->deadline_ <= heap_[at]->deadline_) return;
    std::shared_ptr<Entry> up = std::move(heap_[at]);
    Place(at, std::move(heap_[parent]));
    Place(parent, std::move(up));
    at = parent;
  }
}

void TimeLimits::SiftDown(std::size_t at) {
  const std::size_t n = heap_.size();
  while (true) {
    std::size_t least = at;
    for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
      if (child < n && heap_[child]->deadline_ < heap_[least]->deadline_) least = child;
    }
    if (least == at) return;
    std::shared_ptr<Entry> down = std::move(heap_[at]);
    Place(at, std::move(heap_[least]));
    Place(least, std::move(down));
    at = least;
  }
}

std::shared_ptr<TimeLimits::Entry> TimeLimits::RemoveAt(std::size_t at) {
  std::shared_ptr<Entry> out = std::move(heap_[at]);
  out->slot_ = Entry::kNotArmed;
  const std::size_t last = heap_.size() - 1;
  if (at != last) {
    Place(at, std::move(heap_[last]));
    heap_.pop_back();
    SiftDown(at);
    SiftUp(at);
  } else {
    heap_.pop_back();
  }
  return out;
}

}  // namespace quillnest::appmanager::access
