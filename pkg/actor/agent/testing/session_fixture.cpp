#include "pkg/actor/agent/testing/session_fixture.h"

#include <fmt/format.h>

namespace quillnest::agent::session::testing {

void RecordingLogger::Debug(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("debug", m, a); }
void RecordingLogger::Info(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("info", m, a); }
void RecordingLogger::Warn(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("warn", m, a); }
void RecordingLogger::Error(std::string_view m, const wa::LogArgs& a, std::source_location) { Add("error", m, a); }

void RecordingLogger::Add(std::string level, std::string_view message, const wa::LogArgs& args) {
  std::lock_guard lock(r_->mu);
  r_->logs.push_back({std::move(level), std::string(message), args});
}

RecordingContext::RecordingContext(std::shared_ptr<Recorded> r)
    : ForwardingContext(wa::testing::NewNiceMockContext()), r_(std::move(r)) {}

wa::LoggerPtr RecordingContext::Logger() { return std::make_shared<RecordingLogger>(r_); }

zb::Status RecordingContext::EmitEvent(std::string_view kind, const zs::Any& payload) {
  if (refuse_events) return zb::Fail(std::string("bus refused"));
  std::lock_guard lock(r_->mu);
  r_->events.emplace_back(std::string(kind), payload);
  return {};
}

wa::RefPtr RecordingContext::LookupService(std::string_view name) {
  auto it = services.find(std::string(name));
  return it == services.end() ? nullptr : it->second;
}

wendrel::id::ActorID RecordingContext::NewID() { return *wendrel::id::Parse(fmt::format("{:032x}", ++ids_)); }

std::vector<LogLine> RecordingContext::Logs() const {
  std::lock_guard lock(r_->mu);
  return r_->logs;
}

std::vector<std::pair<std::string, zs::Any>> RecordingContext::Events() const {
  std::lock_guard lock(r_->mu);
  return r_->events;
}

wendrel::id::ActorID RecordingRef::ID() const { return {}; }
std::optional<std::string> RecordingRef::Service() const { return std::nullopt; }

zb::Result<wa::CallPtr> RecordingRef::Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                             const std::vector<wendrel::message::Headers>&) const {
  std::lock_guard lock(mu);
  calls.emplace_back(std::string(call_id), payload);
  return wa::CallPtr();
}

wa::ValuePromise FakePlanner::Call(const wc::ContextPtr& ctx, const wa::RefPtr&, std::string_view call_id,
                                   const zs::Any& payload) {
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

zb::Result<wa::NodePtr> FakePlanner::Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                                          const std::vector<wendrel::plan::Option>&) {
  return zb::Fail(std::string("no plans"));
}

wa::ValuePromise FakePlanner::Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                                     wa::ChunkFunc) {
  return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
}

PlannerContext::PlannerContext(std::shared_ptr<RecordingContext> inner, wa::PlannerPtr planner)
    : ForwardingContext(inner), planner_(std::move(planner)) {}

wa::PlannerPtr PlannerContext::Planner() { return planner_; }

std::string Field(const wa::LogArgs& args, std::string_view key) {
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* k = args[i].Get<std::string>();
    const std::string* v = args[i + 1].Get<std::string>();
    if (k && v && *k == key) return *v;
  }
  return "?";
}

}  // namespace quillnest::agent::session::testing
