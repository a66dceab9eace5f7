// The permission decision over a batch and the approval stamp.
#include "pkg/actor/agent/permission/decision.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/agent/shell/shell_paths.h"
#include "pkg/actor/agent/tools/browser_address.h"
#include "pkg/actor/agent/tools/mcp_tool_call.h"
#include "pkg/git/remote/remote_url.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::permission {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::array<std::string_view, 2> kCardWriteCallables = {"project.wiki_create_card", "project.wiki_edit_card"};
constexpr std::string_view kScheduledCardPrefix = "scheduler:";
constexpr std::array<std::string_view, 9> kScheduledCardKeys = {
    "cron:",        "expression:",   "timezone:",   "enabled:", "schedule_type:", "workflow_template:",
    "agent_action", "target_agent:", "bound_agent:"};
constexpr std::size_t kScheduledCardBodyShown = 400;
constexpr std::array<std::string_view, 4> kAppRegistrationCallables = {
    "appmanager.register", "appmanager.register_project", "appmanager.install_local", "cloudaccount.content_install"};
constexpr std::array<std::string_view, 2> kAgentDebugCallables = {"invoke_callable", "frontend_debug"};
constexpr std::array<std::string_view, 5> kInteractionCallables = {"goal_submit", "plan_submit", "turn_assess",
                                                                   "workflow_start", "goal_card_submit"};
constexpr std::array<std::string_view, 7> kPathBearingCallables = {
    "project.rm",      "project.edit",     "project.write",         "filesystem.rm",
    "filesystem.edit", "filesystem.write", "project.archive_import"};
// The file reads that name a path in "Path" (empty: the project's root).
constexpr std::array<std::string_view, 14> kPathBearingReads = {
    "project.list",    "project.read",    "project.read_base64",    "project.read_chunk",
    "project.glob",    "project.grep",    "project.watch_file",     "project.archive_export",
    "filesystem.list", "filesystem.read", "filesystem.read_base64", "filesystem.read_chunk",
    "filesystem.glob", "filesystem.grep"};
// Every callable that runs a command line: reviewed in the bypass modes
// whatever its id says.
constexpr std::array<std::string_view, 3> kShellCallables = {"shell.bash", "shell.exec", "project.shell_exec"};
constexpr std::array<std::string_view, 15> kRiskySubstrings = {
    "shell_exec", ".exec",     ".rm",      "delete",        "remove",     "terminate", "unregister", "git_push",
    "git_reset",  "git_clean", "interact", "authenticator", "credential", "secret",    "apikey"};
constexpr std::array<std::string_view, 2> kRemoveCallables = {"project.rm", "filesystem.rm"};
// Calls that make a new agent (which starts in the mode set for new
// agents, however strictly its maker runs) or move an agent to another
// folder (which changes the roots its later calls are judged against):
// reviewed in the bypass modes and never auto-allowed. A fork child is
// not among them: it runs under its parent's mode and rules.
constexpr std::array<std::string_view, 5> kAgentReachCallables = {"workspace.create_agent", "workspace.clone_agent",
                                                                  "project.spawn_agent", "project.worktree_enter",
                                                                  "project.worktree_exit"};
// What the screen shows, the running processes and the clipboard: no root
// bounds them, and they hold what the user never meant to hand over.
constexpr std::array<std::string_view, 9> kHostReadCallables = {
    "computeruse.screenshot",    "computeruse.ocr",
    "computeruse.list_windows",  "computeruse.get_window_info",
    "computeruse.list_elements", "computeruse.list_processes",
    "computeruse.clipboard_get", "computeruse.clipboard_get_rich",
    "computeruse.stream"};
