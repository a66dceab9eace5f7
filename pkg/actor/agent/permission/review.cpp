// The fast model's review of a batch.
#include "pkg/actor/agent/permission/review.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::permission {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

constexpr std::string_view kFenceOpen = "<untrusted-tool-calls>";
constexpr std::string_view kFenceClose = "</untrusted-tool-calls>";
// This is the text that both fence lines share, so one search for it finds an imitation of either
// the opening or the closing line.
constexpr std::string_view kFenceWord = "untrusted-tool-calls";
// A review report quotes at most this much of the batch.
constexpr std::size_t kReportInputBytes = kDefaultReviewBudgetBytes;
constexpr auto kReviewTimeout = std::chrono::seconds(30);

// Every spelling of the fence word, whatever its letter case, loses its
// hyphens; the lower-cased copy has the same length, so places match.
std::string Defused(std::string_view text) {
  std::string out(text);
  const std::string lower = zb::ToLowerAscii(text);
  // The search reads the unchanged lower-cased copy while the edits go to the other string, so
  // `at` must move on after each hit or the same hit would be found forever. For example,
  // "</Untrusted-Tool-Calls>" becomes "</Untrusted_Tool_Calls>"; hyphens outside a match stay.
  for (std::size_t at = lower.find(kFenceWord); at != std::string::npos; at = lower.find(kFenceWord, at + 1)) {
    for (std::size_t i = at; i < at + kFenceWord.size(); ++i) {
      if (out[i] == '-') out[i] = '_';
    }
  }
  return out;
}

