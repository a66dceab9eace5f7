// The cell engine against the C++ Actor Framework (CAF), in one run:
//
//   round trips    a request and its answer between two actors: from inside
//                  an actor's handler (the actor waits for each answer, as
//                  handlers may), and from a plain thread outside the tree
//   one-way        messages from one actor to another that answer nothing;
//                  the receiver checks that none is lost or reordered
//   spawn/destroy  100,000 actors made, started and destroyed
//   idle threads   what 1,000 started, idle actors cost in threads
//
// A reference benchmark measures the floor of this machine for a design
// that hands each message to a sleeping thread (two threads, a condition
// variable). Each benchmark also counts context switches per item, and ours
// the runner jobs per item, which is where the two engines differ most.
//
// Our cells are wired the way the container wires them: an in-process
// transport routes envelopes between cells, each cell has its own
// pending-call table for its outgoing calls, the real phase contexts, an
// event store, a one-for-one supervisor and the projection hooks. After the
// benchmarks a summary prints each rate, its ratio to CAF, and both
// verdicts: the engine's own rate against its target, and its ratio to CAF
// against the ratio it must keep. Pinned to two processors, it also says
// where the host had them during each half (core_distance.h): a far
// placement slows every hand-off between the two, and the two engines
// unevenly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/core_distance.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/handler.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/over_aligned.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/events/store.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "wendrel/internal/cell/logger.h"
#include "wendrel/internal/cell/projection_refresh.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/invoke/reply_queue.h"
#include "wendrel/supervisor/supervisor.h"
#include "wendrel/transport/local.h"

#if QN_BENCH_WITH_CAF
#include <caf/all.hpp>
#endif

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;
namespace qb = quillnest::bench;
using wendrel::actor::ContextPtr;
using wendrel::actor::Envelope;
using wendrel::internal::cell::Cell;
using wendrel::message::Frame;
using wendrel::message::FrameKind;

// Rounds per measured batch inside an actor, messages per one-way batch,
// actors per spawn-and-destroy batch, actors in the idle-thread check.
constexpr std::int64_t kRounds = 10'000;
constexpr std::int64_t kMessages = 200'000;
constexpr int kSpawned = 100'000;
constexpr int kIdleActors = 1'000;

// The rates the engine must reach on this machine.
constexpr double kTargetRoundTrips = 100'000;
constexpr double kTargetOneWay = 1'000'000;
constexpr double kTargetSpawn = 20'000;
// And beside CAF in the same sitting: the engine's rate over CAF's.
constexpr double kRatioRoundTrips = 0.7;
constexpr double kRatioFromOutside = 10;
constexpr double kRatioOneWay = 0.6;
constexpr double kRatioSpawn = 0.4;

// ---------------------------------------------------------------------------
// Shared by both halves

// A gate the benchmark thread waits at until an actor opens it.
class Gate {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Only keeps a broken run from hanging.
constexpr std::chrono::seconds kSafety{60};

// The receiving end of the one-way benchmark. Touched only by the receiving
// actor while a batch runs; `taken` is also read by the sender for credit.
struct Sink {
  static constexpr std::int64_t kCreditStep = 16;
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::int64_t next = 0;
  std::int64_t out_of_order = 0;
  // Apart from the counters above, which the receiver writes on every note:
  // the sender reads this one.
  alignas(64) std::atomic<std::int64_t> taken{0};
  Gate done;

