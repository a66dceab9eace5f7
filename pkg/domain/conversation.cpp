// Rules over the conversation records.
#include "pkg/domain/conversation.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillnest::domain {

UsageData SumUsage(const UsageData& a, const UsageData& b) {
  UsageData s;
  s.InputTokens = a.InputTokens + b.InputTokens;
  s.OutputTokens = a.OutputTokens + b.OutputTokens;
  s.CacheCreationInputTokens = a.CacheCreationInputTokens + b.CacheCreationInputTokens;
  s.CacheReadInputTokens = a.CacheReadInputTokens + b.CacheReadInputTokens;
  // Computed from the sums above, so those four must be set first; the totals carried by `a` and
  // `b` are ignored. Sums of 13 input, 6 output, 0 cache creation and 2 cache read tokens give 21.
  // Reasoning tokens are not part of it.
  s.TotalTokens = s.InputTokens + s.OutputTokens + s.CacheCreationInputTokens + s.CacheReadInputTokens;
  // These two describe single requests, so the larger is kept: estimates of 900 and 1200 give
  // 1200, not 2100.
  s.EstimatedPromptTokens = std::max(a.EstimatedPromptTokens, b.EstimatedPromptTokens);
  s.MaxContextLength = std::max(a.MaxContextLength, b.MaxContextLength);
  s.ReasoningTokens = a.ReasoningTokens + b.ReasoningTokens;
  s.CostInput = a.CostInput + b.CostInput;
  s.CostOutput = a.CostOutput + b.CostOutput;
  s.CostCacheRead = a.CostCacheRead + b.CostCacheRead;
  s.CostCacheWrite = a.CostCacheWrite + b.CostCacheWrite;
  // Unlike TotalTokens, this adds the two recorded totals and is not rebuilt from the four costs
  // above.
  s.CostTotal = a.CostTotal + b.CostTotal;
  return s;
}

bool ModelUnitUsable(const ModelUnit& unit) { return !unit.Model.empty() && !unit.Provider.empty(); }

// Units that differ in any field other than provider and model share one key, and so one health
// record.
std::string UnitHealthKey(const ModelUnit& unit) { return unit.Provider + "::" + unit.Model; }

ToolSpec ToolSpecForCall(const CallableInterface& call, std::string input_schema) {
  ToolSpec t;
  t.Name = call.ToolName;
  // Dots are replaced in the fallback name alone: "shell.session_open" becomes
  // "shell-session_open", while a declared tool name is used as it stands. CallableID below keeps
  // the dotted id, so the call can still be found from the tool.
  if (t.Name.empty()) {
    t.Name = call.Name;
    std::replace(t.Name.begin(), t.Name.end(), '.', '-');
  }
  t.Description = call.Description.empty() ? call.Name : call.Description;
  t.InputSchema = std::move(input_schema);
  t.EffectKind = call.EffectKind.empty() ? std::string(kEffectNone) : call.EffectKind;
  t.CallableID = call.Name;
  t.ServiceName = call.ServiceName;
  t.Stream = call.Stream;
  return t;
}

std::string ImageRecognitionFailureNote(std::string_view error_text) {
  constexpr std::size_t kMaxErrorBytes = 200;
  // Exactly 200 bytes still fit and get no dots; at 201 the last byte is dropped and "..."
  // follows.
  if (error_text.size() <= kMaxErrorBytes) return fmt::format("[image recognition failed: {}]", error_text);
  return fmt::format("[image recognition failed: {}...]", error_text.substr(0, kMaxErrorBytes));
}

}  // namespace quillnest::domain
