// Compiling the session's steps into request messages.
#include "pkg/actor/agent/request/messages.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/dispatch/dispatch_history.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/session/sender.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent::request {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kText = "text";
constexpr std::string_view kImage = "image";
constexpr std::string_view kToolUse = "tool_use";
constexpr std::string_view kToolResult = "tool_result";
constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kRoleTool = "tool";
constexpr std::string_view kRoleSystem = "system";

bool KeptBlock(std::string_view type) {
  return type == kText || type == kImage || type == kToolUse || type == kToolResult;
}

bool KnownRole(std::string_view role) {
  return role == kRoleUser || role == kRoleAssistant || role == kRoleTool || role == kRoleSystem;
}

// The head turn: the session's, or the last when it points outside.
std::int64_t HeadOf(const SessionTurns& s) {
  const std::int64_t n = static_cast<std::int64_t>(s.Turns.size());
  const std::int64_t head = s.ActiveHead;
  return head < 0 || head >= n ? n - 1 : head;
}

void PrependText(domain::ChatMessage& m, std::string_view text) {
  for (domain::ContentBlock& b : m.Content) {
    if (b.Type == kText) {
      b.Text.insert(0, text);
      return;
    }
  }
  domain::ContentBlock b;
  b.Type = std::string(kText);
  b.Text = std::string(text);
  m.Content.insert(m.Content.begin(), std::move(b));
}

bool HasContent(const domain::ChatMessage& m) {
  if (!m.ReasoningContent.empty()) return true;
  return std::any_of(m.Content.begin(), m.Content.end(), [](const domain::ContentBlock& b) {
    return b.Type == kImage || b.Type == kToolUse || b.Type == kToolResult || (b.Type == kText && !b.Text.empty());
  });
}

class StepLog {
 public:
  explicit StepLog(const wa::PureContextPtr& ctx) {
    if (ctx) {
      log_ = ctx->Logger();
      if (log_ && !log_->Enabled(wa::kLevelDebug)) log_ = nullptr;
    }
  }
  bool Enabled() const { return static_cast<bool>(log_); }
  // Reads step `idx` of `steps` only when the debug log is on.
  void Debug(std::string_view message, std::size_t idx, const session::SharedList<domain::Step>& steps,
             std::string_view extra_key = {}, std::int64_t extra = 0) const {
    if (!log_) return;
    const domain::Step& step = steps[idx];
    wa::LogArgs args = {zs::Any("stepIdx"), zs::Any(static_cast<std::int64_t>(idx)),
                        zs::Any("role"),    zs::Any(step.Role),
                        zs::Any("id"),      zs::Any(step.ID)};
    if (!extra_key.empty()) {
      args.emplace_back(std::string(extra_key));
      args.emplace_back(extra);
    }
    log_->Debug(message, args);
  }

 private:
  wa::LoggerPtr log_;
};

domain::ChatMessage MessageOf(const domain::Step& step) {
  domain::ChatMessage m;
  m.ID = step.ID;
  m.Role = step.Type == "user_inject" || step.Role == "agent" ? std::string(kRoleUser) : step.Role;
  // Only the blocks a request carries are copied: a step's other blocks
  // would be copied to be dropped.
  if (step.Type != "reasoning") {
    m.Content.reserve(step.Content.size());
    for (const domain::ContentBlock& b : step.Content) {
      if (KeptBlock(b.Type)) m.Content.push_back(b);
    }
  }
  m.ReasoningContent = step.ReasoningContent;
  m.Timestamp = step.Timestamp;
  m.StartedAt = step.StartedAt;
  m.CompletedAt = step.CompletedAt;
  m.Usage = step.Usage;
  return m;
}

