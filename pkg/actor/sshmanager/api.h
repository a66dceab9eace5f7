// What other code may use of the SSH manager: its service name, call ids
// and event kind. The records are the catalogue's
// (pkg/domain/gen/sshmanager_part*.h, sshmanager_view.h).
#pragma once

#include <string_view>

namespace quillnest::sshmanager {

inline constexpr std::string_view kServiceName = "sshmanager";
inline constexpr std::string_view kStorePrefix = "sshmanager";
inline constexpr std::string_view kDocumentName = "sshmanager";

inline constexpr std::string_view kCallHostList = "sshmanager.host_list";
inline constexpr std::string_view kCallHostCreate = "sshmanager.host_create";
inline constexpr std::string_view kCallHostUpdate = "sshmanager.host_update";
inline constexpr std::string_view kCallHostRemove = "sshmanager.host_remove";
inline constexpr std::string_view kCallFolderCreate = "sshmanager.folder_create";
inline constexpr std::string_view kCallFolderRename = "sshmanager.folder_rename";
inline constexpr std::string_view kCallFolderReorder = "sshmanager.folder_reorder";
inline constexpr std::string_view kCallFolderRemove = "sshmanager.folder_remove";
inline constexpr std::string_view kCallStatusGet = "sshmanager.status_get";
inline constexpr std::string_view kCallStatusList = "sshmanager.status_list";
inline constexpr std::string_view kCallCommandList = "sshmanager.command_list";
inline constexpr std::string_view kCallCommandCreate = "sshmanager.command_create";
inline constexpr std::string_view kCallCommandUpdate = "sshmanager.command_update";
inline constexpr std::string_view kCallCommandRemove = "sshmanager.command_remove";
inline constexpr std::string_view kCallHistoryList = "sshmanager.history_list";
inline constexpr std::string_view kCallExec = "sshmanager.exec";

inline constexpr std::string_view kEventSshManager = "ssh_manager_event";

}  // namespace quillnest::sshmanager
