// What a turn is told, as the agent computes it on demand: the project root,
// the static environment, the hot context (and the full hot context of a
// request), the compiled instructions with their cache, the synthesized
// cards of a turn, the prompt of the next request, and the two prompt views
// with their caches and their refresh.
//
// The agent hands its state in through a PromptHost and the PromptPort it
// implements (read under its own locks); the caches live in one PromptCaches per agent. Each
// cache is replaced whole under a small lock and never changed after, so
// readers on any task (the owner lane, the execution loop, stateless
// handlers) take a copy. Outgoing calls block the caller's task for at most
// 15 s each and nothing here fails: what cannot be had is left out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/context/card_resolver.h"
#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/prompt_assembly.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/session/message_list.h"
#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/prompt.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kCallPromptArtifact = "prompt_artifact";
inline constexpr std::string_view kCallCompiledPrompt = "compiled_prompt";
inline constexpr std::string_view kPromptRefreshTask = "prompt_caches_refresh";

// What the two views are built from, as a refresh found it: the inputs, and
// the session's messages as the session's message list (made from its
// steps when read, the steps' chunks shared, never copied) with the indices
// of the messages each view shows. Held in
// place of the views, which are rendered when read: a view holds every
// message of the session rendered again, and keeping two of them alive per
// agent cost more than the session itself.
struct PromptViewSource {
  PromptViewInputs inputs;  // with the messages below, when the list is used
  session::MessageList cache;
  std::vector<std::int32_t> messages;          // indices into the list: every message
  std::vector<std::int32_t> messages_in_view;  // those still in the model's view
  // The inputs with the messages taken from the list.
  PromptViewInputs Inputs() const;
};

// The agent's prompt caches: resolved instructions, project root and what
// the two views are built from, plus the bookkeeping of the views' refresh
// task.
class PromptCaches {
 public:
  PromptCaches() = default;
  PromptCaches(const PromptCaches&) = delete;
  PromptCaches& operator=(const PromptCaches&) = delete;

  std::shared_ptr<const domain::CompiledInstructions> Instructions() const;
  void SetInstructions(domain::CompiledInstructions instructions);
  // Cleared at every turn start, configuration and component change.
  void ClearInstructions();

  // Set once a "project.info" call succeeded (possibly empty).
  std::optional<std::string> ProjectRoot() const;
  void SetProjectRoot(std::string root);
  void ClearProjectRoot();

  // The views; empty records before the first refresh. Built from the
  // source when one was published last.
  domain::PromptArtifact Artifact() const;
  domain::PromptArtifact Compiled() const;
  // Views built already: the artifact first, then the compiled prompt.
  void PublishViews(domain::PromptArtifact artifact, domain::PromptArtifact compiled);
  // What the views are to be built from when read.
  void PublishSource(std::shared_ptr<const PromptViewSource> source);
  // The source with the steps' chunks `map` names replaced by theirs, for
  // a session that packed them: the views read the same.
  void RemapSource(const session::SharedList<domain::Step>::ChunkMap& map);

  // The refresh task: Begin is true when the caller is to start it (none
  // runs), else it marks one more round for the running task; End is true
  // when the task is to build again (asked meanwhile) and otherwise ends
  // it. Idle is set while no task runs.
  bool BeginRefresh();
  bool EndRefresh();
  void WaitRefreshIdle() const;
  // Once the actor stops no refresh starts or runs another round, and this
  // waits for the running one: a task left running would read the actor
  // while its state, or the process, is being torn down.
  void CloseRefresh();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const domain::CompiledInstructions> instructions_;  // guarded by mu_
  std::optional<std::string> project_root_;                           // guarded by mu_
  std::shared_ptr<const domain::PromptArtifact> artifact_;            // guarded by mu_
  std::shared_ptr<const domain::PromptArtifact> compiled_;            // guarded by mu_
  std::shared_ptr<const PromptViewSource> source_;                    // guarded by mu_; set: the views' source
  bool refresh_running_ = false;                                      // guarded by mu_
  bool refresh_again_ = false;                                        // guarded by mu_
  bool refresh_closed_ = false;                                       // guarded by mu_
  wendrel::concurrency::Signal refresh_idle_;                         // replaced under mu_
};

// The session as the views and the next request read it.
struct SessionView {
  std::vector<IndexedMessage> messages;          // every message
  std::vector<IndexedMessage> messages_in_view;  // compacted steps left out
  std::vector<domain::SummarySegment> summaries;
  std::optional<domain::ModelUnit> unit;  // the live turn status's
  std::optional<domain::TurnContextBudgetPayload> budget;
};

// The session's messages as the views read them: the session's message
// list, shared, and the indices of the messages shown, with the rest of a
// SessionView.
struct SessionMessageRefs {
  session::MessageList cache;
  std::vector<std::int32_t> messages;          // every message
  std::vector<std::int32_t> messages_in_view;  // compacted steps left out
  std::vector<domain::SummarySegment> summaries;
  std::optional<domain::ModelUnit> unit;
  std::optional<domain::TurnContextBudgetPayload> budget;
};

