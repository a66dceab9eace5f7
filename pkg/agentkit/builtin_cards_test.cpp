// The built-in cards the program carries: every card's front matter as the
// system fixes it (ids, types, titles, icons, data keys, tools, requires and
// fork declarations), and the views over the whole set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/agentkit/card_assets.h"
#include "zarvo/base/text.h"

namespace quillnest::agentkit {
namespace {

using zarvo::schema::Any;

// Expected fork declaration of a card, compared field by field with the card's Fork in
// FrontMatterMatchesTheCatalogue. The fork's description is not listed here, since that test only
// asks that it is not empty.
struct ForkRow {
  // This name is separate from the card's tools list: the fork-explore row lists the tool
  // fork_agent, yet its fork is named fork_explore.
  std::string tool_name;
  std::string child_kind;
  // The rows hold 1 for fork-dream, 5 for fork-explore and fork-general, and 0 for fork-review.
  // Zero is an expected value in its own right here, not a sign that the fork is absent; absence
  // is std::nullopt in Row.
  std::int64_t max_iterations;
};

// One expected card. The fields are filled by position in Rows(), so a new field has to go in at
// the same place in each row, and swapping two neighbouring strings still compiles.
struct Row {
  std::string path;
  // The key used to look up the loaded card. It can't be worked out from the path:
  // tool-usage/app-tools.md has builtin:bundle:app-tools, goal-mode.md has builtin:mode:goal, and
  // project-graph.md has prompt:profile:project.graph.
  std::string id;
  // Either "bundle" or "mode", or empty for the agent role cards. The tag check relies on that
  // empty value to choose the profile tags.
  std::string type;
  std::string title;
  // The color is listed next to the accent because one doesn't fix the other: indigo goes with
  // #4f46e5 on browser-use but with #6366f1 on scheduler, and emerald also has two colors.
  std::string icon, accent, color;          // all empty: no icon, no visual
  // Compared as a whole map with the result of ScalarData, so a key missing from a row is a claim
  // too. The goal bundle, for example, lists neither protected nor settingsVisible, and the test
  // fails if its card gains one of them.
  std::map<std::string, std::string> data;  // the scalar data keys, rendered
  // Compared as a vector, so the order of the tools has to match the card and not just their set.
  std::vector<std::string> tools;
  // Ids of the cards this one depends on, also in order. The workflow-tools row names project-wiki
  // first and fork-explore second.
  std::vector<std::string> requires_ids;
  // Set for the four fork-* bundles and std::nullopt for the other rows.
  std::optional<ForkRow> fork;
};

// The expected catalogue of bundles, modes and agent roles; the skill cards have their own table
// in the Skills test. Row order doesn't matter to the tests, which look cards up by id. Adding a
// card here also moves the fixed totals further down: the counts by kind, the number of embedded
// files and, for a bundle or mode, the 36 built-in assets and the figures in the expected error
// text.
const std::vector<Row>& Rows() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the reference handed out stays valid and the tests share one table.
  static const std::vector<Row> rows = {
      // BEGIN ROWS
      {"builtin/cards/bundle/debug.md",
       "builtin:bundle:debug",
       "bundle",
       "Debug & Introspection",
       "bug",
       "amber",
       "#d97706",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"workspace.list_agents"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/interface-controls.md",
       "builtin:bundle:interface-controls",
       "bundle",
       "Interface Controls",
       "search",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"interfacemanager.control", "interfacemanager.query_interactions", "workspace.create",
        "workspace.create_agent"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/project-wiki.md",
       "builtin:bundle:project-wiki",
       "bundle",
       "Project Wiki",
       "book-open",
       "green",
       "#16a34a",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"},
        {"settingsProtected", "true"}},
       {"project.wiki_list_cards", "project.wiki_get_card", "project.wiki_get_card_hierarchy",
        "project.wiki_get_concept_tree", "project.wiki_create_card", "project.wiki_edit_card",
        "project.wiki_delete_card", "project.wiki_search_card_content", "project.wiki_validate_card"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tutor.md",
       "builtin:bundle:tutor",
       "bundle",
       "Tutor",
       "graduation-cap",
       "amber",
       "#d97706",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {},
       {"builtin:bundle:interface-controls"},
       std::nullopt},
      {"builtin/cards/bundle/workflow-tools.md",
       "builtin:bundle:workflow-tools",
       "bundle",
       "Workflow Tools",
       "waypoints",
       "violet",
       "#8b5cf6",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"},
        {"modeManaged", "true"}},
       {"workspace.list_agents", "workspace.agent_spawn_assign", "workspace.agent_review", "workspace.agent_terminate",
        "workspace.agent_send_message", "workspace.agent_read_message", "workspace.agent_pause",
        "workspace.agent_resume", "project.wiki_create_map", "project.wiki_create_task_card",
        "project.wiki_set_task_dependencies", "project.wiki_frontier", "project.wiki_set_status",
        "project.wiki_set_map_owner", "project.review_changeset", "project.review_file_content"},
       {"builtin:bundle:project-wiki", "builtin:bundle:fork-explore"},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/app-tools.md",
       "builtin:bundle:app-tools",
       "bundle",
       "App Manager Tools",
       "smartphone",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"appmanager.list", "appmanager.get", "appmanager.invoke", "appmanager.component_list",
        "appmanager.component_get", "appmanager.register", "appmanager.reload"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/browser-crawl.md",
       "builtin:bundle:browser-crawl",
       "bundle",
       "Browser Crawl",
       "spider",
       "teal",
       "#0d9488",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"crawl.start", "crawl.status", "crawl.results", "crawl.cancel", "crawl.handoff"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/browser-tools.md",
       "builtin:bundle:browser-tools",
       "bundle",
       "Browser Tool",
       "globe",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"open_global_browser"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/browser-use.md",
       "builtin:bundle:browser-use",
       "bundle",
       "Browser Use",
       "mouse-pointer-click",
       "indigo",
       "#4f46e5",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"browsermanager.use", "open_global_browser"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/bundle-use.md",
       "builtin:bundle:bundle-use",
       "bundle",
       "Bundle Use",
       "package",
       "teal",
       "#0d9488",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"component_list", "component_snapshot", "component_mount", "component_unmount", "component_set_enabled",
        "project.component_list", "project.component_get", "mcp.list_servers", "mcp.add_server"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/computeruse-tools.md",
       "builtin:bundle:computeruse-tools",
       "bundle",
       "Computer Use Tools",
       "monitor",
       "cyan",
       "#0891b2",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"computeruse.screenshot", "computeruse.capabilities", "computeruse.list_windows", "computeruse.list_displays",
        "computeruse.list_processes", "computeruse.get_window_info", "computeruse.cursor_position",
        "computeruse.list_elements", "computeruse.ocr", "computeruse.setup_ocr", "computeruse.interact",
        "computeruse.stream", "computeruse.clipboard_get", "computeruse.clipboard_set",
        "computeruse.clipboard_get_rich", "computeruse.clipboard_set_rich"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/coordinator-wearable.md",
       "builtin:bundle:coordinator-wearable",
       "bundle",
       "Coordinator Wearable",
       "watch",
       "emerald",
       "#10b981",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"},
        {"devOnly", "true"}},
       {"coordinator_wearable_notify", "coordinator_wearable_call"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/file-tools.md",
       "builtin:bundle:file-tools",
       "bundle",
       "File Tools",
       "file-code",
       "cyan",
       "#0891b2",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"project.grep", "project.glob", "project.read", "project.write", "project.edit", "project.list", "project.rm"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/fork-dream.md",
       "builtin:bundle:fork-dream",
       "bundle",
       "Fork Dream",
       "moon",
       "purple",
       "#9333ea",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "false"}},
       {},
       {},
       ForkRow{"fork_dream", "dreamer", 1}},
      {"builtin/cards/bundle/tool-usage/fork-explore.md",
       "builtin:bundle:fork-explore",
       "bundle",
       "Fork Explore",
       "compass",
       "purple",
       "#9333ea",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"fork_agent"},
       {},
       ForkRow{"fork_explore", "explorer", 5}},
      {"builtin/cards/bundle/tool-usage/fork-general.md",
       "builtin:bundle:fork-general",
       "bundle",
       "Fork General",
       "git-merge",
       "purple",
       "#9333ea",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"fork_agent"},
       {},
       ForkRow{"fork_general", "general", 5}},
      {"builtin/cards/bundle/tool-usage/fork-review.md",
       "builtin:bundle:fork-review",
       "bundle",
       "Fork Review",
       "eye",
       "purple",
       "#9333ea",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"fork_agent"},
       {},
       ForkRow{"fork_review", "reviewer", 0}},
      {"builtin/cards/bundle/tool-usage/git-tools.md",
       "builtin:bundle:git-tools",
       "bundle",
       "Git Tools",
       "git-branch",
       "red",
       "#dc2626",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"project.git_status", "project.git_log", "project.git_diff", "project.git_add", "project.git_commit",
        "project.git_push", "project.git_pull", "project.git_branch", "project.git_checkout"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/goal.md",
       "builtin:bundle:goal",
       "bundle",
       "Goal Tools",
       "flag",
       "amber",
       "#d97706",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"modeManaged", "true"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/image-gen.md",
       "builtin:bundle:image-gen",
       "bundle",
       "Image Generation",
       "image",
       "indigo",
       "#4f46e5",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"image_generate"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/image-recognition.md",
       "builtin:bundle:image-recognition",
       "bundle",
       "Image Recognition",
       "eye",
       "emerald",
       "#059669",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"image_recognize"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/planning.md",
       "builtin:bundle:planning",
       "bundle",
       "Planning Tools",
       "notebook-pen",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"plan_submit", "task_create", "task_update"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/plugin-dev.md",
       "builtin:bundle:plugin-dev",
       "bundle",
       "Plugin Dev",
       "package",
       "purple",
       "#9333ea",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"appmanager.register_project", "appmanager.app_export",    "appmanager.install_local",
        "appmanager.reload_project",   "appmanager.unregister",    "appmanager.retry_cleanup",
        "appmanager.plugin_load",      "appmanager.plugin_unload", "appmanager.dev_generate",
        "appmanager.dev_gate",         "appmanager.sdk_vendor",    "pluginhost.list_plugins",
        "pluginhost.plugin_logs",      "pluginhost.plugin_dom",    "appmanager.callable_info",
        "appmanager.dev_guide",        "appmanager.host_protocol", "appmanager.icon_names",
        "appmanager.open_view",        "appmanager.panel_topology"},
       {"builtin:bundle:app-tools"},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/scheduler.md",
       "builtin:bundle:scheduler",
       "bundle",
       "Scheduler Tools",
       "timer",
       "indigo",
       "#6366f1",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"},
        {"modeManaged", "true"}},
       {"project.wiki_list_timers", "project.wiki_toggle_timer", "project.wiki_trigger_timer_card"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/shell-tools.md",
       "builtin:bundle:shell-tools",
       "bundle",
       "Shell Tools",
       "terminal",
       "slate",
       "#475569",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"project.shell_exec"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/ssh-tools.md",
       "builtin:bundle:ssh-tools",
       "bundle",
       "SSH Tools",
       "server",
       "indigo",
       "#4f46e5",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"sshmanager.host_list", "sshmanager.status_get", "sshmanager.status_list", "sshmanager.session_list",
        "sshmanager.shell_open", "sshmanager.shell_run", "sshmanager.download", "sshmanager.upload"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/video-gen.md",
       "builtin:bundle:video-gen",
       "bundle",
       "Video Generation",
       "video",
       "indigo",
       "#4f46e5",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"video_generate"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/web-search.md",
       "builtin:bundle:web-search",
       "bundle",
       "Web Search",
       "search",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"websearch.search", "websearch.fetch", "websearch.download"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/workbench-attention.md",
       "builtin:bundle:workbench-attention",
       "bundle",
       "Workbench Attention",
       "layout-dashboard",
       "violet",
       "#8b5cf6",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"workbench.attention_report", "workbench.snapshot", "workbench.promote", "workbench.set_pinned",
        "workbench.set_hidden", "workbench.upsert_card", "workbench.set_frozen", "workbench.set_maximized"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/workspace-tools.md",
       "builtin:bundle:workspace-tools",
       "bundle",
       "Workspace Tools",
       "layers",
       "blue",
       "#2563eb",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"}},
       {"workspace.list_project", "workspace.list_agents", "workspace.account"},
       {},
       std::nullopt},
      {"builtin/cards/bundle/tool-usage/worktree.md",
       "builtin:bundle:worktree",
       "bundle",
       "Worktree Sandbox",
       "git-branch",
       "green",
       "#16a34a",
       {{"componentKind", "bundle"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"placement", "tool_guidance"},
        {"protected", "true"},
        {"settingsVisible", "true"},
        {"modeManaged", "true"}},
       {"project.worktree_enter", "project.worktree_list", "project.worktree_get", "project.worktree_agent_bindings"},
       {},
       std::nullopt},
      {"builtin/cards/mode/goal-mode.md",
       "builtin:mode:goal",
       "mode",
       "Goal Mode",
       "target",
       "amber",
       "#d97706",
       {{"componentKind", "mode"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"lifecycleManaged", "true"},
        {"flow", "orchestration"}},
       {"turn_assess", "goal_submit", "goal_card_submit"},
       {"builtin:bundle:goal"},
       std::nullopt},
      {"builtin/cards/mode/memory-mode.md",
       "builtin:mode:memory",
       "mode",
       "Memory Mode",
       "database",
       "cyan",
       "#0891b2",
       {{"componentKind", "mode"}, {"source", "builtin"}, {"storage", "external"}, {"visibility", "component"}},
       {"memory_save", "memory_recall", "memory_dream"},
       {"builtin:bundle:fork-dream"},
       std::nullopt},
      {"builtin/cards/mode/scheduler-mode.md",
       "builtin:mode:scheduler",
       "mode",
       "Scheduler Mode",
       "calendar",
       "indigo",
       "#6366f1",
       {{"componentKind", "mode"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"lifecycleManaged", "true"},
        {"flow", "orchestration"}},
       {},
       {"builtin:bundle:scheduler"},
       std::nullopt},
      {"builtin/cards/mode/workflow-mode.md",
       "builtin:mode:workflow",
       "mode",
       "Workflow Mode",
       "waypoints",
       "violet",
       "#8b5cf6",
       {{"componentKind", "mode"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"lifecycleManaged", "true"},
        {"flow", "orchestration"}},
       {"workflow_plan_submit", "workflow_start", "workflow_stop"},
       {"builtin:bundle:workflow-tools"},
       std::nullopt},
      {"builtin/cards/mode/worktree-mode.md",
       "builtin:mode:worktree",
       "mode",
       "Worktree Mode",
       "git-branch",
       "green",
       "#16a34a",
       {{"componentKind", "mode"},
        {"source", "builtin"},
        {"storage", "external"},
        {"visibility", "component"},
        {"lifecycleManaged", "true"},
        {"placement", "worktree_status"}},
       {"project.worktree_exit"},
       {"builtin:bundle:worktree"},
       std::nullopt},
      {"builtin/cards/agent-roles/app-builder.md",
       "prompt:profile:project.app-builder",
       "",
       "App Builder",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "app-builder"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/coder.md",
       "prompt:profile:project.coder",
       "",
       "Coder",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "coder"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/coordinator.md",
       "prompt:profile:workspace.coordinator",
       "",
       "Coordinator",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "workspace"},
        {"role", "coordinator"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/explorer.md",
       "prompt:profile:project.explorer",
       "",
       "Explorer",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "explorer"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/general.md",
       "prompt:profile:project.general",
       "",
       "General",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "general"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/plugin-agent.md",
       "prompt:profile:workspace.plugin-agent",
       "",
       "Plugin Agent",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "workspace"},
        {"role", "plugin-agent"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/project-graph.md",
       "prompt:profile:project.graph",
       "",
       "Project Graph",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "graph"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/reviewer.md",
       "prompt:profile:project.reviewer",
       "",
       "Reviewer",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "reviewer"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/scout.md",
       "prompt:profile:project.scout",
       "",
       "Scout",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "scout"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      {"builtin/cards/agent-roles/worker.md",
       "prompt:profile:project.worker",
       "",
       "Worker",
       "",
       "",
       "",
       {{"componentKind", "prompt"},
        {"source", "builtin"},
        {"storage", "cardstore"},
        {"visibility", "component"},
        {"placement", "role"},
        {"scope", "project"},
        {"role", "worker"},
        {"priority", "-1000"},
        {"protected", "true"},
        {"editable", "false"},
        {"deletable", "false"}},
       {},
       {},
       std::nullopt},
      // END ROWS
  };
  return rows;
}

