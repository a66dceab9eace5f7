// The turn's conversation (TurnHistory) and the engine's side of it: the
// history loaded from the compiled context, the answer to the interaction
// the turn waits for, the results owed to tool calls left unanswered, and
// the turn's delta record.
#include "pkg/actor/agent/turn/turn_history.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/turn/turn_engine.h"
#include "pkg/tokenest/estimate_memo.h"

namespace quillnest::agent::turn {

namespace wc = wendrel::concurrency;

namespace {

// Fold keeps this many of the newest messages as they are and collapses those before them.
constexpr std::size_t kFoldKeep = 20;
constexpr std::size_t kFoldToolLineMax = 200;
constexpr std::size_t kFoldTextMax = 4000;
// The cut leaves room for the truncation mark: 3984 bytes of text plus the mark's 16 make
// kFoldTextMax, 4000. Change the three values together.
constexpr std::size_t kFoldCut = 3984;
constexpr std::string_view kFoldTruncated = "\n... (truncated)";

// A message's counts, each long text's from the process's memo.
MessageCounts CountMessage(const domain::ChatMessage& message) {
  tokenest::EstimateMemo& memo = tokenest::SharedEstimateMemo();
  MessageCounts out;
  out.chars = tokenest::CountMessageChars(memo, std::span(&message, 1));
  const auto add = [&](std::string_view text) {
    // The estimates stay separate and unscaled. Calibration is applied later, per text, in
    // CountedEstimate, so counts kept in a memo stay valid when the calibration changes. Texts
    // with an estimate of zero add nothing and are left out.
    if (const std::int64_t tokens = memo.EstimateTokens(text); tokens != 0) out.tokens.push_back(tokens);
  };
  add(message.ReasoningContent);
  for (const domain::ContentBlock& block : message.Content) {
    add(block.Text);
    add(block.Input);
  }
  return out;
}

// Scales each text's estimate on its own and then adds them up. Without a calibration the raw
// estimates are summed.
std::int64_t CountedEstimate(const tokenest::Calibration* calibration, const MessageCounts& counts) {
  std::int64_t total = 0;
  for (const std::int64_t tokens : counts.tokens) total += calibration ? calibration->Scale(tokens) : tokens;
  return total;
}

void AddCounts(tokenest::CharCounts& into, const tokenest::CharCounts& add) {
  into.Latin += add.Latin;
  into.CJK += add.CJK;
  into.Other += add.Other;
}

domain::ContentBlock TextContent(std::string text) {
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = std::move(text);
  return block;
}

// The step made when the engine has no converter of its own. It copies the message's fields and
// adds the turn ID; the message's Idx is not carried over.
domain::Step PlainStep(std::string_view turn_id, const domain::ChatMessage& message) {
  domain::Step step;
  step.ID = message.ID;
  step.Role = message.Role;
  step.Content = message.Content;
  step.TurnID = std::string(turn_id);
  step.ReasoningContent = message.ReasoningContent;
  step.Usage = message.Usage;
  step.Timestamp = message.Timestamp;
  step.StartedAt = message.StartedAt;
  step.CompletedAt = message.CompletedAt;
  return step;
}

// Reduces the loop's states to those a delta reports. A pause and the three endings keep their
// names; each working state, such as kExecute or kForcedDispatch, reads as "running".
std::string_view DeltaState(TurnLoopState state) {
  switch (state) {
    case TurnLoopState::kPaused:
    case TurnLoopState::kCompleted:
    case TurnLoopState::kFailed:
    case TurnLoopState::kCancelled: return StateName(state);
    default: return "running";
  }
}

// Sets the text of every block of `message` for the tool use; true when
// one was found.
bool SetInToolMessage(domain::ChatMessage& message, std::string_view tool_use_id, std::string_view text,
                      bool is_error) {
  if (message.Role != "tool") return false;
  bool found = false;
  for (domain::ContentBlock& block : message.Content) {
    if (block.ToolUseID != tool_use_id) continue;
    block.Text = std::string(text);
    // The flag is only ever set here. A later text given without is_error leaves an earlier error
    // mark in place.
    if (is_error) block.IsError = true;
    found = true;
  }
  return found;
}

}  // namespace

// ---- TurnHistory ----

TurnHistory::TurnHistory(wendrel::actor::ClockPtr clock, std::shared_ptr<tokenest::Calibration> calibration,
                         std::shared_ptr<HistoryMemos> memos)
    : clock_(std::move(clock)), calibration_(std::move(calibration)), memos_(std::move(memos)) {}

// Gives the message the next number and the current UTC time. It changes next_idx_ without
// locking, so the caller must hold mu_.
void TurnHistory::Stamp(domain::ChatMessage& message) {
  message.Idx = next_idx_;
  message.Timestamp = clock_->Now().UTC().FormatRFC3339Nano();
  ++next_idx_;
}

// Adds one message to the running character and token counts. As with Stamp, the caller must hold
// mu_.
void TurnHistory::Count(const domain::ChatMessage& message) {
  const MessageCounts counts = CountMessage(message);
  AddCounts(delta_char_counts_, counts.chars);
  delta_estimated_tokens_ += CountedEstimate(calibration_.get(), counts);
}

// Starts the history afresh from the compiled messages: clears the delta, works out the next free
// number and recounts. `first` is used only if there are no messages. The pending queue is not
// touched.
void TurnHistory::Load(const domain::CompiledContext& compiled, domain::SharedMessages messages,
                       domain::ChatMessage first) {
  std::lock_guard lk(mu_);
  history_ = std::move(messages);
  delta_.clear();
  next_idx_ = compiled.NextIdx;
  summary_segments_ = compiled.SummarySegments;
  for (const domain::SharedMessage& m : history_) {
    // Raises the next number above the highest one in use. With NextIdx 5 and messages numbered 3,
    // 7 and 0 it becomes 8, and the unnumbered message then moves it on to 9.
    if (m->Idx >= next_idx_) next_idx_ = m->Idx + 1;
  }
  // The messages without a number are shared and stay as they are; the
  // numbering goes on as if they had taken theirs.
  for (const domain::SharedMessage& m : history_) {
    if (m->Idx == 0) ++next_idx_;
  }
  delta_char_counts_ = {};
  delta_estimated_tokens_ = 0;
  const auto add = [&](const MessageCounts& counts) {
    AddCounts(delta_char_counts_, counts.chars);
    delta_estimated_tokens_ += CountedEstimate(calibration_.get(), counts);
  };
  // The memo keeps counts per shared message, so a message seen in an earlier load needn't be
  // counted again. Its own mutex is taken while mu_ is held; other code that needs both must take
  // them in this order to avoid a deadlock.
  if (memos_) {
    std::lock_guard memos_lock(memos_->mu);
    memos_->counts.Begin();
    for (const domain::SharedMessage& m : history_) add(memos_->counts.Get(m, CountMessage));
    memos_->counts.End();
  } else {
    for (const domain::SharedMessage& m : history_) add(CountMessage(*m));
  }
  // The opening message is added after the counting and isn't put in the delta, so neither the
  // counts nor the turn's steps include it.
  if (!history_.empty()) return;
  Stamp(first);
  history_.push_back(std::make_shared<const domain::ChatMessage>(std::move(first)));
}

// Swaps in another history and its summaries during a turn. The delta and the running counts stay,
// since they describe what the turn has added. next_idx_ only grows: with 5 and messages numbered
// 0 and 9 it goes to 6, then to 10.
void TurnHistory::ReplaceHistory(domain::SharedMessages messages, std::vector<domain::SummarySegment> segments) {
  std::lock_guard lk(mu_);
  history_ = std::move(messages);
  summary_segments_ = std::move(segments);
  for (const domain::SharedMessage& m : history_) {
    if (m->Idx == 0) ++next_idx_;
  }
  for (const domain::SharedMessage& m : history_) {
    if (m->Idx >= next_idx_) next_idx_ = m->Idx + 1;
  }
}

void TurnHistory::Append(domain::ChatMessage message) {
  std::lock_guard lk(mu_);
  // Stamped before it is copied, so the history and the delta hold the same number and time for
  // the message.
  Stamp(message);
  Count(message);
  history_.push_back(std::make_shared<const domain::ChatMessage>(message));
  delta_.push_back(std::move(message));
}

// Adds messages to the history and the delta in the order given, as Append does, but leaves the
// running counts as they are. The lock is held for the whole batch, so their numbers follow one
// another without a gap.
void TurnHistory::Ingest(std::vector<domain::ChatMessage> messages) {
  std::lock_guard lk(mu_);
  for (domain::ChatMessage& m : messages) {
    Stamp(m);
    history_.push_back(std::make_shared<const domain::ChatMessage>(m));
    delta_.push_back(std::move(m));
  }
}

void TurnHistory::QueuePending(std::vector<domain::ChatMessage> messages) {
  std::lock_guard lk(mu_);
  for (domain::ChatMessage& m : messages) pending_.push_back(std::move(m));
}

// Hands over the queue and leaves it empty in one step under the lock, so a message queued at the
// same time is either in this batch or in the next, never lost or taken twice.
std::vector<domain::ChatMessage> TurnHistory::TakePending() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, {});
}

