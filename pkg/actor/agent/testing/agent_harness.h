// What the agent's steering and history tests share: an agent started over
// a session folder and called on its handlers directly, with a context that
// records what it schedules, a parent, actors by id and a destroy that is
// only counted, and actor references that record calls and answer them from
// a table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::TempDir;
using session::testing::RecordingContext;

inline constexpr std::string_view kParentID = "00000000000000000000000000000abc";

// A reply stream carrying one value.
class ValueStream final : public wendrel::invoke::Stream {
 public:
  explicit ValueStream(zs::Any value) : value_(std::move(value)) {}
  zb::Status Close() override { return {}; }
  zb::Result<zs::Any> Recv() override {
    if (sent_) return zb::Fail(zb::kEOF);
    sent_ = true;
    return value_;
  }
  zb::Result<std::string> RecvRaw() override { return zb::Fail(zb::kEOF); }

 private:
  zs::Any value_;
  bool sent_ = false;
};

// An actor reference that records its calls and answers them from a table;
// a call without an entry gets no handle.
class FakeRef final : public wa::Ref {
 public:
  explicit FakeRef(std::string_view id = kParentID) : id_(*wendrel::id::Parse(id)) {}
  wendrel::id::ActorID ID() const override { return id_; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>&) const override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::string(call_id), payload);
    auto it = replies.find(std::string(call_id));
    if (it == replies.end()) return wa::CallPtr();
    return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeUnary),
                                    std::make_shared<ValueStream>(it->second));
  }
  std::vector<std::string> CallIDs() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, payload] : calls_) out.push_back(id);
    return out;
  }
  std::vector<std::pair<std::string, zs::Any>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::map<std::string, zs::Any> replies;  // set before use

 private:
  wendrel::id::ActorID id_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, zs::Any>> calls_;
};

// The agent's context: registrations accepted, self calls recorded, a
// parent, actors by id and a destroy that is only counted.
class SteerContext final : public wa::ForwardingContext {
 public:
  explicit SteerContext(std::shared_ptr<RecordingContext> inner) : ForwardingContext(inner), rec(std::move(inner)) {}
  zb::Status Register(std::string_view, wa::Handler, const wa::RegisterOptions&) override { return {}; }
  zb::Status RegisterLoop(std::string_view, wa::HandlerMode) override { return {}; }
  zb::Status RegisterEventKind(std::string_view, const zs::Any&, const wa::RegisterOptions&) override { return {}; }
  zb::Status After(wc::Duration, std::string_view call_id, const zs::Any& payload) override {
    std::lock_guard lock(mu_);
    if (refuse_after) return zb::Fail(std::string("timer gone"));
    if (const auto* req = payload.Get<StartTurnInternalReq>(); req && call_id == kCallStartTurnInternal) {
      starts_.push_back(*req);
    }
    return {};
  }
  wa::RefPtr Parent() override { return parent; }
  wc::Signal Done() override { return done; }
  wa::RefPtr LookupID(const wendrel::id::ActorID& id) override {
    auto it = actors.find(id.String());
    return it == actors.end() ? nullptr : it->second;
  }
  zb::Status Destroy(const wa::RefPtr&) override {
    ++destroyed;
    return {};
  }
  std::vector<StartTurnInternalReq> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  bool HasLog(std::string_view message) const {
    for (const session::testing::LogLine& l : rec->Logs()) {
      if (l.message == message) return true;
    }
    return false;
  }
  // The step and turn events published, by kind.
  std::vector<domain::StepEvent> StepEvents() const {
    std::vector<domain::StepEvent> out;
    for (const auto& [kind, payload] : rec->Events()) {
      if (const auto* e = payload.Get<domain::StepEvent>()) out.push_back(*e);
    }
    return out;
  }
  std::vector<std::string> TurnEventKinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, payload] : rec->Events()) {
      if (const auto* e = payload.Get<domain::TurnEvent>()) out.push_back(e->Kind);
    }
    return out;
  }

  std::shared_ptr<RecordingContext> rec;
  wa::RefPtr parent;
  wc::Signal done;  // the actor's end, set by the test
  std::map<std::string, wa::RefPtr> actors;
  bool refuse_after = false;  // guarded by mu_ once the agent runs
  std::atomic<int> destroyed{0};

 private:
  mutable std::mutex mu_;
  std::vector<StartTurnInternalReq> starts_;  // guarded by mu_
};

