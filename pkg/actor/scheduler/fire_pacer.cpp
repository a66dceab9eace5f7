/*
 * Lets a bounded number of fires be posted at once and keeps the rest in a queue. Due either takes
 * a place and posts or queues; Handled gives a place back and empties the queue.
 */
#include "pkg/actor/scheduler/fire_pacer.h"

#include <iterator>
#include <utility>

namespace quillnest::scheduler {

FirePacer::FirePacer(std::size_t limit, Post post) : limit_(limit < 1 ? 1 : limit), post_(std::move(post)) {}

void FirePacer::Due(domain::ProjectExecuteTimerCardReq req) {
  {
    std::lock_guard lk(mu_);
    // A new fire also waits behind older kept ones, even with a place free, so it cannot overtake
    // them.
    if (in_flight_ >= limit_ || !waiting_.empty()) {
      waiting_.push_back(std::move(req));
      return;
    }
    // Taken before the post, so concurrent callers cannot pass the limit together.
    ++in_flight_;
  }
  Send(std::move(req));
}

std::vector<domain::ProjectExecuteTimerCardReq> FirePacer::Handled() {
  std::lock_guard lk(mu_);
  // The count is unsigned and would wrap below zero.
  if (in_flight_ > 0) --in_flight_;
  std::vector<domain::ProjectExecuteTimerCardReq> kept(std::make_move_iterator(waiting_.begin()),
                                                       std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  return kept;
}

void FirePacer::Send(domain::ProjectExecuteTimerCardReq req) {
  // The post runs outside the lock; a fire that cannot be sent frees its
  // place for the next one kept.
  while (!post_(req)) {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      --in_flight_;
      return;
    }
    // The failed fire's place passes to this one, so the count stays.
    req = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

std::size_t FirePacer::InFlight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}

std::size_t FirePacer::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace quillnest::scheduler