// Changes a message by replacing it with an altered copy, because others may hold the shared
// original. An index past the end is ignored. The delta's copy stays as it was. `change` runs with
// mu_ held, so it should not call back into this history.
void TurnHistory::UpdateMessage(std::size_t index, const std::function<void(domain::ChatMessage&)>& change) {
  std::lock_guard lk(mu_);
  if (index >= history_.size()) return;
  auto changed = std::make_shared<domain::ChatMessage>(*history_[index]);
  change(*changed);
  history_[index] = std::move(changed);
}

void TurnHistory::SetToolResultText(std::string_view tool_use_id, std::string_view text, bool is_error) {
  std::lock_guard lk(mu_);
  // Searches from the newest message and stops at the first match, so an older result with the
  // same ID keeps its text. If nothing matches, neither the history nor the delta changes.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    // Tried on a copy: the message may be shared.
    domain::ChatMessage changed = **it;
    if (!SetInToolMessage(changed, tool_use_id, text, is_error)) continue;
    *it = std::make_shared<const domain::ChatMessage>(std::move(changed));
    // The delta holds its own copies, so they need the same change; otherwise the turn's record
    // would show the old text.
    for (domain::ChatMessage& m : delta_) SetInToolMessage(m, tool_use_id, text, is_error);
    return;
  }
}

