// The permission decision over one batch of tool calls before it runs:
// run it, refuse it, ask the user, or have the fast model review it
// (review.h) in the modes that run without the user. Also the stamp that
// lets the file and shell services act on a decision already made, and
// which approvals may be remembered.
//
// The order of the decision:
//   1. card scope          a callable no allowed card enables: "deny"
//   2. addresses           a browser tool's address on this machine or its
//                          local network, or one that cannot be checked:
//                          "deny", in every mode
//   3. app registration,   always "confirm"
//      debug calls, scheduled cards
//   4. roots               any path the batch names outside the project's
//                          roots: "confirm", in every mode. A call names
//                          a path in its file "Path", a shell call in its
//                          "Dir" and in every word of its command that
//                          leads elsewhere (shell_paths.h), an MCP tool in
//                          any argument that reads as one (a relative one
//                          is unknown: its server reads it in a folder of
//                          its own), a browser tool in a file address. Roots that are unknown
//                          (empty) hold nothing: every path is outside.
//      commands            where the kernel cannot confine commands, any
//                          command: "confirm", in every mode
//   5. read-only batch     "allow", unless it reads outside the project
//                          (the screen, windows, processes, clipboard):
//                          such a read goes on to the mode's behaviour
//   6. project approval    "allow", "project-approved" (never for risky callables)
//   7. auto-allow          "allow", "auto-allowed" when the policy names
//                          every call and none is irreversible (a shell, a
//                          removal, a push, an MCP tool, the creation of an
//                          agent, a move to another worktree, or a call of
//                          that effect) or reads outside the project
//   8. the effective behaviour of the live mode and the policy: "allow",
//      "bypass" (review when irreversible or reading outside the project)
//      or "confirm"
// What the review sees is what a call does, not its name: an MCP tool
// does whatever its server makes of it, so it is irreversible whatever
// its id says.
// Paths are judged as the file system will resolve them: POSIX rules,
// links that exist followed, so "a/.." or a link cannot lead outside
// unseen. A file call's path is read by the same function the project's
// services read it with, so "~/x" is the home folder's "x" here as there.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_input.h"

