// The run wing's construction and the rows of the call table it answers:
// the turn's end, its steering, the history, the compaction and the prompt
// views. A row without a response answers empty success (a reply, not a
// one-way message), so its handlers return a Status.
#include "pkg/actor/agent/run/run_wing.h"

#include <mutex>
#include <utility>

#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/compaction/one_shot.h"
#include "pkg/actor/agent/compaction/storage_discard.h"
#include "pkg/actor/agent/context/compaction_configure.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/actor/agent/session/session_history.h"
#include "pkg/actor/agent/session/turn_actions.h"
#include "pkg/actor/agent/turn/turn_history.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

SteerHooks::~SteerHooks() = default;
RequestServices::~RequestServices() = default;
RouteServices::~RouteServices() = default;
TurnEndServices::~TurnEndServices() = default;
DreamServices::~DreamServices() = default;
RunHost::~RunHost() = default;

// Members are initialised in the order the header declares them, and several read earlier ones:
// `children_` reads `services_` (by then `init.services` is moved from), `request_` takes both,
// and `request_services_` may bind to `request_`. Moving a declaration in the header can therefore
// break this list. Null `services` would already be dereferenced at `children_`. The wing keeps
// plain references to the core, the host and the services chosen, so they must outlive it.
RunWing::RunWing(AgentCore& core, RunHost& host, Init init)
    : core_(core),
      host_(host),
      services_(std::move(init.services)),
      children_(services_->children != nullptr ? services_->children : init.children),
      start_done_(std::move(init.start_done)),
      steer_(&host),
      request_(core, host, services_, children_, std::move(init.frozen_hot_context)),
      history_memos_(std::make_shared<turn::HistoryMemos>()),
      history_memos_release_(util::IdleTrim::Process().OnIdle([memos = std::weak_ptr(history_memos_)] {
        // The idle callback holds the memos only weakly: it neither prolongs their life nor
        // touches them once the wing's share is gone, when `lock()` gives null and nothing is
        // done.
        if (auto held = memos.lock()) {
          // One hold of the mutex covers both clears, so nobody who takes `mu` finds one memo
          // emptied and the other still full.
          std::lock_guard lock(held->mu);
          held->counts.Clear();
          held->sent.Clear();
        }
      })),
      request_services_(services_->request != nullptr ? *services_->request : request_),
      routes_(services_->routes != nullptr ? *services_->routes : host),
      turn_end_(services_->turn_end != nullptr ? *services_->turn_end : host),
      dreams_(services_->dreams != nullptr ? *services_->dreams : host) {}

// Members go in reverse order of declaration, so the idle subscription is destroyed before the
// wing gives up its share of the memos.
RunWing::~RunWing() = default;

// Answers the host even after SetSteerHooks has changed `steer_`, so replacing hooks can still
// pass a call on to the shell.
SteerHooks& RunWing::OwnSteering() { return host_; }

