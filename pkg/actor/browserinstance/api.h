// What other code may use of a browser instance actor: its type name, its
// call ids, and the window operator seam every browser caller goes through.
// The records are the catalogue's (pkg/domain/gen/browser.h,
// browser_cookie.h).
#pragma once

#include <string_view>

#include "pkg/actor/browserinstance/operator/operator.h"

namespace quillnest::browserinstance {

inline constexpr std::string_view kActorType = "browserinstance";

inline constexpr std::string_view kCallStatus = "browserinstance.status";
inline constexpr std::string_view kCallUpdateState = "browserinstance.update_state";
inline constexpr std::string_view kCallNavigate = "browserinstance.navigate";
inline constexpr std::string_view kCallSync = "browserinstance.sync";
inline constexpr std::string_view kCallOpen = "browserinstance.open";
inline constexpr std::string_view kCallClose = "browserinstance.close";
inline constexpr std::string_view kCallRemove = "browserinstance.remove";
inline constexpr std::string_view kCallExportCookies = "browserinstance.export_cookies";
inline constexpr std::string_view kCallImportCookies = "browserinstance.import_cookies";

// The registry this actor reports applied configurations to.
inline constexpr std::string_view kManagerService = "browsermanager";
inline constexpr std::string_view kCallManagerSyncInstance = "browsermanager.sync_instance";

// The Mode of an instance shown as a view inside the desktop's main window,
// whose window the desktop owns.
inline constexpr std::string_view kModeTab = "tab";

}  // namespace quillnest::browserinstance