namespace quillnest::agent::permission {

inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionConfirm = "confirm";
inline constexpr std::string_view kDecisionBypass = "bypass";

inline constexpr std::string_view kReasonProjectApproved = "project-approved";
inline constexpr std::string_view kReasonAutoAllowed = "auto-allowed";
inline constexpr std::string_view kReasonDefaultAllow = "default-allow";
inline constexpr std::string_view kReasonBypassRoutine = "bypass-routine";
inline constexpr std::string_view kReasonBypassMode = "bypass-mode";
inline constexpr std::string_view kReasonNotInScope = "callable %q is not enabled by an allowed card scope";
inline constexpr std::string_view kReasonAppRegistration = "app registration requires explicit user authorization";
// Followed by the card's schedule and work lines and the prompt it runs.
inline constexpr std::string_view kReasonScheduledCard =
    "scheduled card {} runs unattended and requires explicit user authorization";
inline constexpr std::string_view kReasonAgentDebug = "debug call requires explicit user authorization";
inline constexpr std::string_view kReasonOutsideRoots = "path %q is outside all configured roots";
inline constexpr std::string_view kReasonMutating = "mutating tool requires confirmation";
inline constexpr std::string_view kReasonUnconfined =
    "this system cannot confine commands to the project, so every command is put to the user";
inline constexpr std::string_view kReasonHostRead =
    "call reads outside the project (screen, windows, processes or clipboard) and requires confirmation";

inline constexpr std::string_view kPermissionDeniedPrefix = "permission denied: ";

// Permission modes an agent runs in.
inline constexpr std::string_view kModePermission = "permission";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeYolo = "yolo";
inline constexpr std::string_view kModeAllowAll = "allow-all";
inline constexpr std::string_view kModeAutopilot = "autopilot";

struct PermissionVerdict {
  std::string decision;
  std::string reason;
  friend bool operator==(const PermissionVerdict&, const PermissionVerdict&) = default;
};

// The turn's permission policy, when it has one.
struct PermissionPolicyView {
  std::string default_behavior;
  std::vector<std::string> auto_allow_tools;
};

// What a decision reads; the hooks are the agent's and may be unset.
struct PermissionInputs {
  std::optional<std::string> live_mode;  // nullopt: the agent gives none
  std::optional<PermissionPolicyView> policy;
  std::string project_id;
  std::vector<std::string> roots;
  // Whether the kernel confines the agent's commands to its roots; where
  // it cannot, every command is asked.
  bool commands_confined = true;
  std::function<bool(std::string_view callable_id)> allow_callable_scope;
  std::function<bool(std::string_view project_id, std::string_view callable_id)> has_project_approval;
};

PermissionVerdict CheckBatchPermission(const PermissionInputs& in, std::span<const tools::ToolCallView> calls);

// "allow", "bypass" or "confirm" from the live mode and the policy.
std::string EffectiveBehavior(const std::optional<std::string>& live_mode,
                              const std::optional<PermissionPolicyView>& policy);

bool IsAppRegistrationCallable(std::string_view callable_id);
// The confirmation text of a call that creates or changes a "scheduler:"
// card: what the card will run and when; nullopt for any other call.
std::optional<std::string> ScheduledCardChange(const tools::ToolCallView& view);
// The agent's own debug calls that run any call as the agent or any script
// in the user's page: confirmed in every mode, never remembered.
bool IsAgentDebugCallable(std::string_view callable_id);
bool IsInteractionCallable(std::string_view callable_id);
bool IsShellCallable(std::string_view callable_id);
// Shell calls and callables whose id names removal, destruction, history
// rewriting, interaction with other programs or secrets.
bool IsRiskyCallable(std::string_view callable_id);
// A risky callable, an MCP server's tool, a call that creates an agent or
// changes where one works, or a call whose declared effect is
// "irreversible": never auto-allowed, always reviewed in the bypass modes.
bool IsIrreversibleCall(const tools::ToolCallView& view);
// The calls that create an agent (not a fork child, which is bound to its
// parent's mode and rules) or change the folder an agent works in.
bool IsAgentReachCallable(std::string_view callable_id);
// The calls that read what lies outside the project and its files: the
// screen (captures, text recognition, windows and their elements), the
// running processes and the clipboard.
bool IsHostReadCallable(std::string_view callable_id);
// The browser tools, whose "Url" opens an address or a file.
bool IsBrowserCallable(std::string_view callable_id);
// A project approval is remembered only for callables that are neither
// risky nor app registrations.
bool MayRememberProjectApproval(std::string_view callable_id);

// True when a bypass-mode batch goes to the fast model: an irreversible
// call, a read outside the project, or a path outside the roots (every
// path, when they are unknown).
bool BypassBatchNeedsReview(std::span<const tools::ToolCallView> calls, std::span<const std::string> roots);

// The file a path-bearing file call names ("Path"), or the folder a shell
// call runs in ("Dir"), read from the call's input view as the project's
// services read it (util::ExpandUserPath: "~" is `home`, then cleaned by
// POSIX rules); nullopt when the call names none.
std::optional<std::string> ResolveToolPath(const tools::ToolCallView& call, std::string_view home);

// A path a call names: where it leads (relative ones start at the first
// root), or nullopt when that cannot be told; `shown` is how a reason
// names it.
struct NamedCallPath {
  std::string shown;
  std::optional<std::string> path;
  friend bool operator==(const NamedCallPath&, const NamedCallPath&) = default;
};
// Every path the call names (see the order above; a pull's remote when it
// is a folder on this machine); "~" is `home`.
std::vector<NamedCallPath> CallPaths(const tools::ToolCallView& call, std::span<const std::string> roots,
                                     std::string_view home);
// How the first path of the call that lies outside the roots is shown;
// nullopt when every path it names lies inside them. "~" is this process's
// home folder.
std::optional<std::string> OutsidePath(const tools::ToolCallView& call, std::span<const std::string> roots);
// Why a browser call's address may not be opened, nullopt for any other
// call and for an address that may.
std::optional<std::string> RefusedAddress(const tools::ToolCallView& call);
// True when `path` (relative ones joined to the first root) lies at or
// under a root once both are resolved on disk; never when there are no
// roots: roots the engine could not learn hold nothing.
bool IsPathInsideRoots(std::string_view path, std::span<const std::string> roots);

// Sets "Confirm" in the input view of each file-changing call, each
// path-bearing read and each shell command call, so the services act on
// the decision made here: true only when the user confirmed the batch or
// the roots are known and every path the batch names lies inside them,
// false otherwise; the model's own "Confirm", in any letter case, never
// stands. A remove's "Force" is set the same way. Every other call of the
// program's services loses a "Confirm" or "Force" the model sent unless
// the user confirmed the batch that showed it: the services take them as
// the user's answer. An MCP tool's arguments are its server's own and
// pass as they are. A pull's "Confirm" is set to the user's answer alone.
// A command call also gets "ApprovedPaths": the outside paths it names when
// the user confirmed the batch, and every path in `remembered` (allowed for
// the project), which its confinement then reaches.
void StampConfirm(std::span<tools::ToolCallView> calls, std::span<const std::string> roots, bool user_confirmed,
                  std::span<const std::string> remembered = {});
// The roots a call of the agent may reach: its bound worktree alone when it
// has one (the project serves a bound agent nothing outside it), else the
// project's roots.
std::vector<std::string> ReachRoots(std::span<const std::string> roots, std::string_view worktree);
bool IsFileChangingCallable(std::string_view callable_id);
bool IsPathBearingRead(std::string_view callable_id);
bool IsRemoveCallable(std::string_view callable_id);

}  // namespace quillnest::agent::permission