constexpr std::array<std::string_view, 2> kBrowserCallables = {"open_global_browser", "show_page_thumbnail"};
// Shell calls whose request carries a "Confirm" of its own.
// A terminal session's input, run wherever the session stands, and the
// folder a session opens in.
constexpr std::string_view kTerminalWrite = "shell.session_write";
constexpr std::string_view kTerminalOpen = "shell.session_open";
// A pull names where it fetches from; its "Confirm" is the user's answer
// alone (the service reads it only for the path the call shows).
constexpr std::string_view kGitPull = "project.git_pull";
// How many string values of an MCP tool's arguments are read for paths;
// past it the rest counts as an unknown path.
constexpr std::size_t kMaxMcpValues = 4096;
constexpr int kMaxMcpDepth = 32;
constexpr std::array<std::string_view, 7> kFileChangingCallables = {
    "filesystem.write", "filesystem.edit", "filesystem.rm",     "project.write",
    "project.edit",     "project.rm",      "project.shell_exec"};

template <std::size_t N>
bool PermOneOf(const std::array<std::string_view, N>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

// The path as the file system resolves it: links of the longest existing
// prefix followed, the rest cleaned.
std::string OnDisk(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return util::CleanSlashPath(path);
  return util::CleanSlashPath(p.string());
}

// Whether the policy names every call of the batch and none of them is one
// the user must always see coming: a shell, a removal, a push or another
// call that cannot be undone is never run unasked on a kind's say-so.
bool AllAutoAllowed(const PermissionPolicyView& policy, std::span<const tools::ToolCallView> calls) {
  if (calls.empty()) return false;
  for (const tools::ToolCallView& v : calls) {
    if (IsIrreversibleCall(v)) return false;
    const auto& allow = policy.auto_allow_tools;
    if (std::find(allow.begin(), allow.end(), v.call.CallableID) == allow.end()) return false;
  }
  return true;
}

bool AllApprovedForProject(const PermissionInputs& in, std::span<const tools::ToolCallView> calls) {
  if (!in.has_project_approval || in.project_id.empty() || calls.empty()) return false;
  for (const tools::ToolCallView& v : calls) {
    if (!MayRememberProjectApproval(v.call.CallableID)) return false;
    if (!in.has_project_approval(in.project_id, v.call.CallableID)) return false;
  }
  return true;
}

bool IsMcpTool(std::string_view id) { return tools::ParseMCPToolCallable(id).has_value(); }

void AddShellPaths(std::vector<NamedCallPath>& out, std::vector<shell::NamedPath> paths) {
  for (shell::NamedPath& p : paths) {
    std::string shown = p.path.value_or(p.written);
    out.push_back({std::move(shown), std::move(p.path)});
  }
}

// Every string an MCP tool's arguments hold, read as a value that may name
// paths.
void AddMcpPaths(std::vector<NamedCallPath>& out, const boost::json::value& v, const shell::PathPlace& at,
                 std::size_t& budget, int depth) {
  if (budget == 0) return;
  if (depth > kMaxMcpDepth) {
    budget = 0;
    return;
  }
  if (const boost::json::string* s = v.if_string()) {
    --budget;
    AddShellPaths(out, shell::ValuePaths(std::string_view(s->data(), s->size()), at));
  } else if (const boost::json::array* a = v.if_array()) {
    for (const boost::json::value& item : *a) AddMcpPaths(out, item, at, budget, depth + 1);
  } else if (const boost::json::object* o = v.if_object()) {
    for (const auto& member : *o) AddMcpPaths(out, member.value(), at, budget, depth + 1);
  }
}

}  // namespace

bool IsAppRegistrationCallable(std::string_view id) { return PermOneOf(kAppRegistrationCallables, id); }

