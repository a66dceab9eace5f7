// A small stand-in container for the cell's tests: it builds cells, routes
// envelopes between them and test callers, plays the host roles (recording
// what cells ask of it) and hands actors a thin context. The actors whose
// hooks a test scripts come from the actor layer's test support.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/actor/testing/scripted_actor.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/logger.h"
#include "wendrel/invoke/reply_queue.h"
#include "wendrel/transport/local.h"

namespace wendrel::internal::cell::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using actor::testing::ScriptedActor;
using concurrency::testing::Eventually;
using concurrency::testing::Gate;
using concurrency::testing::Journal;
using concurrency::testing::kSafety;
using message::Frame;
using message::FrameKind;

inline id::ActorID MakeID(std::uint64_t n) { return *id::Parse(fmt::format("{:032x}", n)); }

class TestRef final : public actor::Ref {
 public:
  explicit TestRef(id::ActorID id) : id_(id) {}
  id::ActorID ID() const override { return id_; }
  zb::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr&, std::string_view, const zs::Any&,
                                    const std::vector<message::Headers>&) const override {
    return zb::Fail("test ref: invoke through the test app");
  }
  std::optional<std::string> Service() const override { return std::nullopt; }

 private:
  id::ActorID id_;
};

// Answer frames by correlation id, as a caller receives them.
class Inbox {
 public:
  void Push(Frame frame) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      frames_[frame.CorID].push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  // The frames of call `cor` once its end frame has arrived.
  std::vector<Frame> Await(id::CorID cor) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kSafety, [&] {
      auto it = frames_.find(cor);
      return it != frames_.end() && !it->second.empty() && it->second.back().Kind == FrameKind::kEnd;
    });
    return frames_[cor];
  }
  std::vector<Frame> Peek(id::CorID cor) {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_[cor];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<id::CorID, std::vector<Frame>> frames_;
};

// The host roles, over an in-process transport. Every cell holds its host
// for as long as it lives, so the host knows its cells only weakly (as the
// application's cell host knows the container): the test app owns them.
class TestHost final : public DeliveryHost, public ServiceHost, public TreeHost {
 public:
  explicit TestHost(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  transport::Local& Transport() { return transport_; }
  void AddCell(const std::shared_ptr<Cell>& cell) {
    std::weak_ptr<Cell> weak = cell;
    transport_.Register(cell->Self()->ID(), [weak](actor::Envelope env) -> zb::Status {
      if (auto c = weak.lock()) return c->Recv(std::move(env));
      return zb::Fail("test host: cell gone");
    });
    std::lock_guard<std::mutex> lk(mu_);
    cells_[cell->Self()->ID()] = cell;
  }
  std::shared_ptr<Cell> CellOf(const id::ActorID& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = cells_.find(id);
    return it == cells_.end() ? nullptr : it->second.lock();
  }
  int RootEscalations() const { return root_escalations_.load(); }

  // As the container's: every receiver here takes a reply that ends its
  // call as the reply and the end.
  bool TakesEndingReplies() const override { return true; }
  zb::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) override {
    transport::ReceiverPtr recv = transport_.Lookup(target->ID());
    if (!recv) return zb::Fail(fmt::format("test host: {} not registered", target->ID()));
    return (*recv)(std::move(envelope));
  }
  void RootEscalated(const zb::Error& reason) override {
    journal_->Add("root escalated: " + reason.Text());
    ++root_escalations_;
  }

  zb::Status ExposeScoped(const actor::RefPtr&, std::string_view) override { return {}; }
  zb::Status ExposeService(const actor::RefPtr&, std::string_view) override { return {}; }
  actor::RefPtr LookupScopedService(const actor::RefPtr&, std::string_view) override { return nullptr; }
  actor::RefPtr LookupService(std::string_view) override { return nullptr; }
  void UnexposeAllScoped(const actor::RefPtr&) override { journal_->Add("unexpose scoped"); }
  void UnexposeScoped(const actor::RefPtr&, std::string_view) override {}
  void UnexposeService(const actor::RefPtr&, std::string_view name) override {
    journal_->Add(fmt::format("unexpose {}", name));
  }

