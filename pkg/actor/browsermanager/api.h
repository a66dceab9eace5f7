// What other code may use of the browser instance registry: its service
// name, call ids and event kind. The records are the catalogue's
// (pkg/domain/gen/browser.h, browser_cookie.h).
#pragma once

#include <string_view>

namespace quillnest::browsermanager {

inline constexpr std::string_view kServiceName = "browsermanager";
inline constexpr std::string_view kActorType = "browsermanager";
inline constexpr std::string_view kStorePrefix = "browsermanager";

inline constexpr std::string_view kCallList = "browsermanager.list";
inline constexpr std::string_view kCallGet = "browsermanager.get";
inline constexpr std::string_view kCallCreate = "browsermanager.create";
inline constexpr std::string_view kCallUpdate = "browsermanager.update";
inline constexpr std::string_view kCallRemove = "browsermanager.remove";
inline constexpr std::string_view kCallNavigate = "browsermanager.navigate";
inline constexpr std::string_view kCallOpen = "browsermanager.open";
inline constexpr std::string_view kCallOpenGlobal = "browsermanager.open_global";
inline constexpr std::string_view kCallSyncInstance = "browsermanager.sync_instance";
inline constexpr std::string_view kCallInternalUpdateState = "browsermanager.internal_update_state";
inline constexpr std::string_view kCallInternalRemove = "browsermanager.internal_remove";
inline constexpr std::string_view kCallInternalCreate = "browsermanager.internal_create";
inline constexpr std::string_view kCallInternalClose = "browsermanager.internal_close";
inline constexpr std::string_view kCallUse = "browsermanager.use";
inline constexpr std::string_view kCallExportCookies = "browsermanager.export_cookies";
inline constexpr std::string_view kCallImportCookies = "browsermanager.import_cookies";

inline constexpr std::string_view kEventKind = "browser_manager_event";
inline constexpr std::string_view kComponentInstances = "Instances";

// Kinds of a "browser_manager_event".
inline constexpr std::string_view kEventCreated = "created";
inline constexpr std::string_view kEventCreateFailed = "create_failed";
inline constexpr std::string_view kEventUpdated = "updated";
inline constexpr std::string_view kEventRemoved = "removed";
inline constexpr std::string_view kEventNavigated = "navigated";
inline constexpr std::string_view kEventOpened = "opened";
inline constexpr std::string_view kEventOpenFailed = "open_failed";
inline constexpr std::string_view kEventOpenGlobal = "open_global";

}  // namespace quillnest::browsermanager
