// The table of the workspace's calls and the rules over it.
#include "pkg/actor/workspace/calls.h"

#include <algorithm>
#include <map>

#include "zarvo/base/no_destructor.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;

namespace {

// Short names for the visibility column, to keep each row of the table on one line where possible.
// RowOptions hands the value on when the call is registered.
constexpr wa::Visibility kPub = wa::kVisibilityPublic;
constexpr wa::Visibility kAdm = wa::kVisibilityAdmin;
constexpr wa::Visibility kInt = wa::kVisibilityInternal;

// The words of the effect column, passed on as they are when a call is registered. Note that kNone
// is a real value: a row with it registers the effect "none", while a row with {} registers no
// effect at all.
constexpr std::string_view kNone = "none";
constexpr std::string_view kRev = "reversible";
constexpr std::string_view kMut = "mutating";
constexpr std::string_view kIrr = "irreversible";

// One row per call: number, id, visibility, effect and description. The numbers run from 1 to 108
// in table order. Each public row states an effect, while admin and internal rows leave it empty;
// a new public call should keep to that, since an empty effect is dropped silently at
// registration. The array's size is kCallCount, so an extra row fails to compile, but a missing
// one is filled with an empty row and goes unnoticed by the compiler. Change the count together
// with the rows.
constexpr std::array<CallRow, kCallCount> kCalls{{
    {1, "workspace.agent_list_state", kPub, kNone, {}},
    {2, "workspace.aistats_actor_id", kPub, kNone, {}},
    {3, "workspace.slash_commands_list", kPub, kNone, {}},
    {4, "workspace.debug_commands_list", kPub, kNone, {}},
    {5, "workspace.debug_command_exec", kPub, kIrr, {}},
    {6, "workspace.builtin_modes_list", kPub, kNone, {}},
    {7, "workspace.agent_status_update", kPub, kMut, {}},
    {8, "workspace.agent_access", kPub, kMut, {}},
    {9, "workspace.agent_loaded", kPub, kMut, {}},
    {10, "workspace.agent_unload", kPub, kRev, {}},
    {11, "workspace.agent_spawn_scheduler", kPub, kRev, {}},
    {12, "workspace.internal_deletion_finalize", kInt, {}, {}},
    {13, "workspace.internal_deletion_retry", kInt, {}, {}},
    {14, "workspace.internal_deletion_sweep", kInt, {}, {}},
    {15, "workspace.internal_flush_state", kInt, {}, {}},
    {16, "workspace.internal_scatter_sweep", kInt, {}, {}},
    {17, "workspace.internal_publish_agents", kInt, {}, {}},
    {18, "workspace.mount", kAdm, {}, {}},
    {19, "workspace.unmount", kAdm, {}, {}},
    {20, "workspace.list_project", kPub, kNone,
     "List all mounted projects in the workspace with their refs, mounts, and permission modes. Use it to discover "
     "project IDs before calling project-scoped callables."},
    {21, "workspace.report_error", kPub, kMut, {}},
    {22,
     "workspace.create",
     kAdm,
     {},
     "Create a new project: scaffold the directory and mount it as a workspace project (AppKind dev-app/zarvoapp "
     "requires Path). Developer role only; rarely needed from agent flows."},
    {23, "workspace.add_mount", kAdm, {}, {}},
    {24, "workspace.remove_mount", kAdm, {}, {}},
    {25, "workspace.list_agents", kPub, kNone,
     "List agents in the workspace, enriched with live status (loading/active/paused/unloaded). Use it to find agent "
     "actor IDs, check which workers are still running, and confirm an agent was torn down after review. Optional "
     "filters: Query (substring), ProjectId, ParentAgentId (only direct children of that agent), ChildrenOnly (true = "
     "shorthand for your own children)."},
    {26, "workspace.agents", kPub, kNone, {}},
    {27,
     "workspace.create_agent",
     kAdm,
     {},
     "Create a persistent agent from an agent kind config (AgentKind required; model slots inherit the kind "
     "defaults). For workflow workers use workspace.agent_spawn_assign; for fork children use the fork tools."},
    {28, "workspace.update_agent", kAdm, {}, {}},
    {29, "workspace.delete_agent", kAdm, {}, {}},
    {30, "workspace.create_app_agent", kInt, {}, {}},
    {31, "workspace.remove_app_agent", kInt, {}, {}},
    {32, "workspace.project_wiki_forward", kInt, {}, {}},
    {33, "workspace.load_agent", kPub, kRev, {}},
    {34, "workspace.coordinator_lookup", kInt, {}, {}},
    {35,
     "workspace.coordinator_peek",
     kInt,
     {},
     "Read-only Coordinator presence/nickname query answered from the agent-list snapshot; never loads (spawns) the "
     "Coordinator. Use coordinator_lookup when a live actor is required."},
    {36, "workspace.clone_agent", kAdm, {}, {}},
    {37, "workspace.list_agent_kinds", kPub, kNone, {}},
    {38, "workspace.list_agent_kind_configs", kPub, kNone, {}},
    {39, "workspace.get_agent_kind_config", kPub, kNone, {}},
    {40, "workspace.save_agent_kind_config", kAdm, {}, {}},
    {41, "workspace.create_agent_kind", kAdm, {}, {}},
    {42, "workspace.delete_agent_kind", kAdm, {}, {}},
    {43, "workspace.update_project", kAdm, {}, {}},
    {44, "workspace.account", kPub, kNone,
     "Return the caller's identity snapshot: account id, display name, roles, and default actor context. Use it to "
     "check who the caller is acting as."},
    {45, "workspace.session", kPub, kNone, {}},
    {46, "workspace.preferences_get", kPub, kNone, {}},
    {47, "workspace.preferences_save", kPub, kRev, {}},
    {48, "workspace.shell_env_probe", kPub, kNone, {}},
    {49, "workspace.shell_pref_save", kPub, kRev, {}},
    {50, "workspace.ui_get", kPub, kNone, {}},
    {51, "workspace.ui_save_layout", kPub, kRev, {}},
    {52, "workspace.ui_save_panels", kPub, kRev, {}},
    {53, "workspace.ui_save_dock", kPub, kRev, {}},
    {54, "workspace.ui_save_ai_shell", kPub, kRev, {}},
    {55, "workspace.ui_save_project_card_browser", kPub, kRev, {}},
    {56, "workspace.ui_save_explorer", kPub, kRev, {}},
    {57, "workspace.git_status", kPub, kNone, {}},
    {58, "workspace.git_log", kPub, kNone, {}},
    {59, "workspace.git_diff", kPub, kNone, {}},
    {60, "workspace.git_add", kPub, kRev, {}},
    {61, "workspace.git_commit", kPub, kRev, {}},
    {62, "workspace.git_push", kPub, kIrr, {}},
    {63, "workspace.git_pull", kPub, kRev, {}},
    {64, "workspace.git_branch", kPub, kRev, {}},
    {65, "workspace.git_checkout", kPub, kIrr, {}},
    {66, "workspace.git_reset", kPub, kIrr, {}},
    {67, "workspace.git_stash_save", kPub, kMut, {}},
    {68, "workspace.git_stash_pop", kPub, kMut, {}},
    {69, "workspace.git_stash_list", kPub, kNone, {}},
    {70, "workspace.git_stash_drop", kPub, kIrr, {}},
    {71, "workspace.git_remote_list", kPub, kNone, {}},
    {72, "workspace.git_remote_add", kPub, kMut, {}},
    {73, "workspace.git_remote_remove", kPub, kIrr, {}},
    {74, "workspace.git_blame", kPub, kNone, {}},
    {75, "workspace.git_config_get", kPub, kNone, {}},
    {76, "workspace.git_config_set", kPub, kMut, {}},
    {77, "workspace.git_show", kPub, kNone, {}},
    {78, "workspace.git_fetch", kPub, kRev, {}},
    {79, "workspace.git_discard", kPub, kIrr, {}},
    {80, "workspace.git_amend", kPub, kRev, {}},
    {81, "workspace.git_tag_list", kPub, kNone, {}},
    {82, "workspace.git_tag_create", kPub, kIrr, {}},
    {83, "workspace.git_tag_delete", kPub, kIrr, {}},
    {84, "workspace.git_merge", kPub, kIrr, {}},
    {85, "workspace.agent_send_message", kPub, kIrr,
     "Fire-and-forget delivery of text to another agent's inbox (returns immediately; the recipient processes it "
     "asynchronously). The message always reaches the recipient's LLM context: an idle agent wakes and starts a new "
     "turn for it; an agent mid-turn absorbs it as a pending submit at the next step boundary. Use it for "
     "notifications and for waking or instructing an existing agent. Required: ToAgentId, Text."},
    {86, "workspace.agent_read_message", kPub, kNone,
     "Read a target agent's conversation text, newest entry first. Covers all closed steps, including the active "
     "turn's already-closed AI steps; tool-call steps show the sent parameters, not results. Optional Limit (last N, "
     "default 20, max 200) and BeforeSeq (continue reading strictly older than a seq for paging). Required: "
     "ToAgentId."},
    {87, "workspace.agent_pause", kPub, kRev,
     "Pause a target agent at its next safe point (or cascade-pause its workflow children when it is a waiting "
     "owner). Only the target's direct owner, the target itself, or a human/admin may call this. Required: "
     "ToAgentId. Optional: Reason. Reversible via workspace.agent_resume."},
    {88, "workspace.agent_resume", kPub, kRev,
     "Resume a paused target agent (wakes a user-paused engine or restores a paused-from-waiting owner). Same "
     "authorization as agent_pause. Required: ToAgentId. Optional: Reason."},
    {89, "workspace.agent_spawn_assign", kPub, kIrr,
     "Atomically spawn a temporary agent, bind it to a task card, use that card's body as the task context, and "
     "start its first turn. Required: To (display name), AgentKind (e.g. worker), BoundTaskCardId. Optional: "
     "InterpretedGoal, MaxTurns, ProjectId, WorktreeBranch (git-safe ASCII slug for the child worktree branch; use "
     "it when task card titles contain CJK or special characters \xe2\x80\x94 when omitted a branch name is "
     "auto-generated). Returns AgentActorId, DisplayName, Goal."},
    {90, "workspace.agent_spawn_by_type", kPub, kIrr,
     "Spawn a short-lived fork child agent of an explicit type under the calling parent agent. Restricted: requires "
     "CallerAgentId injected by the turn engine and verified via requireActiveWorkflow."},
    {91, "workspace.agent_assign", kPub, kIrr,
     "Assign a claimed task card to an existing agent: CAS backlog/todo -> doing, then hand the goal to the agent."},
    {92, "workspace.workflow_start", kPub, kIrr,
     "Start a workflow map on an existing agent: mount the agent when unloaded, activate the workflow (claims map "
     "ownership), then kick off the first orchestration turn."},
    {93, "workspace.gate_approve", kPub, kIrr,
     "Approve a workflow gate card (data.exec.kind: gate). CAS-flips the bound task card from doing to done, writes "
     "the approval record (approver, approved_at, optional form_values normalized via the request layout, optional "
     "callable_id and note) to task_outputs, and dismisses the companion-window gate toast. Authorization mirrors "
     "workspace.agent_review: trusted developer/admin identity bypasses; non-developer callers must supply a "
     "non-empty CallerAgentId that resolves to a live agent with an active workflow."},
    {94, "workspace.gate_reject", kPub, kIrr,
     "Reject a workflow gate card (data.exec.kind: gate). CAS-flips the bound task card from doing to failed and "
     "writes the rejection record (approver, rejected_at, optional reason, optional callable_id) to task_outputs, "
     "then dismisses the companion-window gate toast. Same authorization rules as workspace.gate_approve."},
    {95,
     "workspace.stamp_workflow_mutating_effects",
     kInt,
     {},
     "Stamp mutating toolcall effects onto a workflow map card (data.stamped_effects) so the toolcall executor can "
     "verify plan-level approval before invoking mutating callables. Invoked by the agent's activateWorkflow after "
     "the user approves the workflow plan."},
    {96, "workspace.agent_review", kPub, kIrr,
     "Review an agent's completed work. AgentActorId plus Decision (approve | reject). For agent callers: approve "
     "verifies the worker's branch is already merged into your worktree (git merge <branch> first), cleans up the "
     "child worktree, sets the bound task card to done, and tears the agent down; reject sets the task card back to "
     "doing, rebases the child worktree onto your branch HEAD, and resumes the agent with Feedback text. For "
     "human/admin UI callers: approve auto-merges the worker's worktree into yours. Optional TaskCardId overrides "
     "which card the status change applies to."},
    {97, "workspace.agent_terminate", kPub, kIrr,
     "Terminate a child agent (workflow worker, fork child, or other spawned subagent). Used by the parent agent or "
     "the UI when a child fails or is unresponsive."},
    {98, "workspace.system_tree", kPub, kNone, {}},
    {99, "workspace.logs_query", kPub, kNone, {}},
    {100, "workspace.wiki_list_cards", kPub, kNone,
     "List dada vaves in the system meta project. Tree mode (default) renders the hierarchy under RootId as ASCII "
     "Tree + structured Nodes; Flat mode (Flat=true) returns a flat array with title Query and metadata filters, "
     "sorted by OrderBy (default -modified), paginated by Limit, with Total when Total=true."},
    {101, "workspace.wiki_search_card_content", kPub, kNone,
     "Search dada vaves in the system meta project by body content (substring or /regexp/), with optional "
     "tags/status/type/source filters. Returns matching cards with a snippet and line number of the first match, and "
     "an untruncated Total."},
    {102, "workspace.wiki_list_starred", kPub, kNone,
     "List every knowledge-base starred card across all mounted projects in one round trip. Each item carries the "
     "owning ProjectID/ProjectName plus the CardID, projects in mount order and cards most-recently-starred first. "
     "Unreachable projects are skipped."},
    {103, "workspace.wiki_get_card", kPub, kNone, "Get a dada vave from the system meta project."},
    {104, "workspace.wiki_create_card", kPub, kMut, "Create a dada vave in the system meta project."},
    {105, "workspace.wiki_edit_card", kPub, kMut, "Edit a dada vave in the system meta project."},
    {106, "workspace.wiki_delete_card", kPub, kIrr, "Delete a dada vave from the system meta project."},
    {107, "workspace.component_get", kPub, kNone,
     "Get a component descriptor from the system meta project (resolves builtin cards)."},
    {108, "workspace.internal_publish_data_folder", kInt, {}, {}},
}};

// Both tested for and cut off by CallLabel. The dot belongs to it, so what is left after the cut
// starts with the operation name itself.
constexpr std::string_view kPrefix = "workspace.";

// Labels that are not the call id without its prefix.
const std::map<std::string_view, std::string_view>& LabelExceptions() {
  // Built on the first call and kept from then on; the language makes sure that concurrent first
  // calls build it once. Keys and values are views of string literals, which live as long as the
  // program, so the map owns no text. An entry is needed only where the general rules in CallLabel
  // give another result: "workspace.list_project" would come out as "list_project", but its label
  // is "list".
  static zarvo::base::NoDestructor<std::map<std::string_view, std::string_view>> labels{
      std::map<std::string_view, std::string_view>{
          {"workspace.slash_commands_list", "slash_commands.list"},
          {"workspace.debug_commands_list", "debug_commands.list"},
          {"workspace.debug_command_exec", "debug_command.exec"},
          {"workspace.builtin_modes_list", "builtin.modes.list"},
          {"workspace.list_project", "list"},
          {"workspace.coordinator_lookup", "coordinator.lookup"},
          {"workspace.coordinator_peek", "coordinator.peek"},
          {"workspace.preferences_get", "preferences.get"},
          {"workspace.preferences_save", "preferences.save"},
          {"workspace.logs_query", "logs.query"},
          {"workspace.component_get", "workspace.component.get"},
      }};
  // The reference stays valid after the return because the map has static storage, so callers may
  // keep iterators into it.
  return *labels;
}

}  // namespace

