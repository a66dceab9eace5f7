// The one interaction a turn waits for, a question to the user or a
// permission request, and the answer to it.
//
// What a caller may assume: an answer is kept only when it names the
// request the slot expects, and only the first such answer is kept (a
// stray, late or repeated answer never replaces it); Expect forgets any
// earlier request and answer and gives a fresh Ready signal, which is set
// once the answer is stored; Take hands the answer over once and stops
// waiting.
//
// Locks: `mu_` guards every member; the signal is set after it is
// released. Safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wendrel/concurrency/signal.h"

namespace quillnest::agent::turn {

class InteractionSlot {
 public:
  // Starts waiting for the answer to `request_id`, dropping any earlier one.
  void Expect(std::string request_id);
  // Stores the answer to the expected request; false when it was refused.
  bool Receive(std::string_view request_id, std::string answer);
  // Set once an answer is stored; a fresh signal per expected request.
  wendrel::concurrency::Signal Ready() const;
  // Takes the stored answer and stops waiting; nullopt when none came.
  std::optional<std::string> Take();
  // The request waited for; empty when none is.
  std::string Expected() const;

 private:
  mutable std::mutex mu_;
  std::string request_id_;              // guarded by mu_; empty: none expected
  std::optional<std::string> answer_;   // guarded by mu_
  wendrel::concurrency::Signal ready_;  // guarded by mu_; set once answer_ is stored
};

}  // namespace quillnest::agent::turn