  void Reset(std::int64_t n) {
    total = n;
    count = 0;
    next = 0;
    out_of_order = 0;
    taken.store(0, std::memory_order_relaxed);
    done.Reset();
  }
  void Take(std::int64_t seq) {
    if (seq != next) ++out_of_order;
    next = seq + 1;
    ++count;
    // Published every few notes: the sender reads it, and a line written
    // by the receiver on every note would travel back and forth with each.
    if (count % kCreditStep == 0 || count == total) taken.store(count, std::memory_order_release);
    if (count == total) done.Open();
  }
  // Empty when every message arrived once and in order.
  std::string Check() const {
    if (count != total || out_of_order != 0) {
      return fmt::format("receiver got {} of {} messages, {} out of order", count, total, out_of_order);
    }
    return {};
  }
};

// Threads of this process, as the kernel counts them.
long ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The process's threads once they have settled: threads that just left a
// pool may still be on their way out of the kernel.
long SettledProcessThreads() {
  long last = ProcessThreads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = ProcessThreads();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Context switches of the whole process so far (every thread, ended ones
// included), and jobs the default runner has run.
struct Usage {
  double switches = 0;
  double jobs = 0;
  double core_rt_ns = 0;  // the processors' round trip (core_distance.h); 0 unless pinned to two

  static Usage Now() {
    // Probed first, so that its own two threads' switches are not counted.
    const std::optional<double> round_trip = qb::CoreRoundTripNs();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Usage{static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw),
                 static_cast<double>(wc::DefaultRunner().Metrics().jobs_run), round_trip.value_or(0)};
  }
  // Per item since `start`: context switches, and runner jobs when
  // `with_jobs` (our engine; CAF schedules on its own threads); the
  // processors' round trip before and after.
  void Report(benchmark::State& state, double items, bool with_jobs) const {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double end_switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
    const double end_jobs = static_cast<double>(wc::DefaultRunner().Metrics().jobs_run);
    const std::optional<double> round_trip = qb::CoreRoundTripNs();
    if (round_trip && core_rt_ns > 0) {
      state.counters["core_rt_before_ns"] = core_rt_ns;
      state.counters["core_rt_after_ns"] = *round_trip;
    }
    if (items <= 0) return;
    state.counters["switches_per_item"] = (end_switches - switches) / items;
    if (with_jobs) state.counters["jobs_per_item"] = (end_jobs - jobs) / items;
  }
};

// ---------------------------------------------------------------------------
// The floor under any design that hands each message to a sleeping thread:
// two threads passing a token back and forth through condition variables,
// two blocking hand-offs per round trip, nothing else.

void CondvarPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t token = 0;  // odd: the peer's turn
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || token % 2 == 1; });
      if (stop) return;
      ++token;
      cv.notify_all();
    }
  });
  const Usage start = Usage::Now();
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(mu);
    ++token;
    cv.notify_all();
    cv.wait(lk, [&] { return token % 2 == 0; });
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  state.SetItemsProcessed(state.iterations());
  start.Report(state, static_cast<double>(state.iterations()), false);
}

// ---------------------------------------------------------------------------
// Our cell engine

namespace ours {

namespace actor = wendrel::actor;
namespace cell = wendrel::internal::cell;
namespace id = wendrel::id;
namespace invoke = wendrel::invoke;
namespace message = wendrel::message;
namespace transport = wendrel::transport;

// Laid out as the container's references: apart from its count.
class alignas(64) BenchRef final : public actor::Ref {
 public:
  explicit BenchRef(id::ActorID id) : id_(id) {}
  id::ActorID ID() const override { return id_; }
  zb::Result<actor::CallPtr> Invoke(const wc::ContextPtr&, std::string_view, const zs::Any&,
                                    const std::vector<message::Headers>&) const override {
    return zb::Fail("bench ref: calls go through the bench engine");
  }
  std::optional<std::string> Service() const override { return std::nullopt; }

 private:
  id::ActorID id_;
};

// The container's delivery role over an in-process transport.
class BenchHost final : public cell::DeliveryHost {
 public:
  transport::Local& Transport() { return transport_; }
  zb::Status Deliver(const actor::RefPtr& target, actor::Envelope&& envelope) override {
    const transport::ReceiverPtr recv = transport_.Lookup(target->ID());
    if (!recv) return zb::Fail("bench host: target not registered");
    return (*recv)(std::move(envelope));
  }
  // As the container's host: every receiver takes a reply that ends its
  // call in one delivery.
  bool TakesEndingReplies() const override { return true; }
  void RootEscalated(const zb::Error&) override {}

 private:
  transport::Local transport_;
};

// An actor whose OnStart runs `setup` (its registrations).
class BenchActor final : public actor::Base {
 public:
  using Setup = std::function<void(const ContextPtr&)>;
  explicit BenchActor(Setup setup) : setup_(std::move(setup)) {}
  zb::Status OnStart(const ContextPtr& ctx) override {
    if (setup_) setup_(ctx);
    return {};
  }
  std::string Type() const override { return "bench"; }

 private:
  Setup setup_;
};

actor::ActorFactory Actors(BenchActor::Setup setup) {
  return [setup = std::move(setup)] { return std::make_shared<BenchActor>(setup); };
}

void MustRegister(const ContextPtr& ctx, std::string_view call_id, actor::Handler handler) {
  if (zb::Status st = ctx->Register(call_id, std::move(handler)); !st) {
    fmt::print(stderr, "bench: register {}: {}\n", call_id, st.error().Text());
    std::abort();
  }
}

// Who sends a call and reads its answers: an actor's cell, or a caller
// outside the tree with a table of its own.
struct Caller {
  actor::RefPtr self;
  std::shared_ptr<invoke::PendingTable> table;
};

// One application's worth of shared parts, and the calls between its cells.
class Engine {
 public:
  explicit Engine(wc::Runner* runner = nullptr) : runner_(runner) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { Retire(cells_); }