// Gives out the constant table itself, not a copy. References and pointers into it hold for the
// whole run of the program.
const std::array<CallRow, kCallCount>& CallTable() { return kCalls; }

// Finds a row by its full id, prefix included: "workspace.mount" is found, "mount" is not. An
// unknown id gives null, which the caller has to test before using the row.
const CallRow* FindCall(std::string_view call_id) {
  // A plain scan from the top, at most 108 comparisons. If an id were listed twice, the first row
  // would win and the second would never be returned from here.
  auto it = std::find_if(kCalls.begin(), kCalls.end(), [&](const CallRow& r) { return r.id == call_id; });
  // The address is that of the row in the constant table, so the caller neither owns nor frees it
  // and may keep it.
  return it == kCalls.end() ? nullptr : &*it;
}

// Derives the label of a call from its id by rules tried in a fixed order, the first match
// deciding: the exceptions, ids without the prefix, the ui_ calls, the wiki_ calls, the listed
// agent operations, and last the bare operation name. The id need not be in the table; an unknown
// one goes through the same rules. For example "workspace.git_status" matches none of the special
// rules and becomes "git_status".
std::string CallLabel(std::string_view call_id) {
  // The exceptions have to come first, since their ids also fit the rules below and would get a
  // different label there: "workspace.component_get" would lose its prefix, whereas its entry
  // keeps it and gives "workspace.component.get".
  if (auto it = LabelExceptions().find(call_id); it != LabelExceptions().end()) return std::string(it->second);
  // An id from elsewhere is returned unchanged. The test also protects the cut in the next
  // statement, which assumes that the prefix is there.
  if (!call_id.starts_with(kPrefix)) return std::string(call_id);
  // The rules from here on look at the operation only: "workspace.agent_pause" leaves
  // "agent_pause". The view points into the caller's text, so each return below copies it into a
  // string of its own.
  std::string_view op = call_id.substr(kPrefix.size());
  // The layout calls keep their prefix and write "ui_" as "ui.".
  if (op.starts_with("ui_")) return std::string(kPrefix) + "ui." + std::string(op.substr(3));
  // The wiki calls are named whole.
  if (op.starts_with("wiki_")) return std::string(call_id);
  // The calls one agent makes on another: "agent." and the operation.
  static constexpr std::array<std::string_view, 9> kAgentOps{"send_message", "read_message", "pause",
                                                             "resume",       "spawn_assign", "spawn_by_type",
                                                             "assign",       "review",       "terminate"};
  // The underscore matters: "workspace.agents" does not enter here and keeps the label "agents".
  if (op.starts_with("agent_")) {
    // Six is the length of "agent_", so "agent_send_message" leaves "send_message" to be looked
    // up.
    std::string_view rest = op.substr(6);
    // The whole remainder must be in the list; a shared beginning is not enough.
    // "agent_spawn_assign" becomes "agent.spawn_assign", while "agent_spawn_scheduler" is not
    // listed, falls through and keeps its underscore. A new call that one agent makes on another
    // needs an entry in kAgentOps to get the dotted form.
    if (std::find(kAgentOps.begin(), kAgentOps.end(), rest) != kAgentOps.end()) return "agent." + std::string(rest);
  }
  // What no rule has claimed is named by its operation alone, including agent_ calls outside the
  // list, such as "agent_unload", and ids with wiki_ further in, such as "project_wiki_forward".
  return std::string(op);
}

// Turns a table row into the options used to register its call, so that visibility, effect and
// description are stated in the table and nowhere else in this code.
wa::RegisterOptions RowOptions(const CallRow& row) {
  // Visibility goes in for every row, as the one column that has no empty form here; the two text
  // columns are added only if they say something.
  wa::RegisterOptions out{wa::WithVisibility(row.visibility)};
  // An empty effect means that the row makes no statement, and the option is left out instead of
  // being registered as an empty word. Admin and internal rows take this way; "workspace.mount",
  // for one, ends up with its visibility alone.
  if (!row.effect.empty()) out.push_back(wa::WithEffect(std::string(row.effect)));
  // Many rows have no description, and for those none is registered. The text is copied into a
  // string, so the option does not depend on the view in the row. A fully filled row such as
  // "workspace.agent_pause" yields three options, in the order visibility, effect, description.
  if (!row.description.empty()) out.push_back(wa::WithDescription(std::string(row.description)));
  return out;
}

}  // namespace quillnest::workspace