  // Ends the target's cell as the container does, waiting for it unless the
  // caller runs inside it.
  zb::Status Destroy(const actor::RefPtr& target) override {
    if (auto cell = CellOf(target->ID())) cell->Terminate(std::chrono::seconds(5));
    return {};
  }
  actor::RefPtr LookupID(const id::ActorID& id) override {
    auto cell = CellOf(id);
    return cell ? cell->Self() : nullptr;
  }
  zb::Result<actor::RefPtr> Spawn(const actor::RefPtr&, const actor::Props&, std::string_view) override {
    return zb::Fail("test host: spawn not supported");
  }
  zb::Status Stop(const actor::RefPtr& target) override {
    actor::Envelope env;
    env.Payload = actor::Idle{};
    return Deliver(target, std::move(env));
  }

 private:
  const std::shared_ptr<Journal> journal_;
  transport::Local transport_;
  std::mutex mu_;
  std::map<id::ActorID, std::weak_ptr<Cell>> cells_;
  std::atomic<int> root_escalations_{0};
};

// The thin context actors get in these tests: registration into the cell,
// the failed mark, the call's identity, and the tree operations; everything
// else answers nothing.
class TestContext final : public actor::ForwardingContext {
 public:
  TestContext(std::weak_ptr<Cell> cell, Phase phase, const handler::InvokeEnv* call)
      : ForwardingContext(actor::testing::NewNiceMockContext()), cell_(std::move(cell)), phase_(phase) {
    if (call != nullptr) {
      identity_ = call->Identity;
      call_id_ = call->Frame.CallID;
      caller_ = call->Caller;
    }
  }
  Phase phase() const { return phase_; }

  zb::Status Register(std::string_view call_id, actor::Handler handler,
                      const actor::RegisterOptions& options) override {
    auto cell = cell_.lock();
    if (!cell) return zb::Fail("test context: cell gone");
    return cell->EnsureHandlers()->Register(call_id, std::move(handler), options);
  }
  zb::Status RegisterLoop(std::string_view name, actor::HandlerMode mode) override {
    if (auto cell = cell_.lock()) cell->DeclareLoop(name, mode);
    return {};
  }
  zb::Status RegisterSizedLoop(std::string_view name, actor::HandlerMode mode, std::size_t queue_size) override {
    if (auto cell = cell_.lock()) cell->DeclareLoop(name, mode, queue_size);
    return {};
  }
  using actor::Context::MarkFailed;
  zb::Status MarkFailed(const zb::Error& cause, const actor::OwnedTargets& owns) override {
    if (auto cell = cell_.lock()) cell->MarkFailed(cause, owns);
    return {};
  }
  id::Identity Identity() override { return identity_; }
  std::string CallID() override { return call_id_; }
  actor::RefPtr Caller() override { return caller_; }
  actor::RefPtr Self() override {
    auto cell = cell_.lock();
    return cell ? cell->Self() : nullptr;
  }
  zb::Status Destroy(const actor::RefPtr& target) override {
    auto cell = cell_.lock();
    return cell && cell->TreeHost() ? cell->TreeHost()->Destroy(target) : zb::Status();
  }
  zb::Status Stop(const actor::RefPtr& target) override {
    auto cell = cell_.lock();
    return cell && cell->TreeHost() ? cell->TreeHost()->Stop(target) : zb::Status();
  }
  concurrency::ContextPtr Lifecycle() override {
    auto cell = cell_.lock();
    return cell ? cell->Lifecycle() : concurrency::Background();
  }

 private:
  std::weak_ptr<Cell> cell_;
  Phase phase_;
  id::Identity identity_;
  std::string call_id_;
  actor::RefPtr caller_;
};

class TestContexts final : public ContextFactory {
 public:
  actor::ContextPtr NewContext(Cell& cell, Phase phase, const handler::InvokeEnv* call) override {
    return std::make_shared<TestContext>(cell.shared_from_this(), phase, call);
  }
};

