#include "pkg/actor/agent/testing/agent_harness.h"

namespace quillnest::agent::testing {

ValueStream::ValueStream(zs::Any value) : value_(std::move(value)) {}
zb::Status ValueStream::Close() { return {}; }

zb::Result<zs::Any> ValueStream::Recv() {
  if (sent_) return zb::Fail(zb::kEOF);
  sent_ = true;
  return value_;
}

zb::Result<std::string> ValueStream::RecvRaw() { return zb::Fail(zb::kEOF); }

FakeRef::FakeRef(std::string_view id) : id_(*wendrel::id::Parse(id)) {}
wendrel::id::ActorID FakeRef::ID() const { return id_; }
std::optional<std::string> FakeRef::Service() const { return std::nullopt; }

zb::Result<wa::CallPtr> FakeRef::Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                        const std::vector<wendrel::message::Headers>&) const {
  std::lock_guard lock(mu_);
  calls_.emplace_back(std::string(call_id), payload);
  auto it = replies.find(std::string(call_id));
  if (it == replies.end()) return wa::CallPtr();
  return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeUnary), std::make_shared<ValueStream>(it->second));
}

std::vector<std::string> FakeRef::CallIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, payload] : calls_) out.push_back(id);
  return out;
}

std::vector<std::pair<std::string, zs::Any>> FakeRef::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

SteerContext::SteerContext(std::shared_ptr<RecordingContext> inner) : ForwardingContext(inner), rec(std::move(inner)) {}
zb::Status SteerContext::Register(std::string_view, wa::Handler, const wa::RegisterOptions&) { return {}; }
zb::Status SteerContext::RegisterLoop(std::string_view, wa::HandlerMode) { return {}; }
zb::Status SteerContext::RegisterEventKind(std::string_view, const zs::Any&, const wa::RegisterOptions&) { return {}; }

zb::Status SteerContext::After(wc::Duration, std::string_view call_id, const zs::Any& payload) {
  std::lock_guard lock(mu_);
  if (refuse_after) return zb::Fail(std::string("timer gone"));
  if (const auto* req = payload.Get<StartTurnInternalReq>(); req && call_id == kCallStartTurnInternal) {
    starts_.push_back(*req);
  }
  return {};
}

wa::RefPtr SteerContext::Parent() { return parent; }
wc::Signal SteerContext::Done() { return done; }

wa::RefPtr SteerContext::LookupID(const wendrel::id::ActorID& id) {
  auto it = actors.find(id.String());
  return it == actors.end() ? nullptr : it->second;
}

zb::Status SteerContext::Destroy(const wa::RefPtr&) {
  ++destroyed;
  return {};
}

std::vector<StartTurnInternalReq> SteerContext::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

bool SteerContext::HasLog(std::string_view message) const {
  for (const session::testing::LogLine& l : rec->Logs()) {
    if (l.message == message) return true;
  }
  return false;
}

std::vector<domain::StepEvent> SteerContext::StepEvents() const {
  std::vector<domain::StepEvent> out;
  for (const auto& [kind, payload] : rec->Events()) {
    if (const auto* e = payload.Get<domain::StepEvent>()) out.push_back(*e);
  }
  return out;
}

std::vector<std::string> SteerContext::TurnEventKinds() const {
  std::vector<std::string> out;
  for (const auto& [kind, payload] : rec->Events()) {
    if (const auto* e = payload.Get<domain::TurnEvent>()) out.push_back(e->Kind);
  }
  return out;
}

void HookLog::Add(std::string entry) {
  std::lock_guard lock(mu);
  calls.push_back(std::move(entry));
}

std::vector<std::string> HookLog::All() {
  std::lock_guard lock(mu);
  return calls;
}

RecordingSteer::RecordingSteer(SteerHooks& own, std::shared_ptr<HookLog> log, bool terminate)
    : own_(own), log_(std::move(log)), terminate_(terminate) {}

void RecordingSteer::CancelDream(const wa::ContextPtr&, std::string_view text) {
  log_->Add("dream:" + std::string(text));
}
void RecordingSteer::TerminateSelf(const wa::ContextPtr& ctx) {
  if (!terminate_) return own_.TerminateSelf(ctx);
  log_->Add("terminate:");
}
zb::Status RecordingSteer::ResolveGoalSubmit(const wa::ContextPtr&, std::string_view answer) {
  log_->Add("goal:" + std::string(answer));
  return {};
}
zb::Status RecordingSteer::ResolvePlanApproval(const wa::ContextPtr&, std::string_view answer) {
  log_->Add("plan:" + std::string(answer));
  return {};
}
zb::Status RecordingSteer::ResolveWorkflowStart(const wa::ContextPtr& ctx, std::string_view answer) {
  return own_.ResolveWorkflowStart(ctx, answer);
}
zb::Status RecordingSteer::ResolveGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  return own_.ResolveGoalCardSubmit(ctx, answer);
}

Harness::Harness(const TempDir& dir, bool child, bool with_terminate, bool start,
                 const std::function<void(Actor::Config&)>& edit)
    : rec(std::make_shared<RecordingContext>()), ctx(std::make_shared<SteerContext>(rec)) {
  Actor::Config cfg;
  cfg.identity = session::Identity{std::string(kActorID), "Scout", "coder", child};
  cfg.workspace_id = "ws-1";
  if (!child) cfg.store = FileStore(dir);
  cfg.actor_data_dir = dir / ".actors";
  if (edit) edit(cfg);
  agent = std::make_unique<Actor>(std::move(cfg));
  steer = std::make_unique<RecordingSteer>(agent->Run().OwnSteering(), hooks_log, with_terminate);
  agent->Run().SetSteerHooks(*steer);
  if (start) Start();
}

void Harness::Start() { EXPECT_TRUE(agent->OnStart(ctx)); }

void Harness::AddTurn(std::string id, std::string role, std::string state, std::int64_t order) {
  domain::Turn t;
  t.ID = std::move(id);
  t.Role = std::move(role);
  t.State = std::move(state);
  t.TurnOrder = order;
  agent->Session().AppendTurnRecord(std::move(t));
}

void Harness::RunningTurn(std::string id, std::int64_t order) {
  AddTurn(id, "assistant", "running", order);
  agent->SetActiveTurnRef(id);
  agent->SetActiveTurnOrder(order);
  agent->Session().ShowRunningTurn(id);
}

std::optional<domain::Turn> Harness::TurnRecord(std::string_view id) {
  return agent->Session().Read(
      [&](const session::SessionRecord& rec, const session::DocumentState&) -> std::optional<domain::Turn> {
        for (const domain::Turn& t : rec.Turns().Turns) {
          if (t.ID == id) return t;
        }
        return std::nullopt;
      });
}

std::vector<domain::Step> Harness::Steps() {
  return agent->Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Steps().ToVector(); });
}

void Harness::SetPending(session::PendingInteraction pi) { agent->Session().AwaitInteraction(std::move(pi)); }

bool Harness::HasPending() {
  return agent->Session().Read([](const session::SessionRecord&, const session::DocumentState& doc) {
    return doc.pending_interaction.has_value();
  });
}

}  // namespace quillnest::agent::testing
