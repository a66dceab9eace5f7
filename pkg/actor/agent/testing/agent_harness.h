// What the agent's steering and history tests share: an agent started over
// a session folder and called on its handlers directly, with a context that
// records what it schedules, a parent, actors by id and a destroy that is
// only counted, and actor references that record calls and answer them from
// a table. Their members are compiled once, in this library.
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
  explicit ValueStream(zs::Any value);
  zb::Status Close() override;
  zb::Result<zs::Any> Recv() override;
  zb::Result<std::string> RecvRaw() override;

 private:
  zs::Any value_;
  bool sent_ = false;
};

// An actor reference that records its calls and answers them from a table;
// a call without an entry gets no handle.
class FakeRef final : public wa::Ref {
 public:
  explicit FakeRef(std::string_view id = kParentID);
  wendrel::id::ActorID ID() const override;
  std::optional<std::string> Service() const override;
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>&) const override;
  std::vector<std::string> CallIDs() const;
  std::vector<std::pair<std::string, zs::Any>> Calls() const;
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
  explicit SteerContext(std::shared_ptr<RecordingContext> inner);
  zb::Status Register(std::string_view, wa::Handler, const wa::RegisterOptions&) override;
  zb::Status RegisterLoop(std::string_view, wa::HandlerMode) override;
  zb::Status RegisterEventKind(std::string_view, const zs::Any&, const wa::RegisterOptions&) override;
  zb::Status After(wc::Duration, std::string_view call_id, const zs::Any& payload) override;
  wa::RefPtr Parent() override;
  wc::Signal Done() override;
  wa::RefPtr LookupID(const wendrel::id::ActorID& id) override;
  zb::Status Destroy(const wa::RefPtr&) override;
  std::vector<StartTurnInternalReq> Starts() const;
  bool HasLog(std::string_view message) const;
  // The step and turn events published, by kind.
  std::vector<domain::StepEvent> StepEvents() const;
  std::vector<std::string> TurnEventKinds() const;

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
  void Add(std::string entry);
  std::vector<std::string> All();
};

// Steering's calls written to a log: the dream's cancel, the goal and plan
// answers, and the child's end unless `terminate` is false; the workflow
// and goal-card answers, and the end then, are the agent's own.
class RecordingSteer final : public SteerHooks {
 public:
  RecordingSteer(SteerHooks& own, std::shared_ptr<HookLog> log, bool terminate);
  void CancelDream(const wa::ContextPtr& ctx, std::string_view text) override;
  void TerminateSelf(const wa::ContextPtr& ctx) override;
  zarvo::base::Status ResolveGoalSubmit(const wa::ContextPtr& ctx, std::string_view answer) override;
  zarvo::base::Status ResolvePlanApproval(const wa::ContextPtr& ctx, std::string_view answer) override;
  zarvo::base::Status ResolveWorkflowStart(const wa::ContextPtr& ctx, std::string_view answer) override;
  zarvo::base::Status ResolveGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view answer) override;

 private:
  SteerHooks& own_;
  const std::shared_ptr<HookLog> log_;
  const bool terminate_;
};

// One started agent over a session folder in `dir`.
struct Harness {
  // `start` false: the agent is made but not started (Start does it).
  // `edit` changes the configuration before the agent is made.
  explicit Harness(const TempDir& dir, bool child = false, bool with_terminate = true, bool start = true,
                   const std::function<void(Actor::Config&)>& edit = {});
  void Start();

  // A turn record appended, `state` and optional fields as given.
  void AddTurn(std::string id, std::string role, std::string state, std::int64_t order = 0);
  // A running assistant turn made the active one, without steps of its own.
  void RunningTurn(std::string id, std::int64_t order = 3);
  std::optional<domain::Turn> TurnRecord(std::string_view id);
  std::vector<domain::Step> Steps();
  void SetPending(session::PendingInteraction pi);
  bool HasPending();

  std::shared_ptr<RecordingContext> rec;
  std::shared_ptr<SteerContext> ctx;
  std::shared_ptr<HookLog> hooks_log = std::make_shared<HookLog>();
  std::unique_ptr<Actor> agent;
  std::unique_ptr<RecordingSteer> steer;  // set on the agent made
};

}  // namespace quillnest::agent::testing