// Scalar data values as text; lists and maps are checked through the fields.
std::map<std::string, std::string> ScalarData(const CardData& data) {
  // Keys whose content is checked through the typed fields of CardAsset (Icon, Visual, Tools,
  // Dependencies, Fork). They have to be skipped here because the rows' data maps don't list them;
  // a new structured key belongs in this set as well as in a field check.
  static const std::set<std::string> kStructured = {"icon", "visual", "tools", "requires", "fork"};
  // Rendering to text lets one plain string map describe strings, flags and numbers alike. The
  // kind of a value is not kept: the flag true and the string "true" both come out as true.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : data) {
    if (kStructured.contains(key)) continue;
    // Get yields a pointer that is null when the value holds another kind, so the chain tries one
    // kind after another and the first that fits writes the entry.
    if (const auto* s = value.Get<std::string>()) {
      out[key] = *s;
    } else if (const auto* b = value.Get<bool>()) {
      // Spelled out by hand because std::to_string would turn a bool into 1 or 0, while the rows
      // say "true" and "false".
      out[key] = *b ? "true" : "false";
    } else if (const auto* i = value.Get<zarvo::schema::Int>()) {
      // The cast gives std::to_string one definite integer type to work on. A priority of -1000
      // becomes "-1000", which is how the agent role rows write it.
      out[key] = std::to_string(static_cast<std::int64_t>(*i));
    } else {
      // Any other kind becomes a marker with its type name in angle brackets rather than being
      // dropped. No row holds such a text, so an unexpected list or map shows up as a mismatch in
      // the map comparison, with its key and kind in the output.
      out[key] = "<" + std::string(value.TypeName()) + ">";
    }
  }
  return out;
}

