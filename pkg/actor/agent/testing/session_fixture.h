// Test stand-ins for the session's tests: an actor context that records its
// log lines and published events and answers service lookups from a table.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/ref.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent::session::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

struct LogLine {
  std::string level;
  std::string message;
  wa::LogArgs args;
};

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

  wa::LoggerPtr Logger() override { return std::make_shared<RecordingLogger>(r_); }
  zb::Status EmitEvent(std::string_view kind, const zs::Any& payload) override {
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
    return *wendrel::id::Parse(fmt::format("{:032x}", ++ids_));
  }

  const std::shared_ptr<Recorded>& record() const { return r_; }
  std::vector<LogLine> Logs() const {
    std::lock_guard lock(r_->mu);
    return r_->logs;
  }
  std::vector<std::pair<std::string, zs::Any>> Events() const {
    std::lock_guard lock(r_->mu);
    return r_->events;
  }

  std::map<std::string, wa::RefPtr> services;
  bool refuse_events = false;

 private:
  std::shared_ptr<Recorded> r_;
  std::atomic<int> ids_{0};
};

// A service reference that records what it is sent and answers nothing.
class RecordingRef final : public wa::Ref {
 public:
  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>&) const override {
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(call_id), payload);
    return wa::CallPtr();
  }
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, zs::Any>> calls;
};

// A planner whose calls answer at once, fail, or never answer (they end
// when the caller's context does).
class FakePlanner final : public wa::Planner {
 public:
  enum class Answer { kOk, kFail, kNever };
  explicit FakePlanner(Answer a) : answer_(a) {}
  wa::ValuePromise Call(const wc::ContextPtr& ctx, const wa::RefPtr&, std::string_view call_id,
                        const zs::Any& payload) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(call_id), payload);
    }
    const Answer a = answer_;
    return wa::ValuePromise([a, ctx, ended = ended](auto resolve, auto reject) {
      if (a == Answer::kOk) return resolve(zs::Any());
      if (a == Answer::kFail) return reject(zb::Error("interfacemanager.control: no window"));
      ctx->Done().Wait();
      ++*ended;
      reject(zb::Error("context deadline exceeded"));
    });
  }
  zb::Result<wa::NodePtr> Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                               const std::vector<wendrel::plan::Option>&) override {
    return zb::Fail(std::string("no plans"));
  }
  wa::ValuePromise Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                          wa::ChunkFunc) override {
    return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
  }
  std::mutex mu;
  std::vector<std::pair<std::string, zs::Any>> calls;
  // Calls that never answered and ended with their caller's context.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

 private:
  Answer answer_;
};

class PlannerContext final : public wa::ForwardingContext {
 public:
  PlannerContext(std::shared_ptr<RecordingContext> inner, wa::PlannerPtr planner)
      : ForwardingContext(inner), planner_(std::move(planner)) {}
  wa::PlannerPtr Planner() override { return planner_; }

 private:
  wa::PlannerPtr planner_;
};

// The text value of a log field, "?" when it is missing or not a text.
inline std::string Field(const wa::LogArgs& args, std::string_view key) {
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* k = args[i].Get<std::string>();
    const std::string* v = args[i + 1].Get<std::string>();
    if (k && v && *k == key) return *v;
  }
  return "?";
}

}  // namespace quillnest::agent::session::testing
