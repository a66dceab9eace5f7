/*
 * Spreads queued fires over a bounded number of jobs. Add queues and starts jobs as the backlog
 * needs; each Drain takes chunks until the queue is empty.
 */
#include "pkg/actor/scheduler/fire_sender.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quillnest::scheduler {

// Both limits are at least 1: a chunk of 0 would divide by zero in Add, and 0 jobs would send
// nothing.
FireSender::FireSender(std::size_t max_jobs, std::size_t chunk, Send send, Go go)
    : max_jobs_(std::max<std::size_t>(max_jobs, 1)),
      chunk_(std::max<std::size_t>(chunk, 1)),
      send_(std::move(send)),
      go_(std::move(go)) {}

void FireSender::Add(std::vector<OutgoingFire> fires) {
  if (fires.empty()) return;
  std::size_t start = 0;
  {
    std::lock_guard lk(mu_);
    queued_.insert(queued_.end(), std::make_move_iterator(fires.begin()), std::make_move_iterator(fires.end()));
    // One job per chunk waiting, up to the limit.
    const std::size_t wanted = std::min(max_jobs_, (queued_.size() + chunk_ - 1) / chunk_);
    // With 25 queued and a chunk of 10, (25 + 9) / 10 = 3 jobs are wanted; if one runs, two start.
    if (wanted > jobs_) start = wanted - jobs_;
    jobs_ += start;
  }
  for (std::size_t i = 0; i < start; ++i) {
    // Called without the lock, which Drain takes itself. `self` keeps the sender alive until the
    // job ends, so a shared_ptr must own it.
    go_([self = shared_from_this()] { self->Drain(); });
  }
}

void FireSender::Drain() {
  std::vector<OutgoingFire> part;
  for (;;) {
    part.clear();
    {
      std::lock_guard lk(mu_);
      if (queued_.empty()) {
        --jobs_;  // under the lock: an Add that follows starts a new job
        return;
      }
      const std::size_t n = std::min(chunk_, queued_.size());
      part.assign(std::make_move_iterator(queued_.begin()),
                  std::make_move_iterator(queued_.begin() + static_cast<std::ptrdiff_t>(n)));
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (const OutgoingFire& f : part) send_(f);  // no lock held while sending
  }
}

std::size_t FireSender::Jobs() const {
  std::lock_guard lk(mu_);
  return jobs_;
}

std::size_t FireSender::Queued() const {
  std::lock_guard lk(mu_);
  return queued_.size();
}

}  // namespace quillnest::scheduler