  // A cell for a fresh actor from `factory`, reachable on the transport,
  // not launched yet.
  std::shared_ptr<Cell> Build(const actor::ActorFactory& factory) {
    cell::CellConfig c;
    c.self = wc::MakeOverAligned<BenchRef>(ids_->Next());  // as the container makes its references
    c.actor = factory();
    c.props = actor::Props(factory);
    c.invoke_table = invoke::NewPendingTable();
    c.projection = std::make_shared<cell::ProjectionRefresh>();
    c.env = env_;
    std::shared_ptr<Cell> built = Cell::New(std::move(c));
    std::weak_ptr<Cell> weak = built;
    host_->Transport().Register(built->Self()->ID(), [weak](Envelope&& env) -> zb::Status {
      if (auto target = weak.lock()) return target->Recv(std::move(env));
      return zb::Fail("bench host: cell gone");
    });
    return built;
  }

  // Starts serving and hands the actor Init and Start; does not wait.
  static void Launch(const std::shared_ptr<Cell>& target) {
    target->Launch(wc::Background());
    (void)PostSystem(target, actor::Init{});
    (void)PostSystem(target, actor::Start{});
  }

  // Build, launch and wait until the actor has started. The engine destroys
  // it when it goes.
  std::shared_ptr<Cell> Spawn(const actor::ActorFactory& factory) {
    std::shared_ptr<Cell> spawned = Build(factory);
    Launch(spawned);
    spawned->StartDone().Wait();
    cells_.push_back(spawned);
    return spawned;
  }

  static zb::Status PostSystem(const std::shared_ptr<Cell>& target, actor::SystemMsg msg) {
    Envelope env;
    env.Payload = std::move(msg);
    return target->Recv(std::move(env));
  }

  // Destroys every cell, waits for each to end, takes it off the transport
  // and lets it go. Each is let go as soon as it has ended, as CAF's
  // program drops each handle once it has sent the exit: freeing a cell
  // while the workers still destroy the later ones, rather than all of
  // them at the end, when the first ones left the caches long ago.
  void Retire(std::vector<std::shared_ptr<Cell>>& cells) {
    for (const auto& c : cells) (void)PostSystem(c, actor::Destroy{});
    for (auto& c : cells) {
      c->Done().Wait();
      host_->Transport().Unregister(c->Self()->ID());
      c.reset();
    }
    cells.clear();
  }

  static Caller CallerOf(const std::shared_ptr<Cell>& c) { return Caller{c->Self(), c->InvokeTable()}; }

  // A caller outside the tree: answers reach its own table.
  Caller NewClient() {
    Caller client{std::make_shared<BenchRef>(ids_->Next()), invoke::NewPendingTable()};
    host_->Transport().Register(client.self->ID(), [table = client.table](Envelope&& env) -> zb::Status {
      if (env.EndsAnswer && env.Frame.Kind == FrameKind::kReply) {
        table->DeliverEnding(std::move(env.Frame));
      } else {
        table->Deliver(std::move(env.Frame));
      }
      return {};
    });
    return client;
  }

  // Calls `call_id` of `to` with `arg` and waits for the answer, as a caller
  // does: open the call in the caller's table, send, read the reply queue up
  // to the end frame. The reply's body (empty when the handler answers only
  // success), or the error's text.
  zb::Result<std::string> Call(const Caller& from, const actor::RefPtr& to, const std::string& call_id,
                               std::int64_t arg) {
    const id::CorID cor = cor_ids_->Next();
    auto queue = std::make_shared<invoke::ReplyQueue>(kReplyQueueSize);
    from.table->Register(cor, call_id, "unary", queue);
    (void)wc::TakeServedBy();  // nothing noted before belongs to this call
    if (zb::Status st = host_->Deliver(to, CallEnvelope(from, to, call_id, cor, arg)); !st) {
      from.table->SendFailed(cor);
      return zb::Fail(st.error());
    }
    // As the container does: the reader waits on the node that serves the
    // call, which lets it serve the call itself when that lane is idle.
    if (wc::ServedBy served = wc::TakeServedBy(); served.node) queue->SetServedBy(std::move(served), call_id);
    std::optional<std::string> body;
    std::string failure = "no answer";
    bool ended = false;
    while (std::optional<Frame> f = queue->Pop(never_)) {
      if (f->Kind == FrameKind::kReply) {
        body = std::move(f->Body);
      } else if (f->Kind == FrameKind::kError) {
        failure = std::move(f->Body);
        break;
      } else if (f->Kind == FrameKind::kEnd) {
        ended = true;
        break;
      }
    }
    if (!ended) return zb::Fail(failure);
    return body.value_or(std::string());
  }

  // Sends `call_id` of `to` without waiting for anything back (a handler
  // that answers nothing), as the container sends a tell: nothing opened in
  // the caller's table, and marked as awaited by nobody. What the receiving
  // cell said about it.
  zb::Status Tell(const Caller& from, const actor::RefPtr& to, const std::string& call_id, std::int64_t arg) {
    Envelope env = CallEnvelope(from, to, call_id, cor_ids_->Next(), arg);
    env.AwaitsNoAnswer = true;
    return host_->Deliver(to, std::move(env));
  }

 private:
  static constexpr std::size_t kReplyQueueSize = 16;  // as the container's calls

