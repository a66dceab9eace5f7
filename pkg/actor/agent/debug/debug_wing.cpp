// The debugging wing's handlers: each binds one of the calls of debug.h to
// the agent's clock and the callables the topology offers.
#include "pkg/actor/agent/debug/debug_wing.h"

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/debug/debug.h"
#include "pkg/actor/agent/debug/pprof.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

wa::Handler DebugWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallListCallables) {
    return [this](wa::PureContextPtr, domain::AgentListCallablesReq req) {
      return ListCallables(*core_.TopologyCallables(), req);
    };
  }
  if (call_id == kCallInvokeCallable) {
    return [this](wa::PureContextPtr ctx, domain::AgentInvokeCallableReq req) {
      return InvokeCallable(ctx, core_.Clock(), req);
    };
  }
  if (call_id == kCallInspectActor) {
    return
        [this](wa::ContextPtr ctx, domain::AgentInspectActorReq req) { return InspectActor(ctx, core_.Clock(), req); };
  }
  if (call_id == kCallCaptureProfile) {
    return [this](wa::PureContextPtr ctx,
                  domain::AgentCaptureProfileReq req) -> zb::Result<domain::AgentCaptureProfileResp> {
      ProfileCaptureHost host;
      host.lifecycle = ctx->Lifecycle();
      host.clock = core_.Clock();
      host.profiler = DefaultProcessProfiler();
      host.analyser = DefaultProfileAnalyser();
      // A diff's pause and a CPU window hold no thread: the call is
      // answered when they are over.
      auto answer = wa::AnswerLaterAs<domain::AgentCaptureProfileResp>();
      if (!answer) return CaptureProfileNow(host, req);
      CaptureProfile(host, req, std::move(answer));
      return domain::AgentCaptureProfileResp{};  // not the answer: that comes through `answer`
    };
  }
  if (call_id == kCallFrontendDebug) {
    return [this](wa::PureContextPtr ctx, domain::AgentFrontendDebugReq req) {
      return FrontendDebug(ctx, core_.Clock(), FrontendEvalHook(), req);
    };
  }
  return {};
}

}  // namespace quillnest::agent