// What the steering hooks were called with.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "name:argument"
  void Add(std::string entry) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(entry));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// One started agent over a session folder in `dir`.
struct Harness {
  // `start` false: the agent is made but not started (Start does it).
  // `edit` changes the configuration before the agent is made.
  explicit Harness(const TempDir& dir, bool child = false, bool with_terminate = true, bool start = true,
                   const std::function<void(Actor::Config&)>& edit = {})
      : rec(std::make_shared<RecordingContext>()), ctx(std::make_shared<SteerContext>(rec)) {
    Actor::Config cfg;
    cfg.identity = session::Identity{std::string(kActorID), "Scout", "coder", child};
    cfg.workspace_id = "ws-1";
    if (!child) cfg.store = FileStore(dir);
    cfg.actor_data_dir = dir / ".actors";
    if (edit) edit(cfg);
    agent = std::make_unique<Actor>(std::move(cfg));
    SteerHooks hooks;
    auto log = hooks_log;
    hooks.cancel_dream = [log](const wa::ContextPtr&, std::string_view text) { log->Add("dream:" + std::string(text)); };
    if (with_terminate) hooks.terminate_self = [log](const wa::ContextPtr&) { log->Add("terminate:"); };
    hooks.resolve_goal_submit = [log](const wa::ContextPtr&, std::string_view a) { log->Add("goal:" + std::string(a)); };
    hooks.resolve_plan_approval = [log](const wa::ContextPtr&, std::string_view a) { log->Add("plan:" + std::string(a)); };
    agent->Run().SetSteerHooks(std::move(hooks));
    if (start) Start();
  }
  void Start() { EXPECT_TRUE(agent->OnStart(ctx)); }

  // A turn record appended, `state` and optional fields as given.
  void AddTurn(std::string id, std::string role, std::string state, std::int64_t order = 0) {
    std::lock_guard lock(agent->Session().Mutex());
    domain::Turn t;
    t.ID = std::move(id);
    t.Role = std::move(role);
    t.State = std::move(state);
    t.TurnOrder = order;
    agent->Session().Record().Turns().Turns.push_back(std::move(t));
  }
  // A running assistant turn made the active one, without steps of its own.
  void RunningTurn(std::string id, std::int64_t order = 3) {
    AddTurn(id, "assistant", "running", order);
    agent->SetActiveTurnRef(id);
    agent->SetActiveTurnOrder(order);
    std::lock_guard lock(agent->Session().Mutex());
    session::LiveTurnStatus& status = agent->Session().Record().Status();
    status.TurnID = id;
    status.State = "running";
    status.StartStepCount = static_cast<int>(agent->Session().Record().Steps().size());
  }
  std::optional<domain::Turn> TurnRecord(std::string_view id) {
    std::lock_guard lock(agent->Session().Mutex());
    for (const domain::Turn& t : agent->Session().Record().Turns().Turns) {
      if (t.ID == id) return t;
    }
    return std::nullopt;
  }
  std::vector<domain::Step> Steps() {
    std::lock_guard lock(agent->Session().Mutex());
    return agent->Session().Record().Steps();
  }
  void SetPending(session::PendingInteraction pi) {
    std::lock_guard lock(agent->Session().Mutex());
    agent->Session().Document().pending_interaction = std::move(pi);
  }
  bool HasPending() {
    std::lock_guard lock(agent->Session().Mutex());
    return agent->Session().Document().pending_interaction.has_value();
  }

  std::shared_ptr<RecordingContext> rec;
  std::shared_ptr<SteerContext> ctx;
  std::shared_ptr<HookLog> hooks_log = std::make_shared<HookLog>();
  std::unique_ptr<Actor> agent;
};

}  // namespace quillnest::agent::testing