// The handlers capture `this` without owning it, so none may be called after the wing is
// destroyed.
wa::Handler RunWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallTurnComplete) {
    return [this](wa::ContextPtr ctx, domain::AgentTurnCompleteReq req) -> zb::Status {
      return HandleTurnComplete(ctx, req);
    };
  }
  // Cancel does not return until a running engine has left (StopEngine waits for its exit),
  // whereas pause only leaves a request with the engine.
  if (call_id == kCallTurnCancel) {
    return [this](wa::ContextPtr ctx) { return HandleTurnCancel(ctx); };
  }
  if (call_id == kCallTurnPause) {
    return [this](wa::ContextPtr ctx) { return HandleTurnPause(ctx); };
  }
  if (call_id == kCallTurnResume) {
    return [this](wa::ContextPtr ctx) { return HandleTurnResume(ctx); };
  }
  if (call_id == kCallTurnAnswer) {
    return [this](wa::ContextPtr ctx, domain::TurnAnswerReq req) {
      // The answer goes first and the request id second. Both parameters are string views, so a
      // swap would compile, and AnswerEngine would then compare the answer's text with the id the
      // engine awaits.
      return HandleTurnAnswer(ctx, req.AnswersJson, req.RequestID);
    };
  }
  if (call_id == session::kCallSessionUndo) {
    return [this](wa::ContextPtr ctx, domain::AgentSessionUndoReq) { return HandleSessionUndo(ctx); };
  }
  if (call_id == session::kCallSessionFork) {
    return [this](wa::PureContextPtr, domain::AgentSessionForkReq req) { return HandleSessionFork(req); };
  }
  if (call_id == session::kCallSessionImport) {
    return [this](wa::ContextPtr ctx, domain::AgentSessionImportReq req) -> zb::Result<domain::AgentSessionImportResp> {
      // The right is checked before the import begins, so a refused caller leaves the session as
      // it was.
      if (zb::Status st = RequireHistoryRight(ctx->Identity(), /*replaces=*/true); !st) return zb::Fail(st.error());
      return HandleSessionImport(ctx, req);
    };
  }
  if (call_id == session::kCallSessionExportRange) {
    // HandleSessionExportRange returns a bare response while a refusal returns an error; the
    // stated Result gives both paths one return type.
    return [this](wa::PureContextPtr ctx,
                  domain::AgentSessionExportRangeReq req) -> zb::Result<domain::AgentSessionExportRangeResp> {
      if (zb::Status st = RequireHistoryRight(ctx->Identity(), /*replaces=*/false); !st) return zb::Fail(st.error());
      return HandleSessionExportRange(req);
    };
  }
  if (call_id == session::kCallSessionImportTurns) {
    return [this](wa::ContextPtr ctx, domain::AgentSessionImportTurnsReq req) {
      return HandleSessionImportTurns(ctx, req);
    };
  }
  // This row, the turn list and "agent_status" pass their context on because they may wait for the
  // start-up's end, and the context bounds that wait.
  if (call_id == session::kCallSessionSummary) {
    return
        [this](wa::PureContextPtr ctx, domain::AgentSessionSummaryReq req) { return HandleSessionSummary(ctx, req); };
  }
  if (call_id == session::kCallTurnsList) {
    return [this](wa::PureContextPtr ctx, domain::AgentTurnsListReq req) { return HandleTurnsList(ctx, req); };
  }
  if (call_id == session::kCallTurnHistory) {
    // Reads the current snapshot without waiting through ReadySnapshot. The handle it comes from
    // lasts only to the end of this expression, so the result must not point into the snapshot.
    return [this](wa::PureContextPtr) { return session::HandleTurnHistory(core_.CurrentSnapshot().get()); };
  }
  if (call_id == "agent_status") {
    return [this](wa::PureContextPtr ctx) { return HandleStatus(ctx); };
  }
  if (call_id == context::kCallPromptArtifact) {
    return [this](wa::PureContextPtr) { return request_.Prompts().Artifact(); };
  }
  if (call_id == context::kCallCompiledPrompt) {
    return [this](wa::PureContextPtr) { return request_.Prompts().Compiled(); };
  }
  if (call_id == compaction::kCallCompact) {
    return [this](wa::ContextPtr ctx, compaction::CompactReq req) -> zb::Status {
      return request_.HandleCompact(ctx, req);
    };
  }
  if (call_id == context::kCallCompactionConfigure) {
    return [this](wa::ContextPtr ctx, domain::AgentCompactionConfigureReq req) {
      // The call's view: the kind configuration and the save for `ctx`.
      class Host final : public context::CompactionConfigureHost {
       public:
        Host(RunWing& wing, const wa::ContextPtr& ctx) : wing_(wing), ctx_(ctx) {}
        // A local class has the access of the function around it, which is how it reaches the
        // wing's private `host_` and `core_`.
        domain::AgentKindConfig KindConfig() const override { return wing_.host_.FetchAgentKindConfig(ctx_); }
        void Save() const override { wing_.core_.Storage().SaveMailbox(ctx_); }

       private:
        RunWing& wing_;
        const wa::ContextPtr& ctx_;
      };
      // The Host is a temporary holding a reference to `ctx`; it is good for this call only and
      // must not be kept.
      return context::ConfigureCompaction(core_.Session(), req, Host(*this, ctx));
    };
  }
  if (call_id == compaction::kCallStorageConfigure) {
    // The request's policy is not applied: the kind configuration alone sets it.
    return [this](wa::ContextPtr ctx, domain::AgentStorageConfigureReq) {
      return compaction::StoragePolicyInForce(host_.FetchAgentKindConfig(ctx));
    };
  }
  if (call_id == compaction::kCallCompleteMessage) {
    return [this](wa::ContextPtr ctx, domain::CompleteMessageReq req) {
      // The call's view: the summary slot's aggregator for `ctx`.
      class Host final : public compaction::CompleteMessageHost {
       public:
        Host(AgentCore& core, const wa::ContextPtr& ctx) : core_(core), ctx_(ctx) {
          agent_id = core_.ActorID();
          // A plain pointer to the clock the core holds, set in the body because a base class's
          // members cannot be named in the initialiser list.
          clock = core_.Clock().get();
        }
        wa::RefPtr SummaryTarget() const override {
          const domain::ModelSlot slot = core_.Slots().summary;
          context::AggregatorRefs& refs = core_.TurnPreparation().aggregators;
          // The references are the turn preparation's own cache, filled here only when empty: the
          // first call after it was emptied refreshes it, and later ones go straight to
          // ResolveTarget.
          if (refs.AggRefCacheEmpty()) refs.RefreshAggRefs(ctx_, *core_.Clock());
          return refs.ResolveTarget(slot);
        }

       private:
        AgentCore& core_;
        const wa::ContextPtr& ctx_;
      };
      return compaction::CompleteMessage(ctx, Host(core_, ctx), req);
    };
  }
  // An id no row matched, "agent_run" among them, gets an empty handler, by which the caller can
  // tell that the wing does not answer it.
  return {};
}

}  // namespace quillnest::agent
