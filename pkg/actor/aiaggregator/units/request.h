// Turning a caller's model request and the unit chosen for it into the one
// provider-neutral request a model client streams, with the switches that
// turn a model family's "thinking" on or off through the request's extra
// body; and the small name rules about reasoning models and tools.
// Everything here works on copies and on registries fixed at start-up.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/llmclient/types.h"

namespace quillnest::aiaggregator {

// The four wire protocols a unit may speak; only "openai" has an extra-body
// policy (OpenAIExtraBody).
llmclient::Registry NewBuiltinRegistry();

// By name: "thinking", "reasoning" or "reasoner" anywhere, or exactly
// "deepseek-r1", or beginning "deepseek-r1-" (any letter case).
bool IsReasoningModel(std::string_view model);
// DeepSeek's hybrid models ("deepseek-v" anywhere, any letter case), whose
// thinking must be switched off for a forced tool choice.
bool IsDeepSeekHybridModel(std::string_view model);
// The extra body the "openai" protocol sends for a model, or none.
std::optional<llmclient::JSONMembers> OpenAIExtraBody(std::string_view model);
// Switches thinking off for GLM models that have no "thinking" member yet.
void DisableThinkingExtraBody(llmclient::Request& request);
// Whether one of the tools submits a plan or a goal for the user's review.
bool HasInteractionSubmitTool(const std::vector<domain::ToolSpec>& tools);
// Whether some message holds a content block of type "image".
bool RequestHasImageBlocks(const domain::SendSessionMessageReq& req);
// Not empty and neither "auto" nor "none".
bool IsForcedToolChoice(std::string_view choice);

// The provider request for `unit`. Never fails.
llmclient::Request BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                   const llmclient::Registry& protocols, const nativetools::Registry& native_tools);

}  // namespace quillnest::aiaggregator
