// Rules over the conversation records shared by the agent, the aggregator,
// the page and plug-ins: summing usage, model units, tools made from calls.
#pragma once

#include <string>
#include <string_view>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/observation.h"

namespace quillnest::domain {

// Content block kinds.
inline constexpr std::string_view kBlockText = "text";
inline constexpr std::string_view kBlockImage = "image";
inline constexpr std::string_view kBlockToolUse = "tool_use";
inline constexpr std::string_view kBlockToolResult = "tool_result";
inline constexpr std::string_view kBlockCompaction = "compaction";

// Message and step roles.
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleTool = "tool";

// The effect class of a call that declares none.
inline constexpr std::string_view kEffectNone = "none";

// The usage of two model requests together (a step or turn over several
// requests): the four token counts, the reasoning tokens and the five costs
// add up, TotalTokens is input + output + cache creation + cache read, and
// the larger MaxContextLength and EstimatedPromptTokens are kept.
UsageData SumUsage(const UsageData& a, const UsageData& b);

// A unit can be dispatched only when it names both a model and a provider.
bool ModelUnitUsable(const ModelUnit& unit);

// The key under which a unit's health is recorded: provider "::" model.
std::string UnitHealthKey(const ModelUnit& unit);

// The tool a registered call is offered to models as: named by the call's
// declared tool name, else by its call id with every "." written "-";
// described by its description, else its call id; with its effect class
// ("none" when it declares none), owner and streaming flag.
ToolSpec ToolSpecForCall(const CallableInterface& call, std::string input_schema);

// The RecognitionText of a picture whose recognition failed:
// "[image recognition failed: <error>]", the error cut to its first 200
// bytes followed by "..." when it is longer.
std::string ImageRecognitionFailureNote(std::string_view error_text);

}  // namespace quillnest::domain
