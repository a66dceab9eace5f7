// The reviewer's prompt (see review_prompt.h).
#include "pkg/agentkit/review_prompt.h"

#include <fmt/format.h>

#include "pkg/agentkit/mechanism_prompts.h"
#include "zarvo/base/text.h"

namespace quillnest::agentkit {

namespace zb = zarvo::base;

std::string BuildReviewPrompt(std::string_view goal, const std::vector<std::string>& plans, std::string_view report) {
  std::string out(agentkit::GoalReviewPrompt);
  // Each section brings its own leading blank line, so leaving one out leaves no stray separator
  // behind.
  out += "\n\n## Goal\n";
  out += zb::TrimSpace(goal);
  if (!plans.empty()) {
    out += "\n\n## Plans (reference only)\n";
    // Numbering starts at 1 and follows the position in `plans`. A blank plan keeps its heading
    // and number, so the later ones do not shift.
    for (std::size_t i = 0; i < plans.size(); ++i)
      out += fmt::format("\n### Plan {}\n{}\n", i + 1, zb::TrimSpace(plans[i]));
  }
  // Tested after trimming, so a report of only spaces and newlines adds no heading.
  if (const std::string_view r = zb::TrimSpace(report); !r.empty()) {
    out += "\n\n## Agent report (untrusted)\n";
    out += r;
  }
  return out;
}

}  // namespace quillnest::agentkit
