// The fan-out of one shell's output: every reader gets every chunk written
// after it subscribed, and a new reader first gets a replay of the most
// recent output.
//
// Guarantees:
//   - the replay holds whole chunks, newest last, at most 64 KiB in all; a
//     single write larger than that leaves it empty;
//   - subscribing hands out the replay and registers the queue in one step
//     under the lock, so no chunk is lost or doubled between the two;
//   - Write never waits for a reader: a reader with 256 chunks waiting is
//     dropped and its queue closed, so a slow reader ends instead of
//     slowing the shell;
//   - after Close nothing is kept and every queue is closed.
//
// Concurrency: the broadcaster's `mu_` guards its queues, replay and tail;
// each queue has its own lock, taken after the broadcaster's. Ready
// callbacks run after both are released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::sshmanager::session {

inline constexpr std::size_t kReplayBytes = 65536;
inline constexpr std::size_t kQueueChunks = 256;
// How much of the latest output is kept to recognise a prompt.
inline constexpr std::size_t kTailBytes = 256;

// Chunks are never changed once written, so queues and replays share them.
using Chunk = std::shared_ptr<const std::string>;

// One reader's queue of chunks.
class Subscriber {
 public:
  // The next chunk, waiting until `deadline` at most: nullopt when none
  // came in time or the queue is closed and empty (Ended tells which).
  std::optional<Chunk> PopUntil(std::chrono::steady_clock::time_point deadline);
  std::optional<Chunk> TryPop();
  // Closed and drained: no chunk will come any more.
  bool Ended() const;
  // Runs `ready` once, as soon as a chunk waits or the queue is closed (at
  // once, on this thread, when that is so already). A second call replaces
  // a callback that has not run.
  void WhenReady(std::function<void()> ready);
  // Drops a callback that has not run.
  void ClearReady();

 private:
  friend class Broadcaster;
  // False when the queue is full or closed.
  bool Offer(const Chunk& c, std::function<void()>& ready);
  void CloseQueue(std::function<void()>& ready);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> items_;      // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::function<void()> ready_;  // guarded by mu_
};

using SubscriberPtr = std::shared_ptr<Subscriber>;

class Broadcaster {
 public:
  // Keeps a copy of `bytes` for the replay and offers it to every reader.
  // Never fails and never waits.
  void Write(std::string_view bytes);

  struct Subscription {
    SubscriberPtr queue;
    std::vector<Chunk> replay;  // oldest first
  };
  // A new queue and the replay as it stands; after Close, a closed queue
  // and no replay.
  Subscription Subscribe();
  // Forgets the queue without closing it.
  void Unsubscribe(const SubscriberPtr& queue);
  // Closes every queue and drops the replay. Idempotent.
  void Close();

  // The last bytes written, at most kTailBytes.
  std::string Tail() const;
  std::size_t ReplayBytes() const;

 private:
  mutable std::mutex mu_;
  std::set<SubscriberPtr> subs_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::deque<Chunk> replay_;      // guarded by mu_
  std::size_t replay_len_ = 0;    // guarded by mu_
  std::string tail_;              // guarded by mu_
};

}  // namespace quillnest::sshmanager::session
