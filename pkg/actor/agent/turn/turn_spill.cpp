// The spill check of the engine's message append.
#include "pkg/actor/agent/turn/spill.h"
#include "pkg/actor/agent/turn/turn_engine.h"

namespace quillnest::agent::turn {

std::string TurnEngine::SpillRoot() const { return spill_.root.empty() ? DefaultSpillRoot() : spill_.root; }

void TurnEngine::SpillMessageIfNeeded(domain::ChatMessage& message) const {
  if (message.Role != "tool") return;
  for (domain::ContentBlock& block : message.Content) {
    if (block.Type != "tool_result" || block.Text.size() <= kSpillThreshold) continue;
    // A text never has more code points than bytes, so the byte check above spares the count for
    // short texts. A longer text of multi-byte characters can still fit, and then stays whole.
    if (CountCodePoints(block.Text) <= kSpillThreshold) continue;
    zarvo::base::Result<std::string> path =
        WriteSpillFile(SpillRoot(), agent_id_, turn_id_, block.ToolUseID, block.Text);
    if (!path) {
      // When the file cannot be written the block keeps its full text, and the blocks after it are
      // still tried.
      Log()->Warn(kLogSpillFailed, {"err", path.error().Text()});
      continue;
    }
    block.Text = SpillPreview(block.Text, *path);
    EnsureSpillSweep(SpillRoot(), spill_.retention, clock_);
  }
}

}  // namespace quillnest::agent::turn
