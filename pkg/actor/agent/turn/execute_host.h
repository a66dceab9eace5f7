// What the execute phase (execute_phase.h) reaches of its turn: what the
// confirmation wait it hands submissions to reaches (confirmation_host.h),
// and the turn's facts that a call's input is given, its tools and roots,
// the batches and the state after them, the pause and lifecycle a call runs
// under, and where a call's results go besides the history (assessment,
// file changes, delegated children). The turn engine is one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/turn/confirmation_host.h"
#include "pkg/actor/agent/turn/fork_children.h"
#include "pkg/actor/agent/turn/turn_state.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::agent::turn {

class ExecuteHost : public ConfirmationHost {
 public:
  // ---- The turn's facts ----

  virtual std::string_view TurnID() const = 0;
  virtual std::string_view AgentID() const = 0;
  virtual std::string_view ProjectID() const = 0;
  virtual std::string_view WorkspaceID() const = 0;
  // The project's folder as the turn's context names it: where shell
  // commands run when the agent gives no worktree.
  virtual const std::string& ProjectRoot() const = 0;
  // The project's roots; empty when they could not be learnt.
  virtual const std::vector<std::string>& Roots() const = 0;
  // Every tool the turn knows, by callable id (schemas, streaming).
  virtual const std::vector<domain::ToolSpec>& AllTools() const = 0;
  // The slot whose model reviews a batch in the bypass modes.
  virtual const domain::ModelSlot& FastSlot() const = 0;
  // The kind of child each spawn tool's name starts.
  virtual const std::map<std::string, std::string>& ForkKindMap() const = 0;

  // ---- The batches and what follows them ----

  virtual const std::vector<tools::ToolExecutionBatch>& Batches() const = 0;
  virtual std::size_t BatchIdx() const = 0;
  virtual void AdvanceBatch() = 0;
  virtual void SetLoopState(const Ctx& ctx, std::string_view turn_id, TurnLoopState state) = 0;

  // ---- What a call runs under ----

  virtual bool PauseRequested() const = 0;
  // A child of `parent` that also ends when the turn ends or the user pauses.
  virtual std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> LifecycleWithCancel(
      const wendrel::concurrency::ContextPtr& parent) = 0;
  virtual wendrel::actor::Clock& Clock() const = 0;

  // ---- Where results go besides the history ----

  virtual void SetAssessment(domain::TurnAssessment assessment) = 0;
  // A change to a path already listed replaces that entry.
  virtual void MergeFileChanges(const std::vector<domain::TurnFileChange>& changes) = 0;
  // The delegated children the turn waits for before its next request.
  virtual ChildWaiter& Children() = 0;
};

}  // namespace quillnest::agent::turn
