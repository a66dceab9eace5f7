// What tests of concurrent code share: a bound on every wait, a polling wait
// with that bound, a journal of what happened in which order, a gate that
// holds threads until the test opens it, and an order check for what a
// concurrent reader saw. Each wait gives up after kSafety so that a broken
// test fails instead of hanging, and tells the runner it blocks (as every
// wait of the runtime does), so that a test job waiting here never holds up
// the work it waits for.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/blocking.h"

namespace wendrel::concurrency::testing {

// Long enough never to matter; only keeps a broken test from hanging.
inline constexpr std::chrono::seconds kSafety{30};

// Waits (polling) until `done` holds, at most `limit`; whether it did.
template <class Pred>
bool Eventually(Pred done, std::chrono::steady_clock::duration limit = kSafety) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const BlockingScope blocking;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lines in the order they were added, from any thread.
class Journal {
 public:
  void Add(std::string line) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until `line` has been added.
  bool Await(const std::string& line) {
    const BlockingScope blocking;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kSafety, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  int Count(const std::string& line) const {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A gate threads pass through: closed, it holds them until opened.
class Gate {
 public:
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    const BlockingScope blocking;
    cv_.wait(lk, [&] { return open_; });
  }
  // Waits until `n` threads in all have reached the gate.
  bool AwaitEntered(int n) {
    const BlockingScope blocking;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kSafety, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;  // guards open_ and entered_
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

// Succeeds when `seen` is not empty and each value is above the one before.
// An empty list fails: a reader that saw nothing proves no order.
template <class T>
::testing::AssertionResult StrictlyIncreasing(const std::vector<T>& seen) {
  if (seen.empty()) return ::testing::AssertionFailure() << "nothing was seen";
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (!(seen[i - 1] < seen[i])) {
      return ::testing::AssertionFailure() << "at " << i << ": " << seen[i] << " follows " << seen[i - 1];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace wendrel::concurrency::testing
