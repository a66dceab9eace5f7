// Growing waits after failed sign-ins, kept per key: an account's name in
// the accounts service, a client's address at the gateway.
//
// After the n-th failure in a row a key must wait delay * 2^(n-1) (at most
// max_delay) before its next attempt counts; an attempt made sooner is
// refused at once, without checking the password, so guessing costs time
// and no thread ever sleeps for it. A success forgets the key. At most
// max_keys keys are kept: past that, keys whose wait ended long ago go
// first, and a key that finds no room is not slowed down by this table
// (the other table still is).
//
// Thread-safe: one mutex around the table. Times come from the caller (its
// clock), so tests drive it with a fake one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::auth {

// "too many failed sign-ins", wrapped as "too many failed sign-ins: try again
// in <n>s" by Refusal.
extern const zarvo::base::Error& kErrTooManySignIns;

class SignInThrottle {
 public:
  struct Options {
    std::chrono::milliseconds delay{1000};
    std::chrono::milliseconds max_delay{std::chrono::minutes(5)};
    std::size_t max_keys = 10'000;
  };
  explicit SignInThrottle(Options options);

  // How long `key` must still wait at `now` (zero: it may try).
  std::chrono::milliseconds Wait(std::string_view key, zarvo::base::Time now) const;
  // The refusal for an attempt that came `wait` too early.
  static zarvo::base::Error Refusal(std::chrono::milliseconds wait);
  // Records a failed attempt of `key` at `now`.
  void Failed(std::string_view key, zarvo::base::Time now);
  // Forgets `key`: its next failure starts from the first delay again.
  void Succeeded(std::string_view key);

 private:
  struct Entry {
    int failures = 0;
    zarvo::base::Time not_before;
  };
  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace quillnest::auth