void CheckPairing(const wa::PureContextPtr& ctx, domain::MessageView messages) {
  if (!ctx) return;
  wa::LoggerPtr log = ctx->Logger();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const domain::ChatMessage& m = messages[i];
    if (m.Role != kRoleTool) continue;
    std::vector<zs::Any> ids;
    std::unordered_set<std::string> wanted;
    for (const domain::ContentBlock& b : m.Content) {
      if (b.Type != kToolResult) continue;
      ids.emplace_back(b.ToolUseID);
      wanted.insert(b.ToolUseID);
    }
    if (ids.empty()) {
      log->Warn(kLogNoToolResult, {zs::Any("idx"), zs::Any(static_cast<std::int64_t>(i))});
      continue;
    }
    bool matched = false;
    for (std::size_t j = i; j-- > 0;) {
      if (messages[j].Role != kRoleAssistant) continue;
      matched = std::any_of(messages[j].Content.begin(), messages[j].Content.end(), [&](const domain::ContentBlock& b) {
        // A model's call carries its id as the tool-use id, as its result
        // does; the block id is only a fallback.
        return b.Type == kToolUse && wanted.contains(b.ToolUseID.empty() ? b.ID : b.ToolUseID);
      });
      break;
    }
    if (!matched) {
      log->Warn(kLogOrphanTool, {zs::Any("idx"), zs::Any(static_cast<std::int64_t>(i)), zs::Any("toolUseIds"),
                                 zs::Any(std::move(ids))});
    }
  }
}

// Which turns are in view: those up to the head, and the running one. A
// turn id is looked up by walking the turns back from the head, once each,
// so that compiling the recent steps of a long session reads its recent
// turns rather than every turn it ever had. Views into `session`, which
// must outlive it.
class TurnsInView {
 public:
  TurnsInView(const SessionTurns& session, std::int64_t head, std::string_view running)
      : turns_(session.Turns), next_(head), running_(running) {}

  bool Contains(std::string_view turn_id) {
    if (!running_.empty() && turn_id == running_) return true;
    if (seen_.contains(turn_id)) return true;
    while (next_ >= 0) {
      const std::string& id = turns_[static_cast<std::size_t>(next_--)].ID;
      seen_.insert(id);
      if (id == turn_id) return true;
    }
    return false;
  }

 private:
  const std::vector<TurnRef>& turns_;
  std::int64_t next_;  // the next turn to look at, walking back; -1 once all are seen
  std::string_view running_;
  std::unordered_set<std::string_view> seen_;  // the ids of the turns from the head back to next_
};

}  // namespace

MessageInputs GatherMessageInputs(const session::AgentSession& session, bool workflow_mode) {
  MessageInputs in;
  in.active_turn_ref = session.GetActiveTurnRef();
  in.workflow_mode = workflow_mode;
  session.Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    // A long session is not copied whole for every request: of the turns the
    // compilation reads the ids and roles, and the steps are shared as they
    // stand (the session's next change to a step copies only its chunk).
    const session::TurnRecords& turns = rec.Turns();
    in.session.ActiveHead = turns.ActiveHead;
    in.session.Turns.reserve(turns.Turns.size());
    for (std::size_t i = 0; i < turns.Turns.size(); ++i) {
      const session::TurnOutline t = session::OutlineAt(turns.Turns, i);
      in.session.Turns.push_back(TurnRef{std::string(t.id), std::string(t.role)});
    }
    in.summary_segments = rec.Raw().SummarySegments;
    in.goal = rec.Raw().Goal;
    in.active_workflow = rec.Raw().ActiveWorkflow;
    in.steps = rec.PublishSteps();
    in.current_turn_id = rec.Status().TurnID;
  });
  return in;
}

std::vector<domain::ChatMessage> SplitToolStep(domain::ChatMessage message) {
  std::vector<domain::ChatMessage> out;
  domain::ChatMessage head;
  head.ID = std::move(message.ID);
  head.Role = std::move(message.Role);
  head.ReasoningContent = std::move(message.ReasoningContent);
  head.Timestamp = std::move(message.Timestamp);
  std::vector<domain::ChatMessage> results;
  // The blocks are moved, not copied: a step's tool results are the
  // longest texts of a session.
  for (domain::ContentBlock& b : message.Content) {
    if (b.Type != kToolResult) {
      head.Content.push_back(std::move(b));
      continue;
    }
    domain::ChatMessage tool;
    tool.Role = std::string(kRoleTool);
    tool.Content.push_back(std::move(b));
    results.push_back(std::move(tool));
  }
  if (!head.Content.empty()) out.push_back(std::move(head));
  for (domain::ChatMessage& r : results) out.push_back(std::move(r));
  return out;
}

