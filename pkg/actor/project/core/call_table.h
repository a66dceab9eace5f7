// The project actor's call table: every call the actor may offer, in the
// order it registers them, with the options each is registered with.
//
// A row is registered only once its handler exists (a public call is also a
// model's tool, so an empty handler is never offered). Each package of the
// project supplies the handlers of its rows; the start walks the table in
// order and registers the rows that have one.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "wendrel/actor/kinds.h"

namespace quillnest::project {

struct CallRow {
  std::string_view id;
  wendrel::actor::Visibility visibility;
  std::string_view effect;  // empty: registered without an effect class
  std::string_view label;   // names the call in a failed start's error
};

// All rows, in registration order.
std::span<const CallRow> CallTable();

// The row of `id`; null when the table has none.
const CallRow* FindCall(std::string_view id);

// The start's steps that lie between rows: the file watcher starts after
// the row of kCallWatchFile, the domain is exposed to the children after the
// row of kCallLastBeforeExpose, the first tick is armed after the last row.
inline constexpr std::string_view kCallWatchFile = "project.watch_file";
inline constexpr std::string_view kCallLastBeforeExpose = "project.review_changeset_clear";

// Call ids this package's handlers answer.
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
inline constexpr std::string_view kEventCardChanged = "card_changed";
inline constexpr std::string_view kEventGraphChanged = "graph_changed";

}  // namespace quillnest::project
