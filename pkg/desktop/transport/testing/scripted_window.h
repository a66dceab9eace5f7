// A window for the transport's tests: records every event it is given, can
// hold dispatches until the test lets them go, and fires window events on
// request.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/desktop/transport/raw_frame_conn.h"
#include "pkg/desktop/transport/transport_window.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::transport::testing {

struct SeenEvent {
  std::string name;
  std::string data_json;
};

class ScriptedWindow final : public TransportWindow {
 public:
  explicit ScriptedWindow(std::string name, bool reports_events = true)
      : name_(std::move(name)), reports_events_(reports_events) {}

  void DispatchEvent(std::string_view name, std::string data_json) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    {
      const wendrel::concurrency::BlockingScope blocking;
      cv_.wait(lk, [&] { return !blocked_; });
    }
    events_.push_back({std::string(name), std::move(data_json)});
    cv_.notify_all();
  }
  std::string Name() const override { return name_; }
  std::function<void()> Subscribe(WindowEventKind kind, std::function<void()> callback) override {
    if (!reports_events_) return {};
    std::lock_guard lk(mu_);
    const int id = ++next_id_;
    subs_[id] = {kind, std::move(callback)};
    return [this, id] {
      std::lock_guard lk(mu_);
      subs_.erase(id);
    };
  }

  // Holds every dispatch from now on until Unblock.
  void Block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void Unblock() {
    {
      std::lock_guard lk(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` dispatches in all have begun.
  bool AwaitEntered(int n, std::chrono::milliseconds limit = wendrel::concurrency::testing::kSafety) {
    const wendrel::concurrency::BlockingScope blocking;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_ >= n; });
  }
  // Waits until `n` events were delivered; all delivered so far.
  std::vector<SeenEvent> AwaitEvents(std::size_t n) {
    const wendrel::concurrency::BlockingScope blocking;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wendrel::concurrency::testing::kSafety, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<SeenEvent> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Runs the callbacks subscribed to `kind`.
  void Fire(WindowEventKind kind) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, sub] : subs_) {
        if (sub.first == kind) callbacks.push_back(sub.second);
      }
    }
    for (const auto& cb : callbacks) cb();
  }
  std::size_t Subscriptions() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

 private:
  const std::string name_;
  const bool reports_events_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool blocked_ = false;
  int entered_ = 0;
  std::vector<SeenEvent> events_;
  int next_id_ = 0;
  std::map<int, std::pair<WindowEventKind, std::function<void()>>> subs_;
};

// Log lines, from any thread.
class LogLines {
 public:
  LogSink Sink() {
    return [this](std::string_view line) { journal_.Add(std::string(line)); };
  }
  std::vector<std::string> Lines() const { return journal_.Lines(); }
  bool Await(const std::string& line) { return journal_.Await(std::string(kLogTag) + line); }
  int Count(const std::string& line) const { return journal_.Count(std::string(kLogTag) + line); }

 private:
  wendrel::concurrency::testing::Journal journal_;
};

}  // namespace quillnest::desktop::transport::testing
