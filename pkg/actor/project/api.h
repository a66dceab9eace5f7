// What other code may use of the project actor: the ids of its calls and
// the kinds of the events it sends. Another actor reaches the project only
// through these calls.
#pragma once

#include <string_view>

namespace quillnest::project {

// Call ids of the project's own calls, the card calls and the file calls.
inline constexpr std::string_view kCallInfo = "project.info";
inline constexpr std::string_view kCallSyncRoots = "project.sync_roots";
inline constexpr std::string_view kCallGraphGet = "project.graph_get";
inline constexpr std::string_view kCallGraphConceptGet = "project.graph_concept_get";
inline constexpr std::string_view kCallGraphSave = "project.graph_save";
inline constexpr std::string_view kCallGetOpenCards = "project.wiki_get_open_cards";
inline constexpr std::string_view kCallSaveOpenCards = "project.wiki_save_open_cards";
inline constexpr std::string_view kCallOpenCard = "project.wiki_open_card";
inline constexpr std::string_view kCallCloseCard = "project.wiki_close_card";
inline constexpr std::string_view kCallGetStarred = "project.wiki_get_starred";
inline constexpr std::string_view kCallSetStarred = "project.wiki_set_starred";
inline constexpr std::string_view kCallSpawnAgent = "project.spawn_agent";
inline constexpr std::string_view kCallNoGitModeGet = "project.no_git_mode_get";
inline constexpr std::string_view kCallNoGitModeSet = "project.no_git_mode_set";
inline constexpr std::string_view kCallDefaultBundlesGet = "project.default_bundles_get";
inline constexpr std::string_view kCallDefaultBundlesSet = "project.default_bundles_set";
inline constexpr std::string_view kCallTimerCheck = "project.timer_check";
inline constexpr std::string_view kCallList = "project.list";
inline constexpr std::string_view kCallRead = "project.read";
inline constexpr std::string_view kCallReadBase64 = "project.read_base64";
inline constexpr std::string_view kCallReadChunk = "project.read_chunk";
inline constexpr std::string_view kCallWrite = "project.write";
inline constexpr std::string_view kCallEdit = "project.edit";
inline constexpr std::string_view kCallRm = "project.rm";
inline constexpr std::string_view kCallArchiveExport = "project.archive_export";
inline constexpr std::string_view kCallArchiveImport = "project.archive_import";
inline constexpr std::string_view kCallGlob = "project.glob";
inline constexpr std::string_view kCallGrep = "project.grep";
inline constexpr std::string_view kCallWikiFrontier = "project.wiki_frontier";
inline constexpr std::string_view kCallShellExec = "project.shell_exec";
inline constexpr std::string_view kCallWorktreeCopy = "project.worktree_copy";
inline constexpr std::string_view kCallSetProtectedFiles = "project.set_protected_files";
inline constexpr std::string_view kCallWikiValidateCard = "project.wiki_validate_card";
inline constexpr std::string_view kCallTaskValidateOutputs = "project.task_validate_outputs";
inline constexpr std::string_view kCallWikiListCards = "project.wiki_list_cards";
inline constexpr std::string_view kCallWikiSearchCardContent = "project.wiki_search_card_content";
inline constexpr std::string_view kCallWikiGetCardHierarchy = "project.wiki_get_card_hierarchy";
inline constexpr std::string_view kCallWikiGetCard = "project.wiki_get_card";
inline constexpr std::string_view kCallWikiGetCardsBatch = "project.wiki_get_cards_batch";
inline constexpr std::string_view kCallWikiGetConceptTree = "project.wiki_get_concept_tree";
inline constexpr std::string_view kCallWikiCreateCard = "project.wiki_create_card";
inline constexpr std::string_view kCallWikiEditCard = "project.wiki_edit_card";
inline constexpr std::string_view kCallWikiDeleteCard = "project.wiki_delete_card";

// Event kinds, registered before every call.
inline constexpr std::string_view kEventFileChanged = "file_changed";
// The kind of a "file_changed" event whose path is a folder: more of its
// entries changed in a burst than are told one by one; read it again.
inline constexpr std::string_view kFileChangedFolder = "folder";
inline constexpr std::string_view kEventCardChanged = "card_changed";
inline constexpr std::string_view kEventGraphChanged = "graph_changed";

}  // namespace quillnest::project
