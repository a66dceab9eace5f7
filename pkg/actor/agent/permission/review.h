// The fast model's review of a batch that the decision (decision.h) sent
// to it in the modes that run without the user: the prompt with the
// agent's context and the calls fenced as untrusted data, each input whole;
// the one intent call to the fast slot's aggregator; the verdict read from
// its answer; and the diagnostic report of the review.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/actor/agent/tools/tool_input.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/oracle.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"

namespace quillnest::agent::permission {

inline constexpr std::string_view kReviewNoAggregator = "bypass: aggregator unavailable";
inline constexpr std::string_view kReviewCallFailed = "bypass: intent call failed";
inline constexpr std::string_view kReviewAmbiguous = "bypass: ambiguous response";
inline constexpr std::string_view kReviewTooLong = "bypass: input too long to review";
inline constexpr std::string_view kReviewDenied = "bypass denied by fast model";
inline constexpr std::string_view kReviewApproved = "bypass approved by fast model";
inline constexpr std::string_view kReviewUserText = "Decide ALLOW or DENY for the tool calls above.";
inline constexpr std::string_view kReviewSource = "permission_bypass";
inline constexpr std::string_view kLogReviewFailed = "turnEngine: bypass approval call failed";
inline constexpr std::string_view kLogReviewResponse = "turnEngine: bypass approval response";

std::string BypassContextSummary(std::string_view project_id, std::span<const std::string> roots,
                                 std::string_view worktree_root);
// The calls, numbered, between fence lines that mark them as untrusted
// data, each input whole; text that imitates a fence line, in any letter
// case, is defused.
std::string BypassBatchSummary(std::span<const tools::ToolCallView> calls);
// The review prompt with the two summaries in place.
std::string BypassReviewPrompt(std::string_view context_summary, std::string_view batch_summary);

struct ReviewVerdict {
  bool approved = false;
  std::string reason;
  friend bool operator==(const ReviewVerdict&, const ReviewVerdict&) = default;
};

// An answer that begins with DENY (white space and letter case aside) is
// the model's refusal; approved only when the first line is exactly ALLOW;
// anything else is an ambiguous answer, refused too.
ReviewVerdict ParseReviewVerdict(std::string_view answer);
// The text of an intent reply: a string, or the "Text" of a summary reply.
std::string DecodeIntentResult(const zarvo::schema::Any& reply);

// The longest review prompt (instructions, context and the calls whole)
// the fast model is given by default.
inline constexpr std::size_t kDefaultReviewBudgetBytes = 64 * 1024;

struct ReviewRequest {
  std::string agent_id;
  std::string context_summary;
  // The fast slot's first target: its aggregator (null: none) and unit.
  wendrel::actor::RefPtr aggregator;
  domain::ModelUnit unit;
  std::size_t budget_bytes = kDefaultReviewBudgetBytes;
};

// Asks the aggregator under `parent` for at most 30 s of
// the context's clock. Failures refuse with their reason; so does a prompt
// longer than the budget, for a review that cannot see the whole batch
// cannot vouch for it.
ReviewVerdict ExecuteBypassApproval(const wendrel::actor::ContextPtr& ctx,
                                    const wendrel::concurrency::ContextPtr& parent, const ReviewRequest& req,
                                    std::span<const tools::ToolCallView> calls);

// The diagnostic report of a review.
domain::OracleReportDiagnosticReq BypassDecisionReport(std::string_view agent_id, std::string_view turn_id,
                                                       std::span<const tools::ToolCallView> calls,
                                                       const ReviewVerdict& verdict,
                                                       const std::optional<domain::ModelUnit>& fast_unit);

}  // namespace quillnest::agent::permission
