// What the turn engine's tests share: an agent context that records what
// the engine logs and emits, and an engine built from a start request.
// Their members are compiled once, in this library.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  void Debug(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override;
  void Error(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override;
  void Info(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override;
  void Warn(std::string_view m, const wendrel::actor::LogArgs& a, std::source_location) override;

  bool Has(std::string_view line) const;
  std::vector<std::string> Lines() const;

 private:
  void Add(std::string_view level, std::string_view message, const wendrel::actor::LogArgs&);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A planner that makes no calls; tests compare it by identity.
class StubPlanner final : public wendrel::actor::Planner {
 public:
  wendrel::actor::ValuePromise Call(const wendrel::concurrency::ContextPtr&, const wendrel::actor::RefPtr&,
                                    std::string_view, const zarvo::schema::Any&) override;
  zarvo::base::Result<wendrel::actor::NodePtr> Plan(const wendrel::actor::RefPtr&, std::string_view,
                                                    const zarvo::schema::Any&,
                                                    const std::vector<wendrel::plan::Option>&) override;
  wendrel::actor::ValuePromise Stream(const wendrel::concurrency::ContextPtr&, const wendrel::actor::RefPtr&,
                                      std::string_view, const zarvo::schema::Any&, wendrel::actor::ChunkFunc) override;
};

// The agent's context: its own lifecycle, ids counting up, and an event bus
// that records every "step" event, fails the emission numbered
// `fail_emit_at` (1-based) once and every emission of a step event whose
// StepID is `fail_step_id`.
class AgentContext final : public wendrel::actor::ForwardingContext {
 public:
  AgentContext();

  wendrel::concurrency::ContextPtr Lifecycle() override;
  wendrel::concurrency::Signal Done() override;
  wendrel::actor::LoggerPtr Logger() override;
  wendrel::id::ActorID NewID() override;
  zarvo::base::Status EmitEvent(std::string_view kind, const zarvo::schema::Any& payload) override;

  wendrel::actor::PlannerPtr Planner() override;
  zarvo::base::Result<wendrel::actor::RefPtr> Spawn(const wendrel::actor::Props&, std::string_view name) override;

  std::vector<domain::StepEvent> Events() const;
  void EndLifecycle();

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  int fail_emit_at = 0;                // guarded by mu_
  std::string fail_step_id;            // guarded by mu_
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

domain::ChatMessage Message(std::string role, std::string text, std::int32_t idx = 0);

}  // namespace quillnest::agent::testing