// Collects the answered IDs first and compares the assistant's calls with them afterwards, so the
// order of the messages doesn't matter. The result follows the order of the calls, and calls
// without an ID are skipped.
std::vector<std::string> TurnHistory::UnansweredToolUses() const {
  std::vector<std::string> orphans;
  std::lock_guard lk(mu_);
  std::set<std::string> answered;
  for (const domain::SharedMessage& m : history_) {
    if (m->Role != "tool") continue;
    for (const domain::ContentBlock& b : m->Content) {
      if (b.Type == "tool_result" && !b.ToolUseID.empty()) answered.insert(b.ToolUseID);
    }
  }
  for (const domain::SharedMessage& m : history_) {
    if (m->Role != "assistant") continue;
    for (const domain::ContentBlock& b : m->Content) {
      if (b.Type == "tool_use" && !b.ToolUseID.empty() && !answered.contains(b.ToolUseID)) {
        orphans.push_back(b.ToolUseID);
      }
    }
  }
  return orphans;
}

// Shortens a long history by turning all but the newest 20 messages into one user message of text
// lines. With 25 messages, the oldest 5 become one and 21 remain. With 20 or fewer nothing
// happens. The delta and the counts are not changed.
void TurnHistory::Fold() {
  std::lock_guard lk(mu_);
  if (history_.size() <= kFoldKeep) return;
  const domain::ChatMessage& head = *history_.front();
  // A history that already opens with collapsed text is left alone, so a collapsed message is
  // never folded into another one.
  if (!head.Content.empty() && head.Content.front().Text.starts_with(kCollapsedPrefix)) return;
  const std::size_t folded = history_.size() - kFoldKeep;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < folded; ++i) {
    const domain::ChatMessage& m = *history_[i];
    for (const domain::ContentBlock& block : m.Content) {
      if (block.Text.empty()) continue;
      std::string line = m.Role + ": " + block.Text;
      // Tool output is often long, so each of its blocks is held to 200 bytes plus "...". The text
      // of other roles is limited only by the total below.
      if (m.Role == "tool" && line.size() > kFoldToolLineMax) line = line.substr(0, kFoldToolLineMax) + "...";
      lines.push_back(std::move(line));
    }
  }
  domain::SharedMessages kept(history_.end() - static_cast<std::ptrdiff_t>(kFoldKeep), history_.end());
  // The folded messages held no text, for example only images or tool calls with input. They are
  // dropped without a message in their place.
  if (lines.empty()) {
    history_ = std::move(kept);
    return;
  }
  std::string text = std::string(kCollapsedPrefix) + "\n" + fmt::format("{}", fmt::join(lines, "\n"));
  if (text.size() > kFoldTextMax) {
    // Text is UTF-8, so the cut moves back while it stands on a continuation byte. If a three-byte
    // character starts at byte 3983, the cut goes from 3984 to 3983 and the whole character is
    // left out.
    std::size_t cut = kFoldCut;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kFoldTruncated;
  }
  domain::ChatMessage collapsed;
  collapsed.Role = "user";
  collapsed.Content.push_back(TextContent(std::move(text)));
  // The collapsed message takes a fresh number, so it stands first in the list while its Idx is
  // higher than those of the kept messages. Don't sort the history by Idx.
  Stamp(collapsed);
  history_.clear();
  history_.push_back(std::make_shared<const domain::ChatMessage>(std::move(collapsed)));
  for (domain::SharedMessage& m : kept) history_.push_back(std::move(m));
}