namespace {

using MemoStep = StepMessageMemo::Step;

// What `step` compiles to, with the hints given applied: its message, the
// prefixes in front of its text, then the empty check, the split around
// tool results and the role check.
MemoStep MakeStep(const domain::Step& step, bool goal_hint, bool workflow_hint) {
  MemoStep out;
  domain::ChatMessage m = MessageOf(step);
  // Each prefix goes in front of what is there, so the last applied
  // stands first: sender, workflow hint, goal hint, text.
  if (goal_hint) PrependText(m, kGoalHint);
  if (workflow_hint) PrependText(m, kWorkflowHint);
  if (m.Role == kRoleUser) {
    if (std::optional<session::Sender> from = session::ParseSenderMeta(step.Meta)) {
      session::ApplyPeerSenderPrefix(&m, from->kind, from->id, from->name);
    }
  }
  if (!HasContent(m)) {
    out.outcome = MemoStep::Outcome::kEmpty;
    out.blocks = static_cast<std::int64_t>(m.Content.size());
    return out;
  }
  if (m.Role == kRoleAssistant && std::any_of(m.Content.begin(), m.Content.end(),
                                              [](const domain::ContentBlock& b) { return b.Type == kToolResult; })) {
    out.outcome = MemoStep::Outcome::kMessages;
    out.split = true;
    out.messages = domain::Share(SplitToolStep(std::move(m)));
    return out;
  }
  if (!KnownRole(m.Role)) {
    out.outcome = MemoStep::Outcome::kUnknownRole;
    return out;
  }
  out.outcome = MemoStep::Outcome::kMessages;
  out.messages.push_back(std::make_shared<const domain::ChatMessage>(std::move(m)));
  return out;
}

// The memo's entries for the steps of one compilation: those of the chunks
// still in the list are looked up (and made when missing), the others are
// dropped when it is put back.
class MemoSteps {
 public:
  MemoSteps(StepMessageMemo* memo, const session::SharedList<domain::Step>& steps) : memo_(memo), steps_(steps) {
    if (memo_ != nullptr) taken_ = memo_->Take();
  }
  ~MemoSteps() {
    if (memo_ == nullptr) return;
    StepMessageMemo::Table kept;
    const std::size_t chunks =
        (steps_.size() + session::SharedList<domain::Step>::kChunk - 1) / session::SharedList<domain::Step>::kChunk;
    for (std::size_t c = 0; c < chunks; ++c) {
      auto it = taken_.find(steps_.ChunkData()[c].get());
      if (it != taken_.end()) kept.insert(taken_.extract(it));
    }
    memo_->Put(std::move(kept));
  }
  MemoSteps(const MemoSteps&) = delete;
  MemoSteps& operator=(const MemoSteps&) = delete;

  // The entry of step `i`, made from it when the memo lacks it.
  const MemoStep& At(std::size_t i) {
    StepMessageMemo::Chunk& entry = EntryOf(i);
    MemoStep& made = entry.made[i % kChunk];
    if (made.outcome == MemoStep::Outcome::kNotMade) made = MakeStep(steps_[i], false, false);
    return made;
  }

 private:
  static constexpr std::size_t kChunk = session::SharedList<domain::Step>::kChunk;

  // The entry of the chunk holding step `i`. Its size is the list's to
  // tell: a packed chunk is not made again to count its steps.
  StepMessageMemo::Chunk& EntryOf(std::size_t i) {
    const std::size_t c = i / kChunk;
    const session::SharedList<domain::Step>::Chunk& chunk = steps_.ChunkData()[c];
    StepMessageMemo::Chunk& entry = taken_[chunk.get()];
    // A key whose chunk has gone may name a new chunk made at the same
    // address: the entry is then another chunk's, made again.
    if (entry.steps.owner_before(chunk) || chunk.owner_before(entry.steps) || entry.steps.expired()) {
      entry.steps = chunk;
      entry.made.assign(std::min(kChunk, steps_.size() - c * kChunk), MemoStep{});
    }
    return entry;
  }