// Loads the embedded cards and indexes them by id. The id sits in CardAsset's Title field; the
// title meant for display is in BuiltinTitle. Each call loads afresh, so the tests don't share
// state through it.
std::map<std::string, CardAsset> CardsById() {
  auto cards = LoadCardAssets();
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be used in a
  // function that returns a map. The streamed text is evaluated only on failure, so error() is not
  // called on a successful load.
  EXPECT_TRUE(cards.has_value()) << cards.error().Text();
  std::map<std::string, CardAsset> out;
  // After a failed load the map stays empty. The failure is already recorded by then, so a test
  // that merely loops over the map still ends up failed.
  if (cards) {
    // The title is passed as an lvalue and copied into the key, which a pair builds before its
    // value, so it is read before the card's contents are moved away. emplace would keep the first
    // of two equal ids, but the loader refuses duplicates, as ARemovedOrDuplicatedCardFailsTheLoad
    // shows.
    for (CardAsset& c : *cards) out.emplace(c.Title, std::move(c));
  }
  return out;
}

// Goes from the table to the cards: each row must have a loaded card that agrees with it in every
// listed field. The opposite direction, cards with no row, is covered by
// EveryCardIsInTheCatalogue.
TEST(BuiltinCardsTest, FrontMatterMatchesTheCatalogue) {
  const auto cards = CardsById();
  for (const Row& row : Rows()) {
    // Adds the row's id to each failure message inside the loop; without it a mismatch would not
    // say which of the 46 rows it came from.
    SCOPED_TRACE(row.id);
    auto it = cards.find(row.id);
    // Has to stop the test, since the iterator is dereferenced next. The first id that isn't found
    // therefore ends the run, and later rows are not compared.
    ASSERT_NE(it, cards.end());
    const CardAsset& c = it->second;
    EXPECT_EQ(c.Path, row.path);
    EXPECT_EQ(c.Type, row.type);
    // This is the display title, such as "App Manager Tools", which need not resemble the id: that
    // card is builtin:bundle:app-tools.
    EXPECT_EQ(c.BuiltinTitle, row.title);
    // The icon is held twice, directly on the card and again inside Visual, and both copies are
    // compared with the same column.
    EXPECT_EQ(c.Icon, row.icon);
    // An empty icon column stands for a card without any visual, as on the agent roles. A visual
    // that merely had empty fields would fail here.
    if (row.icon.empty()) {
      EXPECT_FALSE(c.Visual.has_value());
    } else {
      // Stops the test before the optional is dereferenced in the lines below.
      ASSERT_TRUE(c.Visual.has_value());
      EXPECT_EQ(c.Visual->Icon, row.icon);
      EXPECT_EQ(c.Visual->Accent, row.accent);
      EXPECT_EQ(c.Visual->Color, row.color);
    }
    // Whole-map equality catches missing keys, extra keys and changed values in one step. It also
    // means that scalar entries beyond the row's list, such as an id or a title, may not be left
    // in Data.
    EXPECT_EQ(ScalarData(c.Data), row.data);
    EXPECT_EQ(c.Tools, row.tools);
    EXPECT_EQ(c.Dependencies, row.requires_ids);
    // What a card requires is exposed as Dependencies, and ScalarData leaves out the key
    // "requires". A key spelled "dependencies" must not appear in the front matter data; asking
    // for it by name gives a clearer failure than the map comparison alone.
    EXPECT_FALSE(c.Data.contains("dependencies"));
    // Presence is compared first, so a fork that is declared on just one side fails here.
    EXPECT_EQ(c.Fork.has_value(), row.fork.has_value());
    // Both sides are tested again because the EXPECT above doesn't stop the test. With a fork on
    // one side only, the block is skipped instead of reading an empty optional.
    if (c.Fork && row.fork) {
      EXPECT_EQ(c.Fork->ToolName, row.fork->tool_name);
      EXPECT_EQ(c.Fork->ChildKind, row.fork->child_kind);
      EXPECT_EQ(c.Fork->MaxIterations, row.fork->max_iterations);
      // The wording of the description is free to change without touching the table; only its
      // absence is an error.
      EXPECT_FALSE(c.Fork->Description.empty());
    }
    // Tags follow from the type, so the rows don't repeat them. Debug has type "bundle" and must
    // carry component, builtin, bundle; Coder has an empty type and falls through to component,
    // prompt, profile. The order of the tags counts, as these are vectors.
    const std::vector<std::string> tags =
        row.type == "bundle" ? std::vector<std::string>{"component", "builtin", "bundle"}
        : row.type == "mode" ? std::vector<std::string>{"component", "builtin", "mode"}
                             : std::vector<std::string>{"component", "prompt", "profile"};
    EXPECT_EQ(c.Tags, tags);
    // Body text is not pinned to any wording, but a card made of front matter alone is rejected.
    EXPECT_FALSE(c.Body.empty());
  }
}

