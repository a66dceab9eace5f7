// The engine's side of its delegated children: what a child's result or
// eviction changes in the turn.
#include <mutex>
#include <shared_mutex>

#include "pkg/actor/agent/turn/turn_engine.h"

namespace quillnest::agent::turn {

void TurnEngine::BindChildren() {
  ChildTurnOps ops;
  ops.set_tool_result = [this](std::string_view id, std::string_view text, bool is_error) {
    SetToolResultText(id, text, is_error);
  };
  ops.step = [this](std::string_view id) { return StepByID(id); };
  ops.upsert_step = [this](domain::TurnAction step) { UpsertStep(std::move(step)); };
  ops.emit = [this](domain::StepEvent event) { EmitStepEvent(std::move(event)); };
  ops.flush = [this](const Ctx& ctx) { return FlushEvents(ctx); };
  ops.add_usage = [this](const domain::ForkResult& r) { AddChildUsage(r); };
  ops.merge_file_changes = [this](const std::vector<domain::TurnFileChange>& c) { MergeFileChanges(c); };
  children_.Bind(&hooks_, std::move(ops), turn_id_);
}

namespace {

// Sets the text of every block of `message` for the tool use; true when
// one was found.
bool SetInToolMessage(domain::ChatMessage& message, std::string_view tool_use_id, std::string_view text,
                      bool is_error) {
  if (message.Role != "tool") return false;
  bool found = false;
  for (domain::ContentBlock& block : message.Content) {
    if (block.ToolUseID != tool_use_id) continue;
    block.Text = std::string(text);
    if (is_error) block.IsError = true;
    found = true;
  }
  return found;
}

}  // namespace

void TurnEngine::SetToolResultText(std::string_view tool_use_id, std::string_view text, bool is_error) {
  std::unique_lock lk(mu_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (!SetInToolMessage(*it, tool_use_id, text, is_error)) continue;
    for (domain::ChatMessage& m : delta_) SetInToolMessage(m, tool_use_id, text, is_error);
    return;
  }
}

void TurnEngine::AddChildUsage(const domain::ForkResult& r) {
  std::unique_lock lk(mu_);
  total_usage_.InputTokens += r.InputTokens;
  total_usage_.OutputTokens += r.OutputTokens;
  total_usage_.CacheCreationInputTokens += r.CacheCreationInputTokens;
  total_usage_.CacheReadInputTokens += r.CacheReadInputTokens;
  total_usage_.TotalTokens = total_usage_.InputTokens + total_usage_.OutputTokens +
                             total_usage_.CacheCreationInputTokens + total_usage_.CacheReadInputTokens;
}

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
