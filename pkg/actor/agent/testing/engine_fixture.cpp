#include "pkg/actor/agent/testing/engine_fixture.h"

#include <fmt/format.h>

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

void RecordingLogger::Debug(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("debug", m, a); }
void RecordingLogger::Error(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("error", m, a); }
void RecordingLogger::Info(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("info", m, a); }
void RecordingLogger::Warn(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("warn", m, a); }

bool RecordingLogger::Has(std::string_view line) const {
  std::lock_guard lk(mu_);
  for (const std::string& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void RecordingLogger::Add(std::string_view level, std::string_view message, const wa::LogArgs&) {
  std::lock_guard lk(mu_);
  lines_.push_back(fmt::format("{} {}", level, message));
}

namespace {

wa::ValuePromise Rejected() {
  return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no calls")); });
}

}  // namespace

wa::ValuePromise StubPlanner::Call(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&) {
  return Rejected();
}

zb::Result<wa::NodePtr> StubPlanner::Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                                          const std::vector<wendrel::plan::Option>&) {
  return zb::Fail(zb::Error("no plans"));
}

wa::ValuePromise StubPlanner::Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                                     wa::ChunkFunc) {
  return Rejected();
}

AgentContext::AgentContext() : ForwardingContext(wa::testing::NewNiceMockContext()) {
  std::tie(life_, end_life_) = wc::WithCancel(nullptr);
}

wc::ContextPtr AgentContext::Lifecycle() { return life_; }
wc::Signal AgentContext::Done() { return done_; }
wa::LoggerPtr AgentContext::Logger() { return logger; }

wendrel::id::ActorID AgentContext::NewID() {
  const int n = ++ids_;
  return *wendrel::id::Parse(fmt::format("{:032x}", 0xabc000 + n));
}

zb::Status AgentContext::EmitEvent(std::string_view kind, const zs::Any& payload) {
  std::lock_guard lk(mu_);
  ++emits_;
  if (emits_ == fail_emit_at) return zb::Fail(zb::Error("bus down"));
  if (kind == "step") {
    if (const auto* e = payload.Get<domain::StepEvent>()) {
      if (!fail_step_id.empty() && e->StepID == fail_step_id) return zb::Fail(zb::Error("bus down"));
      events_.push_back(*e);
    }
  }
  return {};
}

wa::PlannerPtr AgentContext::Planner() { return planner; }

zb::Result<wa::RefPtr> AgentContext::Spawn(const wa::Props&, std::string_view name) {
  std::lock_guard lk(mu_);
  spawned.push_back(std::string(name));
  return zb::Fail(zb::Error("spawn recorded"));
}

std::vector<domain::StepEvent> AgentContext::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

void AgentContext::EndLifecycle() { end_life_(); }

domain::ChatMessage Message(std::string role, std::string text, std::int32_t idx) {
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