// Catches a card that was added to the embedded files without a row here, which the row-driven
// test above can't see.
TEST(BuiltinCardsTest, EveryCardIsInTheCatalogue) {
  std::set<std::string> listed;
  for (const Row& row : Rows()) listed.insert(row.id);
  // The returned map is a temporary, and the range-for keeps it alive for the whole loop, so the
  // references bound to its entries stay valid.
  for (const auto& [id, card] : CardsById()) {
    if (id.starts_with("skill:")) continue;  // checked on their own below
    EXPECT_TRUE(listed.contains(id)) << id;
    // Repeated here so that the rule also reaches a card that has no row yet.
    EXPECT_FALSE(card.Data.contains("dependencies")) << id;
  }
}

// Pins the size of the set per kind. It is the place that notices when a card and its row are
// removed together, which the two comparisons above would both accept.
TEST(BuiltinCardsTest, CountsByKind) {
  const auto cards = CardsById();
  std::map<std::string, int> by_kind;
  for (const auto& [id, card] : cards) {
    // The kind is taken from the id prefix, not from the Type field, which is empty for profiles.
    // operator[] starts a new kind at zero. A card with an unknown prefix lands under "other", an
    // entry the expected map doesn't have, so it fails the comparison even if the total is right.
    by_kind[id.starts_with("builtin:bundle:")   ? "bundle"
            : id.starts_with("builtin:mode:")   ? "mode"
            : id.starts_with("prompt:profile:") ? "profile"
            : id.starts_with("skill:")          ? "skill"
                                                : "other"]++;
  }
  // The total of the kinds below: 31 bundles, 5 modes, 10 profiles and 5 skills make 51.
  EXPECT_EQ(cards.size(), 51u);
  EXPECT_EQ(by_kind, (std::map<std::string, int>{{"bundle", 31}, {"mode", 5}, {"profile", 10}, {"skill", 5}}));
  // The table leaves out the 5 skills, hence 51 - 5 = 46. A row entered twice would pass the
  // lookups by id but raise this number.
  EXPECT_EQ(Rows().size(), 46u);
  // The ids are string views, and the map's default ordering looks up by std::string only, so each
  // one is converted explicitly. The check runs one way: listed ids must be loaded, but a loaded
  // card need not be in the list.
  for (std::string_view id : kBuiltinCardIDs) EXPECT_TRUE(cards.contains(std::string(id))) << id;
}

