// The session's operations on the steps a run changes besides its step
// events: an image's recognition, the step that closes a turn's account and
// an answered interaction's step, each whole under the session lock.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {

// A result for an unknown step, or for a block index outside the step's content, is dropped and
// the caller is not told. MutableStep is called after the range check, so a bad index changes
// nothing.
void AgentSession::SetImageRecognition(std::string_view step_id, int block_index, bool recognized,
                                       std::string_view text) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < record_.Steps().size(); ++i) {
    if (record_.Steps()[i].ID != step_id) continue;
    if (block_index < 0 || static_cast<std::size_t>(block_index) >= record_.Steps()[i].Content.size()) return;
    domain::ContentBlock& block = record_.MutableStep(i).Content[static_cast<std::size_t>(block_index)];
    block.Recognized = recognized;
    block.RecognitionText = std::string(text);
    return;
  }
}

std::int64_t AgentSession::AppendNumberedStep(domain::Step& step) {
  std::lock_guard lock(mu_);
  step.Seq = record_.AllocSeq();
  // StartStepCount is a position in the step list. With 6 steps and a start of 4 the result is the
  // Seq of Steps()[4]; with 4 steps there is none at that position yet, so the new step's own Seq
  // is returned. A negative start counts as 0, since the cast would turn it into a huge index.
  const std::size_t from = static_cast<std::size_t>(std::max(record_.Status().StartStepCount, 0));
  const std::int64_t first_seq = from < record_.Steps().size() ? record_.Steps()[from].Seq : step.Seq;
  record_.AppendStep(step);
  return first_seq;
}

std::int64_t AgentSession::ResolveInteractionStep(std::string_view step_id, std::vector<domain::ContentBlock> content) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < record_.Steps().size(); ++i) {
    if (record_.Steps()[i].ID != step_id) continue;
    domain::Step& step = record_.MutableStep(i);
    step.InteractionStatus = std::string(domain::kInteractionResolved);
    step.Closed = true;
    // Empty content keeps what the step already holds, whereas ReplaceStepContent writes an empty
    // list over it.
    if (!content.empty()) step.Content = std::move(content);
    break;
  }
  // A number is drawn even when no step matched; the step's own Seq stays as it was.
  return record_.AllocSeq();
}

std::optional<std::int64_t> AgentSession::ReplaceStepContent(std::string_view step_id,
                                                             std::vector<domain::ContentBlock> content) {
  std::lock_guard lock(mu_);
  // The search runs from the newest step back. The index is kept one ahead because an unsigned i
  // cannot drop below 0 to end the loop.
  for (std::size_t i = record_.Steps().size(); i > 0; --i) {
    if (record_.Steps()[i - 1].ID != step_id) continue;
    domain::Step& step = record_.MutableStep(i - 1);
    step.Content = std::move(content);
    return step.Seq;
  }
  return std::nullopt;
}

}  // namespace quillnest::agent::session