  StepMessageMemo* const memo_;
  const session::SharedList<domain::Step>& steps_;
  StepMessageMemo::Table taken_;
};

}  // namespace

StepMessageMemo::Table StepMessageMemo::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(table_, {});
}

void StepMessageMemo::Put(Table table) {
  Table old;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  old = std::exchange(table_, std::move(table));
}

void StepMessageMemo::Remap(const session::SharedList<domain::Step>::ChunkMap& map) {
  if (map.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& [old_chunk, chunk] : map) {
    auto node = table_.extract(old_chunk);
    if (node.empty()) continue;
    node.key() = chunk.get();
    node.mapped().steps = chunk;
    table_.insert(std::move(node));
  }
}

std::size_t StepMessageMemo::Chunks() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::vector<CompiledMessage> CompileMessagesWithSource(const wa::PureContextPtr& ctx, const MessageInputs& in,
                                                       bool for_dispatch, StepMessageMemo* memo) {
  std::vector<CompiledMessage> out;
  if (in.session.Turns.empty()) return out;
  const std::int64_t head = HeadOf(in.session);
  TurnsInView visible(in.session, head,
                      in.active_turn_ref.empty() ? std::string_view() : std::string_view(in.current_turn_id));

  const StepLog log(ctx);
  const std::int32_t covered = for_dispatch ? context::CoveredIndex(in.steps, in.summary_segments) : -1;
  const bool goal_pending = in.goal && !in.goal->Confirmed;
  const bool workflow_active = in.active_workflow && !in.active_workflow->MapCardID.empty();
  MemoSteps memo_steps(memo, in.steps);

  // The steps the summaries cover give no message: unless each skip is
  // logged, the walk starts past them, so that a long session's dispatch
  // reads the steps still in view and not the whole compacted run.
  const std::size_t first = covered >= 0 && !log.Enabled() ? static_cast<std::size_t>(covered) + 1 : 0;
  // A step is read through its outline, and itself only to be compiled or
  // logged: a packed chunk whose messages the memo holds stays packed.
  for (std::size_t i = first; i < in.steps.size(); ++i) {
    const session::StepOutline step = session::OutlineAt(in.steps, i);
    if (!visible.Contains(step.turn_id)) continue;
    if (step.discarded) {
      log.Debug(kLogSkipDiscarded, i, in.steps);
      continue;
    }
    if (covered >= 0 && static_cast<std::int64_t>(i) <= covered) {
      log.Debug(kLogSkipCompacted, i, in.steps);
      continue;
    }
    // A hint depends on the session's state, not the step alone: a step it
    // applies to is compiled afresh.
    const bool goal_hint = step.goal_submit && goal_pending;
    const bool workflow_hint =
        !step.screenshot && !workflow_active && (step.workflow_submit || (step.user_inject && in.workflow_mode));
    MemoStep fresh;
    const MemoStep* made = &fresh;
    if (goal_hint || workflow_hint || memo == nullptr) {
      fresh = MakeStep(in.steps[i], goal_hint, workflow_hint);
    } else {
      made = &memo_steps.At(i);
    }
    switch (made->outcome) {
      case MemoStep::Outcome::kEmpty: log.Debug(kLogSkipEmpty, i, in.steps, "blocks", made->blocks); continue;
      case MemoStep::Outcome::kUnknownRole: log.Debug(kLogSkipUnknownRole, i, in.steps); continue;
      case MemoStep::Outcome::kMessages:
      case MemoStep::Outcome::kNotMade: break;
    }
    if (made->split) {
      log.Debug(kLogSplitStep, i, in.steps, "splitInto", static_cast<std::int64_t>(made->messages.size()));
    }
    const auto source = static_cast<std::int32_t>(i);
    for (const domain::SharedMessage& m : made->messages) out.push_back({m, source});
  }
  return out;
}

