// What the agent adds to one tool call: the input fitted to the tool's
// schema, the engine's facts written into it, the batch's permission
// decision and the Confirm stamp, then the call to a stand-in project actor
// in a running container, beside a bare planner call to that actor with the
// same payload.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/background_app.h"

#include "pkg/actor/agent/permission/decision.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_input.h"
#include "pkg/actor/agent/tools/tool_routing.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/app.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace ag = quillnest::agent;

// Times a full agent tool call beside a plain call to the same actor, so that the difference is
// what the agent's own steps cost. Env starts one container with a Project that answers and a
// Caller whose context is handed out to the benchmark thread; both benchmarks share it. In the
// routed case the raw input is parsed, given the engine's facts, judged, stamped and turned back
// into text, in that order, and only then sent. The bare case sends a ready payload straight
// through the planner.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{"Path":{"type":"string"},"Content":{"type":"string"},"Confirm":{"type":"boolean"}}})";
// The keys are in lower case where the schema has capitals, and Confirm is absent, so this text is
// not yet what the handler's record names.
constexpr std::string_view kInput = R"({"path":"src/main.c","content":"int main(void) { return 0; }\n"})";

struct BenchWriteReq {
  std::string Path;
  std::string Content;
  bool Confirm = false;
};
// These names are the keys of the JSON payload and have to agree with kSchema.
ZARVO_RECORD(BenchWriteReq, "bench", ZARVO_FIELD(Path, "Path", ""), ZARVO_FIELD(Content, "Content", ""),
             ZARVO_FIELD(Confirm, "Confirm", ""));

class Project final : public wa::Base {
 public:
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // The handler only builds a short string. It touches no file and ignores Content and Confirm,
    // so a figure holds the cost of the call and not of any work behind it.
    return ctx->Register("project.write", [](const wa::PureContextPtr&, BenchWriteReq req) -> zb::Result<std::string> {
      return "wrote " + req.Path;
    });
  }
};

class Caller final : public wa::Base {
 public:
  explicit Caller(std::shared_ptr<std::promise<wa::ContextPtr>> started) : started_(std::move(started)) {}
  zb::Status OnStart(const wa::ContextPtr& ctx) override {
    // Passes the actor's context to the thread waiting in Env. A promise takes a value only once,
    // so one promise serves a single start of this actor.
    started_->set_value(ctx);
    return {};
  }

 private:
  std::shared_ptr<std::promise<wa::ContextPtr>> started_;
};

struct Env {
  Env() {
    auto made = quillnest::bench::RunInBackground({quillnest::bench::WithoutLogs()});
    // Neither benchmark can run without the container, so the program ends here with the reason on
    // stderr.
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      std::abort();
    }
    app = *made;
    project = *app->Spawn(wa::Props([] { return std::make_shared<Project>(); }), "project");
    // Held by shared pointer because the factory and the actor keep using the promise, which
    // cannot be copied.
    auto started = std::make_shared<std::promise<wa::ContextPtr>>();
    (void)*app->Spawn(wa::Props([started] { return std::make_shared<Caller>(started); }).WithPlanner(), "agent");
    // Blocks until Caller has started, so the context is set before any benchmark uses it.
    caller = started->get_future().get();
  }
  std::shared_ptr<wendrel::app::App> app;
  wa::RefPtr project;
  wa::ContextPtr caller;
};

Env& Shared() {
  static Env* env = new Env();  // kept for the program's life: the container's threads outlive main
  return *env;
}

void BM_RoutedToolCall(benchmark::State& state) {
  Env& env = Shared();
  ag::permission::PermissionInputs in;
  in.live_mode = "yolo";
  in.project_id = "p1";
  in.roots = {"/nonexistent-bench-root/project"};
  const wa::PlannerPtr planner = env.caller->Planner();
  for (auto _ : state) {
    // Built anew on every pass, and timed, because the steps below change the call in place.
    std::vector<ag::tools::ToolCallView> calls(1);
    // Stays valid as long as `calls` is not resized; the steps below reach the same element
    // through `calls[0]`.
    ag::tools::PendingToolCall& c = calls[0].call;
    c.ID = "tu1";
    c.LLMName = "project_write";
    c.CallableID = "project.write";
    c.ServiceName = "project";
    c.EffectKind = "mutating";
    c.Input = std::string(kInput);
    zb::Result<ag::tools::ToolInput> input = ag::tools::ToolInput::Parse(c.Input, kSchema);
    if (!input) state.SkipWithError(input.error().Text().c_str());
    calls[0].input = std::move(*input);
    // The root and project id are those given in `in` above, so the call belongs to the project it
    // is judged against.
    const ag::tools::EngineFacts facts{"/nonexistent-bench-root/project", "p1", "a1", "w1"};
    if (zb::Status st = ag::tools::InjectEngineFacts(calls[0], facts); !st)
      state.SkipWithError(st.error().Text().c_str());
    // Judged after the facts are written in, so the verdict is about the input that will be sent,
    // apart from the stamp.
    const ag::permission::PermissionVerdict verdict = ag::permission::CheckBatchPermission(in, calls);
    if (verdict.decision != ag::permission::kDecisionAllow) state.SkipWithError(verdict.reason.c_str());
    ag::permission::StampConfirm(calls, in.roots, false);
    // Until here `c.Input` is still the raw text. Without this line the actor would get neither
    // the fitted names nor the facts and the stamp.
    c.Input = calls[0].input.Text();
    ag::tools::ToolCallReply reply =
        ag::tools::CallTool(env.caller->Lifecycle(), planner, env.project, c.CallableID, c.Input, *env.caller->Clock());
    if (reply.is_error) state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply.text.size());
  }
}
// Wall time, because the actor's share of the work runs on the container's threads and not on the
// one being timed.
BENCHMARK(BM_RoutedToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BarePlannerCall(benchmark::State& state) {
  Env& env = Shared();
  // Already has the schema's names and a Confirm of true, so nothing is left to fit or stamp. Keep
  // it in step with kInput, or the two figures no longer compare.
  const std::string payload = R"({"Confirm":true,"Content":"int main(void) { return 0; }\n","Path":"src/main.c"})";
  const wa::PlannerPtr planner = env.caller->Planner();
  for (auto _ : state) {
    // Await holds this thread until the reply is there, so one pass is one full round trip and
    // calls never overlap.
    zb::Result<zs::Any> reply =
        planner->Call(env.caller->Lifecycle(), env.project, "project.write", zs::Any(zs::Bytes(payload))).Await();
    if (!reply) state.SkipWithError(reply.error().Text().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BarePlannerCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
