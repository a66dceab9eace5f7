// Turn records: the session order, lifecycle changes with their turn events,
// the record-only variant, and the merges of usage and file changes.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::session {
namespace {

using zarvo::base::Quote;

// The state an event kind sets; empty for an unknown kind.
std::string_view StateOfKind(std::string_view kind) {
  for (const domain::TurnEventKindInfo& k : domain::kTurnLifecycleKinds) {
    if (k.kind == kind) return k.state;
  }
  return {};
}

// Older records may hold "resumed" or no state: both read as completed when
// an existing record is changed.
void NormaliseState(domain::Turn& turn) {
  if (turn.State.empty() || turn.State == domain::kTurnResumedAlias) turn.State = std::string(domain::kTurnCompleted);
}

// Read through the outlines: packed chunks stay packed.
ChunkedList<domain::Turn>::const_iterator FindTurnIn(const ChunkedList<domain::Turn>& turns, std::string_view id) {
  const std::optional<std::size_t> found = TurnIndexByID(turns, id);
  return found ? turns.begin() + static_cast<std::ptrdiff_t>(*found) : turns.end();
}

}  // namespace

std::vector<domain::Turn> TurnsBySeq(ListRef<domain::Turn> turns) {
  std::vector<domain::Turn> out(turns.begin(), turns.end());
  std::stable_sort(out.begin(), out.end(), [](const domain::Turn& a, const domain::Turn& b) {
    if (a.TurnOrder > 0 || b.TurnOrder > 0) {
      if (a.TurnOrder <= 0) return false;
      if (b.TurnOrder <= 0) return true;
      if (a.TurnOrder != b.TurnOrder) return a.TurnOrder < b.TurnOrder;
    }
    return a.Seq < b.Seq;
  });
  return out;
}

zarvo::base::Result<domain::Turn> AgentSession::ApplyTurnLifecycle(const wendrel::actor::ContextPtr& ctx,
                                                                   std::string_view kind, std::string_view turn_id,
                                                                   const std::function<void(domain::Turn&)>& change,
                                                                   const TurnLifecycleOptions& options) {
  if (turn_id.empty()) return zarvo::base::Fail(std::string(kErrEmptyTurnID));
  const std::string_view target = StateOfKind(kind);
  if (target.empty()) return zarvo::base::Fail(fmt::format(kErrUnknownLifecycleKind, Quote(kind)));
  const std::string now = Now();

  domain::Turn result;
  domain::TurnLifecycleEvent event;
  domain::Turn changed;                       // the record with `change` applied, before the event
  std::optional<domain::Turn> record_before;  // none when the event made the record
  LiveTurnStatus status_before;
  {
    std::unique_lock lock(mu_);
    // Read through the const form: only the one turn changed counts as a
    // change of the records, once the change is accepted.
    const auto& turns = std::as_const(record_).Turns().Turns;
    auto it = FindTurnIn(turns, turn_id);
    const bool created = it == turns.end();
    const std::size_t index = static_cast<std::size_t>(it - turns.begin());
    domain::Turn working;
    if (created) {
      working.ID = std::string(turn_id);
      working.Role = options.Role;
      working.Seq = options.Seq;
      working.Timestamp = options.Timestamp;
      working.TurnOrder = options.TurnOrder;
      working.StartedAt = options.StartedAt;
    } else {
      record_before = *it;
      working = *it;
      NormaliseState(working);
    }
    status_before = record_.Status();
    if (change) change(working);
    changed = working;

    event.Kind = std::string(kind);
    event.TurnID = std::string(turn_id);
    event.State = std::string(target);
    event.Revision = std::max<std::int64_t>(working.Revision + 1, 1);
    event.TurnOrder = working.TurnOrder != 0 ? working.TurnOrder : options.TurnOrder;
    event.StartedAt = !working.StartedAt.empty() ? working.StartedAt : options.StartedAt;
    event.CompletedAt = options.CompletedAt;
    event.Error = options.Error;
    event.PauseReason = options.PauseReason;

    zarvo::base::Result<domain::Turn> applied = domain::ApplyTurnLifecycleEvent(now, working, event);
    if (!applied) {
      // A record made for the event is added only once it is accepted: a
      // refused change leaves no half-made record behind.
      lock.unlock();
      ctx->Logger()->Warn(kLogLifecycleRejected,
                          {"kind", std::string(kind), "turn", std::string(turn_id), "error", applied.error().Text(),
                           "recordState", working.State, "recordRevision", working.Revision});
      return zarvo::base::Fail(applied.error());
    }
    result = std::move(*applied);
    if (created) {
      record_.AppendTurn(result);
    } else {
      record_.MutableTurn(index) = result;
    }
    LiveTurnStatus& status = record_.Status();
    status.State = result.State;
    if (result.State == domain::kTurnPaused) status.PauseKind = options.PauseReason;
    if (result.State == domain::kTurnRunning) status.PauseKind.clear();
  }

  hooks_.TakeSnapshot();
  zarvo::base::Status saved = hooks_.Save(ctx);
  if (!saved && options.take_back_unsaved && !options.unsaved_error) {
    {
      std::lock_guard lock(mu_);
      const auto& turns = std::as_const(record_).Turns().Turns;
      auto it = FindTurnIn(turns, turn_id);
      if (it != turns.end() && it->Revision == result.Revision) {
        if (record_before) {
          record_.MutableTurn(static_cast<std::size_t>(it - turns.begin())) = *record_before;
        } else {
          const auto at = static_cast<std::size_t>(it - turns.begin());
          record_.Turns().Turns.Erase(at, at + 1);
        }
        record_.Status() = status_before;
      }
    }
    hooks_.TakeSnapshot();
    *options.take_back_unsaved = saved.error();
    return zarvo::base::Fail(saved.error());
  }
  if (!saved && options.unsaved_error && event.Kind != domain::kTurnEventFailed) {
    domain::TurnLifecycleEvent failed = event;
    failed.Kind = std::string(domain::kTurnEventFailed);
    failed.State = std::string(domain::kTurnFailed);
    failed.Error = options.unsaved_error(saved.error());
    if (zarvo::base::Result<domain::Turn> refused = domain::ApplyTurnLifecycleEvent(now, changed, failed); refused) {
      {
        std::lock_guard lock(mu_);
        const auto& turns = std::as_const(record_).Turns().Turns;
        if (auto it = FindTurnIn(turns, turn_id); it != turns.end()) {
          record_.MutableTurn(static_cast<std::size_t>(it - turns.begin())) = *refused;
          record_.Status().State = refused->State;
        }
      }
      result = std::move(*refused);
      event = std::move(failed);
      hooks_.TakeSnapshot();
      // The store refused already; this save is the one that catches up.
      (void)hooks_.Save(ctx);
    }
  }

  domain::TurnLifecycleEvent published = event;
  published.Payload = options.Payload;
  (void)ctx->EmitEvent(domain::kTurnEventKind, zarvo::schema::Any(domain::LifecycleTurnEvent(result, published)));
  return result;
}