std::optional<std::string> ScheduledCardChange(const tools::ToolCallView& view) {
  if (!PermOneOf(kCardWriteCallables, view.call.CallableID)) return std::nullopt;
  const std::string id(zb::TrimSpace(view.input.String("ID").value_or("")));
  if (!id.starts_with(kScheduledCardPrefix)) return std::nullopt;
  std::string text = view.input.String("Raw").value_or("");
  if (text.empty()) text = view.input.String("NewString").value_or("");
  // What the card will do: its schedule and work keys, then its prompt.
  std::string shown;
  std::string_view rest = text;
  bool front = false;
  std::string body;
  for (int n = 0; !rest.empty(); ++n) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string_view t = zb::TrimSpace(line);
    if (t == "---") {
      if (n == 0) {
        front = true;
        continue;
      }
      if (front) {
        front = false;
        body = std::string(zb::TrimSpace(rest));
        break;
      }
    }
    for (std::string_view key : kScheduledCardKeys) {
      if (front && t.starts_with(key)) shown += fmt::format("\n{}", t);
    }
  }
  if (!front && body.empty() && !text.starts_with("---")) body = std::string(zb::TrimSpace(text));
  if (body.size() > kScheduledCardBodyShown) body = body.substr(0, kScheduledCardBodyShown) + "...";
  if (!body.empty()) shown += fmt::format("\nruns: {}", body);
  return fmt::format(fmt::runtime(kReasonScheduledCard), zb::Quote(id)) + shown;
}
bool IsAgentDebugCallable(std::string_view id) { return PermOneOf(kAgentDebugCallables, id); }
bool IsInteractionCallable(std::string_view id) { return PermOneOf(kInteractionCallables, id); }
bool IsShellCallable(std::string_view id) { return PermOneOf(kShellCallables, id) || id.starts_with("shell."); }
bool IsFileChangingCallable(std::string_view id) { return PermOneOf(kFileChangingCallables, id); }
bool IsPathBearingRead(std::string_view id) { return PermOneOf(kPathBearingReads, id); }
bool IsRemoveCallable(std::string_view id) { return PermOneOf(kRemoveCallables, id); }

bool IsHostReadCallable(std::string_view id) { return PermOneOf(kHostReadCallables, id); }
bool IsBrowserCallable(std::string_view id) { return PermOneOf(kBrowserCallables, id); }

bool IsIrreversibleCall(const tools::ToolCallView& view) {
  return IsRiskyCallable(view.call.CallableID) || IsMcpTool(view.call.CallableID) ||
         IsAgentReachCallable(view.call.CallableID) ||
         tools::EffectOrMutating(view.call.EffectKind) == tools::kEffectIrreversible;
}

bool IsAgentReachCallable(std::string_view id) { return PermOneOf(kAgentReachCallables, id); }

