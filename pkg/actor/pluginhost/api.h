// What other code may use of the plug-in host: its service name, its call
// ids and its own records (the descriptor list callers read, the two
// registration calls). The invocation and artifact records are the
// catalogue's (pkg/domain/gen/plugin.h, plugin_build.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/plugin.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kActorType = "pluginhost";
inline constexpr std::string_view kServiceName = "pluginhost";
inline constexpr std::string_view kStoreName = "pluginhost";
// The public component callers watch.
inline constexpr std::string_view kComponentPlugins = "Plugins";

// Call ids, in the order they are registered.
inline constexpr std::string_view kCallListPlugins = "pluginhost.list_plugins";
inline constexpr std::string_view kCallPluginLogs = "pluginhost.plugin_logs";
inline constexpr std::string_view kCallPluginLogPut = "pluginhost.plugin_log_put";
inline constexpr std::string_view kCallPluginDom = "pluginhost.plugin_dom";
inline constexpr std::string_view kCallPluginDomPut = "pluginhost.plugin_dom_put";
inline constexpr std::string_view kCallRegisterActor = "pluginhost.register_actor";
inline constexpr std::string_view kCallUnregisterActor = "pluginhost.unregister_actor";
inline constexpr std::string_view kCallInvoke = "pluginhost.invoke";
inline constexpr std::string_view kCallInvokeStream = "pluginhost.invoke_stream";
inline constexpr std::string_view kCallAssetsPut = "pluginhost.assets_put";
inline constexpr std::string_view kCallAssetsRemove = "pluginhost.assets_remove";
inline constexpr std::string_view kCallProxyAttach = "pluginhost.proxy_attach";
inline constexpr std::string_view kCallProxyDetach = "pluginhost.proxy_detach";
inline constexpr std::string_view kCallEventDeliver = "pluginhost.event_deliver";
inline constexpr std::string_view kCallArtifactLoad = "pluginhost.artifact_load";
inline constexpr std::string_view kCallArtifactReloadPrepare = "pluginhost.artifact_reload_prepare";
inline constexpr std::string_view kCallArtifactReloadCommit = "pluginhost.artifact_reload_commit";
inline constexpr std::string_view kCallArtifactReloadAbort = "pluginhost.artifact_reload_abort";
inline constexpr std::string_view kCallArtifactUnload = "pluginhost.artifact_unload";
inline constexpr std::string_view kCallStateGet = "pluginhost.state_get";
inline constexpr std::string_view kCallStateSet = "pluginhost.state_set";
inline constexpr std::string_view kCallStateDelete = "pluginhost.state_delete";
inline constexpr std::string_view kCallStateList = "pluginhost.state_list";
inline constexpr std::string_view kCallStateAppend = "pluginhost.state_append";
inline constexpr std::string_view kCallStateGetMany = "pluginhost.state_get_many";
inline constexpr std::string_view kCallStateSetMany = "pluginhost.state_set_many";
inline constexpr std::string_view kCallStatePurge = "pluginhost.state_purge";
inline constexpr std::string_view kCallAppDataUsage = "pluginhost.appdata_usage";
inline constexpr std::string_view kCallNativeBuild = "pluginhost.native_build";

// The named loops of the app state calls and of the data-folder scan.
inline constexpr std::string_view kLoopAppState = "app_state";
inline constexpr std::string_view kLoopAppDataScan = "appdata_scan";
inline constexpr std::string_view kLoopPluginBuild = "plugin_build";

// Descriptor states.
inline constexpr std::string_view kPluginActive = "active";
inline constexpr std::string_view kPluginError = "error";
inline constexpr std::string_view kPluginUnloaded = "unloaded";

// One known plug-in, as listed and watched. Serialised under the field
// names themselves.
struct PluginDescriptor {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Namespace;
  std::string Runtime;
  std::string AbiName;
  std::int32_t AbiVersion = 0;
  std::string Encoding;
  std::string SchemaHash;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Callables;
  std::string Isolation;
  std::string TrustClass;
  std::string Signer;
  bool Trusted = false;
  zarvo::base::Time LoadedAt;
  std::string Status;
  std::string Error;
  // Where the plug-in's panels are served ("http://127.0.0.1:<port>"): an
  // origin of their own, apart from the page's; empty without a panel.
  std::string PanelOrigin;
};
ZARVO_RECORD_DECLARE(PluginDescriptor);

struct ListPluginsReq {};
ZARVO_RECORD_DECLARE(ListPluginsReq);

struct ListPluginsResp {
  std::vector<PluginDescriptor> Plugins;
};
ZARVO_RECORD_DECLARE(ListPluginsResp);

struct RegisterActorReq {
  std::string PluginID;
  std::string Name;
  std::string Version;
  std::string Namespace;
  std::vector<std::string> CallIDs;
  std::optional<domain::AppManifest> Manifest;
  std::optional<domain::PluginAbi> Abi;
};
ZARVO_RECORD_DECLARE(RegisterActorReq);

struct RegisterActorRes {
  zarvo::schema::Int Registered{};
};
ZARVO_RECORD_DECLARE(RegisterActorRes);

struct UnregisterActorReq {
  std::string PluginID;
};
ZARVO_RECORD_DECLARE(UnregisterActorReq);

struct UnregisterActorRes {
  zarvo::schema::Int Removed{};
};
ZARVO_RECORD_DECLARE(UnregisterActorRes);

}  // namespace quillnest::pluginhost
