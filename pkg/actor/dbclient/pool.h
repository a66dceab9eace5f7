// The data-store client's connection pool: one open connection per profile
// and database key, reused until it has been idle for 300 seconds.
//
// Idle connections are reaped at the start of every Get, for whatever
// profile (there is no timer). A connection is also replaced when the
// profile's settings or secrets changed since it was dialled (its
// fingerprint differs), so a new password counts at once. Dials run
// outside the lock; when two calls dial one key at once, the first to
// store wins and the other's connection is closed.
//
// mu_ guards entries_; connections are closed after it is released.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/dbclient/backend/conn.h"

namespace quillnest::dbclient {

inline constexpr std::chrono::seconds kIdleLimit{300};

class Pool {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Now = std::function<Time()>;
  using Dial = std::function<zarvo::base::Result<std::shared_ptr<backend::Conn>>()>;

  explicit Pool(Now now);
  ~Pool();

  // The pooled connection of (profile, db key), or a new one from `dial`.
  // A dial error is returned and nothing is kept.
  zarvo::base::Result<std::shared_ptr<backend::Conn>> Get(const std::string& profile_id, const std::string& db_key,
                                                          std::size_t fingerprint, const Dial& dial);
  // Closes every connection of the profile, whatever its database key.
  void CloseProfile(const std::string& profile_id);
  // Closes everything; the first close error.
  zarvo::base::Status CloseAll();

  std::size_t size() const;

 private:
  struct Entry {
    std::string profile_id;
    std::string db_key;
    std::shared_ptr<backend::Conn> conn;
    std::size_t fingerprint = 0;
    Time last_used{};
  };
  // REQUIRES: mu_ held. Moves the entries idle for longer than the limit
  // into `out`.
  void ReapLocked(Time now, std::vector<std::shared_ptr<backend::Conn>>& out);

  const Now now_;
  mutable std::mutex mu_;
  // By (profile id, database key): a pair, so no id and key can pass for
  // another.
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // guarded by mu_
};

}  // namespace quillnest::dbclient