bool IsRiskyCallable(std::string_view id) {
  if (IsShellCallable(id)) return true;
  const std::string lower = zb::ToLowerAscii(id);
  for (std::string_view s : kRiskySubstrings) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

bool MayRememberProjectApproval(std::string_view id) {
  return !IsRiskyCallable(id) && !IsAppRegistrationCallable(id) && !IsAgentDebugCallable(id);
}

std::string EffectiveBehavior(const std::optional<std::string>& live_mode,
                              const std::optional<PermissionPolicyView>& policy) {
  const std::string def = policy ? policy->default_behavior : std::string();
  if (!live_mode) return def;
  const std::string& mode = *live_mode;
  if (mode == kModeAuto || mode == kModeAutopilot) return std::string(kDecisionBypass);
  if (mode == kModeYolo || mode == kModeAllowAll) return std::string(kDecisionAllow);
  if (mode == kModePermission || mode.empty()) {
    return def == kDecisionAllow || def == kDecisionBypass ? def : std::string(kDecisionConfirm);
  }
  return def;
}

std::optional<std::string> ResolveToolPath(const tools::ToolCallView& view, std::string_view home) {
  std::optional<std::string> path;
  if (PermOneOf(kPathBearingCallables, view.call.CallableID) || PermOneOf(kPathBearingReads, view.call.CallableID)) {
    path = view.input.String("Path");
  } else if (IsShellCallable(view.call.CallableID)) {
    path = view.input.String("Dir");
  }
  if (!path || path->empty()) return std::nullopt;
  return util::ExpandUserPath(*path, home);
}

bool IsPathInsideRoots(std::string_view path, std::span<const std::string> roots) {
  // Roots that could not be learnt hold nothing.
  if (roots.empty()) return false;
  std::string full(path);
  if (!full.starts_with('/')) full = fmt::format("{}/{}", roots.front(), path);
  const std::string resolved = OnDisk(full);
  for (const std::string& root : roots) {
    const std::string r = OnDisk(root);
    if (resolved == r) return true;
    if (r == "/" || resolved.starts_with(r + "/")) return true;
  }
  return false;
}

std::vector<NamedCallPath> CallPaths(const tools::ToolCallView& view, std::span<const std::string> roots,
                                     std::string_view home) {
  std::vector<NamedCallPath> out;
  const std::string& id = view.call.CallableID;
  const std::string root = roots.empty() ? std::string() : util::CleanSlashPath(roots.front());
  auto add_file = [&](std::string path) { out.push_back({path, path}); };
  if (PermOneOf(kPathBearingCallables, id) || PermOneOf(kPathBearingReads, id)) {
    if (std::optional<std::string> p = ResolveToolPath(view, home)) add_file(std::move(*p));
    return out;
  }
  if (IsShellCallable(id)) {
    shell::PathPlace at{root, std::string(home)};
    if (std::optional<std::string> dir = ResolveToolPath(view, home)) {
      add_file(*dir);
      if (dir->starts_with('/')) {
        at.dir = *dir;
      } else {
        at.dir = root.empty() ? std::string() : util::CleanSlashPath(root + "/" + *dir);
      }
    }
    if (id == kTerminalOpen) {
      if (std::optional<std::string> wd = view.input.String("WorkingDirectory"); wd && !wd->empty()) {
        add_file(util::ExpandUserPath(*wd, home));
      }
      return out;
    }
    if (id == kTerminalWrite) {
      at.dir.clear();  // wherever the session stands now
      AddShellPaths(out, shell::CommandLinePaths(view.input.String("Data").value_or(""), at));
      return out;
    }
    std::vector<std::string> args;
    if (const zs::RawJSON* raw = view.input.Find("Args")) {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(raw->text(), ec);
      if (const boost::json::array* a = v.if_array()) {
        for (const boost::json::value& item : *a) {
          if (const boost::json::string* str = item.if_string()) args.emplace_back(str->data(), str->size());
        }
      }
    }
    if (!args.empty()) {
      AddShellPaths(out, shell::ArgumentPaths(view.input.String("Command").value_or(""), args, at));
    } else if (std::optional<std::string> command = view.input.String("Command")) {
      AddShellPaths(out, shell::CommandLinePaths(*command, at));
    }
    return out;
  }
  if (IsMcpTool(id)) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(view.input.Text(), ec);
    std::size_t budget = kMaxMcpValues;
    // A stdio server reads a relative path in its own working folder, not
    // in the project: such a path leads nowhere the roots can tell.
    if (!ec) AddMcpPaths(out, v, shell::PathPlace{"", std::string(home), true}, budget, 0);
    if (budget == 0) out.push_back({"...", std::nullopt});
    return out;
  }
  if (id == kGitPull) {
    const git::remote::RemoteURL from = git::remote::ReadRemoteURL(view.input.String("Remote").value_or(""));
    if (from.kind == git::remote::RemoteKind::kLocal) {
      std::optional<std::string> path = git::remote::LocalRemotePath(from.path, root, home);
      out.push_back({path.value_or(from.path), path});
    }
    return out;
  }
  if (IsBrowserCallable(id)) {
    const std::string url = view.input.String("Url").value_or("");
    tools::BrowserReach reach = tools::ReadBrowserAddress(url);
    if (!reach.names_file) return out;
    if (reach.file) {
      add_file(util::CleanSlashPath(*reach.file));
    } else {
      out.push_back({url, std::nullopt});
    }
  }
  return out;
}

