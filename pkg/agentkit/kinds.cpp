// The built-in agent kinds' base configurations.
#include "pkg/agentkit/kinds.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/version/buildinfo.h"

namespace quillnest::agentkit {
namespace {

// Builds the fixed table of agent kinds: each entry starts from Kind, which fills identity, flags
// and role prompt, and then gets its bundles, auto-allowed tools and limits. Bundles turns short
// names into full ids, so "planning" becomes "builtin:bundle:planning". The tool lists are joined
// from shared constant arrays, and fresh vectors are returned on each call. One entry depends on
// the build: the coordinator gains a bundle when the dev flag is set.
std::vector<std::string> Bundles(std::initializer_list<std::string_view> names) {
  std::vector<std::string> ids;
  ids.reserve(names.size());
  for (std::string_view n : names) ids.push_back("builtin:bundle:" + std::string(n));
  return ids;
}

// An empty role key leaves RolePromptRef as the struct sets it by default, so the kind carries no
// role prompt reference from here.
domain::AgentKindConfig Kind(std::string_view kind, std::string_view display_name, bool user_creatable,
                             bool system_managed, std::string_view role_key) {
  domain::AgentKindConfig c;
  c.Kind = kind;
  c.DisplayName = display_name;
  c.UserCreatable = user_creatable;
  c.SystemManaged = system_managed;
  if (!role_key.empty())
    c.RolePromptRef = domain::PromptRef{.Kind = "profile", .Key = std::string(role_key), .Placement = ""};
  return c;
}

// Writes and commits through the coder's tool surface; app-builder and
// general share the first two. A shell, a removal or a push is never run
// without asking, whatever a kind lists (the permission decision ignores
// such entries), so none is listed. Constant arrays, not vectors: the
// tables are read by agents' background tasks, which may still run while
// the process exits and destroys its statics.
constexpr std::string_view kEdits[] = {"project.write", "project.edit"};
// These stay apart from kEdits because app-builder takes the edits without the git writes, while
// coder and general take both.
constexpr std::string_view kGitWrites[] = {"project.git_add", "project.git_commit", "project.git_pull",
                                           "project.git_branch"};

std::vector<std::string> Strings(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// The first list is taken by value, so a temporary passed in is moved and extended rather than
// copied. This overload serves the constant arrays and the next one serves string vectors; the
// element type picks between them.
std::vector<std::string> Concat(std::vector<std::string> a, std::span<const std::string_view> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The order of the entries below is the order callers receive.
std::vector<domain::AgentKindConfig> BaseKindConfigs(bool dev_build) {
  std::vector<domain::AgentKindConfig> out;
  // Ten matches the number of kinds added below, so no reference from emplace_back is invalidated
  // by growth. Beyond ten the vector may reallocate, and a reference held from an earlier entry
  // would then dangle; each one here is used only before the next kind is added.
  out.reserve(10);

  auto& coder = out.emplace_back(Kind("coder", "Coder", true, false, "project.coder"));
  coder.DefaultBundleIDs = Bundles({"project-wiki", "file-tools", "shell-tools", "git-tools", "planning",
                                    "fork-explore", "fork-review", "fork-general"});
  // Gives eleven names in order: two edits, four git writes, then the five task and fork tools.
  coder.AutoAllowTools =
      Concat(Concat(Strings(kEdits), kGitWrites),
             std::vector<std::string>{"task_create", "task_update", "fork_explore", "fork_review", "fork_general"});
  coder.SkillIDs = {"plan-module"};

  auto& reviewer = out.emplace_back(Kind("reviewer", "Reviewer", false, true, "project.reviewer"));
  reviewer.DefaultBundleIDs = Bundles({"project-wiki", "file-tools", "git-tools", "workspace-tools"});

  auto& plugin = out.emplace_back(Kind("plugin", "Plugin", false, true, "workspace.plugin-agent"));
  plugin.DefaultBundleIDs = Bundles({"workspace-tools"});

  auto& app_builder = out.emplace_back(Kind("app-builder", "App Builder", false, true, "project.app-builder"));
  app_builder.DefaultBundleIDs = Bundles({"project-wiki", "file-tools", "shell-tools", "git-tools", "worktree",
                                          "workspace-tools", "app-tools", "planning", "image-gen", "video-gen"});
  app_builder.AutoAllowTools = Strings(kEdits);

  auto& explorer = out.emplace_back(Kind("explorer", "Explorer", false, true, "project.explorer"));
  explorer.DefaultBundleIDs = Bundles({"project-wiki", "file-tools", "git-tools", "workspace-tools"});

  auto& general = out.emplace_back(Kind("general", "General", false, true, "project.general"));
  general.DefaultBundleIDs = Bundles({"project-wiki", "file-tools", "shell-tools", "git-tools", "worktree",
                                      "workspace-tools", "planning", "web-search"});
  general.AutoAllowTools = Concat(Strings(kEdits), kGitWrites);

  // The dreamer consolidates memory on its own: no role prompt, no bundles.
  out.push_back(Kind("dreamer", "Dreamer", false, true, ""));

  // The only kind that is both user-creatable and system-managed.
  auto& coordinator = out.emplace_back(Kind("coordinator", "Coordinator", true, true, "workspace.coordinator"));
  coordinator.DefaultBundleIDs = Bundles({"workspace-tools", "interface-controls", "browser-tools", "computeruse-tools",
                                          "web-search", "workbench-attention"});
  // Written with its full prefix because it bypasses Bundles; a short name here would not have the
  // form of the other ids.
  if (dev_build) coordinator.DefaultBundleIDs.push_back("builtin:bundle:coordinator-wearable");

  auto& worker = out.emplace_back(Kind("worker", "Worker", false, true, "project.worker"));
  worker.DefaultBundleIDs =
      Bundles({"file-tools", "project-wiki", "shell-tools", "git-tools", "fork-explore", "web-search"});
  // Worker and scout are the only kinds that set a turn limit here; the others keep the default of
  // the config struct.
  worker.MaxTurns = 200;

  auto& scout = out.emplace_back(Kind("scout", "Scout", false, true, "project.scout"));
  scout.DefaultBundleIDs =
      Bundles({"project-wiki", "file-tools", "git-tools", "web-search", "browser-crawl", "fork-explore"});
  scout.MaxTurns = 100;

  return out;
}

// Takes the flag from the running build, while the overload above lets a caller ask for either
// table whatever the build is.
std::vector<domain::AgentKindConfig> BaseKindConfigs() { return BaseKindConfigs(version::IsDev()); }

}  // namespace quillnest::agentkit