RecordOnlyResult AgentSession::ApplyTurnLifecycleEventToRecordLocked(std::string_view turn_id,
                                                                     const domain::TurnLifecycleEvent& given) {
  RecordOnlyResult out;
  if (turn_id.empty()) {
    out.error = zarvo::base::Error(std::string(kErrEmptyTurnID));
    return out;
  }
  const std::string_view expected = StateOfKind(given.Kind);
  if (expected.empty()) {
    out.error = zarvo::base::Error(fmt::format(kErrUnknownLifecycleKind, Quote(given.Kind)));
    return out;
  }
  if (given.State != expected) {
    out.error =
        zarvo::base::Error(fmt::format(kErrKindExpectsState, Quote(given.Kind), Quote(expected), Quote(given.State)));
    return out;
  }
  const std::string now = Now();
  domain::TurnLifecycleEvent event = given;
  const auto& turns = std::as_const(record_).Turns().Turns;
  auto it = FindTurnIn(turns, turn_id);
  out.existed = it != turns.end();
  const std::size_t index = static_cast<std::size_t>(it - turns.begin());
  domain::Turn record;
  if (!out.existed) {
    record.ID = std::string(turn_id);
    record.Role = "assistant";
    record.TurnOrder = event.TurnOrder;
    record.StartedAt = event.StartedAt;
    record.Timestamp = now;
  } else {
    record = *it;
    NormaliseState(record);
    if (event.TurnOrder == 0 && record.TurnOrder > 0) event.TurnOrder = record.TurnOrder;
    if (event.StartedAt.empty() && !record.StartedAt.empty()) event.StartedAt = record.StartedAt;
  }
  zarvo::base::Result<domain::Turn> applied = domain::ApplyTurnLifecycleEvent(now, record, event);
  if (!applied) {
    out.turn = std::move(record);
    out.error = applied.error();
    return out;
  }
  out.turn = *applied;
  if (out.existed) {
    record_.MutableTurn(index) = std::move(*applied);
  } else {
    record_.AppendTurn(std::move(*applied));
  }
  return out;
}

std::optional<domain::UsageData> MergeUsageData(std::optional<domain::UsageData> total,
                                                const std::optional<domain::UsageData>& addition) {
  if (!addition) return total;
  if (!total) return addition;
  domain::UsageData& t = *total;
  const domain::UsageData& a = *addition;
  t.InputTokens += a.InputTokens;
  t.OutputTokens += a.OutputTokens;
  t.CacheCreationInputTokens += a.CacheCreationInputTokens;
  t.CacheReadInputTokens += a.CacheReadInputTokens;
  t.ReasoningTokens += a.ReasoningTokens;
  // Reasoning tokens are part of the output already; the old total is not
  // carried over but made again from the parts.
  t.TotalTokens = t.InputTokens + t.OutputTokens + t.CacheCreationInputTokens + t.CacheReadInputTokens;
  t.CostInput += a.CostInput;
  t.CostOutput += a.CostOutput;
  t.CostCacheRead += a.CostCacheRead;
  t.CostCacheWrite += a.CostCacheWrite;
  t.CostTotal += a.CostTotal;
  t.MaxContextLength = std::max(t.MaxContextLength, a.MaxContextLength);
  t.EstimatedPromptTokens = std::max(t.EstimatedPromptTokens, a.EstimatedPromptTokens);
  return total;
}

std::vector<domain::TurnFileChange> MergeTurnFileChanges(const std::vector<domain::TurnFileChange>& existing,
                                                         const std::vector<domain::TurnFileChange>& added) {
  std::vector<domain::TurnFileChange> out = existing;
  for (const domain::TurnFileChange& c : added) {
    auto it = std::find_if(out.begin(), out.end(), [&](const domain::TurnFileChange& e) { return e.Path == c.Path; });
    if (it != out.end()) {
      *it = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillnest::agent::session
