// The spoken-message table: each message id is spoken at most once within
// five minutes of its first speaking, for the newest 256 ids. In memory
// only.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "zarvo/base/time.h"

namespace quillnest::glassinteract {

inline constexpr std::chrono::minutes kSpokenWindow{5};
inline constexpr std::size_t kSpokenCap = 256;

// Thread-safe: Suppress is atomic under the one mutex.
class Spoken {
 public:
  // True when `id` was spoken within the window (the window counts from
  // its first speaking); otherwise remembers it and answers false.
  bool Suppress(zarvo::base::Time now, std::string_view id);

 private:
  std::mutex mu_;
  // Both guarded by mu_.
  std::map<std::string, zarvo::base::Time, std::less<>> seen_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace quillnest::glassinteract
