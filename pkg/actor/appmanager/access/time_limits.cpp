#include "pkg/actor/appmanager/access/time_limits.h"

#include <algorithm>
#include <utility>

namespace quillnest::appmanager::access {

namespace wc = wendrel::concurrency;

std::shared_ptr<TimeLimits> TimeLimits::Make(wc::Clock& clock) { return std::make_shared<TimeLimits>(Key{}, clock); }

TimeLimits::~TimeLimits() {
  timer_.Stop();
  // Armed entries hold themselves; they are let go of with the limits.
  std::vector<std::shared_ptr<Entry>> held;
  for (List& l : lists_) {
    while (l.head != nullptr) held.push_back(UnlinkLocked(*l.head));
  }
}

void TimeLimits::Arm(std::shared_ptr<Entry> entry, wc::Duration timeout) {
  Entry& e = *entry;
  std::lock_guard lk(mu_);
  // Read under the lock, so that each list's deadlines never go back.
  e.deadline_ = wc::AddSaturating(clock_.MonotonicNow(), timeout);
  e.list_ = ListOfLocked(timeout);
  List& l = lists_[e.list_];
  e.prev_ = l.tail;
  e.next_ = nullptr;
  (l.tail ? l.tail->next_ : l.head) = &e;
  l.tail = &e;
  e.held_ = std::move(entry);
  ++armed_;
  if (l.head == &e) ArmTimerLocked();
}

bool TimeLimits::Disarm(Entry& entry) {
  std::shared_ptr<Entry> held;  // let go of after the lock
  std::lock_guard lk(mu_);
  if (!entry.held_) return false;
  held = UnlinkLocked(entry);
  // The timer stays where it is: going off early finds nothing due and
  // moves on, which costs less than moving it on every call.
  return true;
}

std::size_t TimeLimits::Armed() const {
  std::lock_guard lk(mu_);
  return armed_;
}

void TimeLimits::Fire(std::uint64_t generation) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;  // replaced by an earlier one
    timer_armed_ = false;
    const wc::MonoTime now = clock_.MonotonicNow();
    for (List& l : lists_) {
      while (l.head != nullptr && l.head->deadline_ <= now) due.push_back(UnlinkLocked(*l.head));
    }
    if (armed_ > 0) ArmTimerLocked();
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline_ < b->deadline_; });
  for (const std::shared_ptr<Entry>& e : due) e->Expire();
}

void TimeLimits::ArmTimerLocked() {
  const List* earliest = nullptr;
  for (const List& l : lists_) {
    if (l.head != nullptr && (earliest == nullptr || l.head->deadline_ < earliest->head->deadline_)) earliest = &l;
  }
  if (earliest == nullptr) return;
  const wc::MonoTime at = earliest->head->deadline_;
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

std::size_t TimeLimits::ListOfLocked(wc::Duration limit) {
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i].limit == limit) return i;
  }
  // Another limit: drop idle lists beyond a few first. Indices of lists in
  // use move, so their entries are told.
  if (lists_.size() >= kIdleLists) {
    std::erase_if(lists_, [](const List& l) { return l.head == nullptr; });
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      for (Entry* e = lists_[i].head; e != nullptr; e = e->next_) e->list_ = i;
    }
  }
  lists_.push_back(List{.limit = limit});
  return lists_.size() - 1;
}

std::shared_ptr<TimeLimits::Entry> TimeLimits::UnlinkLocked(Entry& e) {
  List& l = lists_[e.list_];
  (e.prev_ ? e.prev_->next_ : l.head) = e.next_;
  (e.next_ ? e.next_->prev_ : l.tail) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  --armed_;
  return std::move(e.held_);
}

}  // namespace quillnest::appmanager::access
