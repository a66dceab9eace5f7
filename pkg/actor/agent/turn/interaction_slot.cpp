// The interaction a turn waits for and its answer.
#include "pkg/actor/agent/turn/interaction_slot.h"

#include <utility>

namespace quillnest::agent::turn {

// Pairs one expected request id with at most one stored answer under a single mutex. Expect arms
// the pair, Receive fills it and wakes the waiters, and Take empties it, after which Receive
// refuses everything until the next Expect.
void InteractionSlot::Expect(std::string request_id) {
  std::lock_guard lk(mu_);
  request_id_ = std::move(request_id);
  answer_.reset();
  ready_ = wendrel::concurrency::Signal();
}

std::string InteractionSlot::Expected() const {
  std::lock_guard lk(mu_);
  return request_id_;
}

bool InteractionSlot::Receive(std::string_view request_id, std::string answer) {
  std::optional<wendrel::concurrency::Signal> ready;
  {
    std::lock_guard lk(mu_);
    if (!request_id_.empty() && request_id == request_id_ && !answer_) {
      answer_ = std::move(answer);
      ready = ready_;
    }
  }
  if (!ready) return false;
  // This is the signal copied together with the stored answer, so an Expect that slips in after
  // the unlock keeps its own new signal unset.
  ready->Notify();
  return true;
}

wendrel::concurrency::Signal InteractionSlot::Ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}

std::optional<std::string> InteractionSlot::Take() {
  std::lock_guard lk(mu_);
  if (!answer_) return std::nullopt;
  std::optional<std::string> answer = std::exchange(answer_, std::nullopt);
  request_id_.clear();
  return answer;
}

}  // namespace quillnest::agent::turn