// Only the first occurrence is replaced, and a text without the marker comes back unchanged, with
// no error.
std::string PermReplaceFirst(std::string text, std::string_view marker, std::string_view with) {
  if (const std::size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

// Decoding target for the JSON forms of an intent reply; DecodeIntentResult reads only this field.
struct IntentText {
  std::string Text;
};
ZARVO_RECORD(IntentText, "agent", ZARVO_FIELD(Text, "Text", ""));

}  // namespace

std::string BypassContextSummary(std::string_view project_id, std::span<const std::string> roots,
                                 std::string_view worktree_root) {
  std::string out = "Agent context:\n";
  out += fmt::format("- Project: {}\n", project_id.empty() ? std::string_view("unknown") : project_id);
  if (!roots.empty()) out += fmt::format("- Project roots: {}\n", fmt::join(roots, ", "));
  // An empty worktree root is what selects the main repository wording, so a caller must pass the
  // root whenever the agent runs in a worktree, or the model is told that deletions cannot be
  // undone.
  if (!worktree_root.empty()) {
    out += fmt::format(
        "- The agent runs inside a DISPOSABLE git worktree ({}). Files there are a scratch copy: deletions and "
        "resets inside the worktree are expected workflow and recoverable from the main repository.\n",
        worktree_root);
  } else {
    out +=
        "- The agent runs in the MAIN repository (no worktree). Deletions and destructive operations there hit the "
        "user's live files and are NOT recoverable.\n";
  }
  return out;
}

std::string BypassBatchSummary(std::span<const tools::ToolCallView> calls) {
  std::string out = fmt::format("{}\n", kFenceOpen);
  int n = 0;
  for (const tools::ToolCallView& v : calls) {
    const std::string input = v.input.Text();
    // The whole entry is defused, not just the input, so a tool name or call id cannot imitate a
    // fence either. The real fence lines are added outside this call and keep their hyphens.
    out += Defused(fmt::format("{}. Tool: {} ({})\n   Input: {}\n", ++n, v.call.LLMName, v.call.CallableID, input));
  }
  out += fmt::format("{}\n", kFenceClose);
  return out;
}

std::string BypassReviewPrompt(std::string_view context_summary, std::string_view batch_summary) {
  // The context goes in before the batch, so a "{{CONTEXT}}" written inside a tool input stays
  // plain text.
  std::string prompt = PermReplaceFirst(std::string(agentkit::BypassPermissionPrompt), "{{CONTEXT}}", context_summary);
  return PermReplaceFirst(std::move(prompt), "{{TOOL_CALLS}}", batch_summary);
}

ReviewVerdict ParseReviewVerdict(std::string_view answer) {
  std::string text(zb::TrimSpace(answer));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // non-ASCII bytes can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A refusal needs no exact form; an approval does.
  if (text.starts_with("DENY")) return {false, std::string(kReviewDenied)};
  // Without a newline, find gives npos and substr takes the whole answer. " allow \nreads only" is
  // approved, since its first line trims to "ALLOW"; "Allow." is not, because of the full stop.
  if (zb::TrimSpace(std::string_view(text).substr(0, text.find('\n'))) == "ALLOW") {
    return {true, std::string(kReviewApproved)};
  }
  // An empty answer ends here too, so a reply that DecodeIntentResult could not read is refused.
  return {false, std::string(kReviewAmbiguous)};
}

std::string DecodeIntentResult(const zs::Any& reply) {
  if (reply.IsNil()) return {};
  if (const auto* s = reply.Get<std::string>()) return *s;
  IntentText text;
  if (const auto* b = reply.Get<zs::Bytes>()) {
    // Bytes that do not parse as JSON are taken as the plain answer, whereas the raw JSON branch
    // below yields an empty string on failure.
    if (zt::UnmarshalJSON(b->view(), text)) return text.Text;
    return std::string(zb::TrimSpace(b->view()));
  }
  if (const auto* r = reply.Get<zs::RawJSON>()) {
    return zt::UnmarshalJSON(r->text(), text) ? text.Text : std::string();
  }
  // Any other type takes a round trip through JSON, so its text can be read without knowing the
  // type here.
  auto json = zt::MarshalJSON(reply.Type(), reply.Data());
  if (json && zt::UnmarshalJSON(*json, text)) return text.Text;
  return {};
}

ReviewVerdict ExecuteBypassApproval(const wendrel::actor::ContextPtr& ctx,
                                    const wendrel::concurrency::ContextPtr& parent, const ReviewRequest& req,
                                    std::span<const tools::ToolCallView> calls) {
  if (req.aggregator == nullptr) return {false, std::string(kReviewNoAggregator)};
  domain::SendSessionMessageReq msg;
  msg.System = BypassReviewPrompt(req.context_summary, BypassBatchSummary(calls));
  // The size is that of the filled-in prompt in bytes, and the limit is inclusive: with the
  // default budget 65536 bytes pass and 65537 are refused before any call is made.
  if (msg.System.size() > req.budget_bytes) return {false, std::string(kReviewTooLong)};
  domain::ChatMessage user;
  user.Role = "user";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = std::string(kReviewUserText);
  user.Content.push_back(std::move(block));
  msg.Messages.push_back(std::move(user));
  msg.AgentID = req.agent_id;
  msg.SlotKind = "fast";
  if (!req.unit.Model.empty()) msg.Unit = req.unit;

  wendrel::actor::LoggerPtr log = ctx->Logger();
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  // Starting as a failure lets a missing planner take the same path as a failed call: logged, then
  // refused.
  zb::Result<zs::Any> reply = zb::Fail(std::string(tools::kErrNoPlanner));
  if (planner) {
    auto [call_ctx, cancel] = wendrel::concurrency::WithTimeout(parent, kReviewTimeout, *ctx->Clock());
    reply = planner->Call(call_ctx, req.aggregator, "aiaggregator.intent", zs::Any(msg)).Await();
    // Cancelled only once Await has returned, because the call runs under this context.
    cancel();
  }
  if (!reply) {
    if (log) log->Error(kLogReviewFailed, {zs::Any("error"), zs::Any(reply.error().Text())});
    return {false, std::string(kReviewCallFailed)};
  }
  const std::string text = DecodeIntentResult(*reply);
  if (log) log->Info(kLogReviewResponse, {zs::Any("response"), zs::Any(text)});
  return ParseReviewVerdict(text);
}

domain::OracleReportDiagnosticReq BypassDecisionReport(std::string_view agent_id, std::string_view turn_id,
                                                       std::span<const tools::ToolCallView> calls,
                                                       const ReviewVerdict& verdict,
                                                       const std::optional<domain::ModelUnit>& fast_unit) {
  domain::OracleReportDiagnosticReq r;
  r.Severity = verdict.approved ? "info" : "warning";
  r.Source = std::string(kReviewSource);
  if (verdict.approved) {
    r.Message = std::string(kReviewApproved);
  } else {
    r.Message = std::string(kReviewDenied);
    // The reason is added only when it says more than the message. An ambiguous answer gives
    // "bypass denied by fast model: bypass: ambiguous response", while a plain DENY is not
    // repeated.
    if (!verdict.reason.empty() && verdict.reason != kReviewDenied) r.Message += ": " + verdict.reason;
  }
  r.AgentID = std::string(agent_id);
  r.TurnID = std::string(turn_id);
  std::vector<std::string> ids;
  for (const tools::ToolCallView& v : calls) ids.push_back(v.call.CallableID);
  r.CallableID = fmt::format("{}", fmt::join(ids, ","));
  r.Input = BypassBatchSummary(calls);
  // A batch refused as too long can still be reported, so the cut is made here. The suffix comes
  // on top of the limit, and a cut text loses its closing fence line.
  if (r.Input.size() > kReportInputBytes) r.Input = r.Input.substr(0, kReportInputBytes) + "... [truncated]";
  if (fast_unit) {
    domain::ModelUnit u;
    // Only the model and provider are copied; other fields of the unit do not reach the report.
    u.Model = fast_unit->Model;
    u.Provider = fast_unit->Provider;
    r.Unit = u;
  }
  return r;
}

}  // namespace quillnest::agent::permission