  static Envelope CallEnvelope(const Caller& from, const actor::RefPtr& to, const std::string& call_id, id::CorID cor,
                               std::int64_t arg) {
    Envelope env;
    env.Sender = from.self;
    env.Frame.From = from.self->ID();
    env.Frame.To = to->ID();
    env.Frame.Kind = FrameKind::kCall;
    env.Frame.CorID = cor;
    env.Frame.CallID = call_id;
    env.Payload = zs::Any(arg);
    return env;
  }

  wc::Runner* runner_;
  const std::shared_ptr<BenchHost> host_ = std::make_shared<BenchHost>();
  const std::shared_ptr<wendrel::supervisor::Supervisor> supervisor_ =
      wendrel::supervisor::NewOneForOne(10, std::chrono::seconds(60));
  const std::shared_ptr<wendrel::events::StoreImpl> events_ = std::make_shared<wendrel::events::StoreImpl>(256);
  const std::shared_ptr<id::Canonical> ids_ = id::NewCanonical(1, 1, {});
  const std::shared_ptr<id::CorIDGenerator> cor_ids_ = id::NewCorIDGenerator();
  const actor::LoggerPtr logger_ = cell::NewDefaultLogger({});
  const std::shared_ptr<cell::ContextFactory> contexts_ = cell::NewContextFactory();
  // What every cell shares, as the container makes it once.
  const std::shared_ptr<const cell::CellEnv> env_ = [this] {
    auto env = std::make_shared<cell::CellEnv>();
    env->supervisor = supervisor_;
    env->hosts = cell::CellHosts::Of(host_);
    env->events = events_;
    env->cor_ids = cor_ids_;
    env->ids = ids_;
    env->logger = logger_;
    env->runner = runner_;
    env->contexts = contexts_;
    return env;
  }();
  const wc::Signal never_ = wc::Signal::Never();
  std::vector<std::shared_ptr<Cell>> cells_;
};

inline constexpr const char* kEcho = "bench.echo";
inline constexpr const char* kDrive = "bench.drive";
inline constexpr const char* kNote = "bench.note";
inline constexpr const char* kBlast = "bench.blast";
inline constexpr const char* kTouch = "bench.touch";

std::string EncodeInt(std::int64_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }

// The echo actor answers a number with its eight bytes.
actor::ActorFactory EchoActors() {
  return Actors([](const ContextPtr& ctx) {
    MustRegister(ctx, kEcho, [](ContextPtr, std::int64_t n) -> zs::Bytes { return zs::Bytes(&n, sizeof n); });
  });
}

// What a driving actor needs to reach its peer; set once both exist.
struct Link {
  Engine* engine = nullptr;
  std::weak_ptr<Cell> self;
  wendrel::actor::RefPtr peer;
};

// The driver answers bench.drive(n) after n round trips to its peer's echo,
// each awaited inside the handler on the driver's owner lane.
actor::ActorFactory DriverActors(std::shared_ptr<Link> link) {
  return Actors([link](const ContextPtr& ctx) {
    MustRegister(ctx, kDrive, [link](ContextPtr, std::int64_t rounds) -> zb::Status {
      std::shared_ptr<Cell> self = link->self.lock();
      if (!self) return zb::Fail("driver gone");
      const Caller me = Engine::CallerOf(self);
      const std::string call_id = kEcho;
      for (std::int64_t i = 0; i < rounds; ++i) {
        zb::Result<std::string> answer = link->engine->Call(me, link->peer, call_id, i);
        if (!answer) return zb::Fail(answer.error());
        if (*answer != EncodeInt(i)) return zb::Fail(fmt::format("round {}: wrong answer", i));
      }
      return {};
    });
  });
}

// The sink takes numbered notes on its owner lane.
actor::ActorFactory SinkActors(Sink* sink) {
  return Actors([sink](const ContextPtr& ctx) {
    MustRegister(ctx, kNote, [sink](ContextPtr, std::int64_t seq) { sink->Take(seq); });
  });
}

// The source answers bench.blast(n) once it has sent notes 0..n-1 to its
// peer. It keeps at most one owner queue's worth unread by the sink (the
// sink's count is the credit), so no note is refused for want of room; a
// refusal would still be resent and counted. Half the queue, so that the
// sink's queue stays under its high-water mark (three quarters), past which
// the cell logs a warning each time the mark is crossed.
actor::ActorFactory SourceActors(std::shared_ptr<Link> link, Sink* sink, std::atomic<std::int64_t>* refused) {
  return Actors([link, sink, refused](const ContextPtr& ctx) {
    MustRegister(ctx, kBlast, [link, sink, refused](ContextPtr, std::int64_t n) -> zb::Status {
      std::shared_ptr<Cell> self = link->self.lock();
      if (!self) return zb::Fail("source gone");
      const Caller me = Engine::CallerOf(self);
      const std::string call_id = kNote;
      const auto window = static_cast<std::int64_t>(cell::kOwnerQueueSize / 2);
      // The sink's count is read only when the window may be used up: read
      // on every note, its line would travel between the two threads' caches
      // twice per message, a cost of this harness and not of the engine.
      std::int64_t taken = 0;
      for (std::int64_t seq = 0; seq < n;) {
        while (seq - taken >= window) {
          taken = sink->taken.load(std::memory_order_acquire);
          if (seq - taken >= window) std::this_thread::yield();
        }
        if (link->engine->Tell(me, link->peer, call_id, seq)) {
          ++seq;
        } else {
          refused->fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
      return {};
    });
  });
}

void RoundTripActorToActor(benchmark::State& state) {
  Engine engine;
  auto link = std::make_shared<Link>();
  link->engine = &engine;
  std::shared_ptr<Cell> echo = engine.Spawn(EchoActors());
  std::shared_ptr<Cell> driver = engine.Spawn(DriverActors(link));
  link->self = driver;
  link->peer = echo->Self();
  const Caller client = engine.NewClient();
  const Usage start = Usage::Now();
  for (auto _ : state) {
    zb::Result<std::string> done = engine.Call(client, driver->Self(), kDrive, kRounds);
    if (!done) {
      state.SkipWithError(done.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
  start.Report(state, static_cast<double>(state.iterations() * kRounds), true);
}

void RoundTripFromOutside(benchmark::State& state) {
  Engine engine;
  std::shared_ptr<Cell> echo = engine.Spawn(EchoActors());
  const Caller client = engine.NewClient();
  const std::string call_id = kEcho;
  std::int64_t i = 0;
  const Usage start = Usage::Now();
  for (auto _ : state) {
    zb::Result<std::string> answer = engine.Call(client, echo->Self(), call_id, i);
    if (!answer || *answer != EncodeInt(i)) {
      state.SkipWithError(answer ? "wrong answer" : answer.error().Text().c_str());
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  start.Report(state, static_cast<double>(state.iterations()), true);
}

void OneWay(benchmark::State& state) {
  Engine engine;
  Sink sink;
  std::atomic<std::int64_t> refused{0};
  auto link = std::make_shared<Link>();
  link->engine = &engine;
  std::shared_ptr<Cell> receiver = engine.Spawn(SinkActors(&sink));
  std::shared_ptr<Cell> source = engine.Spawn(SourceActors(link, &sink, &refused));
  link->self = source;
  link->peer = receiver->Self();
  const Caller client = engine.NewClient();
  const Usage start = Usage::Now();
  for (auto _ : state) {
    sink.Reset(kMessages);
    zb::Result<std::string> sent = engine.Call(client, source->Self(), kBlast, kMessages);
    if (!sent) {
      state.SkipWithError(sent.error().Text().c_str());
      break;
    }
    if (!sink.done.WaitFor(kSafety)) {
      state.SkipWithError("receiver timed out");
      break;
    }
    if (const std::string bad = sink.Check(); !bad.empty()) {
      state.SkipWithError(bad.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  start.Report(state, static_cast<double>(state.iterations() * kMessages), true);
  state.counters["refused"] = static_cast<double>(refused.load());
}

void SpawnDestroy(benchmark::State& state) {
  Engine engine;
  std::atomic<int> started{0};
  const actor::ActorFactory factory = Actors([&started](const ContextPtr&) { started.fetch_add(1); });
  std::vector<std::shared_ptr<Cell>> cells;
  cells.reserve(kSpawned);
  const std::size_t peak_before = wc::DefaultRunner().Metrics().peak;
  const Usage start = Usage::Now();
  for (auto _ : state) {
    started = 0;
    for (int i = 0; i < kSpawned; ++i) {
      cells.push_back(engine.Build(factory));
      Engine::Launch(cells.back());
    }
    engine.Retire(cells);  // destroy all, wait for each, release
    if (started.load() != kSpawned) {
      state.SkipWithError("not every actor started");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSpawned);
  start.Report(state, static_cast<double>(state.iterations() * kSpawned), true);
  state.counters["runner_peak"] = static_cast<double>(std::max(peak_before, wc::DefaultRunner().Metrics().peak));
}

// 1,000 actors started and each called once, then left idle, on a runner of
// their own (idle threads leave after 200 ms). Counters: the runner's live
// threads before, at the busiest, and once idle; the process's threads
// before and once idle; and the default runner's, which must see no job.
void IdleThreads(benchmark::State& state) {
  wc::RunnerOptions options;
  options.name = "qn-bench";
  options.idle_timeout = std::chrono::milliseconds(200);
  wc::Runner runner(options);
  for (auto _ : state) {
    Engine engine(&runner);
    std::vector<std::shared_ptr<Cell>> cells;
    const wc::RunnerMetrics before = runner.Metrics();
    const wc::RunnerMetrics default_before = wc::DefaultRunner().Metrics();
    const long proc_before = SettledProcessThreads();
    std::atomic<int> touched{0};
    const actor::ActorFactory factory = Actors([&touched](const ContextPtr& ctx) {
      MustRegister(ctx, kTouch, [&touched](ContextPtr) { touched.fetch_add(1); });
    });
    for (int i = 0; i < kIdleActors; ++i) cells.push_back(engine.Spawn(factory));
    const Caller client = engine.NewClient();
    for (const auto& c : cells) (void)engine.Tell(client, c->Self(), kTouch, 0);
    const auto give_up = std::chrono::steady_clock::now() + kSafety;
    while (touched.load() < kIdleActors && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const wc::RunnerMetrics busy = runner.Metrics();
    while (runner.Metrics().live > before.live && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const wc::RunnerMetrics after = runner.Metrics();
    const long proc_after = SettledProcessThreads();
    state.counters["live_before"] = static_cast<double>(before.live);
    state.counters["live_busy_peak"] = static_cast<double>(busy.peak);
    state.counters["live_idle"] = static_cast<double>(after.live);
    state.counters["proc_before"] = static_cast<double>(proc_before);
    state.counters["proc_idle"] = static_cast<double>(proc_after);
    const wc::RunnerMetrics default_after = wc::DefaultRunner().Metrics();
    state.counters["default_live_before"] = static_cast<double>(default_before.live);
    state.counters["default_live_idle"] = static_cast<double>(default_after.live);
    state.counters["default_jobs"] = static_cast<double>(default_after.jobs_run - default_before.jobs_run);
    if (touched.load() != kIdleActors) state.SkipWithError("not every actor was called");
  }  // the engine destroys the actors
}

}  // namespace ours

// ---------------------------------------------------------------------------
// CAF

#if QN_BENCH_WITH_CAF
namespace theirs {

// One actor system for the whole run, with CAF's default scheduler (one
// worker per core). Torn down at the end of main.
caf::actor_system_config* g_config = nullptr;
caf::actor_system* g_system = nullptr;

caf::actor_system& System() {
  if (g_system == nullptr) {
    g_config = new caf::actor_system_config();
    g_system = new caf::actor_system(*g_config);
  }
  return *g_system;
}

void Shutdown() {
  delete g_system;
  delete g_config;
  g_system = nullptr;
  g_config = nullptr;
}

caf::behavior Echo(caf::event_based_actor*) {
  return {[](std::int64_t n) { return n; }};
}

struct Rounds {
  std::int64_t left = 0;
  std::int64_t wrong = 0;
  Gate done;
};

void Next(caf::event_based_actor* self, const caf::actor& echo, const std::shared_ptr<Rounds>& st) {
  const std::int64_t n = st->left;
  self->request(echo, caf::infinite, n).then([self, echo, st, n](std::int64_t r) {
    if (r != n) ++st->wrong;
    if (--st->left > 0) {
      Next(self, echo, st);
    } else {
      st->done.Open();
    }
  });
}

// The driver makes n requests to the echo, one after the other, each sent
// when the previous answer arrives.
caf::behavior Driver(caf::event_based_actor* self, caf::actor echo, std::shared_ptr<Rounds> st) {
  return {[self, echo, st](std::int64_t rounds) {
    st->left = rounds;
    Next(self, echo, st);
  }};
}

caf::behavior SinkActor(caf::event_based_actor*, Sink* sink) {
  return {[sink](std::int64_t seq) { sink->Take(seq); }};
}

caf::behavior Source(caf::event_based_actor* self, caf::actor sink) {
  return {[self, sink](std::int64_t n) {
    for (std::int64_t seq = 0; seq < n; ++seq) self->send(sink, seq);
  }};
}

caf::behavior Idle(caf::event_based_actor*, std::atomic<int>* started) {
  started->fetch_add(1);
  return {[](std::int64_t) {}};
}

void Exit(const caf::actor& a) { caf::anon_send_exit(a, caf::exit_reason::user_shutdown); }

void RoundTripActorToActor(benchmark::State& state) {
  caf::actor_system& sys = System();
  auto st = std::make_shared<Rounds>();
  caf::actor echo = sys.spawn(Echo);
  caf::actor driver = sys.spawn(Driver, echo, st);
  const Usage start = Usage::Now();
  for (auto _ : state) {
    st->done.Reset();
    caf::anon_send(driver, kRounds);
    if (!st->done.WaitFor(kSafety)) {
      state.SkipWithError("driver timed out");
      break;
    }
  }
  if (st->wrong != 0) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations() * kRounds);
  start.Report(state, static_cast<double>(state.iterations() * kRounds), false);
  Exit(driver);
  Exit(echo);
}

void RoundTripFromOutside(benchmark::State& state) {
  caf::actor_system& sys = System();
  caf::actor echo = sys.spawn(Echo);
  {
    caf::scoped_actor self{sys};
    std::int64_t i = 0;
    const Usage start = Usage::Now();
    for (auto _ : state) {
      bool ok = false;
      self->request(echo, caf::infinite, i).receive([&](std::int64_t r) { ok = r == i; }, [](caf::error&) {});
      if (!ok) {
        state.SkipWithError("wrong answer");
        break;
      }
      ++i;
    }
    start.Report(state, static_cast<double>(state.iterations()), false);
  }
  state.SetItemsProcessed(state.iterations());
  Exit(echo);
}

void OneWay(benchmark::State& state) {
  caf::actor_system& sys = System();
  Sink sink;
  caf::actor receiver = sys.spawn(SinkActor, &sink);
  caf::actor source = sys.spawn(Source, receiver);
  const Usage start = Usage::Now();
  for (auto _ : state) {
    sink.Reset(kMessages);
    caf::anon_send(source, kMessages);
    if (!sink.done.WaitFor(kSafety)) {
      state.SkipWithError("receiver timed out");
      break;
    }
    if (const std::string bad = sink.Check(); !bad.empty()) {
      state.SkipWithError(bad.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  start.Report(state, static_cast<double>(state.iterations() * kMessages), false);
  Exit(source);
  Exit(receiver);
  sys.await_all_actors_done();  // `sink` outlives the receiver
}

void SpawnDestroy(benchmark::State& state) {
  caf::actor_system& sys = System();
  std::atomic<int> started{0};
  std::vector<caf::actor> actors;
  actors.reserve(kSpawned);
  const Usage start = Usage::Now();
  for (auto _ : state) {
    started = 0;
    for (int i = 0; i < kSpawned; ++i) actors.push_back(sys.spawn(Idle, &started));
    for (const auto& a : actors) Exit(a);
    actors.clear();
    sys.await_all_actors_done();
    if (started.load() != kSpawned) {
      state.SkipWithError("not every actor started");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSpawned);
  start.Report(state, static_cast<double>(state.iterations() * kSpawned), false);
}

void IdleThreads(benchmark::State& state) {
  caf::actor_system& sys = System();
  for (auto _ : state) {
    const long proc_before = SettledProcessThreads();
    std::atomic<int> started{0};
    std::vector<caf::actor> actors;
    for (int i = 0; i < kIdleActors; ++i) actors.push_back(sys.spawn(Idle, &started));
    for (const auto& a : actors) caf::anon_send(a, std::int64_t{0});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    state.counters["proc_before"] = static_cast<double>(proc_before);
    state.counters["proc_idle"] = static_cast<double>(SettledProcessThreads());
    for (const auto& a : actors) Exit(a);
    actors.clear();
    sys.await_all_actors_done();
  }
}

}  // namespace theirs
#endif

// ---------------------------------------------------------------------------
// Registration: each pair side by side, ours first.

void Register() {
  using benchmark::kMicrosecond;
  using benchmark::kMillisecond;
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("Reference/CondvarPingPong", CondvarPingPong)->UseRealTime()->Unit(kMicrosecond);
  RegisterBenchmark("Cell/RoundTrip/ActorToActor", ours::RoundTripActorToActor)->UseRealTime()->Unit(kMillisecond);
#if QN_BENCH_WITH_CAF
  RegisterBenchmark("CAF/RoundTrip/ActorToActor", theirs::RoundTripActorToActor)->UseRealTime()->Unit(kMillisecond);
#endif
  RegisterBenchmark("Cell/RoundTrip/FromOutside", ours::RoundTripFromOutside)->UseRealTime()->Unit(kMicrosecond);
#if QN_BENCH_WITH_CAF
  RegisterBenchmark("CAF/RoundTrip/FromOutside", theirs::RoundTripFromOutside)->UseRealTime()->Unit(kMicrosecond);
#endif
  RegisterBenchmark("Cell/OneWay", ours::OneWay)->UseRealTime()->Unit(kMillisecond);
#if QN_BENCH_WITH_CAF
  RegisterBenchmark("CAF/OneWay", theirs::OneWay)->UseRealTime()->Unit(kMillisecond);
#endif
  RegisterBenchmark("Cell/SpawnDestroy", ours::SpawnDestroy)->UseRealTime()->Unit(kMillisecond)->Iterations(3);
#if QN_BENCH_WITH_CAF
  RegisterBenchmark("CAF/SpawnDestroy", theirs::SpawnDestroy)->UseRealTime()->Unit(kMillisecond)->Iterations(3);
#endif
  RegisterBenchmark("Cell/IdleThreads", ours::IdleThreads)->UseRealTime()->Unit(kMillisecond)->Iterations(1);
#if QN_BENCH_WITH_CAF
  RegisterBenchmark("CAF/IdleThreads", theirs::IdleThreads)->UseRealTime()->Unit(kMillisecond)->Iterations(1);
#endif
}

// The console report, remembering each benchmark's counters for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the mean stands for the benchmark.
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "mean") continue;
      std::map<std::string, double>& into = counters_[run.run_name.function_name];
      if (!aggregate && into.count("_mean") != 0) continue;
      for (const auto& [name, counter] : run.counters) into[name] = counter.value;
      if (aggregate) into["_mean"] = 1;
    }
  }

  std::optional<double> Value(const std::string& bench, const std::string& counter) const {
    auto it = counters_.find(bench);
    if (it == counters_.end()) return std::nullopt;
    auto c = it->second.find(counter);
    if (c == it->second.end()) return std::nullopt;
    return c->second;
  }

  void PrintSummary() const {
    fmt::print("\nCell engine against CAF{}\n", kWithCAF ? "" : " (CAF not found: our half only)");
    fmt::print("{:<34}{:>14}{:>14}{:>10}{:>12}  {:<8}{:>10}  {:<8}{:>22}  {}\n", "per second", "cell", "CAF",
               "cell/CAF", "target", "", "vs CAF", "", "switches/item cell|CAF", "processors cell|CAF");
    Row("round trips, actor to actor", "RoundTrip/ActorToActor", kTargetRoundTrips, kRatioRoundTrips);
    Row("round trips, from outside", "RoundTrip/FromOutside", kTargetRoundTrips, kRatioFromOutside);
    Row("one-way messages", "OneWay", kTargetOneWay, kRatioOneWay);
    Row("spawn-and-destroy cycles", "SpawnDestroy", kTargetSpawn, kRatioSpawn);
    if (std::optional<double> floor = Value("Reference/CondvarPingPong", "items_per_second")) {
      fmt::print("{:<34}{:>14.0f}   (two threads, two blocking hand-offs per round trip)\n",
                 "reference: condvar ping-pong", *floor);
    }
    auto v = [&](const char* bench, const char* counter) {
      std::optional<double> x = Value(bench, counter);
      return x ? fmt::format("{:.0f}", *x) : std::string("n/a");
    };
    fmt::print("\n{} idle actors, threads:\n", kIdleActors);
    fmt::print("  cell runner: live {} before, {} at the busiest, {} once idle; process {} before, {} once idle\n",
               v("Cell/IdleThreads", "live_before"), v("Cell/IdleThreads", "live_busy_peak"),
               v("Cell/IdleThreads", "live_idle"), v("Cell/IdleThreads", "proc_before"),
               v("Cell/IdleThreads", "proc_idle"));
    if (kWithCAF) {
      fmt::print("  CAF: process {} before, {} once idle (a fixed scheduler)\n", v("CAF/IdleThreads", "proc_before"),
                 v("CAF/IdleThreads", "proc_idle"));
    }
  }

 private:
#if QN_BENCH_WITH_CAF
  static constexpr bool kWithCAF = true;
#else
  static constexpr bool kWithCAF = false;
#endif

  // `target` is the engine's own rate; `ratio_target` its rate over CAF's
  // in this sitting, judged only when both halves ran.
  void Row(const char* label, const std::string& bench, double target, double ratio_target) const {
    const std::optional<double> cell = Value("Cell/" + bench, "items_per_second");
    const std::optional<double> caf = Value("CAF/" + bench, "items_per_second");
    auto num = [](std::optional<double> x) { return x ? fmt::format("{:.0f}", *x) : std::string("n/a"); };
    const bool both = cell && caf && *caf > 0;
    const std::string ratio = both ? fmt::format("{:.2f}x", *cell / *caf) : "n/a";
    const char* verdict = !cell ? "" : *cell >= target ? "met" : "MISSED";
    const char* ratio_verdict = !both ? "" : *cell / *caf >= ratio_target ? "met" : "MISSED";
    auto frac = [](std::optional<double> x) { return x ? fmt::format("{:.2f}", *x) : std::string("n/a"); };
    const std::string switches = fmt::format("{} | {}", frac(Value("Cell/" + bench, "switches_per_item")),
                                             frac(Value("CAF/" + bench, "switches_per_item")));
    fmt::print("{:<34}{:>14}{:>14}{:>10}{:>12.0f}  {:<8}{:>10}  {:<8}{:>22}  {} | {}\n", label, num(cell), num(caf),
               ratio, target, verdict, fmt::format(">= {}x", ratio_target), ratio_verdict, switches,
               Placement("Cell/" + bench), Placement("CAF/" + bench));
  }

  // Where the host had the two processors while `bench` ran: near, far or
  // mixed (core_distance.h), or "-" when the run was not pinned to two.
  std::string Placement(const std::string& bench) const {
    const std::optional<double> before = Value(bench, "core_rt_before_ns");
    const std::optional<double> after = Value(bench, "core_rt_after_ns");
    if (!before || !after) return "-";
    return qb::Placement(*before, *after);
  }

  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Register();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
#if QN_BENCH_WITH_CAF
  theirs::Shutdown();
#endif
  return 0;
}