// Answers every failure with one fixed decision and remembers what it was
// asked.
class ScriptedSupervisor final : public supervisor::Supervisor {
 public:
  explicit ScriptedSupervisor(supervisor::Decision decision) : decision_(decision) {}
  supervisor::Decision Decide(const supervisor::FailedActor&, const zb::Error& failure) override {
    std::lock_guard<std::mutex> lk(mu_);
    failures_.push_back(failure.Text());
    return decision_;
  }
  std::vector<std::string> Failures() const {
    std::lock_guard<std::mutex> lk(mu_);
    return failures_;
  }

 private:
  const supervisor::Decision decision_;
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
};

// Warnings and errors a cell logged, by message.
class RecordingLogger final : public actor::Logger {
 public:
  struct Entry {
    std::string level;
    std::string message;
    actor::LogArgs args;
  };
  void Debug(std::string_view m, const actor::LogArgs& a, std::source_location) override { Add("debug", m, a); }
  void Error(std::string_view m, const actor::LogArgs& a, std::source_location) override { Add("error", m, a); }
  void Info(std::string_view m, const actor::LogArgs& a, std::source_location) override { Add("info", m, a); }
  void Warn(std::string_view m, const actor::LogArgs& a, std::source_location) override { Add("warn", m, a); }
  std::vector<Entry> With(std::string_view message) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Entry> out;
    for (const Entry& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  void Add(std::string_view level, std::string_view m, const actor::LogArgs& a) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back(Entry{std::string(level), std::string(m), a});
  }
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A caller outside the tree: sends calls and collects their answers.
class Client {
 public:
  Client(TestHost& host, id::ActorID id, std::shared_ptr<id::CorIDGenerator> cor_ids)
      : ref_(std::make_shared<TestRef>(id)), cor_ids_(std::move(cor_ids)) {
    host.Transport().Register(id, [inbox = inbox_](actor::Envelope env) -> zb::Status {
      const id::CorID cor = env.Frame.CorID;
      inbox->Push(std::move(env.Frame));
      if (env.EndsAnswer) {
        Frame end;
        end.Kind = FrameKind::kEnd;
        end.CorID = cor;
        inbox->Push(std::move(end));
      }
      return {};
    });
  }
  const actor::RefPtr& Ref() const { return ref_; }

  // A call envelope from this client; `payload` travels in-process.
  actor::Envelope CallEnvelope(const std::shared_ptr<Cell>& target, std::string call_id, std::string payload = "",
                               message::Headers headers = {}) {
    actor::Envelope env;
    env.Sender = ref_;
    env.Frame.From = ref_->ID();
    env.Frame.To = target->Self()->ID();
    env.Frame.Kind = FrameKind::kCall;
    env.Frame.CorID = cor_ids_->Next();
    env.Frame.CallID = std::move(call_id);
    env.Frame.Headers = std::move(headers);
    env.Payload = zs::Any(std::move(payload));
    return env;
  }
  // Sends a call; its correlation id, and what Recv said.
  std::pair<id::CorID, zb::Status> Send(const std::shared_ptr<Cell>& target, std::string call_id,
                                        std::string payload = "", message::Headers headers = {}) {
    actor::Envelope env = CallEnvelope(target, std::move(call_id), std::move(payload), std::move(headers));
    const id::CorID cor = env.Frame.CorID;
    return {cor, target->Recv(std::move(env))};
  }
  std::vector<Frame> Await(id::CorID cor) { return inbox_->Await(cor); }
  std::vector<Frame> Peek(id::CorID cor) { return inbox_->Peek(cor); }
  // Sends a call and waits for its answer.
  std::vector<Frame> Call(const std::shared_ptr<Cell>& target, std::string call_id, std::string payload = "",
                          message::Headers headers = {}) {
    return Await(Send(target, std::move(call_id), std::move(payload), std::move(headers)).first);
  }

