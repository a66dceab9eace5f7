// Test stand-ins for the session's tests: an actor context that records its
// log lines and published events and answers service lookups from a table.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/id/actor_id.h"
#include <fmt/format.h>

namespace quillnest::agent::session::testing {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

struct LogLine {
  std::string level;
  std::string message;
  wa::LogArgs args;
};

// Shared by the context and the loggers it hands out, so what was recorded outlives either of them
// as long as a test holds the pointer.
struct Recorded {
  std::mutex mu;  // guards everything below
  std::vector<LogLine> logs;
  std::vector<std::pair<std::string, zs::Any>> events;
};

class RecordingLogger final : public wa::Logger {
 public:
  explicit RecordingLogger(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void Debug(std::string_view m, const wa::LogArgs& a, std::source_location) override { Add("debug", m, a); }
  void Info(std::string_view m, const wa::LogArgs& a, std::source_location) override { Add("info", m, a); }
  void Warn(std::string_view m, const wa::LogArgs& a, std::source_location) override { Add("warn", m, a); }
  void Error(std::string_view m, const wa::LogArgs& a, std::source_location) override { Add("error", m, a); }

 private:
  // The four levels end here; the lock lets several threads log at once.
  void Add(std::string level, std::string_view message, const wa::LogArgs& args) {
    std::lock_guard lock(r_->mu);
    r_->logs.push_back({std::move(level), std::string(message), args});
  }
  std::shared_ptr<Recorded> r_;
};

class RecordingContext final : public wa::ForwardingContext {
 public:
  explicit RecordingContext(std::shared_ptr<Recorded> r = std::make_shared<Recorded>())
      : ForwardingContext(wa::testing::NewNiceMockContext()), r_(std::move(r)) {}

  // A new logger on each call, but all write to the same Recorded, so their lines end up in one
  // list in the order they took the lock.
  wa::LoggerPtr Logger() override { return std::make_shared<RecordingLogger>(r_); }
  zb::Status EmitEvent(std::string_view kind, const zs::Any& payload) override {
    // A refused event is not recorded, so Events() shows what the bus accepted.
    if (refuse_events) return zb::Fail(std::string("bus refused"));
    std::lock_guard lock(r_->mu);
    r_->events.emplace_back(std::string(kind), payload);
    return {};
  }
  wa::RefPtr LookupService(std::string_view name) override {
    auto it = services.find(std::string(name));
    return it == services.end() ? nullptr : it->second;
  }
  wendrel::id::ActorID NewID() override {
    // Ids are predictable: the counter as 32 hex digits, so the first ends in 1 and the next in 2.
    // The atomic keeps them distinct across threads.
    return *wendrel::id::Parse(fmt::format("{:032x}", ++ids_));
  }

  const std::shared_ptr<Recorded>& record() const { return r_; }
  // Returns a copy made under the lock, so a test can walk it while other threads still log.
  std::vector<LogLine> Logs() const {
    std::lock_guard lock(r_->mu);
    return r_->logs;
  }
  std::vector<std::pair<std::string, zs::Any>> Events() const {
    std::lock_guard lock(r_->mu);
    return r_->events;
  }

  // Neither this table nor refuse_events is under the mutex; set them before other threads use the
  // context.
  std::map<std::string, wa::RefPtr> services;
  bool refuse_events = false;

 private:
  std::shared_ptr<Recorded> r_;
  std::atomic<int> ids_{0};
};

// The text value of a log field, "?" when it is missing or not a text.
inline std::string Field(const wa::LogArgs& args, std::string_view key) {
  // Arguments alternate key and value, hence the step of 2; the bound i + 1 leaves out a last key
  // that has no value. The first matching pair wins.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* k = args[i].Get<std::string>();
    const std::string* v = args[i + 1].Get<std::string>();
    if (k && v && *k == key) return *v;
  }
  return "?";
}

}  // namespace quillnest::agent::session::testing
