// Tool calls as the engine carries them from a dispatch to their execution,
// and their split into batches that are decided and run together: each
// unbroken run of read-only calls is one batch, every other call a batch of
// its own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::agent::tools {

inline constexpr std::string_view kEffectNone = "none";
inline constexpr std::string_view kEffectReversible = "reversible";
inline constexpr std::string_view kEffectMutating = "mutating";
inline constexpr std::string_view kEffectIrreversible = "irreversible";

struct PendingToolCall {
  std::string ID;          // the tool-use id the model gave the call
  std::string LLMName;     // the tool name as the model wrote it
  std::string CallableID;  // empty when no tool matched
  bool UnknownTool = false;
  bool MalformedArgs = false;  // Input then holds "{}"
  std::string Input;           // the arguments as JSON text
  std::string EffectKind;      // empty when no tool matched: "mutating"
  std::string ServiceName;
  std::string RawToolCall;  // the call as the model sent it
};

struct ToolExecutionBatch {
  std::vector<PendingToolCall> calls;
};

// Only a declared "none" reads without changing anything; an effect nobody
// declared counts as "mutating".
inline bool IsReadOnlyEffect(std::string_view effect) { return effect == kEffectNone; }
inline std::string EffectOrMutating(std::string_view effect) {
  return effect.empty() ? std::string(kEffectMutating) : std::string(effect);
}

// Calls with an empty effect count, and are carried, as "mutating".
std::vector<ToolExecutionBatch> PartitionToolCalls(std::span<const PendingToolCall> calls);

}  // namespace quillnest::agent::tools