 private:
  actor::RefPtr ref_;
  std::shared_ptr<id::CorIDGenerator> cor_ids_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// Calls `call_id` of `to` as the actor of `from` (answers go to from's
// pending-call table) and waits for the first frame that ends the call.
inline std::vector<Frame> CallAs(const std::shared_ptr<Cell>& from, const std::shared_ptr<Cell>& to,
                                 std::string call_id, message::Headers headers = {}) {
  static std::atomic<id::CorID> next{1u << 30};
  const id::CorID cor = ++next;
  auto queue = std::make_shared<invoke::ReplyQueue>(8);
  from->InvokeTable()->Register(cor, call_id, "unary", queue);
  actor::Envelope env;
  env.Sender = from->Self();
  env.Frame.From = from->Self()->ID();
  env.Frame.To = to->Self()->ID();
  env.Frame.Kind = FrameKind::kCall;
  env.Frame.CorID = cor;
  env.Frame.CallID = std::move(call_id);
  env.Frame.Headers = std::move(headers);
  env.Payload = zs::Any(std::string());
  const std::string called = env.Frame.CallID;
  (void)concurrency::TakeServedBy();
  (void)to->Recv(std::move(env));
  // As the container does: the reader waits on the node that serves the call.
  if (concurrency::ServedBy served = concurrency::TakeServedBy(); served.node) {
    queue->SetServedBy(std::move(served), called);
  }
  concurrency::Signal give_up;
  concurrency::Timer timer = concurrency::RealClock().AfterFunc(kSafety, [give_up] { give_up.Notify(); });
  std::vector<Frame> frames;
  while (auto frame = queue->Pop(give_up)) {
    frames.push_back(std::move(*frame));
    if (frames.back().Kind == FrameKind::kEnd || frames.back().Kind == FrameKind::kError) break;
  }
  timer.Stop();
  return frames;
}

// The name of the lane running the calling handler ("pure" off any lane),
// from the wait node the handler runs as: a lane's node is described as
// `lane "<name>" of actor <id>`.
inline std::string RunningLane() {
  const concurrency::WaitNode* node = concurrency::CurrentWaitNode();
  const std::string text = node != nullptr ? node->Describe() : std::string();
  constexpr std::string_view kLane = "lane \"";
  if (!text.starts_with(kLane)) return std::string(actor::kLoopPure);
  return text.substr(kLane.size(), text.find('"', kLane.size()) - kLane.size());
}

// A log entry's fields in their plain text form.
inline std::map<std::string, std::string> Fields(const RecordingLogger::Entry& entry) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : ParseArgs(entry.args)) out[k] = PlainText(v);
  return out;
}

// The kind and text of answer frames, for matching: "error: <text>",
// "reply: <body>", "end".
inline std::vector<std::string> Describe(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) {
    switch (f.Kind) {
      case FrameKind::kError: out.push_back("error: " + f.Body); break;
      case FrameKind::kReply: out.push_back("reply: " + f.Body); break;
      case FrameKind::kEnd: out.push_back("end"); break;
      default: out.push_back(fmt::format("kind {}", static_cast<int>(f.Kind)));
    }
  }
  return out;
}

struct SpawnOptions {
  actor::RefPtr parent = nullptr;
  bool launch = true;  // launch, init and start the cell
  std::shared_ptr<service::PolicyStore> policies = nullptr;
  std::shared_ptr<ScriptControl> script_control = nullptr;
  std::shared_ptr<Monitor> monitor = nullptr;
  std::shared_ptr<ContextFactory> contexts = nullptr;  // null: TestContexts
  actor::ClockPtr clock = nullptr;                     // null: the real clock
  std::shared_ptr<ProjectionHooks> projection = nullptr;
  std::shared_ptr<projection::StoreImpl> projections = nullptr;
  std::shared_ptr<handler::SchemaRegistrar> handler_schemas = nullptr;
};

// Remembers every call a cell reports: "<call id>: <error or ok>".
class RecordingMonitor final : public Monitor {
 public:
  void OnCall(std::string_view, std::string_view call_id, const std::optional<zb::Error>& err) override {
    journal.Add(fmt::format("{}: {}", call_id, err ? err->Text() : "ok"));
  }
  Journal journal;
};