std::optional<std::string> OutsidePath(const tools::ToolCallView& view, std::span<const std::string> roots) {
  for (const NamedCallPath& p : CallPaths(view, roots, util::HomeFolder())) {
    if (!p.path || !IsPathInsideRoots(*p.path, roots)) return p.shown;
  }
  return std::nullopt;
}

std::optional<std::string> RefusedAddress(const tools::ToolCallView& view) {
  if (!IsBrowserCallable(view.call.CallableID)) return std::nullopt;
  return tools::ReadBrowserAddress(view.input.String("Url").value_or("")).refused;
}

bool BypassBatchNeedsReview(std::span<const tools::ToolCallView> calls, std::span<const std::string> roots) {
  for (const tools::ToolCallView& v : calls) {
    if (IsIrreversibleCall(v) || IsHostReadCallable(v.call.CallableID)) return true;
    if (OutsidePath(v, roots)) return true;
  }
  return false;
}

PermissionVerdict CheckBatchPermission(const PermissionInputs& in, std::span<const tools::ToolCallView> calls) {
  if (in.allow_callable_scope) {
    for (const tools::ToolCallView& v : calls) {
      if (IsInteractionCallable(v.call.CallableID)) continue;
      if (!in.allow_callable_scope(v.call.CallableID)) {
        return {std::string(kDecisionDeny),
                fmt::format("callable {} is not enabled by an allowed card scope", zb::Quote(v.call.CallableID))};
      }
    }
  }
  // The browser opens what it is given with the program's own reach: this
  // machine's services and the local network are no agent's to visit,
  // whatever the mode, as the web fetch refuses them.
  for (const tools::ToolCallView& v : calls) {
    if (std::optional<std::string> refused = RefusedAddress(v)) return {std::string(kDecisionDeny), *refused};
  }
  for (const tools::ToolCallView& v : calls) {
    if (IsAppRegistrationCallable(v.call.CallableID)) {
      return {std::string(kDecisionConfirm), std::string(kReasonAppRegistration)};
    }
    if (IsAgentDebugCallable(v.call.CallableID)) return {std::string(kDecisionConfirm), std::string(kReasonAgentDebug)};
  }
  // A scheduled card later runs prompts and starts or stops agents with
  // nobody watching: its creation or change is the user's to allow in
  // every mode, as an app registration is.
  for (const tools::ToolCallView& v : calls) {
    if (std::optional<std::string> reason = ScheduledCardChange(v)) return {std::string(kDecisionConfirm), *reason};
  }
  // The roots hold over every mode and approval, for a read as for a
  // change: the user's secrets and other projects' files lie outside them,
  // and the services refuse what lies there unless the user confirmed it.
  // Unknown roots hold nothing, so then every path is put to the user.
  for (const tools::ToolCallView& v : calls) {
    if (std::optional<std::string> p = OutsidePath(v, in.roots)) {
      return {std::string(kDecisionConfirm), fmt::format("path {} is outside all configured roots", zb::Quote(*p))};
    }
  }
  // Where the kernel cannot confine a command, its words are all that
  // bound it, and words cannot tell what a program opens: every command is
  // the user's to allow.
  if (!in.commands_confined) {
    for (const tools::ToolCallView& v : calls) {
      if (PermOneOf(kShellCallables, v.call.CallableID)) {
        return {std::string(kDecisionConfirm), std::string(kReasonUnconfined)};
      }
    }
  }
  const bool host_read = std::any_of(
      calls.begin(), calls.end(), [](const tools::ToolCallView& v) { return IsHostReadCallable(v.call.CallableID); });
  if ((calls.empty() || tools::IsReadOnlyEffect(calls.front().call.EffectKind)) && !host_read) {
    return {std::string(kDecisionAllow), ""};
  }
  if (AllApprovedForProject(in, calls)) return {std::string(kDecisionAllow), std::string(kReasonProjectApproved)};
  const std::string behavior = EffectiveBehavior(in.live_mode, in.policy);
  // A kind's say-so covers neither what cannot be undone nor a read
  // outside the project.
  if (in.policy && !host_read && AllAutoAllowed(*in.policy, calls)) {
    return {std::string(kDecisionAllow), std::string(kReasonAutoAllowed)};
  }
  if (behavior == kDecisionAllow) return {std::string(kDecisionAllow), std::string(kReasonDefaultAllow)};
  if (behavior == kDecisionBypass) {
    if (BypassBatchNeedsReview(calls, in.roots)) return {std::string(kDecisionBypass), std::string(kReasonBypassMode)};
    return {std::string(kDecisionAllow), std::string(kReasonBypassRoutine)};
  }
  if (host_read && tools::IsReadOnlyEffect(calls.front().call.EffectKind)) {
    return {std::string(kDecisionConfirm), std::string(kReasonHostRead)};
  }
  return {std::string(kDecisionConfirm), std::string(kReasonMutating)};
}

