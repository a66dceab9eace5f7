// What a turn is told: the agent's state as the prompt context reads it,
// and the prompt views' refresh.
#include <mutex>

#include "pkg/actor/agent/cards/project_cards.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/coordinator/guidance.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/turn_request.h"
#include "pkg/actor/agent/run/work_blocks.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/skills/skills_wing.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

namespace {

// The session's messages as the indices of their steps in the session's
// message list: every one, and those still in the model's view (a user step, or
// past the summaries' reach).
context::SessionMessageRefs RefsOfSession(session::AgentSession& s) {
  // Works by position: the message list is taken whole and the steps are only sorted into index
  // lists, so no message text is copied one by one here. Everything is gathered inside one Read,
  // which keeps the indices, summaries, unit and budget from the same state of the session.
  context::SessionMessageRefs refs;
  s.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    refs.cache = rec.Messages();
    const auto& steps = rec.Steps();
    const std::int32_t covered = context::CoveredIndex(steps, rec.Raw().SummarySegments);
    // Each step is read through its outline: a chunk packed while the
    // session works is not made again at every turn's end.
    for (std::size_t i = 0; i < steps.size() && i < refs.cache.size(); ++i) {
      const session::StepOutline step = session::OutlineAt(steps, i);
      // Skipped steps leave gaps, since an index stays the step's place in the full list: with
      // step 1 discarded out of four, the indices are 0, 2 and 3.
      if (step.discarded || step.turn_start || !refs.cache.HasContent(i)) continue;
      const auto index = static_cast<std::int32_t>(i);
      // With covered at 4, an assistant step 4 is left out of the view and step 5 is in it, while
      // a user step 2 stays in although the summaries reach past it.
      if (step.user_role || index > covered) refs.messages_in_view.push_back(index);
      refs.messages.push_back(index);
    }
    refs.summaries = rec.Raw().SummarySegments;
    // The unit stays unset until the session has recorded a model, so readers can tell that from a
    // real unit.
    if (!rec.Status().Unit.Model.empty()) refs.unit = rec.Status().Unit;
    refs.budget = rec.Status().ContextBudget;
  });
  return refs;
}

// The same messages copied out, with their steps' indices.
context::SessionView ViewOfSession(session::AgentSession& s) {
  context::SessionMessageRefs refs = RefsOfSession(s);
  context::SessionView view;
  auto take = [&](const std::vector<std::int32_t>& indices, std::vector<context::IndexedMessage>& out) {
    out.reserve(indices.size());
    // Each index is within the cache, because RefsOfSession stops at the shorter of the steps and
    // the messages. A message that is in view is copied twice, once into each list.
    for (const std::int32_t i : indices)
      out.push_back(context::IndexedMessage{refs.cache[static_cast<std::size_t>(i)], i});
  };
  take(refs.messages, view.messages);
  take(refs.messages_in_view, view.messages_in_view);
  view.summaries = std::move(refs.summaries);
  view.unit = std::move(refs.unit);
  view.budget = std::move(refs.budget);
  return view;
}

}  // namespace

// Hands out raw pointers to the caches and to this object, so a host must not outlive the request.
context::PromptHost TurnRequest::PromptContext(const wa::PureContextPtr&) {
  context::PromptHost host;
  host.caches = prompt_caches_.get();
  host.clock = core_.Clock();
  host.kind = core_.Kind();
  host.child = core_.Child();
  host.frozen_hot = frozen_hot_context_;
  host.port = this;
  return host;
}

// The configuration as the host gives it. TurnKindConfig adds the built-in "coder" fallback and a
// child's limit on auto-allowed tools; neither is applied here.
domain::AgentKindConfig TurnRequest::KindConfig(const wa::PureContextPtr& ctx) {
  return host_.FetchAgentKindConfig(ctx);
}

domain::AgentComponentSnapshot TurnRequest::Snapshot(const wa::PureContextPtr& ctx) {
  return core_.Mounted().Resolve(ctx);
}

std::vector<domain::CardRef> TurnRequest::CardRefs() {
  std::shared_ptr<const components::MountLists> lists = core_.Mounted().Lists();
  // A list that is set but empty is returned as empty; the mounts are consulted only when no list
  // is set at all.
  return lists->card_refs ? *lists->card_refs : components::CardRefsFromMounts(lists->mounts);
}

context::WorktreeBinding TurnRequest::Worktree() {
  const components::Components::Worktree w = core_.Mounted().WorktreeState();
  return context::WorktreeBinding{w.name, w.status, w.path};
}

std::optional<context::SessionView> TurnRequest::Session() { return ViewOfSession(core_.Session()); }

// The light counterpart of Session: it carries indices beside the message list where Session
// copies each message out.
std::optional<context::SessionMessageRefs> TurnRequest::SessionRefs() { return RefsOfSession(core_.Session()); }

std::string TurnRequest::ToolGuidance(const domain::AgentComponentSnapshot& snap) {
  return components::ComponentToolGuidance(snap);
}

std::string TurnRequest::ComponentStatus(const wa::PureContextPtr& ctx, const domain::AgentComponentSnapshot& snap) {
  return components::ComponentStatusSection(ctx, snap, core_.Clock());
}

std::string TurnRequest::SkillManifest(const wa::PureContextPtr& ctx) {
  return host_.Skills().SkillManifestSummary(ctx);
}

std::vector<domain::ContentBlock> TurnRequest::WorkBlocks(const wa::PureContextPtr& ctx) {
  return BuildWorkBlocks(core_, ctx);
}

std::optional<domain::ContentBlock> TurnRequest::MemorySession() { return host_.Memory().SessionBlock(); }
std::optional<std::string> TurnRequest::MemoryOntology() { return host_.Memory().OntologyBlock(); }
std::optional<std::string> TurnRequest::MemoryExperience() { return host_.Memory().ExperienceBlock(); }

std::shared_ptr<const agentkit::cardcompiler::CardStore> TurnRequest::ProjectCards(const wa::PureContextPtr& ctx) {
  return cards::ProjectCardStore(ctx, core_.Clock());
}

// No guidance object and an empty block both come back as none, so callers have one case to
// handle.
std::optional<std::string> TurnRequest::GuidanceFor(std::string_view subject) {
  CoordinatorGuidance* guidance = host_.Guidance();
  if (!guidance) return std::nullopt;
  std::string block = guidance->PromptFor(subject);
  if (block.empty()) return std::nullopt;
  return block;
}

std::vector<domain::ToolSpec> TurnRequest::Tools(const wa::PureContextPtr& ctx) {
  std::string model;
  // The model name is copied out of the session first, so the tool surface is computed after the
  // Read has ended and not inside its callback.
  model = core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().Unit.Model; });
  return RecomputeTurnToolSurface(ctx, model);
}

void TurnRequest::RefreshPromptViews(const wa::PureContextPtr& ctx) {
  // The refresh calls the function to get its host, which reads this object, possibly after this
  // method has returned. The destructor therefore waits for the refresh to go idle before the
  // members are destroyed; the context is held by the captured copy.
  context::RefreshPromptCachesAsync(ctx, *prompt_caches_, [this, ctx] { return PromptContext(ctx); });
}

}  // namespace quillnest::agent
