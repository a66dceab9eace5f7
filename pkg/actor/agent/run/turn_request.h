// What a turn's model requests carry and what they are told: the tool
// surface over the agent's registry, kind, components and catalogues, the
// session's dispatch messages, the agent's state as the prompt context
// reads it with the prompt views it keeps, and the compaction of the
// session a request would send.
//
// Thread safety: the prompt caches guard themselves; everything else is
// read through the core, the host and the turn services, each bound per
// call to one context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/util/idle_trim.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/request/tool_surface.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::request {
struct SurfaceHost;     // pkg/actor/agent/request/tool_surface.h
class StepMessageMemo;  // pkg/actor/agent/request/messages.h
}  // namespace quillnest::agent::request

namespace quillnest::agent::context {
class PromptCaches;  // pkg/actor/agent/context/prompt_context.h
struct PromptHost;
}  // namespace quillnest::agent::context

namespace quillnest::agent::compaction {
struct RunHost;     // pkg/actor/agent/compaction/run.h
struct CompactReq;  // pkg/actor/agent/compaction/compact_turn.h
}  // namespace quillnest::agent::compaction

namespace quillnest::agent {

class AgentCore;          // pkg/actor/agent/core/agent_core.h
class RunHost;            // pkg/actor/agent/run/run_host.h
class ChildTurnServices;  // pkg/actor/agent/children/child_turn.h

class TurnRequest final : public RequestServices, private context::PromptPort, private request::SurfacePort {
 public:
  // `frozen_hot_context`: a forked child's hot context as its parent had
  // it, shown instead of its own; empty for other agents. `children`: a
  // delegated child's services, null for other agents.
  TurnRequest(AgentCore& core, RunHost& host, std::shared_ptr<const TurnServices> services, ChildTurnServices* children,
              std::vector<domain::ContentBlock> frozen_hot_context);
  ~TurnRequest() override;
  TurnRequest(const TurnRequest&) = delete;
  TurnRequest& operator=(const TurnRequest&) = delete;

  // ---- What a turn sends (request.cpp) ----
  // The kind configuration a turn runs with: the workspace's, or the
  // built-in base one for a "coder" the workspace does not know; a
  // delegated child's auto-allowed tools kept within its parent's.
  domain::AgentKindConfig TurnKindConfig(const wendrel::actor::PureContextPtr& ctx);
  // The tool surface of a turn on `model` (blank: no native web search),
  // computed afresh from the registry, the kind, the component snapshot,
  // tool servers and apps. Blocks for the catalogue calls (15 s each).
  std::vector<domain::ToolSpec> RecomputeTurnToolSurface(const wendrel::actor::PureContextPtr& ctx,
                                                         std::string_view model);
  // The turn engine's pending-tools hook: once per set of the refresh flag,
  // the surface recomputed for the given model; otherwise nothing.
  std::function<std::optional<std::vector<domain::ToolSpec>>(std::string_view model)> ToolsRefreshHook(
      const wendrel::actor::PureContextPtr& ctx);
  // The session's messages as a dispatch sends them (summarised steps left
  // out, images of earlier turns replaced), those of unchanged steps shared
  // with the previous compilation's.
  domain::SharedMessages CompileDispatchMessages(const wendrel::actor::PureContextPtr& ctx) const override;
  // The compiled instructions and hot context with one cache mark.
  std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
      const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot_context) override;

  // ---- What a turn is told (prompt.cpp) ----
  // The agent's state as the prompt context reads it, bound to `ctx` (see
  // pkg/actor/agent/context/prompt_context.h: AssembleNextPrompt gives the
  // system prompt and messages of the next request, ResolveInstructions the
  // instructions).
  context::PromptHost PromptContext(const wendrel::actor::PureContextPtr& ctx);
  // The resolved instructions, project root and prompt views.
  context::PromptCaches& Prompts() { return *prompt_caches_; }
  // Rebuilds the prompt views on a task of their own (a request while one
  // runs gives one more round); returns at once.
  void RefreshPromptViews(const wendrel::actor::PureContextPtr& ctx);