// Cards and prompts are written in English: no East Asian script or
// full-width form anywhere, except the title markers the chat-title prompt
// must quote exactly. Typographic dashes and arrows are fine.
TEST(BuiltinCardsTest, EveryTextIsInEnglish) {
  // The ranges cover the CJK blocks with kana and Yi, the Hangul syllables, the CJK compatibility
  // ideographs, and the half-width and full-width forms. An em dash (U+2014) or a right arrow
  // (U+2192) lies below U+2E80 and passes, while a full-width comma (U+FF0C) is caught by the last
  // range.
  const auto east_asian = [](char32_t r) {
    return (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7AF) || (r >= 0xF900 && r <= 0xFAFF) ||
           (r >= 0xFF00 && r <= 0xFFEF);
  };
  // Counts the files scanned, so that an empty or shortened embedded set can't pass just because
  // there was nothing to find.
  int files = 0;
  for (const EmbeddedFile& f : EmbeddedAssets()) {
    // A copy of the embedded text, because the markers are cut out of it before the scan.
    std::string text(f.Text);
    // The brackets around these markers are U+3010 and U+3011, inside the first forbidden range,
    // so the markers must go before the scan. They are removed as exact strings; the same brackets
    // around any other word still count as a finding.
    for (const std::string marker : {"【INTENT】", "【/INTENT】"}) {
      // After an erase the following text moves down to the same position, so the search goes on
      // from there and not from one marker length further, which could skip a marker standing
      // right behind. The markers hold no newline, so line numbers still match the file.
      for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.erase(at, marker.size());
      }
    }
    // A set, so a line with several such characters is reported once, and the smallest number,
    // which comes first, is the first line affected.
    std::set<int> lines;
    std::string_view rest = text;
    // The for header has no step: the scan moves on by cutting decoded bytes off the front of
    // rest, and ends when nothing remains. Line numbers start at 1, as editors show them.
    for (int line = 1; !rest.empty();) {
      const auto [rune, size] = zarvo::base::DecodeRune(rest);
      if (east_asian(rune)) lines.insert(line);
      if (rune == '\n') ++line;
      // Moves on by the encoded length and not by one byte, so the next decode starts at the next
      // character.
      rest.remove_prefix(static_cast<std::size_t>(size));
    }
    // The message reads the first element of the set, which is valid because the streamed part is
    // evaluated only when the check fails, that is, when the set is not empty.
    EXPECT_TRUE(lines.empty()) << f.Path << ": " << lines.size() << " lines, the first " << *lines.begin();
    ++files;
  }
  // This is every embedded file and not just the cards, so it is larger than the 51 of
  // CountsByKind. Adding an asset of any sort changes it.
  EXPECT_EQ(files, 63);
}

