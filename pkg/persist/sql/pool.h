// A bounded pool of database connections: at most `max_open` exist at
// once (callers beyond that wait for one to come back), at most `max_idle`
// are kept while unused, and a connection is retired `max_lifetime` after
// it was opened or `max_idle_time` after it was last given back. A lost
// connection is dropped instead of kept.
//
// mu_ guards every member below it; connections are opened and closed
// outside it, so a slow server never blocks the pool itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/persist/sql/sql_persist.h"

namespace quillnest::persist::sql {

struct PoolLimits {
  int max_open = 16;
  int max_idle = 4;
  std::chrono::seconds max_lifetime{300};
  std::chrono::seconds max_idle_time{120};
};

class Pool {
 public:
  using Dial = std::function<zarvo::base::Result<std::unique_ptr<Conn>>()>;
  using Clock = std::chrono::steady_clock;

  // A connection on loan; gives it back to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, Clock::time_point opened)
        : pool_(pool), conn_(std::move(conn)), opened_(opened) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point opened_;
  };

  explicit Pool(Dial dial, PoolLimits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while fewer than max_open exist, or the
  // next one given back. Fails once the pool is closed or when dialling fails.
  zarvo::base::Result<Lease> Acquire();
  // Closes the idle connections and refuses further loans; connections on
  // loan are closed as they come back.
  void Close();

  int open_count();
  int idle_count();

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point opened;
    Clock::time_point idle_since;
  };
  void Release(std::unique_ptr<Conn> conn, Clock::time_point opened);

  const Dial dial_;
  const PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable returned_;  // signalled when a connection comes back or a slot frees
  std::deque<Idle> idle_;             // guarded by mu_; most recently returned at the back
  int open_ = 0;                      // guarded by mu_; on loan + idle + being dialled
  bool closed_ = false;               // guarded by mu_
};

}  // namespace quillnest::persist::sql
