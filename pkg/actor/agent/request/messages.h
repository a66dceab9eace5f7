// The session's steps as the chat messages of a model request. The visible
// turns (up to the session head, plus the running turn) are walked step by
// step: discarded steps and, for a dispatch, the steps the summaries cover
// are skipped; each step becomes a message with the goal and workflow
// intent hints and a peer sender's prefix; block types a request does not
// carry are dropped; an assistant step that also holds tool results is
// split into its assistant message and one "tool" message per result; a
// reasoning-only message is folded into the assistant message after it; and
// every tool message is checked against the tool calls before it (logged
// only). For a dispatch, images of earlier turns become a short text with a
// reference, or their recognized text.
//
// Functions over a copy of what they read: any thread may call them. The
// agent gathers the inputs under its session lock (GatherMessageInputs) and
// compiles without it: the steps it gathers are the session's chunks as
// they were handed out, which the session never changes again (it changes
// a step in a copy of its chunk).
//
// The messages come out shared (pkg/domain/shared_messages.h). With a
// StepMessageMemo, a step unchanged since the last compilation gives the
// messages it gave then, so a turn of a long session copies only the
// messages of the steps that changed or came since, and those the
// compilation itself changes (hints, folded reasoning, images of earlier
// turns); without one every message is made anew. Both give the same
// messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/shared_messages.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::session {
class AgentSession;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::request {

inline constexpr std::string_view kGoalHint =
    "[This message states the goal condition. Do NOT start working on it yet. Analyze the user's intent. If the "
    "intent is an actionable, trackable task, search existing task cards and call goal_card_submit with its CardId; "
    "otherwise call goal_submit with your interpretation. Wait for confirmation before working.]\n\n";
inline constexpr std::string_view kWorkflowHint =
    "[This message states the workflow intent. Do NOT start orchestrating yet. Analyze the user's intent, create or "
    "find a map card, then call workflow_start with its MapCardId. Wait for confirmation before orchestrating.]\n\n";
inline constexpr std::string_view kImageFromPreviousTurn = "[image from a previous turn omitted]";

inline constexpr std::string_view kLogSkipDiscarded = "compileMessages: skip discarded step";
inline constexpr std::string_view kLogSkipCompacted = "compileMessages: skip compacted step";
inline constexpr std::string_view kLogSkipEmpty = "compileMessages: skip empty step";
inline constexpr std::string_view kLogSplitStep = "compileMessages: split step";
inline constexpr std::string_view kLogSkipUnknownRole = "compileMessages: skip unknown role";
inline constexpr std::string_view kLogNoToolResult = "compileMessages: tool message has no tool_result blocks";
inline constexpr std::string_view kLogOrphanTool =
    "compileMessages: orphaned tool message — no preceding assistant with matching tool_use";

// Of a turn record, what the compilation reads.
struct TurnRef {
  std::string ID;
  std::string Role;
};
// The session's turns and head, as the compilation reads them: a long
// session's requests copy an id and a role of each turn, not its record.
struct SessionTurns {
  std::vector<TurnRef> Turns;
  std::int32_t ActiveHead = 0;
};

// What the compilation reads of the agent, copied. GatherMessageInputs
// copies of each turn its ID and Role, and of each step that the summaries
// cover its ID, Role, Type, TurnID, Meta and Discarded: a dispatch reads no
// more of them.
struct MessageInputs {
  SessionTurns session;
  std::vector<domain::SummarySegment> summary_segments;
  std::optional<domain::SessionGoal> goal;
  std::optional<domain::ActiveWorkflow> active_workflow;
  // The steps, sharing the session's chunks: gathering them copies none.
  session::SharedList<domain::Step> steps;
  std::string current_turn_id;  // the live turn status's
  std::string active_turn_ref;  // empty: no turn runs
  bool workflow_mode = false;   // "builtin:mode:workflow" mounted and enabled
};

// The inputs as the session holds them now (takes the session lock and the
// turn-reference lock).
MessageInputs GatherMessageInputs(const session::AgentSession& session, bool workflow_mode);

// The messages each step of a session compiled to, kept from one
// compilation to the next by the agent. Keyed by the chunks of the step
// list: a chunk handed out never changes, so while it lives the messages
// made from its steps stay right; a chunk the session replaced (for a
// changed or appended step) is compiled again, and one no longer in the
// list is dropped by the next compilation. It holds the messages of the
// steps in view without hints: one copy of what the requests carry, which
// the turn's history shares.
//
// Thread-safe: `mu_` guards the table, and is held only to take it out and
// to put it back. A compilation works on the table it took; one running
// meanwhile finds none and compiles afresh (slower, never different).
class StepMessageMemo {
 public:
  // What one step compiles to when no hint applies.
  struct Step {
    enum class Outcome { kNotMade, kMessages, kEmpty, kUnknownRole };
    Outcome outcome = Outcome::kNotMade;
    std::int64_t blocks = 0;  // kEmpty: the blocks of the empty message, for its log line
    bool split = false;       // an assistant step split around its tool results
    domain::SharedMessages messages;
  };
  struct Chunk {
    std::weak_ptr<const session::ListChunk<domain::Step>> steps;  // the chunk this entry was made from
    std::vector<Step> made;                                       // by index within the chunk
  };
  using Table = std::unordered_map<const void*, Chunk>;

  // The table, left empty here. Steps()'s pointer is the key.
  Table Take();
  // Puts `table` back in place of what is there; an empty one empties the
  // memo.
  void Put(Table table);
  // Moves the entries of the chunks `map` names to the chunks that replace
  // them, which hold the same steps (SessionRecord::PackSettled). An
  // entry taken by a compilation under way is not moved: the next one
  // makes it again.
  void Remap(const session::SharedList<domain::Step>::ChunkMap& map);
  // How many chunks it holds (for tests).
  std::size_t Chunks() const;

 private:
  mutable std::mutex mu_;
  Table table_;  // guarded by mu_
};

// A message and the index of the step it came from.
struct CompiledMessage {
  domain::SharedMessage msg;
  std::int32_t source_idx = 0;
};

// The messages in step order; not for a dispatch, the steps the summaries
// cover stay in. Debug lines go to `ctx`'s logger when it is given.
// `memo`, when given, is read and brought up to date.
std::vector<CompiledMessage> CompileMessagesWithSource(const wendrel::actor::PureContextPtr& ctx,
                                                       const MessageInputs& in, bool for_dispatch,
                                                       StepMessageMemo* memo = nullptr);
// A reasoning-only assistant message folded into the assistant message that
// directly follows it.
std::vector<CompiledMessage> MergeConsecutiveReasoning(std::vector<CompiledMessage> messages);
// An assistant message holding tool results: its other blocks as the
// assistant message (when there are any), then one "tool" message per result.
std::vector<domain::ChatMessage> SplitToolStep(domain::ChatMessage message);
// The dispatch messages with the pairing check logged.
domain::SharedMessages CompileMessages(const wendrel::actor::PureContextPtr& ctx, const MessageInputs& in,
                                       StepMessageMemo* memo = nullptr);
// The turns whose images a dispatch keeps: the last user turn at or before
// the head, and the running turn.
std::set<std::string> CurrentImageTurnIDs(const MessageInputs& in);
// CompileMessages with the images of earlier turns replaced.
domain::SharedMessages CompileDispatchMessages(const wendrel::actor::PureContextPtr& ctx, const MessageInputs& in,
                                               StepMessageMemo* memo = nullptr);

}  // namespace quillnest::agent::request
