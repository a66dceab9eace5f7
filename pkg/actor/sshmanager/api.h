// What other code may use of the SSH manager: its service name, call ids
// and event kind. The records are the catalogue's
// (pkg/domain/gen/sshmanager_part*.h, sshmanager_view.h).
#pragma once

#include <string_view>

namespace quillnest::sshmanager {

// The service name, store prefix and document name hold the same text but are separate constants,
// so a user should pick the one for its purpose; changing one leaves the other two as they were.
inline constexpr std::string_view kServiceName = "sshmanager";
inline constexpr std::string_view kStorePrefix = "sshmanager";
inline constexpr std::string_view kDocumentName = "sshmanager";

// Each call id is the service name, a dot and the action, written out in full. Nothing derives
// them from kServiceName, so a new service name has to be repeated in each id below. They are
// views of string literals, which live as long as the program, so they may be kept without
// copying.
inline constexpr std::string_view kCallHostList = "sshmanager.host_list";
inline constexpr std::string_view kCallHostCreate = "sshmanager.host_create";
inline constexpr std::string_view kCallHostUpdate = "sshmanager.host_update";
inline constexpr std::string_view kCallHostRemove = "sshmanager.host_remove";
inline constexpr std::string_view kCallFolderCreate = "sshmanager.folder_create";
inline constexpr std::string_view kCallFolderRename = "sshmanager.folder_rename";
inline constexpr std::string_view kCallFolderReorder = "sshmanager.folder_reorder";
inline constexpr std::string_view kCallFolderRemove = "sshmanager.folder_remove";
inline constexpr std::string_view kCallSessionList = "sshmanager.session_list";
inline constexpr std::string_view kCallShellOpen = "sshmanager.shell_open";
inline constexpr std::string_view kCallShellClose = "sshmanager.shell_close";
inline constexpr std::string_view kCallShellInput = "sshmanager.shell_input";
inline constexpr std::string_view kCallShellResize = "sshmanager.shell_resize";
inline constexpr std::string_view kCallShellStream = "sshmanager.shell_stream";
inline constexpr std::string_view kCallFileList = "sshmanager.file_list";
inline constexpr std::string_view kCallFileRead = "sshmanager.file_read";
inline constexpr std::string_view kCallFileWrite = "sshmanager.file_write";
// An id separate from kCallFileWrite: the encoding is picked by the call made.
inline constexpr std::string_view kCallFileWriteBase64 = "sshmanager.file_write_base64";
inline constexpr std::string_view kCallFileMkdir = "sshmanager.file_mkdir";
inline constexpr std::string_view kCallFileDelete = "sshmanager.file_delete";
inline constexpr std::string_view kCallFileRename = "sshmanager.file_rename";
inline constexpr std::string_view kCallFileChmod = "sshmanager.file_chmod";
inline constexpr std::string_view kCallFileDownload = "sshmanager.file_download";
inline constexpr std::string_view kCallArchiveExport = "sshmanager.archive_export";
inline constexpr std::string_view kCallArchiveImport = "sshmanager.archive_import";
// Differs from kCallFileDownload, whose id is "sshmanager.file_download"; the two are easy to mix
// up and the compiler accepts either.
inline constexpr std::string_view kCallDownload = "sshmanager.download";
inline constexpr std::string_view kCallUpload = "sshmanager.upload";
inline constexpr std::string_view kCallStatusGet = "sshmanager.status_get";
inline constexpr std::string_view kCallStatusList = "sshmanager.status_list";
inline constexpr std::string_view kCallCommandList = "sshmanager.command_list";
inline constexpr std::string_view kCallCommandCreate = "sshmanager.command_create";
inline constexpr std::string_view kCallCommandUpdate = "sshmanager.command_update";
inline constexpr std::string_view kCallCommandRemove = "sshmanager.command_remove";
inline constexpr std::string_view kCallHistoryList = "sshmanager.history_list";
// Not the same call as kCallShellRun below, which has the id "sshmanager.shell_run".
inline constexpr std::string_view kCallExec = "sshmanager.exec";
inline constexpr std::string_view kCallShellRun = "sshmanager.shell_run";
inline constexpr std::string_view kCallTunnelOpen = "sshmanager.tunnel_open";
inline constexpr std::string_view kCallTunnelClose = "sshmanager.tunnel_close";
inline constexpr std::string_view kCallTunnelList = "sshmanager.tunnel_list";
inline constexpr std::string_view kCallHostKeyGet = "sshmanager.host_key_get";
inline constexpr std::string_view kCallHostKeyTrust = "sshmanager.host_key_trust";

// Event names follow another pattern than call ids: they have no "sshmanager." in front, and this
// one spells the name with an underscore between "ssh" and "manager". Code that sorts messages by
// the call prefix will therefore not match them.
inline constexpr std::string_view kEventSshManager = "ssh_manager_event";
inline constexpr std::string_view kEventOpenSession = "open_session";
inline constexpr std::string_view kEventCloseSession = "close_session";

}  // namespace quillnest::sshmanager
