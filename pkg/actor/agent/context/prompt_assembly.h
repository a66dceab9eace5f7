// The system prompt of a model request and the two prompt views.
//
// The system prompt is the instructions' Base and Resolved entries, then
// the hot context's texts, joined by a blank line; the blocks carry the same
// parts with one cache mark ("ephemeral") on the last, so the cacheable
// prefix ends at the last hot block, else at the last instruction.
//
// The views show what the model sees, for the user interface: the prompt
// artifact labels every part one by one (configuration, each instruction
// and hot block, each tool, each message, compacted ones included), the
// compiled prompt groups them as a request is built (instructions,
// summaries, hot context, messages still in view). Both are pure functions
// of their inputs here; the agent gathers the inputs and caches the views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/prompt.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kCacheEphemeral = "ephemeral";
inline constexpr std::string_view kMemoryOntologyHeading = "## Active Memory (Ontology)";
inline constexpr std::string_view kMemoryExperienceHeading = "## Active Memory (Experience Heads)";
inline constexpr std::string_view kMemorySessionHeading = "## Active Memory (Session)";
inline constexpr std::string_view kSpawnByTypeCallable = "workspace.agent_spawn_by_type";

// The system text and blocks; empty text and no blocks without any part.
// `instructions` may be null. Has the shape the dispatch's assembler takes.
std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
    const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot);

// The hot context a request carries: a forked child's frozen one when it
// has one, else the live blocks and then the memory session block.
std::vector<domain::ContentBlock> FullHotContext(const std::vector<domain::ContentBlock>& frozen,
                                                 std::vector<domain::ContentBlock> live,
                                                 const std::optional<domain::ContentBlock>& memory_session);

// One message of the session with the index of the step it came from.
struct IndexedMessage {
  domain::ChatMessage message;
  std::int32_t step_index = 0;
};

// What both views are built from.
struct PromptViewInputs {
  // The resolved instructions; the memory blocks are placed by the builders.
  domain::CompiledInstructions instructions;
  std::optional<std::string> memory_ontology;    // first in Base
  std::optional<std::string> memory_experience;  // last in Resolved
  std::vector<domain::ContentBlock> hot;         // the full hot context
  // Every message (artifact), and those of steps still in view (compiled).
  std::vector<IndexedMessage> messages;
  std::vector<IndexedMessage> messages_in_view;
  std::vector<domain::ToolSpec> tools;
  bool child = false;  // a forked child offers no spawn-by-type tool
  std::optional<domain::ModelUnit> unit;
  std::vector<domain::SummarySegment> summaries;
  std::optional<domain::TurnContextBudgetPayload> budget;
};

// A message as the views render it: "[role]", then its text, tool uses and
// tool results.
std::string RenderMessage(const domain::ChatMessage& message);

domain::PromptArtifact BuildPromptArtifact(const PromptViewInputs& in);
domain::PromptArtifact BuildCompiledPrompt(const PromptViewInputs& in);

}  // namespace quillnest::agent::context
