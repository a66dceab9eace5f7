// Paces the fires that the wheel's callbacks post to the scheduler's owner
// lane. That lane queues a bounded number of calls and drops what comes
// past it, and thousands of entries may come due in the same second (every
// card at 09:00), so at most `limit` fires are posted and not yet handled;
// the others wait here in the order they came due. The handler of a posted
// fire takes every waiting one along (Handled), so a burst is worked off in
// a few owner-lane steps instead of one posted call per entry.
//
// A post that the lane drops although it was accepted is never handled and
// holds its place for good; the limit leaves room enough for other calls
// that this takes more queued calls than the scheduler ever receives.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/domain/gen/project_part2.h"

namespace quillnest::scheduler {

class FirePacer {
 public:
  // Sends one fire; false when it could not be sent at all.
  using Post = std::function<bool(const domain::ProjectExecuteTimerCardReq&)>;

  FirePacer(std::size_t limit, Post post);

  // A node came due: posts its fire now, or keeps it until a posted one is
  // handled. Safe from any thread.
  void Due(domain::ProjectExecuteTimerCardReq req);
  // A posted fire has reached its handler: frees its place and hands over
  // every fire kept meanwhile, oldest first, for that handler to handle
  // with it. Each kept fire is handed over once.
  std::vector<domain::ProjectExecuteTimerCardReq> Handled();

  std::size_t InFlight() const;
  std::size_t Waiting() const;

 private:
  // Posts `req`, and the next kept ones while posts fail.
  void Send(domain::ProjectExecuteTimerCardReq req);

  const std::size_t limit_;
  const Post post_;
  mutable std::mutex mu_;
  std::size_t in_flight_ = 0;                               // guarded by mu_
  std::deque<domain::ProjectExecuteTimerCardReq> waiting_;  // guarded by mu_
};

}  // namespace quillnest::scheduler