std::vector<CompiledMessage> MergeConsecutiveReasoning(std::vector<CompiledMessage> messages) {
  if (messages.size() < 2) return messages;
  std::vector<CompiledMessage> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    CompiledMessage& cur = messages[i];
    const domain::ChatMessage& m = *cur.msg;
    if (i + 1 < messages.size() && m.Role == kRoleAssistant && !m.ReasoningContent.empty() && m.Content.empty() &&
        messages[i + 1].msg->Role == kRoleAssistant && !messages[i + 1].msg->Content.empty()) {
      // The answer is shared with the memo: the folded one is a copy.
      auto merged = std::make_shared<domain::ChatMessage>(*messages[i + 1].msg);
      merged->ReasoningContent = m.ReasoningContent;
      out.push_back({std::move(merged), cur.source_idx});
      ++i;
      continue;
    }
    out.push_back(std::move(cur));
  }
  return out;
}

domain::SharedMessages CompileMessages(const wa::PureContextPtr& ctx, const MessageInputs& in, StepMessageMemo* memo) {
  domain::SharedMessages out;
  for (CompiledMessage& c : MergeConsecutiveReasoning(CompileMessagesWithSource(ctx, in, true, memo))) {
    out.push_back(std::move(c.msg));
  }
  CheckPairing(ctx, out);
  return out;
}

std::set<std::string> CurrentImageTurnIDs(const MessageInputs& in) {
  std::set<std::string> out;
  if (!in.session.Turns.empty()) {
    for (std::int64_t i = HeadOf(in.session); i >= 0; --i) {
      const TurnRef& t = in.session.Turns[static_cast<std::size_t>(i)];
      if (t.Role == kRoleUser) {
        out.insert(t.ID);
        break;
      }
    }
  }
  if (!in.active_turn_ref.empty()) out.insert(in.active_turn_ref);
  return out;
}

domain::SharedMessages CompileDispatchMessages(const wa::PureContextPtr& ctx, const MessageInputs& in,
                                               StepMessageMemo* memo) {
  domain::SharedMessages out = CompileMessages(ctx, in, memo);
  // The steps of the turns whose images stay, gathered only once a message
  // holds an image: most requests carry none, and the gathering reads every
  // step of the session.
  std::optional<std::unordered_set<std::string>> kept;
  for (domain::SharedMessage& shared : out) {
    const auto is_image = [](const domain::ContentBlock& b) { return b.Type == kImage; };
    if (std::none_of(shared->Content.begin(), shared->Content.end(), is_image)) continue;
    if (!kept) {
      const std::set<std::string> turns = CurrentImageTurnIDs(in);
      kept.emplace();
      // Only the steps of the turns kept are read: the others' outlines
      // tell their turns, and their chunks stay packed.
      for (std::size_t i = 0; i < in.steps.size(); ++i) {
        if (turns.contains(std::string(session::OutlineAt(in.steps, i).turn_id))) kept->insert(in.steps[i].ID);
      }
    }
    if (kept->contains(shared->ID)) continue;
    // The memo's message stays as it is: the request's is a copy.
    auto m = std::make_shared<domain::ChatMessage>(*shared);
    for (std::size_t j = 0; j < m->Content.size(); ++j) {
      domain::ContentBlock& b = m->Content[j];
      if (b.Type != kImage) continue;
      domain::ContentBlock text;
      text.Type = std::string(kText);
      if (b.Recognized && !b.RecognitionText.empty()) {
        text.Text = dispatch::RecognizedImageWireText(b.RecognitionText, m->ID, j);
      } else {
        text.Text = std::string(kImageFromPreviousTurn);
        if (!m->ID.empty()) text.Text += "\n[image ref: msg:" + m->ID + ":" + std::to_string(j) + "]";
      }
      b = std::move(text);
    }
    shared = std::move(m);
  }
  return out;
}

}  // namespace quillnest::agent::request
