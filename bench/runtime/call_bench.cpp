// A call's round trip without a cell: the caller opens the call in its
// pending-call table, the in-process transport hands the call frame to a
// receiver that answers straight into that table (one reply, one end), and
// the caller reads the answer. This is the runtime's fixed cost per call,
// apart from lanes and handlers.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/invoke.h"
#include "wendrel/invoke/pending_table.h"
#include "wendrel/transport/local.h"

namespace {

using wendrel::actor::Envelope;
using wendrel::invoke::PendingTable;
using wendrel::message::Frame;
using wendrel::message::FrameKind;

const wendrel::id::ActorID kCaller = wendrel::id::Parse("000000000000000000000000000000c1").value();
const wendrel::id::ActorID kCallee = wendrel::id::Parse("000000000000000000000000000000c2").value();

// A transport whose callee echoes every call into the caller's table.
struct Echo {
  std::shared_ptr<PendingTable> table = wendrel::invoke::NewPendingTable();
  wendrel::transport::Local local;
  wendrel::id::CorIDGenerator cor_ids;
  wendrel::invoke::SendFunc send = [this](Frame f) { return local.Send(std::move(f)); };

  Echo() {
    local.Register(kCallee, [this](Envelope env) -> zarvo::base::Status {
      if (env.Frame.Kind != FrameKind::kCall) return {};
      Frame reply;
      reply.From = kCallee;
      reply.To = env.Frame.From;
      reply.Kind = FrameKind::kReply;
      reply.CorID = env.Frame.CorID;
      reply.Body = std::move(env.Frame.Body);
      Frame end;
      end.From = kCallee;
      end.To = env.Frame.From;
      end.Kind = FrameKind::kEnd;
      end.CorID = env.Frame.CorID;
      table->Deliver(std::move(reply));
      table->Deliver(std::move(end));
      return {};
    });
  }
};

Echo& Shared() {
  static Echo* echo = new Echo();  // shared by the threads of a multi-threaded run
  return *echo;
}

// Invoke and read the reply stream directly.
void BM_InvokeRoundTrip(benchmark::State& state) {
  Echo& e = Shared();
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto stream = wendrel::invoke::Invoke("bench.echo", "unary", body, e.send, e.cor_ids, kCaller, kCallee, e.table);
    auto value = wendrel::invoke::Once(**stream);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvokeRoundTrip)->Arg(16)->Arg(4096)->ThreadRange(1, 8)->UseRealTime();

// The same through a call handle, as actors see it: Final with a context
// and a final time-out.
void BM_CallFinalRoundTrip(benchmark::State& state) {
  Echo& e = Shared();
  const auto ctx = wendrel::concurrency::Background();
  const std::vector<wendrel::invoke::CallOption> options{wendrel::invoke::WithFinalTimeout(std::chrono::seconds(30))};
  for (auto _ : state) {
    auto stream = wendrel::invoke::Invoke("bench.echo", "unary", "ping", e.send, e.cor_ids, kCaller, kCallee, e.table);
    auto call = wendrel::invoke::NewCall("unary", *stream, options);
    auto value = call->Final(ctx);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFinalRoundTrip)->ThreadRange(1, 8)->UseRealTime();

// The reply path alone: one frame delivered into an open call and taken out.
void BM_DeliverAndTake(benchmark::State& state) {
  auto table = wendrel::invoke::NewPendingTable();
  auto queue = std::make_shared<wendrel::invoke::ReplyQueue>(256);
  table->Register(1, "bench.stream", "stream", queue);
  Frame chunk;
  chunk.Kind = FrameKind::kReply;
  chunk.CorID = 1;
  chunk.Body = "chunk";
  for (auto _ : state) {
    table->Deliver(chunk);
    benchmark::DoNotOptimize(queue->TryPop());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverAndTake);

}  // namespace