// Covers the narrower view that leaves out profiles and skills: 31 bundles and 5 modes give the 36
// below.
TEST(BuiltinCardsTest, BuiltinAssetsAreTheListedBundlesAndModes) {
  auto builtin = LoadBuiltinAssets();
  ASSERT_TRUE(builtin.has_value()) << builtin.error().Text();
  // Must stop the test on a mismatch, as front() and back() on an empty list are undefined.
  ASSERT_EQ(builtin->size(), 36u);
  // The two ends fit an order by id. In order of path, as the bundles stand in Rows(), debug would
  // be first, because its file lies directly in bundle/ and app-tools lies in bundle/tool-usage/.
  EXPECT_EQ(builtin->front().Title, "builtin:bundle:app-tools");
  EXPECT_EQ(builtin->back().Title, "builtin:mode:worktree");
}

// The embedded tree with one listed card removed, or one card copied under
// a second path, no longer loads.
TEST(BuiltinCardsTest, ARemovedOrDuplicatedCardFailsTheLoad) {
  // Both halves of the test start from this copy of the embedded list and hand the loaders an
  // altered one, so the embedded set itself is untouched.
  std::vector<EmbeddedFile> files(EmbeddedAssets().begin(), EmbeddedAssets().end());
  std::vector<EmbeddedFile> missing;
  for (const EmbeddedFile& f : files) {
    if (f.Path != "builtin/cards/bundle/debug.md") missing.push_back(f);
  }
  // Proves that exactly one file was left out. If the path of the debug card changed, the filter
  // would remove nothing and the test would stop here instead of misjudging the loader.
  ASSERT_EQ(missing.size() + 1, files.size());
  auto short_list = LoadBuiltinAssets(missing);
  ASSERT_FALSE(short_list.has_value());
  // The whole message is pinned: 36 cards are wanted and one is gone, so 35 are counted. Both
  // numbers have to follow when a bundle or mode is added.
  EXPECT_EQ(short_list.error().Text(), "builtin card assets=35 want=36");

  std::vector<EmbeddedFile> doubled = files;
  // The result is dereferenced without comparing it to end(), which the ASSERT on the sizes above
  // allows: it has shown that one file has this path. The reference points into files, not into
  // doubled, so the push_back below can't invalidate it.
  const EmbeddedFile& debug = *std::find_if(
      files.begin(), files.end(), [](const EmbeddedFile& f) { return f.Path == "builtin/cards/bundle/debug.md"; });
  // New path, same text. The copy therefore carries the same id in its front matter, and the id is
  // the one thing that clashes.
  doubled.push_back({"builtin/cards/bundle/zz-debug-copy.md", debug.Text});
  // This half goes through the loader for all cards, the one CardsById uses, whereas the half
  // above tests the loader for bundles and modes.
  auto duplicate = LoadCardAssets(doubled);
  ASSERT_FALSE(duplicate.has_value());
  // The message names the id that is shared, not either of the two paths.
  EXPECT_EQ(duplicate.error().Text(), "duplicate card asset id \"builtin:bundle:debug\"");
}

