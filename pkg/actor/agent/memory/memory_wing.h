// The agent's memory mode as one wing: the memory graph held while the
// memory mode card is mounted and enabled, its card-file checkpoints beside
// the agent's document, the three prompt blocks it projects into every turn,
// the dream, and the calls that save, recall and show its nodes (its rows of
// the call table, answered by HandlerFor).
//
// Thread safety: mu_ guards only the graph reference. Readers take it shared
// just long enough to copy the reference and then rely on the graph's own
// lock; mounting and dropping replace the reference under the exclusive
// lock. The manifest lives in the agent's document, under the session lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/memory/memory_graph.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::session {
class AgentSession;
}

namespace quillnest::agent {

inline constexpr std::string_view kCallMemorySave = "memory_save";
inline constexpr std::string_view kCallMemoryRecall = "memory_recall";
inline constexpr std::string_view kCallMemorySnapshot = "memory_snapshot";
inline constexpr std::string_view kCallMemoryWeaveApply = "memory_weave_apply";
inline constexpr std::string_view kMemoryWeaveTask = "memory_weave";
inline constexpr std::string_view kLogMemoryWeaveFailed = "memory_weave: LLM invoke failed";
inline constexpr std::string_view kCallMemoryDream = "memory_dream";
inline constexpr std::string_view kCallMemoryForget = "memory_forget";
inline constexpr std::string_view kDreamingText = "Dreaming…";
inline constexpr std::string_view kDreamFailedToStartText = "Memory dream failed to start.";
inline constexpr std::string_view kDreamNoGraphText = "Memory graph not available.";
inline constexpr std::string_view kDreamInvalidText = "Dream failed: invalid instructions ({}).";
inline constexpr std::string_view kDreamApplyFailedText = "Dream failed: {}.";
inline constexpr std::string_view kErrNoDreamer = "memory: no dreamer";
inline constexpr std::string_view kErrNoSleepArray = "no sleep instruction array found in dreamer output: {}";

inline constexpr std::string_view kLogMemoryRestoreFailed = "agent: restoreMemoryFromPersisted failed";
inline constexpr std::string_view kLogMemoryTakeBackFailed = "agent: memory change not saved, take back failed";
inline constexpr std::string_view kErrMemorySaveNotMounted = "memory_save: memory mode is not mounted";
inline constexpr std::string_view kErrMemorySaveContentRequired = "memory_save: content is required";
inline constexpr std::string_view kErrMemorySaveLayerNotSession =
    "memory_save: cannot save directly to {} layer; only session is allowed for direct saves";
inline constexpr std::string_view kErrMemorySaveUnknownLayer =
    "memory_save: unknown layer {} (use session, experience, or ontology)";
inline constexpr std::string_view kErrMemorySaveTooLong = "memory_save: content exceeds {} characters ({} runes)";
inline constexpr std::string_view kErrMemorySaveCreate = "memory_save: failed to create node";
inline constexpr std::string_view kErrMemoryRecallNotMounted = "memory_recall: memory mode is not mounted";
inline constexpr std::string_view kErrMemoryRecallUnknownLayer = "memory_recall: unknown layer {}";
inline constexpr std::string_view kErrMemoryForgetNotMounted = "memory_forget: memory mode is not mounted";
inline constexpr std::string_view kErrMemoryForgetNodeRequired = "memory_forget: node id is required";
inline constexpr std::string_view kFmtMemoryForgetNoNode = "memory_forget: no node {}";

inline constexpr std::size_t kMemorySaveMaxRunes = 500;
inline constexpr double kRoleAnchorEnergy = 1000;

class AgentMemory {
 public:
  // What the memory reaches of the agent that holds it (the shell, over its
  // core, children and run). Every method does nothing by default, as for a
  // memory held alone.
  class Host {
   public:
    virtual ~Host() = default;
    // The role anchor's kind and role prompt body; nullopt when any piece is
    // missing (no kind, no role prompt key, no workspace, an empty card).
    virtual std::optional<std::pair<std::string, std::string>> RolePrompt(const wendrel::actor::ContextPtr&) {
      return std::nullopt;
    }
    // Writes the agent's document (which checkpoints the graph); the
    // store's failure.
    virtual zarvo::base::Status Save(const wendrel::actor::ContextPtr&) { return {}; }
    // Rebuilds the prompt caches after the graph changed.
    virtual void RefreshPrompt(const wendrel::actor::ContextPtr&) {}
    // The aggregator of the fast model slot and the unit the slot names; a
    // null reference when there is no fast model.
    virtual std::pair<wendrel::actor::RefPtr, std::optional<domain::ModelUnit>> WeaveTarget(
        const wendrel::actor::ContextPtr&) {
      return {nullptr, std::nullopt};
    }
    // Spawns the dreamer child with `prompt` as its task; by default there
    // is no dreamer and no dream starts.
    virtual zarvo::base::Result<std::string> SpawnDreamer(const wendrel::actor::ContextPtr&,
                                                          std::string_view /*prompt*/) {
      return zarvo::base::Fail(zarvo::base::Error(std::string(kErrNoDreamer)));
    }
    // The active turn's id; empty without one.
    virtual std::string ActiveTurn() { return {}; }
    // Sends one step event of the conversation.
    virtual void EmitStep(const wendrel::actor::ContextPtr&, domain::StepEvent&) {}
    // Starts the next pending turn, if one waits.
    virtual void StartPending(const wendrel::actor::ContextPtr&) {}
  };

  // `folder` is the memory folder: <state root>/agent/<actor id>/memory.
  // `host` outlives the memory; null: the do-nothing host.
  AgentMemory(session::AgentSession& session, std::string folder, Host* host);

  // The graph, or null when memory mode is not active.
  std::shared_ptr<memory::MemoryGraph> GraphRead() const;