// Returns deep copies that the caller may change. Shared is cheaper, since it copies only the
// pointers to messages that are never altered in place.
std::vector<domain::ChatMessage> TurnHistory::Messages() const {
  std::lock_guard lk(mu_);
  return domain::Copies(history_);
}

domain::SharedMessages TurnHistory::Shared() const {
  std::lock_guard lk(mu_);
  return history_;
}

// Lets the caller read without copying. `read` runs under mu_, so it should be brief, and the view
// must not be kept after it returns.
void TurnHistory::Visit(const std::function<void(domain::MessageView)>& read) const {
  std::lock_guard lk(mu_);
  read(history_);
}

std::size_t TurnHistory::Size() const {
  std::lock_guard lk(mu_);
  return history_.size();
}

std::vector<domain::ChatMessage> TurnHistory::Delta() const {
  std::lock_guard lk(mu_);
  return delta_;
}

std::int32_t TurnHistory::NextIdx() const {
  std::lock_guard lk(mu_);
  return next_idx_;
}

std::vector<domain::SummarySegment> TurnHistory::SummarySegments() const {
  std::lock_guard lk(mu_);
  return summary_segments_;
}

tokenest::CharCounts TurnHistory::DeltaCharCounts() const {
  std::lock_guard lk(mu_);
  return delta_char_counts_;
}

std::int64_t TurnHistory::DeltaEstimatedTokens() const {
  std::lock_guard lk(mu_);
  return delta_estimated_tokens_;
}

// Reads and resets both counts under one lock, so an Append on another thread is counted once, in
// this result or in the next.
std::pair<tokenest::CharCounts, std::int64_t> TurnHistory::TakeDeltaCounts() {
  std::lock_guard lk(mu_);
  return {std::exchange(delta_char_counts_, {}), std::exchange(delta_estimated_tokens_, 0)};
}