// One application: the host, shared stores and the cells it spawned.
class TestApp {
 public:
  explicit TestApp(supervisor::Decision decision = supervisor::Decision::kRestart,
                   concurrency::Runner* runner = nullptr)
      : supervisor(std::make_shared<ScriptedSupervisor>(decision)), runner_(runner) {}
  // Ends every cell and waits until nothing runs in them any more.
  ~TestApp() {
    auto [ended, cancel] = concurrency::WithCancel(concurrency::Background());
    cancel();
    for (const auto& cell : cells_) {
      cell->ForceCleanup();
      cell->Launch(ended);  // a cell never launched still drains
      EXPECT_TRUE(cell->Done().WaitFor(kSafety));
    }
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(journal);
  std::shared_ptr<ScriptedSupervisor> supervisor;
  std::shared_ptr<events::StoreImpl> events = std::make_shared<events::StoreImpl>(0);
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<id::CorIDGenerator> cor_ids = id::NewCorIDGenerator();

  // A cell for a fresh actor from `factory`.
  std::shared_ptr<Cell> Spawn(const actor::ActorFactory& factory, SpawnOptions options = {}) {
    auto env = std::make_shared<CellEnv>();
    env->supervisor = supervisor;
    env->hosts = CellHosts::Of(host);
    env->events = events;
    env->policies = std::move(options.policies);
    env->cor_ids = cor_ids;
    env->logger = logger;
    env->runner = runner_;
    env->contexts = options.contexts ? std::move(options.contexts) : std::make_shared<TestContexts>();
    env->script_control = std::move(options.script_control);
    env->monitor = std::move(options.monitor);
    env->clock = std::move(options.clock);
    env->projections = std::move(options.projections);
    env->handler_schemas = std::move(options.handler_schemas);
    CellConfig c;
    c.self = std::make_shared<TestRef>(MakeID(++next_id_));
    c.parent = options.parent;
    c.actor = factory();
    c.props = actor::Props(factory);
    c.invoke_table = invoke::NewPendingTable();
    c.projection = std::move(options.projection);
    c.env = std::move(env);
    auto cell = Cell::New(std::move(c));
    host->AddCell(cell);
    cells_.push_back(cell);
    if (options.launch) {
      cell->Launch(concurrency::Background());
      EXPECT_TRUE(Post(cell, actor::Init{}));
      EXPECT_TRUE(Post(cell, actor::Start{}));
      EXPECT_TRUE(cell->StartDone().WaitFor(kSafety));
    }
    return cell;
  }
  Client NewClient() { return Client(*host, MakeID(1000000 + ++next_id_), cor_ids); }

  static zb::Status Post(const std::shared_ptr<Cell>& cell, actor::SystemMsg msg) {
    actor::Envelope env;
    env.Payload = std::move(msg);
    return cell->Recv(std::move(env));
  }

  // A feed of the records of a cell's actor, from its first one.
  std::shared_ptr<events::Subscription> Watch(const std::shared_ptr<Cell>& cell) {
    return *events->Subscribe(cell->Self()->ID(), 0, {});
  }
  // The kinds a feed delivers until it ends (the actor was destroyed and
  // its cell drained).
  static std::vector<std::string> KindsUntilEnd(events::Subscription& feed) {
    std::vector<std::string> out;
    while (auto r = feed.Recv()) out.emplace_back(actor::String(r->Kind));
    return out;
  }

  // The lifecycle and call records of a cell's actor so far, by kind name.
  std::vector<std::string> EventKinds(const std::shared_ptr<Cell>& cell) {
    std::vector<std::string> out;
    for (const events::Record& r : events->Recent(cell->Self()->ID(), 0, {}, 0)) {
      out.emplace_back(actor::String(r.Kind));
    }
    return out;
  }

 private:
  concurrency::Runner* runner_;
  std::uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<Cell>> cells_;
};

}  // namespace wendrel::internal::cell::testing
