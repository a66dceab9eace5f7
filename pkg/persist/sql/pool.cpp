#include "pkg/persist/sql/pool.h"

#include <utility>
#include <vector>

namespace quillnest::persist::sql {

using zarvo::base::Fail;
using zarvo::base::Result;

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), opened_(other.opened_) {}

Pool::Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_), opened_);
}

Pool::Pool(Dial dial, PoolLimits limits) : dial_(std::move(dial)), limits_(limits) {}

Pool::~Pool() { Close(); }

Result<Pool::Lease> Pool::Acquire() {
  std::vector<std::unique_ptr<Conn>> retired;  // closed after the lock is let go
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail("sql: database is closed");
    const auto now = Clock::now();
    while (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      if (now - entry.opened >= limits_.max_lifetime || now - entry.idle_since >= limits_.max_idle_time) {
        retired.push_back(std::move(entry.conn));
        --open_;
        continue;
      }
      lock.unlock();
      retired.clear();
      return Lease(this, std::move(entry.conn), entry.opened);
    }
    if (open_ < limits_.max_open) break;
    returned_.wait(lock);
  }
  ++open_;  // the slot is ours while we dial
  lock.unlock();
  retired.clear();
  auto conn = dial_();
  if (!conn) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return Fail(conn.error());
  }
  return Lease(this, std::move(*conn), Clock::now());
}

void Pool::Release(std::unique_ptr<Conn> conn, Clock::time_point opened) {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  if (closed_ || conn->Broken() || now - opened >= limits_.max_lifetime ||
      static_cast<int>(idle_.size()) >= limits_.max_idle) {
    --open_;
    lock.unlock();
    returned_.notify_one();
    conn.reset();
    return;
  }
  idle_.push_back(Idle{std::move(conn), opened, now});
  lock.unlock();
  returned_.notify_one();
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  returned_.notify_all();
}

int Pool::open_count() {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::idle_count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace quillnest::persist::sql