std::vector<std::string> ReachRoots(std::span<const std::string> roots, std::string_view worktree) {
  if (!worktree.empty()) return {util::CleanSlashPath(std::string(worktree))};
  return std::vector<std::string>(roots.begin(), roots.end());
}

void StampConfirm(std::span<tools::ToolCallView> calls, std::span<const std::string> roots, bool user_confirmed,
                  std::span<const std::string> remembered) {
  bool all_inside = true;
  for (const tools::ToolCallView& c : calls) {
    if (OutsidePath(c, roots)) all_inside = false;
  }
  // The model cannot confirm for itself: its own "Confirm" is replaced
  // either way. Without roots nothing is known to be inside, whatever the
  // calls name.
  const bool confirm = user_confirmed || (!roots.empty() && all_inside);
  for (tools::ToolCallView& c : calls) {
    if (!c.input.IsObject()) continue;
    const std::string& id = c.call.CallableID;
    if (id == kGitPull) {
      c.input.Erase("Confirm");
      (void)c.input.Set("Confirm", zs::RawJSON(user_confirmed ? "true" : "false"));
      continue;
    }
    const bool command = PermOneOf(kShellCallables, id);
    const bool stamped = IsFileChangingCallable(id) || IsPathBearingRead(id) || command;
    if (!stamped) {
      // Elsewhere the services read "Confirm" and "Force" as the user's
      // answer: only a batch the user allowed, with them in sight, keeps
      // what the model sent. An MCP server's arguments are its own.
      if (!user_confirmed && !IsMcpTool(id)) {
        c.input.Erase("Confirm");
        c.input.Erase("Force");
      }
      continue;
    }
    c.input.Erase("Confirm");
    (void)c.input.Set("Confirm", zs::RawJSON(confirm ? "true" : "false"));
    // A command runs confined to the roots; the outside paths the user saw
    // and allowed are added to that one run, and nothing the model listed.
    if (command) {
      c.input.Erase("ApprovedPaths");
      boost::json::array approved;
      for (const std::string& p : remembered) approved.emplace_back(p);
      if (user_confirmed) {
        for (const NamedCallPath& p : CallPaths(c, roots, shell::ProcessHome())) {
          if (p.path && !IsPathInsideRoots(*p.path, roots)) approved.emplace_back(*p.path);
        }
      }
      if (!approved.empty()) (void)c.input.Set("ApprovedPaths", zs::RawJSON(boost::json::serialize(approved)));
    }
    // A remove's "Force" deletes without the preview just as "Confirm"
    // does, so the model's own never stands either.
    if (IsRemoveCallable(id)) {
      c.input.Erase("Force");
      (void)c.input.Set("Force", zs::RawJSON(confirm ? "true" : "false"));
    }
  }
}

}  // namespace quillnest::agent::permission
