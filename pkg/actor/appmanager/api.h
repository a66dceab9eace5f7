// What other code may use of the app registry: its actor type, service
// name, call ids and event kinds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::appmanager {

// How the registry reaches the program's own schema manifest: a container
// resource under this name holding a function that exports the manifest of
// the live container as JSON text. The runtime offers it; without it the
// host call surface cannot be resolved.
inline constexpr std::string_view kResourceSystemManifest = "appmanager.system_manifest";
using SystemManifestSource = std::function<zarvo::base::Result<std::string>()>;

inline constexpr std::string_view kActorType = "appmanager";
inline constexpr std::string_view kServiceName = "appmanager";
inline constexpr std::string_view kStorePrefix = "appmanager";
inline constexpr std::string_view kOpsLoop = "appmanager_ops";
// The audit ring's periodic write runs on a lane of its own, off the path
// of the call whose record filled the batch.
inline constexpr std::string_view kAuditLoop = "appmanager_audit";
inline constexpr std::string_view kCallAuditFlush = "appmanager.audit_flush";

inline constexpr std::string_view kCallList = "appmanager.list";
inline constexpr std::string_view kCallGet = "appmanager.get";
inline constexpr std::string_view kCallComponentList = "appmanager.component_list";
inline constexpr std::string_view kCallComponentGet = "appmanager.component_get";
inline constexpr std::string_view kCallIconNames = "appmanager.icon_names";
inline constexpr std::string_view kCallRegister = "appmanager.register";
inline constexpr std::string_view kCallPluginLoad = "appmanager.plugin_load";
inline constexpr std::string_view kCallPluginUnload = "appmanager.plugin_unload";
// App packages: installing, previewing a registration, reading and
// exporting a project's app.
inline constexpr std::string_view kCallInstallLocal = "appmanager.install_local";
inline constexpr std::string_view kCallRegistrationPreview = "appmanager.registration_preview";
inline constexpr std::string_view kCallProjectPackage = "appmanager.project_package";
inline constexpr std::string_view kCallAppExport = "appmanager.app_export";
// Plug-in processes (from the plug-in host), agent actions and views.
inline constexpr std::string_view kCallReportProcessState = "appmanager.report_process_state";
inline constexpr std::string_view kCallPluginhostOnline = "appmanager.pluginhost_online";
inline constexpr std::string_view kCallAgentAction = "appmanager.agent_action";
inline constexpr std::string_view kCallOpenView = "appmanager.open_view";
inline constexpr std::string_view kCallPanelTopology = "appmanager.panel_topology";

// Removing an app, finishing a removal, reloading an app in place.
inline constexpr std::string_view kCallUnregister = "appmanager.unregister";
inline constexpr std::string_view kCallRetryCleanup = "appmanager.retry_cleanup";
inline constexpr std::string_view kCallReload = "appmanager.reload";

inline constexpr std::string_view kEventAppLifecycle = "app_lifecycle";
inline constexpr std::string_view kEventAppEvent = "app_event";

// The components projected to administrators.
inline constexpr std::string_view kComponentApps = "Apps";
inline constexpr std::string_view kComponentAuditRecords = "AuditRecords";

}  // namespace quillnest::appmanager