// What the prompt context reads of the agent, for the call `ctx` the
// reading function was given; the run wing's request implements it. Each
// method gives nothing by default.
class PromptPort {
 public:
  virtual domain::AgentKindConfig KindConfig(const wendrel::actor::PureContextPtr&) { return {}; }
  virtual domain::AgentComponentSnapshot Snapshot(const wendrel::actor::PureContextPtr&) { return {}; }
  virtual std::vector<domain::CardRef> CardRefs() { return {}; }
  virtual WorktreeBinding Worktree() { return {}; }
  // The session as the next request reads it, and the same as references
  // into the message list, which the views' refresh prefers; none: the
  // session is left out.
  virtual std::optional<SessionView> Session() { return std::nullopt; }
  virtual std::optional<SessionMessageRefs> SessionRefs() { return std::nullopt; }
  // The snapshot's tool guidance and component status section, and the
  // skill manifest; empty: no such card.
  virtual std::string ToolGuidance(const domain::AgentComponentSnapshot&) { return {}; }
  virtual std::string ComponentStatus(const wendrel::actor::PureContextPtr&, const domain::AgentComponentSnapshot&) {
    return {};
  }
  virtual std::string SkillManifest(const wendrel::actor::PureContextPtr&) { return {}; }
  // The goal, workflow and task-board blocks, in that order.
  virtual std::vector<domain::ContentBlock> WorkBlocks(const wendrel::actor::PureContextPtr&) { return {}; }
  virtual std::optional<domain::ContentBlock> MemorySession() { return std::nullopt; }
  virtual std::optional<std::string> MemoryOntology() { return std::nullopt; }
  virtual std::optional<std::string> MemoryExperience() { return std::nullopt; }
  // The project card store; null: none.
  virtual std::shared_ptr<const agentkit::cardcompiler::CardStore> ProjectCards(const wendrel::actor::PureContextPtr&) {
    return nullptr;
  }
  // A coordinator's guidance prompt for the caller `subject`; none without.
  virtual std::optional<std::string> GuidanceFor(std::string_view /*subject*/) { return std::nullopt; }
  // The tools the agent offers, as resolved for its callables and kind.
  virtual std::vector<domain::ToolSpec> Tools(const wendrel::actor::PureContextPtr&) { return {}; }

 protected:
  ~PromptPort() = default;
};

// What the prompt context needs of the agent.
struct PromptHost {
  PromptCaches* caches = nullptr;  // REQUIRES: not null
  wendrel::actor::ClockPtr clock;  // null: the real clock
  std::string kind;
  bool child = false;
  // A forked child's hot context from its spawn; empty otherwise.
  std::vector<domain::ContentBlock> frozen_hot;
  // The agent; null: a port that gives nothing.
  PromptPort* port = nullptr;
};

// The first root's path of the parent project, cached after a successful
// "project.info"; empty otherwise.
std::string ResolveProjectRoot(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
// "Environment:" and the date, then the roots, then the project guide.
std::string ResolveStaticEnvironment(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
// The work blocks, then the conversable block.
std::vector<domain::ContentBlock> ResolveHotContext(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
// The frozen hot context of a forked child, else the hot context and the
// memory session block.
std::vector<domain::ContentBlock> ResolveFullHotContext(const wendrel::actor::PureContextPtr& ctx,
                                                        const PromptHost& host);

// The sources of a turn's synthesized cards for `snapshot`, read through
// the host when asked; the arguments outlive it.
class TurnSynthSources final : public SynthSources {
 public:
  TurnSynthSources(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host,
                   const domain::AgentComponentSnapshot& snapshot);
  std::string ToolGuidance() const override;
  std::string SkillManifest() const override;
  std::string ComponentStatus() const override;
  std::string Environment() const override;

 private:
  const wendrel::actor::PureContextPtr& ctx_;
  const PromptHost& host_;
  const domain::AgentComponentSnapshot& snapshot_;
};
// The instructions compiled from the snapshot, project and synthesized cards.
domain::CompiledInstructions CompileTurnInstructions(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host,
                                                     const domain::AgentComponentSnapshot& snapshot);
// A fresh copy of the agent's instructions: the cache's unless the answer is
// a coordinator's for a named caller, which gets its guidance last in Base
// and is not cached. An unknown kind gives empty instructions, not cached.
domain::CompiledInstructions ResolveInstructions(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);

// What a turn is told at its start: the full hot context, the card context
// compiled over the tool surface (callables the surface withheld noted
// "policy_filtered") split into instructions, and the project root.
TurnTold TellTurn(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host,
                  const std::vector<domain::ToolSpec>& tools);

// The system prompt and messages of the agent's next request as a dispatch
// would send them (instructions, full hot context, messages in view).
struct NextPrompt {
  std::string system;
  std::vector<domain::SystemContentBlock> system_blocks;
  std::vector<domain::ChatMessage> messages;
};
NextPrompt AssembleNextPrompt(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);

// The views built now.
domain::PromptArtifact BuildPromptArtifactStateful(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
domain::PromptArtifact BuildCompiledPromptStateful(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
// Builds both views and publishes them, artifact first, on the caller's task.
void RefreshPromptCaches(const wendrel::actor::PureContextPtr& ctx, const PromptHost& host);
// The same on a task of its own: one task at a time, a request made while
// it runs gives one more round with a fresh host. `make_host` is called on
// that task. Returns at once.
void RefreshPromptCachesAsync(const wendrel::actor::PureContextPtr& ctx, PromptCaches& caches,
                              std::function<PromptHost()> make_host);

}  // namespace quillnest::agent::context
