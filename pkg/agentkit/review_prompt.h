// The prompt a reviewer agent is given: the review instructions, the goal
// as the only acceptance criterion, the relevant plans as reference
// material and the reviewed agent's report marked untrusted. Pure: it
// reads only its arguments and the instructions fixed at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillnest::agentkit {

// The review instructions, then the goal, the plans as numbered reference
// sections and the report, each trimmed; no plan section without plans and
// no report section for a blank report.
std::string BuildReviewPrompt(std::string_view goal, const std::vector<std::string>& plans, std::string_view report);

}  // namespace quillnest::agentkit
