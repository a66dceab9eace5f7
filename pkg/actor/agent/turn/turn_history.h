// The conversation of one turn: the history the next model request
// carries, the messages this turn added (the delta the agent saves), the
// messages injected while the turn ran, message numbering and time stamps,
// the folding of a long history, and the counts of what the turn added
// since the last model request.
//
// What a caller may assume: every message appended is numbered and stamped
// once, in the order appended, and reaches the history and the delta
// together; a fold replaces the oldest messages of the history (never the
// delta) by one collapsed message.
//
// The history holds shared messages (pkg/domain/shared_messages.h): those
// it starts from are the compilation's, shared with the agent's memo and
// never written. A change to one (a recognised image, a tool result's text)
// puts a changed copy of that message in its place; the messages loaded
// keep the numbers and stamps they came with, the turn's numbering counts
// them as if it had numbered them.
//
// Locks: `mu_` guards every member; no call leaves the history while it is
// held, except a change given to Update and a read given to Visit. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/dispatch/dispatch_history.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_message_memo.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/clock.h"

namespace quillnest::agent::turn {

inline constexpr std::string_view kCollapsedPrefix = "[Collapsed context]";

// What one message of a history counts: its characters, and the plain
// token estimate of each of its texts that has any (a calibration scales
// each text's estimate apart, its fraction dropped).
struct MessageCounts {
  tokenest::CharCounts chars;
  std::vector<std::int64_t> tokens;
};

// What an agent keeps of its history's messages from one turn's history to
// the next: each turn loads the whole history again and sends it at every
// request, and without these it counted every message of a long session
// again at each turn and copied every tool message at each request. `mu`
// guards both memos.
struct HistoryMemos {
  std::mutex mu;
  domain::SharedMessageMemo<MessageCounts> counts;
  dispatch::SentToolMemo sent;
};

class TurnHistory {
 public:
  // `memos`, when given, keeps what is worked out of the messages for the
  // next history that holds them.
  TurnHistory(wendrel::actor::ClockPtr clock, std::shared_ptr<tokenest::Calibration> calibration,
              std::shared_ptr<HistoryMemos> memos = nullptr);
  TurnHistory(const TurnHistory&) = delete;
  TurnHistory& operator=(const TurnHistory&) = delete;

  // Loads `messages` (the compiled context's) as the history, with an empty
  // delta and every message counted, the next number and the summary
  // segments from `compiled`, the next number moved past every message
  // without one. `first`, stamped, starts a history that the context left
  // empty.
  void Load(const domain::CompiledContext& compiled, domain::SharedMessages messages, domain::ChatMessage first);

  // Stamps, counts and appends one message to history and delta.
  void Append(domain::ChatMessage message);
  // Stamps and appends messages to history and delta, uncounted.
  void Ingest(std::vector<domain::ChatMessage> messages);
  // Messages injected while the turn runs, taken at the next dispatch.
  void QueuePending(std::vector<domain::ChatMessage> messages);
  std::vector<domain::ChatMessage> TakePending();
  // Puts a copy of history message `index` changed by `change` in its
  // place (image descriptions); nothing when there is no such message.
  void UpdateMessage(std::size_t index, const std::function<void(domain::ChatMessage&)>& change);
  // Sets the text of the tool result of `tool_use_id` in the newest tool
  // message of the history that holds it, and in the delta.
  void SetToolResultText(std::string_view tool_use_id, std::string_view text, bool is_error);
  // The tool uses of the history that no tool result answers.
  std::vector<std::string> UnansweredToolUses() const;
  // Replaces the history with one compiled anew after the session was
  // compacted, and the summary segments with the session's; the delta
  // stays. The next number moves past every message without one, and past
  // the largest one.
  void ReplaceHistory(domain::SharedMessages messages, std::vector<domain::SummarySegment> segments);
  // Keeps the newest messages and collapses the rest into one.
  void Fold();

  // A copy of the history; a reader that needs none reads through Visit.
  std::vector<domain::ChatMessage> Messages() const;
  // The history's messages, shared: no message is copied.
  domain::SharedMessages Shared() const;
  // The agent's memos of its messages; null when it keeps none.
  HistoryMemos* Memos() const { return memos_.get(); }
  // Calls `read` with the history under the lock, so that reading it whole
  // (for a request, an estimate or a scan) copies no message. `read` must
  // not call into this history.
  void Visit(const std::function<void(domain::MessageView)>& read) const;
  std::size_t Size() const;
  std::vector<domain::ChatMessage> Delta() const;
  std::int32_t NextIdx() const;
  std::vector<domain::SummarySegment> SummarySegments() const;
  tokenest::CharCounts DeltaCharCounts() const;
  std::int64_t DeltaEstimatedTokens() const;
  // The counts of what the turn appended since the last call, zeroed.
  std::pair<tokenest::CharCounts, std::int64_t> TakeDeltaCounts();

  // What the turn's delta record carries, read at once.
  struct Snapshot {
    std::vector<domain::ChatMessage> delta;
    std::int32_t next_idx = 0;
    std::vector<domain::SummarySegment> summary_segments;
  };
  Snapshot Read() const;

 private:
  void Stamp(domain::ChatMessage& message);        // REQUIRES: mu_ held
  void Count(const domain::ChatMessage& message);  // REQUIRES: mu_ held

  const wendrel::actor::ClockPtr clock_;
  const std::shared_ptr<tokenest::Calibration> calibration_;
  const std::shared_ptr<HistoryMemos> memos_;

  mutable std::mutex mu_;
  domain::SharedMessages history_;                        // guarded by mu_
  std::vector<domain::ChatMessage> delta_;                // guarded by mu_
  std::vector<domain::ChatMessage> pending_;              // guarded by mu_
  std::int32_t next_idx_ = 0;                             // guarded by mu_
  std::vector<domain::SummarySegment> summary_segments_;  // guarded by mu_
  tokenest::CharCounts delta_char_counts_;                // guarded by mu_
  std::int64_t delta_estimated_tokens_ = 0;               // guarded by mu_
};

}  // namespace quillnest::agent::turn