// Checks the skills through two views at once: LoadSkillAssets, which titles them by bare name,
// and the general card set, where the same skill has the prefix "skill:" on its id.
TEST(BuiltinCardsTest, Skills) {
  struct SkillRow {
    std::string name;
    std::vector<std::string> raw_keys;  // extra front matter keys other code reads from the raw text
  };
  // Listed in the order in which LoadSkillAssets returns them, since the loop pairs the two by
  // index. A new skill has to be put in at its place in that order, not just added at the end.
  const std::vector<SkillRow> rows = {
      {"design-taste", {"context: inline"}},
      {"plan-module",
       {"module-kind: plan", "allowed-tools:", "  - project.read", "  - project.grep", "  - project.list",
        "  - project.glob", "  - project.search", "  - explore", "  - plan_submit", "  - ask_user"}},
      {"plugin-builder", {"context: inline"}},
      {"skill-creator", {"arguments:", "  - name", "  - description", "  - body", "  - allowed_tools", "  - context"}},
      {"zarvo-app-builder", {"context: inline"}},
  };
  auto skills = LoadSkillAssets();
  ASSERT_TRUE(skills.has_value()) << skills.error().Text();
  // Stops on a different count, so that indexing the loaded list with the table's index stays in
  // range.
  ASSERT_EQ(skills->size(), rows.size());
  const auto cards = CardsById();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const SkillAsset& s = (*skills)[i];
    EXPECT_EQ(s.Title, rows[i].name);
    EXPECT_FALSE(s.Body.empty());
    // The newline on both sides makes this a match of a complete line, indentation included: "  -
    // plan" would not be satisfied by "  - plan_submit". List entries are looked up one by one, so
    // their order and the key they stand under are not checked.
    for (const std::string& key : rows[i].raw_keys) EXPECT_NE(s.Raw.find("\n" + key + "\n"), std::string::npos) << key;
    // at() throws if the skill is missing from the card set, so the test fails there instead of
    // going on with an empty card.
    const CardAsset& c = cards.at("skill:" + rows[i].name);
    EXPECT_EQ(c.Type, "skill");
    EXPECT_EQ(c.BuiltinTitle, rows[i].name);  // from "name"
    EXPECT_EQ(c.Path, "builtin/cards/skills/" + rows[i].name + ".md");
    // ASSERT, because the next line reads the same key with at().
    ASSERT_TRUE(c.Data.contains("description"));
    EXPECT_FALSE(c.Data.at("description").Get<std::string>()->empty());
    // The leading newline ties the key to the start of a line, and the space after the colon asks
    // for something on the same line. The text itself is not compared.
    EXPECT_NE(s.Raw.find("\nwhen_to_use: "), std::string::npos);
  }
}

