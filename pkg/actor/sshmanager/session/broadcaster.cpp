// The output fan-out of a shell session.
#include "pkg/actor/sshmanager/session/broadcaster.h"

#include <utility>

#include "wendrel/concurrency/blocking.h"

namespace quillnest::sshmanager::session {

std::optional<Chunk> Subscriber::PopUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (items_.empty() && !closed_) {
    const wendrel::concurrency::BlockingScope blocking;
    cv_.wait_until(lk, deadline, [&] { return !items_.empty() || closed_; });
  }
  if (items_.empty()) return std::nullopt;
  Chunk c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::optional<Chunk> Subscriber::TryPop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  Chunk c = std::move(items_.front());
  items_.pop_front();
  return c;
}

bool Subscriber::Ended() const {
  std::lock_guard lk(mu_);
  return closed_ && items_.empty();
}

void Subscriber::WhenReady(std::function<void()> ready) {
  {
    std::lock_guard lk(mu_);
    if (items_.empty() && !closed_) {
      ready_ = std::move(ready);
      return;
    }
    ready_ = nullptr;
  }
  ready();
}

void Subscriber::ClearReady() {
  std::function<void()> dropped;
  std::lock_guard lk(mu_);
  dropped = std::exchange(ready_, nullptr);
}

bool Subscriber::Offer(const Chunk& c, std::function<void()>& ready) {
  std::lock_guard lk(mu_);
  if (closed_ || items_.size() >= kQueueChunks) return false;
  items_.push_back(c);
  ready = std::exchange(ready_, nullptr);
  cv_.notify_all();
  return true;
}

void Subscriber::CloseQueue(std::function<void()>& ready) {
  std::lock_guard lk(mu_);
  closed_ = true;
  ready = std::exchange(ready_, nullptr);
  cv_.notify_all();
}

void Broadcaster::Write(std::string_view bytes) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    Chunk c = std::make_shared<const std::string>(bytes);
    if (!bytes.empty()) {
      replay_.push_back(c);
      replay_len_ += c->size();
      while (replay_len_ > kReplayBytes && !replay_.empty()) {
        replay_len_ -= replay_.front()->size();
        replay_.pop_front();
      }
      tail_.append(bytes);
      if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    }
    for (auto it = subs_.begin(); it != subs_.end();) {
      std::function<void()> cb;
      if ((*it)->Offer(c, cb)) {
        if (cb) ready.push_back(std::move(cb));
        ++it;
        continue;
      }
      // Full: the reader fell too far behind and is let go.
      (*it)->CloseQueue(cb);
      if (cb) ready.push_back(std::move(cb));
      it = subs_.erase(it);
    }
  }
  for (auto& cb : ready) cb();
}

Broadcaster::Subscription Broadcaster::Subscribe() {
  auto q = std::make_shared<Subscriber>();
  std::lock_guard lk(mu_);
  if (closed_) {
    std::function<void()> none;
    q->CloseQueue(none);
    return {q, {}};
  }
  subs_.insert(q);
  return {q, std::vector<Chunk>(replay_.begin(), replay_.end())};
}

void Broadcaster::Unsubscribe(const SubscriberPtr& queue) {
  std::lock_guard lk(mu_);
  subs_.erase(queue);
}

void Broadcaster::Close() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (const SubscriberPtr& q : subs_) {
      std::function<void()> cb;
      q->CloseQueue(cb);
      if (cb) ready.push_back(std::move(cb));
    }
    subs_.clear();
    replay_.clear();
    replay_len_ = 0;
    tail_.clear();
  }
  for (auto& cb : ready) cb();
}

std::string Broadcaster::Tail() const {
  std::lock_guard lk(mu_);
  return tail_;
}

std::size_t Broadcaster::ReplayBytes() const {
  std::lock_guard lk(mu_);
  return replay_len_;
}

}  // namespace quillnest::sshmanager::session
