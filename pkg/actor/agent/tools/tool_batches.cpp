// Splitting tool calls into batches.
#include "pkg/actor/agent/tools/tool_batches.h"

namespace quillnest::agent::tools {

std::vector<ToolExecutionBatch> PartitionToolCalls(std::span<const PendingToolCall> calls) {
  std::vector<ToolExecutionBatch> batches;
  bool previous_read_only = false;
  for (const PendingToolCall& call : calls) {
    PendingToolCall copy = call;
    if (copy.EffectKind.empty()) copy.EffectKind = std::string(kEffectMutating);
    const bool read_only = IsReadOnlyEffect(copy.EffectKind);
    if (batches.empty() || !(read_only && previous_read_only)) batches.emplace_back();
    batches.back().calls.push_back(std::move(copy));
    previous_read_only = read_only;
  }
  return batches;
}

}  // namespace quillnest::agent::tools