// Takes the delta, the next number and the summaries under one lock, so they belong to the same
// moment. Three separate getters could have an Append between them.
TurnHistory::Snapshot TurnHistory::Read() const {
  std::lock_guard lk(mu_);
  return {delta_, next_idx_, summary_segments_};
}

// ---- The engine's side ----

void TurnEngine::InitHistoryFromCompiledContext(const Ctx& ctx) {
  // A reference into the start request. Only its Messages are moved out below, so NextIdx and
  // SummarySegments are still there when Load reads them.
  const domain::CompiledContext& compiled = start_req_.CompiledContext;
  // The compiled messages as shared (handed beside the request), else those
  // the request carries, moved: the start request keeps none for the rest
  // of the turn.
  domain::SharedMessages messages = std::exchange(start_history_, {});
  if (messages.empty()) messages = domain::Share(std::exchange(start_req_.CompiledContext.Messages, {}));
  Log()->Info(kLogInit, {"history", static_cast<std::int64_t>(messages.size()), "summarySegments",
                         static_cast<std::int64_t>(compiled.SummarySegments.size())});
  domain::ChatMessage first;
  // Without compiled messages the turn opens with the user's input: the text first, then the
  // images, then a line of text for each attachment, which gives its name and type but not its
  // content.
  if (messages.empty()) {
    first.ID = ctx->NewID().String();
    first.Role = "user";
    const domain::TurnInput& input = start_req_.Input;
    if (!input.Text.empty()) first.Content.push_back(TextContent(input.Text));
    for (const domain::ImageEntry& image : input.Images) {
      domain::ContentBlock block;
      block.Type = "image";
      block.ImageURL = image.URL;
      block.MimeType = image.MimeType;
      first.Content.push_back(std::move(block));
    }
    for (const domain::AttachmentEntry& attachment : input.Attachments) {
      first.Content.push_back(TextContent(fmt::format("[Attachment: {} ({})]", attachment.Name, attachment.MimeType)));
    }
    // Input with no text, images or attachments still gets one empty text block, so the message is
    // never without content.
    if (first.Content.empty()) first.Content.push_back(TextContent(""));
  }
  history_.Load(compiled, std::move(messages), std::move(first));
}

void TurnEngine::AppendMessage(domain::ChatMessage message) {
  // Runs before the append, as it may change the message; the history, the delta and the counts
  // then all see the same form.
  SpillMessageIfNeeded(message);
  history_.Append(std::move(message));
}

// Returns whether the answer was taken. One the interaction doesn't accept is logged by its
// request ID and has no other effect here; the answer's text isn't logged.
bool TurnEngine::ReceiveAnswer(std::string_view request_id, std::string answer) {
  if (interaction_.Receive(request_id, std::move(answer))) return true;
  Log()->Warn(kLogAnswerRefused, {"requestID", std::string(request_id)});
  return false;
}

// Gives each tool call that has no result an error result, so that no call in the conversation
// stays open. With calls a and b and a result for a only, one message for b is added. A second run
// finds nothing to do.
void TurnEngine::ReconcileOrphanToolUses(std::string_view turn_id) {
  const std::vector<std::string> orphans = history_.UnansweredToolUses();
  if (orphans.empty()) return;
  Log()->Warn(kLogReconcilingOrphans, {"count", static_cast<std::int64_t>(orphans.size()), "toolUseIDs",
                                       fmt::format("{}", fmt::join(orphans, ","))});
  for (const std::string& id : orphans) {
    domain::ChatMessage message;
    message.ID = std::string(turn_id);
    message.Role = "tool";
    domain::ContentBlock block;
    block.Type = "tool_result";
    block.ToolUseID = id;
    block.Text = std::string(kTextOrphanToolResult);
    block.IsError = true;
    message.Content.push_back(std::move(block));
    // Goes through AppendMessage, so the made-up results are numbered and counted and appear in
    // the turn's delta like real ones.
    AppendMessage(std::move(message));
  }
  // Each open call now has a result, so none is left to wait for.
  open_tool_calls_ = 0;
}