  // Brings the graph in line with the mode: an enabled mode creates the graph
  // once (restoring the last checkpoint and seeding the role anchor);
  // otherwise the graph is dropped, and its files and manifest are deleted
  // only when `delete_stored` is set, so turning the mode on again restores
  // it.
  void Sync(const wendrel::actor::ContextPtr& ctx, bool enabled, bool delete_stored);
  // Creates or refreshes the role anchor; any missing piece skips it.
  void SeedRoleAnchor(const wendrel::actor::ContextPtr& ctx);
  // The checkpoint hook of the document writer: writes the graph's card files
  // and returns the new manifest; without a graph, `previous` unchanged.
  zarvo::base::Result<zarvo::schema::RawJSON> Checkpoint(const zarvo::schema::RawJSON& previous) const;
  // Rebuilds the graph from the manifest in the agent's document.
  zarvo::base::Status RestoreFromPersisted();
  // Advances the graph by spent tokens; nothing without one.
  void TickTokens(std::int64_t tokens) const;

  // Prompt blocks; nullopt without a graph or when the block's list is empty.
  std::optional<std::string> OntologyBlock() const;
  std::optional<std::string> ExperienceBlock() const;
  std::optional<domain::ContentBlock> SessionBlock() const;
  // Touches every node the blocks show, ontology first, then experience,
  // then session.
  void TouchProjected() const;

  // Asks the fast model in the background how `node` relates to the most
  // alive other nodes; each chosen edge comes back as "memory_weave_apply".
  // Returns at once; without a fast model or another node it asks nothing.
  void StartWeave(const wendrel::actor::ContextPtr& ctx, const memory::Node& node) const;

  // Dreams. All of them run on the owner queue. ------------------------
  // Starts a dream (a dreamer child over a picture of the graph); false
  // without a graph, while one runs, or for a turn that already dreamed.
  bool StartDream(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id);
  // StartDream for a turn whose dream step ("<turn>-dream") the caller has
  // opened: the step is closed when the dream ends.
  bool StartDreamWithStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id);
  // Applies the dreamer's output, saves and closes the dream step. Output
  // the store refuses to save is taken back, card files included, and the
  // step says why.
  void FinishDream(const wendrel::actor::ContextPtr& ctx, std::string_view output);
  // The dream was cancelled: the flags cleared and the step closed.
  void CancelDream(const wendrel::actor::ContextPtr& ctx, std::string_view text);
  // Closes the open dream step with `text`; nothing when none is open.
  void CloseDreamStep(const wendrel::actor::ContextPtr& ctx, std::string_view text);
  bool Sleeping() const { return sleeping_.load(); }

  // The memory calls by id; empty for any other id.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  wendrel::actor::Handler DreamHandler();
  // "memory_forget": the node and its links taken out and saved; a save
  // the store refuses puts them back and fails the call. Owner queue.
  wendrel::actor::Handler ForgetHandler();
  std::string ManifestText() const;
  void SetManifest(std::string text);
  // Saves the document after a change of the graph; refused, puts the graph
  // back to `before` (a Snapshot), rewrites the card files to match and
  // answers the call's refused-save error.
  zarvo::base::Status SaveOrTakeBack(const wendrel::actor::ContextPtr& ctx, memory::MemoryGraph& graph,
                                     const std::string& before, std::string_view call);

  session::AgentSession& session_;
  const std::string folder_;
  Host& host_;
  std::atomic<bool> sleeping_{false};  // written on the owner queue, read anywhere
  std::string sleep_turn_;             // owner queue only
  std::string dream_step_id_;          // owner queue only
  mutable std::shared_mutex mu_;
  std::shared_ptr<memory::MemoryGraph> graph_;  // guarded by mu_
};

// The kind and role prompt body the role anchor is seeded from, resolved
// through the workspace; nullopt when any piece is missing.
std::optional<std::pair<std::string, std::string>> MemoryRolePrompt(const wendrel::actor::PureContextPtr& ctx,
                                                                    const domain::AgentKindConfig& config,
                                                                    const wendrel::actor::ClockPtr& clock);

// One edge a weave reply asks for.
struct WeaveDecision {
  std::string Decision;  // lowered
  std::string TargetNodeID;
  friend bool operator==(const WeaveDecision&, const WeaveDecision&) = default;
};
// The decisions in a weave reply: the JSON object between the first "{" and
// the last "}", its "edges" list, or its top-level decision when the list is
// empty. Nothing for a reply that does not decode.
std::vector<WeaveDecision> DecodeWeaveDecisions(std::string_view reply);

// The sleep instructions in a dreamer's output: the first candidate array
// (balanced top-level arrays, fenced blocks, first "[" to last "]") that
// decodes, after the thinking sections are cut out.
zarvo::base::Result<std::vector<memory::SleepInstruction>> DecodeSleepInstructions(std::string_view output);
// The one-line summary of an applied dream.
std::string SummarizeDream(const std::vector<memory::SleepInstruction>& batch);
// The dreamer's task over a graph picture, its communities and the layer
// pressure summary.
std::string DreamerPrompt(std::string_view graph, const std::vector<std::vector<std::string>>& communities,
                          std::string_view pressure);
// The graph of at most `limit` recalled nodes with the edges among them, and
// the connected groups over those.
std::pair<std::string, std::vector<std::vector<std::string>>> CompactSnapshot(const memory::MemoryGraph& graph,
                                                                              std::int64_t limit);

// The one-line head of a node in the experience block.
std::string NodeHead(const memory::Node& node);
// The segment id and label of a prompt segment that is a memory block;
// empty for any other text.
std::pair<std::string, std::string> MemorySegmentKind(std::string_view text);

}  // namespace quillnest::agent
