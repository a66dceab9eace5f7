// Test stand-ins for the session's tests: an actor context that records its
// log lines and published events and answers service lookups from a table.
// Their members are compiled once, in this library.
#pragma once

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
  void Debug(std::string_view m, const wa::LogArgs& a, std::source_location) override;
  void Info(std::string_view m, const wa::LogArgs& a, std::source_location) override;
  void Warn(std::string_view m, const wa::LogArgs& a, std::source_location) override;
  void Error(std::string_view m, const wa::LogArgs& a, std::source_location) override;

 private:
  void Add(std::string level, std::string_view message, const wa::LogArgs& args);
  std::shared_ptr<Recorded> r_;
};

class RecordingContext final : public wa::ForwardingContext {
 public:
  explicit RecordingContext(std::shared_ptr<Recorded> r = std::make_shared<Recorded>());

  wa::LoggerPtr Logger() override;
  zb::Status EmitEvent(std::string_view kind, const zs::Any& payload) override;
  wa::RefPtr LookupService(std::string_view name) override;
  wendrel::id::ActorID NewID() override;

  const std::shared_ptr<Recorded>& record() const { return r_; }
  std::vector<LogLine> Logs() const;
  std::vector<std::pair<std::string, zs::Any>> Events() const;

  std::map<std::string, wa::RefPtr> services;
  bool refuse_events = false;

 private:
  std::shared_ptr<Recorded> r_;
  std::atomic<int> ids_{0};
};

// A service reference that records what it is sent and answers nothing.
class RecordingRef final : public wa::Ref {
 public:
  wendrel::id::ActorID ID() const override;
  std::optional<std::string> Service() const override;
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>&) const override;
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
                        const zs::Any& payload) override;
  zb::Result<wa::NodePtr> Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                               const std::vector<wendrel::plan::Option>&) override;
  wa::ValuePromise Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                          wa::ChunkFunc) override;
  std::mutex mu;
  std::vector<std::pair<std::string, zs::Any>> calls;
  // Calls that never answered and ended with their caller's context.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);

 private:
  Answer answer_;
};

class PlannerContext final : public wa::ForwardingContext {
 public:
  PlannerContext(std::shared_ptr<RecordingContext> inner, wa::PlannerPtr planner);
  wa::PlannerPtr Planner() override;

 private:
  wa::PlannerPtr planner_;
};

// The text value of a log field, "?" when it is missing or not a text.
std::string Field(const wa::LogArgs& args, std::string_view key);

}  // namespace quillnest::agent::session::testing
