// The services a turn's run ("agent_run") and its completion
// ("turn_complete") reach outside this agent's own state: what requests are
// built with, how routes are recorded, what the completion does to a goal,
// its card and its worktree, and the memory graph's sleep. Their fixed
// texts are in turn_texts.h, their pure rules in turn_rules.h.
//
// Each service is an interface; the agent answers every one itself unless
// it is made with a stand-in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/worktree_check.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/llmclient/telemetry.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

class ChildTurnServices;  // pkg/actor/agent/children/child_turn.h

// What the turn's requests are built with; the run wing's TurnRequest is
// the agent's own.
class RequestServices {
 public:
  virtual ~RequestServices();
  // The system prompt the dispatch sends: the compiled instructions and
  // hot context with one cache mark.
  virtual std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
      const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot_context) = 0;
  // The session's steps compiled into the messages of a request (the
  // history after an in-turn compaction), shared with the agent's memo.
  virtual domain::SharedMessages CompileDispatchMessages(const wendrel::actor::PureContextPtr& ctx) const = 0;
  // Compacts the session as a step of the turn.
  virtual zarvo::base::Status CompactAsStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                            std::string_view trigger, std::string_view step_id) = 0;
};

// How the turn's routes are recorded; the core's are the agent's own.
class RouteServices {
 public:
  virtual ~RouteServices();
  // Every target of a slot in failover order.
  virtual std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                               const domain::ModelSlot& slot) = 0;
  virtual bool RecordRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit) = 0;
  virtual bool DemoteFailedRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit) = 0;
};

// What the completion does to a goal, its card and its worktree; the
// shell's run host is the agent's own.
class TurnEndServices {
 public:
  virtual ~TurnEndServices();
  virtual zarvo::base::Status ClearGoal(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual void EmitGoalCompletedStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                     std::string_view reason) = 0;
  // Sets a project card's status; `expected` empty: whatever it is now.
  virtual zarvo::base::Status SetCardStatus(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                            std::string_view status, std::string_view expected,
                                            const std::vector<std::string>& evidence) = 0;
  virtual WorktreeCheck CheckWorktreeClean(const wendrel::actor::ContextPtr& ctx) = 0;
  // Freezes the changes of the goal's worktree for the review.
  virtual void FreezeReviewChangeset(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual void AutoMergeWorktree(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) = 0;
};

// The memory graph's sleep; the shell's run host is the agent's own.
class DreamServices {
 public:
  virtual ~DreamServices();
  // The memory graph sleeps: nothing starts by itself meanwhile.
  virtual bool MemorySleeping() const = 0;
  // Starts a memory consolidation for a turn unless one runs or already ran
  // for it (`force`: even when none is due); returns whether one started.
  virtual bool MaybeStartMemorySleep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id, bool force) = 0;
};

// The services the run and the completion use beyond the agent's own
// state: each null one is the agent's own, so an agent is made with none;
// a test names its own stand-ins.
struct TurnServices {
  RequestServices* request = nullptr;
  RouteServices* routes = nullptr;
  TurnEndServices* turn_end = nullptr;
  DreamServices* dreams = nullptr;
  // The wings' confirmations; the agent's always.
  interact::Confirmations confirmations;
  // What a child's turn reaches of the children wing; null: the agent's
  // own (its children wing, in a child; none in another agent).
  ChildTurnServices* children = nullptr;
};

}  // namespace quillnest::agent
