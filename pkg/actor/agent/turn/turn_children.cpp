// The engine's side of its delegated children: what a child's result or
// eviction changes in the turn.
#include <mutex>
#include <shared_mutex>

#include "pkg/actor/agent/turn/turn_engine.h"

namespace quillnest::agent::turn {

void TurnEngine::BindChildren() { children_.Bind(&hooks_, *this, turn_id_); }

void TurnEngine::SetChildToolResult(std::string_view tool_use_id, std::string_view text, bool is_error) {
  history_.SetToolResultText(tool_use_id, text, is_error);
}

std::optional<domain::TurnAction> TurnEngine::ChildStep(std::string_view step_id) { return steps_.ByID(step_id); }

void TurnEngine::UpsertChildStep(domain::TurnAction step) { steps_.Upsert(std::move(step)); }

// Queues only; nothing is published until FlushChildEvents or the next commit of the turn flushes
// the shared queue.
void TurnEngine::EmitChildEvent(domain::StepEvent event) { steps_.Emit(std::move(event)); }

zarvo::base::Status TurnEngine::FlushChildEvents(const Ctx& ctx) { return steps_.Flush(ctx); }

void TurnEngine::AddChildUsage(const domain::ForkResult& r) {
  std::unique_lock lk(mu_);
  total_usage_.InputTokens += r.InputTokens;
  total_usage_.OutputTokens += r.OutputTokens;
  total_usage_.CacheCreationInputTokens += r.CacheCreationInputTokens;
  total_usage_.CacheReadInputTokens += r.CacheReadInputTokens;
  // The total is worked out anew from the four sums, not added up from the child's own total. With
  // 100 input and 20 output tokens, a child's 10 and 5 give 110 + 25 = 135 plus the cache counts.
  total_usage_.TotalTokens = total_usage_.InputTokens + total_usage_.OutputTokens +
                             total_usage_.CacheCreationInputTokens + total_usage_.CacheReadInputTokens;
}

// One entry per path: a later change replaces the earlier one in its place, a new path goes to the
// end. Having a and b, merging b and c gives a, the new b, c.
void TurnEngine::MergeFileChanges(const std::vector<domain::TurnFileChange>& changes) {
  std::unique_lock lk(mu_);
  for (const domain::TurnFileChange& change : changes) {
    bool replaced = false;
    for (domain::TurnFileChange& have : file_changes_) {
      if (have.Path == change.Path) {
        have = change;
        replaced = true;
        break;
      }
    }
    if (!replaced) file_changes_.push_back(change);
  }
}

}  // namespace quillnest::agent::turn
