// Sends the checked fires of the scheduler to their projects on a few
// runner jobs, so that the owner lane only checks them. A call to a project
// costs far more than the check, and a burst of thousands of due entries
// sent one after another from the owner lane would reach the last project
// long after its second.
//
// Fires are sent in the order they were added by each job, up to
// `max_jobs` jobs at once, each taking `chunk` fires at a time until none
// is left; a job ends as soon as it finds nothing to send, so an idle
// sender holds no thread. Each fire added is sent once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/domain/gen/project_part2.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/function.h"

namespace quillnest::scheduler {

// A "project.execute_timer_card" to send.
struct OutgoingFire {
  wendrel::actor::RefPtr project;
  domain::ProjectExecuteTimerCardReq req;
};

class FireSender : public std::enable_shared_from_this<FireSender> {
 public:
  // Sends one fire; must not throw.
  using Send = std::function<void(const OutgoingFire&)>;
  // Starts a job of its own (the default runner's Go).
  using Go = std::function<void(wendrel::concurrency::Job)>;

  FireSender(std::size_t max_jobs, std::size_t chunk, Send send, Go go);

  // Queues `fires` and starts another job if fewer than `max_jobs` run.
  // Safe from any thread.
  void Add(std::vector<OutgoingFire> fires);

  std::size_t Jobs() const;
  std::size_t Queued() const;

 private:
  void Drain();

  const std::size_t max_jobs_;
  const std::size_t chunk_;
  const Send send_;
  const Go go_;
  mutable std::mutex mu_;
  std::size_t jobs_ = 0;             // guarded by mu_
  std::deque<OutgoingFire> queued_;  // guarded by mu_
};

}  // namespace quillnest::scheduler