  // ---- Compaction (compaction.cpp) ----
  // One compaction run of `turn_id` with `trigger` ("user", "recompact",
  // "auto") shown as the step `step_id` (empty: a new "<turn>-compaction-NNN"
  // step). Fails at once while another run holds the compaction lock or when
  // no model target resolves; a failed round returns its own error. Call on
  // the execution loop, without the session lock.
  zarvo::base::Status CompactAsStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                    std::string_view trigger, std::string_view step_id) override;
  // The "compact" call: the run in the compaction turn, then the turn's end.
  zarvo::base::Status HandleCompact(const wendrel::actor::ContextPtr& ctx, const compaction::CompactReq& req);

 private:
  // context::PromptPort: what the prompt context reads (prompt.cpp).
  domain::AgentKindConfig KindConfig(const wendrel::actor::PureContextPtr& ctx) override;
  domain::AgentComponentSnapshot Snapshot(const wendrel::actor::PureContextPtr& ctx) override;
  std::vector<domain::CardRef> CardRefs() override;
  context::WorktreeBinding Worktree() override;
  std::optional<context::SessionView> Session() override;
  std::optional<context::SessionMessageRefs> SessionRefs() override;
  std::string ToolGuidance(const domain::AgentComponentSnapshot& snap) override;
  std::string ComponentStatus(const wendrel::actor::PureContextPtr& ctx,
                              const domain::AgentComponentSnapshot& snap) override;
  std::string SkillManifest(const wendrel::actor::PureContextPtr& ctx) override;
  std::vector<domain::ContentBlock> WorkBlocks(const wendrel::actor::PureContextPtr& ctx) override;
  std::optional<domain::ContentBlock> MemorySession() override;
  std::optional<std::string> MemoryOntology() override;
  std::optional<std::string> MemoryExperience() override;
  std::shared_ptr<const agentkit::cardcompiler::CardStore> ProjectCards(
      const wendrel::actor::PureContextPtr& ctx) override;
  std::optional<std::string> GuidanceFor(std::string_view subject) override;
  std::vector<domain::ToolSpec> Tools(const wendrel::actor::PureContextPtr& ctx) override;

  // request::SurfacePort: what the tool surface reads (request.cpp).
  std::shared_ptr<const tools::CallableRegistry> Callables() override;
  domain::AgentComponentSnapshot ComponentSnapshot(const wendrel::actor::PureContextPtr& ctx) override;
  std::vector<std::string> BundleCallables(const wendrel::actor::PureContextPtr& ctx,
                                           const std::vector<std::string>& card_ids) override;
  std::optional<std::vector<domain::CardRef>> DerivedCardRefs() override;
  std::vector<domain::AgentComponentMount> Mounts() override;

  // What the tool surface reads of this agent.
  request::SurfaceHost ToolSurfaceHost();
  // What a compaction run reads of this agent, for one call (compaction.cpp).
  class CompactionCall;

  AgentCore& core_;
  RunHost& host_;
  const std::shared_ptr<const TurnServices> services_;  // never null
  ChildTurnServices* const children_;                   // a child's; null for other agents
  const std::unique_ptr<context::PromptCaches> prompt_caches_;
  const std::vector<domain::ContentBlock> frozen_hot_context_;
  // The messages the session's steps compiled to, for the next compilation
  // (thread-safe on its own). It spares copies while turns follow each
  // other: once the program rests it is emptied, and the next turn
  // compiles afresh.
  const std::shared_ptr<request::StepMessageMemo> message_memo_;
  const util::IdleTrim::Subscription message_memo_release_;
  // Once the program rests the session packs its history and the prompt
  // views swap the chunks it replaced (PackHistoryAtRest). The release
  // reaches this request through `at_rest_`, whose mutex it holds while it
  // works; the destructor clears the pointer under that mutex, so no
  // release runs on a request being destroyed.
  struct AtRest {
    std::mutex mu;
    TurnRequest* request = nullptr;  // guarded by mu
  };
  void PackHistoryAtRest();
  const std::shared_ptr<AtRest> at_rest_;
  const util::IdleTrim::Subscription at_rest_release_;
};

}  // namespace quillnest::agent
