// The table of failed sign-ins and the waits they impose.
#include "pkg/auth/sign_in_throttle.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillnest::auth {

// Keeps, per key, a count of failures in a row and the earliest time of the next attempt. Wait
// only reads that time, Failed pushes it forward and Succeeded drops the key; Refusal turns a wait
// into an error that still matches kErrTooManySignIns. One lock spans each table operation.
const zarvo::base::Error& kErrTooManySignIns = *new zarvo::base::Error("too many failed sign-ins");

SignInThrottle::SignInThrottle(Options options) : options_(options) {}

std::chrono::milliseconds SignInThrottle::Wait(std::string_view key, zarvo::base::Time now) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now < it->second.not_before)) return std::chrono::milliseconds::zero();
  // Rounded up, since a remainder under a millisecond would otherwise read as zero, which means
  // "may try".
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.not_before.Sub(now));
}

zarvo::base::Error SignInThrottle::Refusal(std::chrono::milliseconds wait) {
  const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  return zarvo::base::Error::Wrap(fmt::format("{}: try again in {}s", kErrTooManySignIns.Text(), seconds),
                                  kErrTooManySignIns);
}

void SignInThrottle::Failed(std::string_view key, zarvo::base::Time now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= options_.max_keys) {
      // Keys whose last wait ended longer ago than the longest wait would
      // start from the first delay anyway soon enough; they make room.
      std::erase_if(entries_, [&](const auto& e) { return e.second.not_before.Add(options_.max_delay) < now; });
      if (entries_.size() >= options_.max_keys) return;
    }
    it = entries_.emplace(std::string(key), Entry{}).first;
  }
  Entry& e = it->second;
  e.failures = std::min(e.failures + 1, 62);
  std::chrono::milliseconds wait = options_.delay;
  // Stops doubling at the cap, so the product cannot run away. With 1s and a cap of 10s, the fifth
  // failure reaches 16s here and is cut to 10s below.
  for (int i = 1; i < e.failures && wait < options_.max_delay; ++i) wait *= 2;
  e.not_before = now.Add(std::min(wait, options_.max_delay));
}

void SignInThrottle::Succeeded(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

}  // namespace quillnest::auth