// Builds the turn's record at any time, also while the turn runs or is paused. State, conversation
// and the remaining fields are read one after the other under separate locks, so the history's
// lock is never held together with the engine's.
domain::AgentTurnCompleteReq TurnEngine::GetDelta() const {
  const TurnLoopState state = LoopState();
  domain::AgentTurnCompleteReq out;
  TurnHistory::Snapshot conversation = history_.Read();
  {
    std::shared_lock lk(mu_);
    domain::Turn& turn = out.Turn;
    turn.ID = turn_id_;
    turn.Role = "assistant";
    turn.State = std::string(DeltaState(state));
    turn.Assessment = assessment_;
    // Token totals are copied from the running usage, then the costs are set to zero and added up
    // again from the requests. Two requests with a CostTotal of 0.02 and 0.03 give 0.05; a request
    // without usage adds nothing.
    turn.Usage = total_usage_;
    // The turn costs what its requests cost: the running totals count
    // tokens only, each request is priced by its own unit's rate.
    turn.Usage->CostInput = turn.Usage->CostOutput = turn.Usage->CostCacheRead = 0;
    turn.Usage->CostCacheWrite = turn.Usage->CostTotal = 0;
    for (const domain::TurnRequestStat& stat : request_stats_) {
      if (!stat.Usage) continue;
      turn.Usage->CostInput += stat.Usage->CostInput;
      turn.Usage->CostOutput += stat.Usage->CostOutput;
      turn.Usage->CostCacheRead += stat.Usage->CostCacheRead;
      turn.Usage->CostCacheWrite += stat.Usage->CostCacheWrite;
      turn.Usage->CostTotal += stat.Usage->CostTotal;
    }
    // Only a failed turn reports its error, so a cancelled one has an empty Error.
    if (state == TurnLoopState::kFailed) turn.Error = turn_error_;
    turn.Timestamp = started_at_.FormatRFC3339();
    turn.StartedAt = turn.Timestamp;
    turn.FileChanges = file_changes_;
    turn.Unit = start_req_.Input.Unit;
    // Unfinished turns have no completion time. For a finished one it is the time of this call.
    if (IsTerminal(state)) turn.CompletedAt = NowStamp();
    turn.RequestStats = request_stats_;
  }
  out.NextIdx = conversation.next_idx;
  out.SummarySegments = std::move(conversation.summary_segments);
  out.Steps = MessagesToUISteps(conversation.delta, turn_id_);
  return out;
}

// Makes one step per message, in the same order, with the engine's converter if one is set and
// PlainStep if not.
std::vector<domain::Step> TurnEngine::MessagesToUISteps(const std::vector<domain::ChatMessage>& messages,
                                                        std::string_view turn_id) const {
  std::vector<domain::Step> steps;
  steps.reserve(messages.size());
  for (const domain::ChatMessage& m : messages) {
    steps.push_back(chat_message_to_step_ ? chat_message_to_step_(turn_id, m) : PlainStep(turn_id, m));
  }
  return steps;
}

}  // namespace quillnest::agent::turn

namespace quillnest::agent::turn {

// Lists each task passed in on a line of its own below the instructions. A task "Docs" with ID 3
// in progress gives "◐ Docs (status: in_progress, id: 3)", followed by its ActiveForm after a dash
// if it has one. Any other status gets the open circle. Tasks are not filtered here, so the caller
// must leave out finished ones.
std::string BuildUnfinishedTaskReminderText(std::span<const domain::TurnTask> tasks) {
  std::string text =
      "[Task Reminder] The following tasks are still unfinished. Please review each one and decide: mark it "
      "completed if done, cancel it if no longer relevant, or continue working on it.\n";
  for (const domain::TurnTask& task : tasks) {
    const std::string_view mark = task.Status == "in_progress" ? "◐" : "◯";
    text += fmt::format("\n{} {} (status: {}, id: {})", mark, task.Subject, task.Status, task.ID);
    if (!task.ActiveForm.empty()) text += fmt::format(" — {}", task.ActiveForm);
  }
  return text;
}

}  // namespace quillnest::agent::turn
