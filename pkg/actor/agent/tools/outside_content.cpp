// The fence around outside content (see outside_content.h).
#include "pkg/actor/agent/tools/outside_content.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/tool_routing.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kMaxSourceBytes = 80;

std::string OpenPrefix() { return fmt::format("<{} source=\"", kOutsideFenceWord); }
std::string Close() { return fmt::format("</{}>", kOutsideFenceWord); }

// The calls whose result is the user's answer (ask_user, the plan, goal,
// goal-card and workflow submissions the user decides) or the engine's own
// record of a call the agent makes on itself. The names are the ones the
// model is offered.
constexpr std::array<std::string_view, 10> kUserAnswerTools = {
    "ask_user",    "plan_submit",   "goal_submit", "goal_card_submit", "workflow_start", "workflow_plan_submit",
    "create_task", kTurnAssessCall, "memory_save", "memory_dream"};

std::size_t CountFenceWords(std::string_view lower) {
  std::size_t n = 0;
  for (std::size_t at = lower.find(kOutsideFenceWord); at != std::string_view::npos;
       at = lower.find(kOutsideFenceWord, at + 1)) {
    ++n;
  }
  return n;
}

// Every spelling of the fence word loses its hyphen; the lower-cased copy
// has the same length, so places match.
std::string Defused(std::string_view text) {
  std::string out(text);
  const std::string lower = zb::ToLowerAscii(text);
  for (std::size_t at = lower.find(kOutsideFenceWord); at != std::string::npos;
       at = lower.find(kOutsideFenceWord, at + 1)) {
    out[at + kOutsideFenceWord.find('-')] = '_';
  }
  return out;
}

std::string SourceName(std::string_view source) {
  std::string out;
  for (const char c : source.substr(0, kMaxSourceBytes)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view(" ._:/-").find(c) != std::string_view::npos;
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? std::string("unknown") : out;
}

}  // namespace

bool IsMarkedOutsideContent(std::string_view text) {
  if (!text.starts_with(OpenPrefix()) || !text.ends_with(Close())) return false;
  // One opening and one closing: nothing inside spells the fence word.
  return CountFenceWords(zb::ToLowerAscii(text)) == 2;
}

std::string MarkOutsideContent(std::string_view source, std::string_view text) {
  if (IsMarkedOutsideContent(text)) return std::string(text);
  return fmt::format("{}{}\" note=\"{}\">\n{}\n{}", OpenPrefix(), SourceName(source), kOutsideNote, Defused(text),
                     Close());
}

bool IsUserAnswerTool(std::string_view tool_name) {
  const std::string name = zb::ToLowerAscii(tool_name);
  return std::find(kUserAnswerTools.begin(), kUserAnswerTools.end(), name) != kUserAnswerTools.end();
}

}  // namespace quillnest::agent::tools
