// What the turn engine's tests share: an agent context that records what
// the engine logs and emits, and an engine built from a start request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/agent/turn/turn_engine.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent::testing {

// Log lines as "level message".
class RecordingLogger final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override { Add("debug", m, a); }
  void Error(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override { Add("error", m, a); }
  void Info(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override { Add("info", m, a); }
  void Warn(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override { Add("warn", m, a); }

  bool Has(std::string_view line) const {
    std::lock_guard lk(mu_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string_view level, std::string_view message, const wendrel::actor::LogArgs&) {
    std::lock_guard lk(mu_);
    lines_.push_back(fmt::format("{} {}", level, message));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A planner that makes no calls; tests compare it by identity.
class StubPlanner final : public wendrel::actor::Planner {
 public:
  wendrel::actor::ValuePromise Call(const wendrel::concurrency::ContextPtr&, const wendrel::actor::RefPtr&,
                                    std::string_view, const zarvo::schema::Any&) override {
    return Rejected();
  }
  zarvo::base::Result<wendrel::actor::NodePtr> Plan(const wendrel::actor::RefPtr&, std::string_view,
                                                    const zarvo::schema::Any&,
                                                    const std::vector<wendrel::plan::Option>&) override {
    return zarvo::base::Fail(zarvo::base::Error("no plans"));
  }
  wendrel::actor::ValuePromise Stream(const wendrel::concurrency::ContextPtr&, const wendrel::actor::RefPtr&,
                                      std::string_view, const zarvo::schema::Any&, wendrel::actor::ChunkFunc) override {
    return Rejected();
  }

 private:
  static wendrel::actor::ValuePromise Rejected() {
    return wendrel::actor::ValuePromise([](auto, auto reject) { reject(zarvo::base::Error("no calls")); });
  }
};

// The agent's context: its own lifecycle, ids counting up, and an event bus
// that records every "step" event, fails the emission numbered
// `fail_emit_at` (1-based) once and every emission of a step event whose
// StepID is `fail_step_id`.
class AgentContext final : public wendrel::actor::ForwardingContext {
 public:
  AgentContext() : ForwardingContext(wendrel::actor::testing::NewNiceMockContext()) {
    std::tie(life_, end_life_) = wendrel::concurrency::WithCancel(nullptr);
  }

  wendrel::concurrency::ContextPtr Lifecycle() override { return life_; }
  wendrel::concurrency::Signal Done() override { return done_; }
  wendrel::actor::LoggerPtr Logger() override { return logger; }
  wendrel::id::ActorID NewID() override {
    const int n = ++ids_;
    return *wendrel::id::Parse(fmt::format("{:032x}", 0xabc000 + n));
  }
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override {
    std::lock_guard lk(mu_);
    ++emits_;
    if (emits_ == fail_emit_at) return zarvo::base::Fail(zarvo::base::Error("bus down"));
    if (kind == "step") {
      if (const auto* e = payload.Get<domain::StepEvent>()) {
        if (!fail_step_id.empty() && e->StepID == fail_step_id) return zarvo::base::Fail(zarvo::base::Error("bus down"));
        events_.push_back(*e);
      }
    }
    return {};
  }

  wendrel::actor::PlannerPtr Planner() override { return planner; }
  zarvo::base::Result<wendrel::actor::RefPtr> Spawn(const wendrel::actor::Props&, std::string_view name) override {
    std::lock_guard lk(mu_);
    spawned.push_back(std::string(name));
    return zarvo::base::Fail(zarvo::base::Error("spawn recorded"));
  }

  std::vector<domain::StepEvent> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void EndLifecycle() { end_life_(); }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  int fail_emit_at = 0;      // guarded by mu_
  std::string fail_step_id;  // guarded by mu_
  wendrel::actor::PlannerPtr planner;  // set before use
  std::vector<std::string> spawned;    // guarded by mu_

 private:
  mutable std::mutex mu_;
  wendrel::concurrency::ContextPtr life_;
  wendrel::concurrency::CancelFunc end_life_;
  const wendrel::concurrency::Signal done_;
  std::atomic<int> ids_{0};
  int emits_ = 0;
  std::vector<domain::StepEvent> events_;
};

inline domain::ChatMessage Message(std::string role, std::string text, std::int32_t idx = 0) {
  domain::ChatMessage m;
  m.Role = std::move(role);
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  m.Content.push_back(std::move(b));
  m.Idx = idx;
  return m;
}

}  // namespace quillnest::agent::testing
