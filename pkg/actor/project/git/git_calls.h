// The ids of the project's git calls and the texts of their repository
// choice.
#pragma once

#include <string_view>

namespace quillnest::project {

inline constexpr std::string_view kCallGitStatus = "project.git_status";
inline constexpr std::string_view kCallGitLog = "project.git_log";
inline constexpr std::string_view kCallGitDiff = "project.git_diff";
inline constexpr std::string_view kCallGitAdd = "project.git_add";
inline constexpr std::string_view kCallGitCommit = "project.git_commit";
inline constexpr std::string_view kCallGitPush = "project.git_push";
inline constexpr std::string_view kCallGitPull = "project.git_pull";
inline constexpr std::string_view kCallGitBranch = "project.git_branch";
inline constexpr std::string_view kCallGitCheckout = "project.git_checkout";
inline constexpr std::string_view kCallGitReset = "project.git_reset";
inline constexpr std::string_view kCallGitStashSave = "project.git_stash_save";
inline constexpr std::string_view kCallGitStashPop = "project.git_stash_pop";
inline constexpr std::string_view kCallGitStashList = "project.git_stash_list";
inline constexpr std::string_view kCallGitStashDrop = "project.git_stash_drop";
inline constexpr std::string_view kCallGitRemoteList = "project.git_remote_list";
inline constexpr std::string_view kCallGitRemoteAdd = "project.git_remote_add";
inline constexpr std::string_view kCallGitRemoteRemove = "project.git_remote_remove";
inline constexpr std::string_view kCallGitBlame = "project.git_blame";
inline constexpr std::string_view kCallGitConfigGet = "project.git_config_get";
inline constexpr std::string_view kCallGitConfigSet = "project.git_config_set";

// The `Repo` value that asks for the project's main root.
inline constexpr std::string_view kRepoMain = "main";

namespace msg {
inline constexpr std::string_view kRepoMainRestricted =
    "{}: repo \"main\" is restricted to root agents (caller is a spawned child of {})";
inline constexpr std::string_view kUnknownRepo = "{}: unknown Repo {} (want \"\" or \"main\")";
}  // namespace msg

}  // namespace quillnest::project
