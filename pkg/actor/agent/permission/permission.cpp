// The permission decision, the approval stamp and the fast-model review.
#include "pkg/actor/agent/permission/permission.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/util/path.h"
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

// These are matched by exact id. CheckBatchPermission puts any batch holding one to the user, and
// MayRememberProjectApproval keeps them out of stored project approvals.
constexpr std::array<std::string_view, 4> kAppRegistrationCallables = {
    "appmanager.register", "appmanager.register_project", "appmanager.install_local", "cloudaccount.content_install"};
// These are exempt from the card scope check alone; the later steps of CheckBatchPermission still
// apply to them.
constexpr std::array<std::string_view, 5> kInteractionCallables = {"goal_submit", "plan_submit", "turn_assess",
                                                                   "workflow_start", "goal_card_submit"};
// Their target is read from the "Path" input by ResolveToolPath. An id left out of this list, and
// not a shell callable, yields no path, so the root checks pass over it.
constexpr std::array<std::string_view, 6> kPathBearingCallables = {"project.rm",    "project.edit",
                                                                   "project.write", "filesystem.rm",
                                                                   "filesystem.edit", "filesystem.write"};
// Every callable that runs a command line: reviewed in the bypass modes
// whatever its id says.
constexpr std::array<std::string_view, 3> kShellCallables = {"shell.bash", "shell.exec", "project.shell_exec"};
// Matched anywhere in the lower-cased id, so entries must be lower case. The leading dot ties
// ".rm" to the start of a name part: "project.rm" matches, while an id that merely contains
// "platform" does not.
constexpr std::array<std::string_view, 15> kRiskySubstrings = {
    "shell_exec", ".exec",      ".rm",      "delete",   "remove",        "terminate",  "unregister", "git_push",
    "git_reset",  "git_clean",  "interact", "authenticator", "credential", "secret",     "apikey"};
// These calls have their "Confirm" input rewritten by ConfirmFileMutatingCalls. The list is
// separate from the path-bearing one: "project.shell_exec" is here, yet its path comes from "Dir".
constexpr std::array<std::string_view, 7> kFileChangingCallables = {
    "filesystem.write", "filesystem.edit", "filesystem.rm", "project.write", "project.edit", "project.rm",
    "project.shell_exec"};

// The opening and closing marks must both contain kFenceWord, since Defused looks for that word
// alone. It has to stay lower case because the search runs over a lower-cased copy.
constexpr std::string_view kFenceOpen = "<untrusted-tool-calls>";
constexpr std::string_view kFenceClose = "</untrusted-tool-calls>";
constexpr std::string_view kFenceWord = "untrusted-tool-calls";
// A review report quotes at most this much of the batch.
constexpr std::size_t kReportInputBytes = kDefaultReviewBudgetBytes;
// Bounds the wait for the reviewer's answer; a call that ends in an error counts as not approved.
constexpr auto kReviewTimeout = std::chrono::seconds(30);