// Looks at the typed view of the agent role cards, in which scope, role and priority are fields of
// their own. One card is checked in full, and the two ends of the list stand for its order.
TEST(BuiltinCardsTest, PromptProfiles) {
  auto prompts = BuiltinPromptCards();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().Text();
  ASSERT_EQ(prompts->size(), 10u);
  // The index is fixed, so this also says that coder comes second. The size check above keeps the
  // access in range.
  const BuiltinPromptCard& coder = (*prompts)[1];
  EXPECT_EQ(coder.Title, "prompt:profile:project.coder");
  EXPECT_EQ(coder.BuiltinTitle, "Coder");
  EXPECT_EQ(coder.Scope, "project");
  EXPECT_EQ(coder.Role, "coder");
  // A number here, whereas the catalogue row compares the same value as the text "-1000" after
  // rendering.
  EXPECT_EQ(coder.Priority, -1000);
  EXPECT_FALSE(coder.Body.empty());
  // First and last again fit an order by id: all project.* profiles come before workspace.*, which
  // leaves workspace.plugin-agent at the end. In order of path, worker would be last.
  EXPECT_EQ((*prompts)[0].Title, "prompt:profile:project.app-builder");
  EXPECT_EQ((*prompts)[9].Title, "prompt:profile:workspace.plugin-agent");
}

// Checks both the order and the naming of the mode view. On these cards Title is the display title
// and the id is in CardID, unlike CardAsset and BuiltinPromptCard, where Title holds the id.
TEST(BuiltinCardsTest, ModesSortedByName) {
  auto modes = BuiltinModeCards();
  ASSERT_TRUE(modes.has_value()) << modes.error().Text();
  std::vector<std::string> names, titles;
  for (const BuiltinModeCard& m : *modes) {
    names.push_back(m.Name);
    titles.push_back(m.Title);
    // The name is the id without its prefix: goal belongs to builtin:mode:goal, although the file
    // is called goal-mode.md.
    EXPECT_EQ(m.CardID, "builtin:mode:" + m.Name);
    EXPECT_FALSE(m.Icon.empty());
  }
  // The two lists are collected in the same pass, so comparing both in order also ties each name
  // to its title.
  EXPECT_EQ(names, (std::vector<std::string>{"goal", "memory", "scheduler", "workflow", "worktree"}));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Goal Mode", "Memory Mode", "Scheduler Mode", "Workflow Mode", "Worktree Mode"}));
}

// Exercises how a typed name and its arguments are resolved to a bundle, and what is left of the
// arguments afterwards.
TEST(ResolveBuiltinBundleTest, Table) {
  struct Case {
    // Name and args are the input; id and rest are what must come back. Without a match both
    // results are expected to be empty, so the arguments are not handed back in that case.
    std::string name, args, id, rest;
    bool matched;
  };
  // A bundle name may be split between name and args. "web" with "search foo bar" uses up "search"
  // and leaves "foo bar", while "websearch" with "foo" is already complete and leaves "foo".
  // Letter case, outer spaces and the choice of hyphen, underscore or no separator make no
  // difference to the name, but the rest keeps its case, as in "what calls Save". An empty name
  // never matches here, even if args alone would name a bundle.
  const std::vector<Case> cases = {
      {"web", "search foo bar", "builtin:bundle:web-search", "foo bar", true},
      {"websearch", "foo", "builtin:bundle:web-search", "foo", true},
      {"fork", "explore what calls Save", "builtin:bundle:fork-explore", "what calls Save", true},
      {"file_tools", "", "builtin:bundle:file-tools", "", true},
      {"File-Tools", " x ", "builtin:bundle:file-tools", "x", true},
      {" Image ", "Generation a red fox", "builtin:bundle:image-gen", "a red fox", true},  // by display title
      {"SSH", "tools", "builtin:bundle:ssh-tools", "", true},
      {"goal", "", "builtin:bundle:goal", "", true},  // bundles only, never the mode
      {"nothing", "here", "", "", false},
      {"", "web search", "", "", false},
  };
  for (const Case& c : cases) {
    // Each case is a fresh call with nothing carried over. The checks are EXPECTs, so one wrong
    // case doesn't hide the others, and the name is enough to identify a case because no two cases
    // share one.
    const BundleMatch m = ResolveBuiltinBundle(c.name, c.args);
    EXPECT_EQ(m.Matched, c.matched) << c.name;
    EXPECT_EQ(m.CardID, c.id) << c.name;
    EXPECT_EQ(m.Rest, c.rest) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agentkit