template <std::size_t N>
bool PermOneOf(const std::array<std::string_view, N>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

// The path as the file system resolves it: links of the longest existing
// prefix followed, the rest cleaned.
std::string OnDisk(const std::string& path) {
  // The error_code overload reports failure here instead of throwing, so a path that cannot be
  // resolved still gets its textual form below.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return util::CleanSlashPath(path);
  return util::CleanSlashPath(p.string());
}

// Needs every call in the batch approved. An empty batch, an empty project id or an unset lookup
// gives false, so that nothing counts as approved by default.
bool AllApprovedForProject(const PermissionInputs& in, std::span<const tools::ToolCallView> calls) {
  if (!in.has_project_approval || in.project_id.empty() || calls.empty()) return false;
  for (const tools::ToolCallView& v : calls) {
    // Asked again at lookup time, so a stored approval for a risky or app registration callable
    // has no effect even if one exists.
    if (!MayRememberProjectApproval(v.call.CallableID)) return false;
    if (!in.has_project_approval(in.project_id, v.call.CallableID)) return false;
  }
  return true;
}

// Every spelling of the fence word, whatever its letter case, loses its
// hyphens; the lower-cased copy has the same length, so places match.
std::string Defused(std::string_view text) {
  std::string out(text);
  const std::string lower = zb::ToLowerAscii(text);
  // Only `out` is changed, so the search over `lower` is undisturbed. For example
  // "</Untrusted-Tool-Calls>" becomes "</Untrusted_Tool_Calls>": letter case is kept, but the text
  // no longer reads as a closing fence.
  for (std::size_t at = lower.find(kFenceWord); at != std::string::npos; at = lower.find(kFenceWord, at + 1)) {
    for (std::size_t i = at; i < at + kFenceWord.size(); ++i) {
      if (out[i] == '-') out[i] = '_';
    }
  }
  return out;
}

// Text without the marker comes back unchanged, and the inserted text is not scanned again.
std::string PermReplaceFirst(std::string text, std::string_view marker, std::string_view with) {
  if (const std::size_t at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

struct IntentText {
  std::string Text;
};
ZARVO_RECORD(IntentText, "agent", ZARVO_FIELD(Text, "Text", ""));

}  // namespace

bool IsAppRegistrationCallable(std::string_view id) { return PermOneOf(kAppRegistrationCallables, id); }
bool IsInteractionCallable(std::string_view id) { return PermOneOf(kInteractionCallables, id); }
// The prefix test takes in ids the list does not name, such as "shell.zsh"; the list is still
// needed for "project.shell_exec", which lacks the prefix.
bool IsShellCallable(std::string_view id) { return PermOneOf(kShellCallables, id) || id.starts_with("shell."); }
bool IsFileChangingCallable(std::string_view id) { return PermOneOf(kFileChangingCallables, id); }

// Used both to bar remembered approvals and to send bypass batches to review, so a new substring
// tightens both. "project.write" matches nothing here and is not risky, while "project.rm" is.
bool IsRiskyCallable(std::string_view id) {
  if (IsShellCallable(id)) return true;
  const std::string lower = zb::ToLowerAscii(id);
  for (std::string_view s : kRiskySubstrings) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

bool MayRememberProjectApproval(std::string_view id) {
  return !IsRiskyCallable(id) && !IsAppRegistrationCallable(id);
}

// Without a live mode the policy default is returned as it stands, possibly empty.
// CheckBatchPermission turns any result other than allow or bypass into a confirmation.
std::string EffectiveBehavior(const std::optional<std::string>& live_mode,
                              const std::optional<PermissionPolicyView>& policy) {
  const std::string def = policy ? policy->default_behavior : std::string();
  if (!live_mode) return def;
  const std::string& mode = *live_mode;
  if (mode == kModeAuto || mode == kModeAutopilot) return std::string(kDecisionBypass);
  if (mode == kModeYolo || mode == kModeAllowAll) return std::string(kDecisionAllow);
  // This mode does not override a policy that already allows or bypasses; any other default, the
  // empty one included, becomes confirm.
  if (mode == kModePermission || mode.empty()) {
    return def == kDecisionAllow || def == kDecisionBypass ? def : std::string(kDecisionConfirm);
  }
  // A mode not recognised above leaves the policy default in force.
  return def;
}

// No value means there is no path to check, and callers then treat the call as having nothing
// outside the roots. For shell callables only the working directory is looked at, not the command
// text. The result may still be relative.
std::optional<std::string> ResolveToolPath(const tools::ToolCallView& view) {
  std::optional<std::string> path;
  if (PermOneOf(kPathBearingCallables, view.call.CallableID)) {
    path = view.input.String("Path");
  } else if (IsShellCallable(view.call.CallableID)) {
    path = view.input.String("Dir");
  }
  if (!path || path->empty()) return std::nullopt;
  return util::CleanSlashPath(*path);
}

bool IsPathInsideRoots(std::string_view path, std::span<const std::string> roots) {
  // Roots that could not be learnt hold nothing.
  if (roots.empty()) return false;
  std::string full(path);
  // Relative paths hang off the first root, so the order of roots matters. With the first root
  // "/w/app", "src/a.c" becomes "/w/app/src/a.c" and "../x" resolves to "/w/x", outside that root.
  if (!full.starts_with('/')) full = fmt::format("{}/{}", roots.front(), path);
  // Both the path and each root are resolved before comparing; otherwise a link inside a root
  // could point elsewhere and still look inside, or a root reached through a link would match
  // nothing.
  const std::string resolved = OnDisk(full);
  for (const std::string& root : roots) {
    const std::string r = OnDisk(root);
    if (resolved == r) return true;
    // The added slash keeps "/w/app2" from counting as inside "/w/app". The root "/" needs its own
    // test because appending a slash would give "//".
    if (r == "/" || resolved.starts_with(r + "/")) return true;
  }
  return false;
}

// One risky call or one path outside the roots sends the whole batch to review. With no roots, any
// call that names a path does so.
bool BypassBatchNeedsReview(std::span<const tools::ToolCallView> calls, std::span<const std::string> roots) {
  for (const tools::ToolCallView& v : calls) {
    if (IsRiskyCallable(v.call.CallableID)) return true;
    if (std::optional<std::string> p = ResolveToolPath(v); p && !IsPathInsideRoots(*p, roots)) return true;
  }
  return false;
}

// The first matching rule decides, so the order is the policy: card scope, app registration,
// read-only effect, roots, project approval, then the policy and mode. Moving a step changes which
// rule wins.
PermissionVerdict CheckBatchPermission(const PermissionInputs& in, std::span<const tools::ToolCallView> calls) {
  // An unset callback means no scope limit. When it is set, a single refused callable denies the
  // whole batch, ahead of any approval or mode.
  if (in.allow_callable_scope) {
    for (const tools::ToolCallView& v : calls) {
      if (IsInteractionCallable(v.call.CallableID)) continue;
      if (!in.allow_callable_scope(v.call.CallableID)) {
        return {std::string(kDecisionDeny),
                fmt::format("callable {} is not enabled by an allowed card scope", zb::Quote(v.call.CallableID))};
      }
    }
  }
  // Placed before the read-only shortcut so that a call's effect kind cannot waive this
  // confirmation.
  for (const tools::ToolCallView& v : calls) {
    if (IsAppRegistrationCallable(v.call.CallableID)) {
      return {std::string(kDecisionConfirm), std::string(kReasonAppRegistration)};
    }
  }
  if (calls.empty() || tools::IsReadOnlyEffect(calls.front().call.EffectKind)) {
    return {std::string(kDecisionAllow), ""};
  }
  // The roots hold over every mode and approval: what lies outside them is
  // the user's to allow. Unknown roots hold nothing, so then every path is
  // put to the user.
  for (const tools::ToolCallView& v : calls) {
    std::optional<std::string> p = ResolveToolPath(v);
    if (p && !IsPathInsideRoots(*p, in.roots)) {
      return {std::string(kDecisionConfirm), fmt::format("path {} is outside all configured roots", zb::Quote(*p))};
    }
  }
  // Reached only once all paths are known to lie inside the roots, so a remembered approval never
  // covers a path outside them.
  if (AllApprovedForProject(in, calls)) return {std::string(kDecisionAllow), std::string(kReasonProjectApproved)};
  const std::string behavior = EffectiveBehavior(in.live_mode, in.policy);
  if (in.policy) {
    for (const tools::ToolCallView& v : calls) {
      const auto& allow = in.policy->auto_allow_tools;
      if (std::find(allow.begin(), allow.end(), v.call.CallableID) != allow.end()) {
        return {std::string(kDecisionAllow), std::string(kReasonAutoAllowed)};
      }
    }
  }
  if (behavior == kDecisionAllow) return {std::string(kDecisionAllow), std::string(kReasonDefaultAllow)};
  if (behavior == kDecisionBypass) {
    // A bypass decision is not itself an approval; the review is run separately by
    // ExecuteBypassApproval. Batches that need no review are allowed outright.
    if (BypassBatchNeedsReview(calls, in.roots)) return {std::string(kDecisionBypass), std::string(kReasonBypassMode)};
    return {std::string(kDecisionAllow), std::string(kReasonBypassRoutine)};
  }
  // Catches confirm, an empty behavior and any other value, so an unknown setting ends in a
  // question to the user.
  return {std::string(kDecisionConfirm), std::string(kReasonMutating)};
}

void ConfirmFileMutatingCalls(std::span<tools::ToolCallView> calls, std::span<const std::string> roots,
                              bool user_confirmed) {
  bool all_inside = true;
  for (const tools::ToolCallView& c : calls) {
    // The flag covers the batch as a whole: one path outside the roots withholds the confirmation
    // from all its calls unless the user confirmed. Calls without a path do not affect it.
    if (std::optional<std::string> p = ResolveToolPath(c); p && !IsPathInsideRoots(*p, roots)) all_inside = false;
  }
  // The model cannot confirm for itself: its own "Confirm" is replaced
  // either way. Without roots nothing is known to be inside, whatever the
  // calls name.
  const bool confirm = user_confirmed || (!roots.empty() && all_inside);
  for (tools::ToolCallView& c : calls) {
    // Only an object can hold the "Confirm" key, so other inputs are left alone.
    if (!IsFileChangingCallable(c.call.CallableID) || !c.input.IsObject()) continue;
    // Erased first, so the model's own value is gone whatever Set returns.
    c.input.Erase("Confirm");
    (void)c.input.Set("Confirm", zs::RawJSON(confirm ? "true" : "false"));
  }
}

// Tells the reviewer how costly a mistake would be: an empty worktree root is described as work on
// the user's live files.
std::string BypassContextSummary(std::string_view project_id, std::span<const std::string> roots,
                                 std::string_view worktree_root) {
  std::string out = "Agent context:\n";
  out += fmt::format("- Project: {}\n", project_id.empty() ? std::string_view("unknown") : project_id);
  if (!roots.empty()) out += fmt::format("- Project roots: {}\n", fmt::join(roots, ", "));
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
    // The whole formatted entry is defused, names as well as input, while the real fence lines are
    // added outside this step and stay intact. Numbering starts at 1.
    out += Defused(fmt::format("{}. Tool: {} ({})\n   Input: {}\n", ++n, v.call.LLMName, v.call.CallableID, input));
  }
  out += fmt::format("{}\n", kFenceClose);
  return out;
}

std::string BypassReviewPrompt(std::string_view context_summary, std::string_view batch_summary) {
  // The context goes in first and the calls last, so a "{{CONTEXT}}" written inside a tool input
  // is never expanded.
  std::string prompt = PermReplaceFirst(std::string(agentkit::BypassPermissionPrompt), "{{CONTEXT}}", context_summary);
  return PermReplaceFirst(std::move(prompt), "{{TOOL_CALLS}}", batch_summary);
}

// Examples: "allow\nlooks fine" is approved, "ALLOW." is ambiguous, and "Deny, deletes data" is
// denied. An empty answer is ambiguous, and only approval sets the flag.
ReviewVerdict ParseReviewVerdict(std::string_view answer) {
  std::string text(zb::TrimSpace(answer));
  // The cast to unsigned char is required, since toupper is undefined for negative char values
  // such as non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A refusal needs no exact form; an approval does.
  if (text.starts_with("DENY")) return {false, std::string(kReviewDenied)};
  if (zb::TrimSpace(std::string_view(text).substr(0, text.find('\n'))) == "ALLOW") {
    return {true, std::string(kReviewApproved)};
  }
  return {false, std::string(kReviewAmbiguous)};
}

// Accepts a plain string, bytes, raw JSON or a typed record. A reply that cannot be decoded gives
// empty text, which ParseReviewVerdict does not approve.
std::string DecodeIntentResult(const zs::Any& reply) {
  if (reply.IsNil()) return {};
  if (const auto* s = reply.Get<std::string>()) return *s;
  IntentText text;
  if (const auto* b = reply.Get<zs::Bytes>()) {
    // Bytes that do not decode as the record are taken as the answer itself; raw JSON below gets
    // no such fallback.
    if (zt::UnmarshalJSON(b->view(), text)) return text.Text;
    return std::string(zb::TrimSpace(b->view()));
  }
  if (const auto* r = reply.Get<zs::RawJSON>()) {
    return zt::UnmarshalJSON(r->text(), text) ? text.Text : std::string();
  }
  // A round trip through JSON picks out the "Text" field without knowing the reply's concrete
  // type.
  auto json = zt::MarshalJSON(reply.Type(), reply.Data());
  if (json && zt::UnmarshalJSON(*json, text)) return text.Text;
  return {};
}

// Waits for the model's answer and approves only when ParseReviewVerdict does; each earlier exit
// returns a verdict that is not approved, with its own reason.
ReviewVerdict ExecuteBypassApproval(const wendrel::actor::ContextPtr& ctx, const wendrel::concurrency::ContextPtr& parent,
                                    const ReviewRequest& req, std::span<const tools::ToolCallView> calls) {
  if (req.aggregator == nullptr) return {false, std::string(kReviewNoAggregator)};
  domain::SendSessionMessageReq msg;
  msg.System = BypassReviewPrompt(req.context_summary, BypassBatchSummary(calls));
  // The size counts template, context and calls together. An oversized prompt is refused, not cut,
  // because a cut would leave calls the reviewer never saw.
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
  // The unit is passed on only when it names a model; otherwise the message keeps its default
  // unit.
  if (!req.unit.Model.empty()) msg.Unit = req.unit;

  wendrel::actor::LoggerPtr log = ctx->Logger();
  wendrel::actor::PlannerPtr planner = ctx->Planner();
  // Starts as a failure so that a missing planner takes the same logging and refusal path as a
  // failed call.
  zb::Result<zs::Any> reply = zb::Fail(std::string(tools::kErrNoPlanner));
  if (planner) {
    // The deadline derives from the parent context, and cancel runs only after Await has returned,
    // so it spans the whole wait.
    auto [call_ctx, cancel] = wendrel::concurrency::WithTimeout(parent, kReviewTimeout, *ctx->Clock());
    reply = planner->Call(call_ctx, req.aggregator, "aiaggregator.intent", zs::Any(msg)).Await();
    cancel();
  }
  if (!reply) {
    if (log) log->Error(kLogReviewFailed, {zs::Any("error"), zs::Any(reply.error().Text())});
    return {false, std::string(kReviewCallFailed)};
  }
  const std::string text = DecodeIntentResult(*reply);
  // Logged before parsing, so the text behind an ambiguous verdict can be read in the log.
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
    // The specific cause, such as a failed call or an oversized prompt, is appended; a plain
    // denial is not repeated after itself.
    if (!verdict.reason.empty() && verdict.reason != kReviewDenied) r.Message += ": " + verdict.reason;
  }
  r.AgentID = std::string(agent_id);
  r.TurnID = std::string(turn_id);
  std::vector<std::string> ids;
  for (const tools::ToolCallView& v : calls) ids.push_back(v.call.CallableID);
  r.CallableID = fmt::format("{}", fmt::join(ids, ","));
  r.Input = BypassBatchSummary(calls);
  // The marker is added after the cut, so the stored input can exceed the limit by its 15 bytes,
  // and a cut batch loses its closing fence.
  if (r.Input.size() > kReportInputBytes) r.Input = r.Input.substr(0, kReportInputBytes) + "... [truncated]";
  if (fast_unit) {
    // Only the model and provider are copied into the report; the unit's other fields keep their
    // defaults.
    domain::ModelUnit u;
    u.Model = fast_unit->Model;
    u.Provider = fast_unit->Provider;
    r.Unit = u;
  }
  return r;
}

}  // namespace quillnest::agent::permission
