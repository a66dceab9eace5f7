// Calls the lifecycle makes to other services. The plug-in host serves
// administrators only and the workspace system callers, so every call
// names the role the registry acts in; the registry's own callers never
// lend it theirs.
#pragma once

#include <optional>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kServicePluginHost = "pluginhost";
inline constexpr std::string_view kServiceWorkspace = "workspace";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSystem = "system";

inline constexpr std::string_view kCallArtifactLoad = "pluginhost.artifact_load";
inline constexpr std::string_view kCallArtifactUnload = "pluginhost.artifact_unload";
inline constexpr std::string_view kCallAssetsPut = "pluginhost.assets_put";
inline constexpr std::string_view kCallProxyAttach = "pluginhost.proxy_attach";
inline constexpr std::string_view kCallProxyDetach = "pluginhost.proxy_detach";
inline constexpr std::string_view kCallCreateAppAgent = "workspace.create_app_agent";
inline constexpr std::string_view kCallRemoveAppAgent = "workspace.remove_app_agent";
inline constexpr std::string_view kCallZarvoAppState = "zarvoapp.state";

// Sends the call in the actor's lifecycle and waits for its final value.
zarvo::base::Result<zarvo::schema::Any> CallAs(const wendrel::actor::PureContextPtr& ctx,
                                               const wendrel::actor::RefPtr& target, std::string_view call_id,
                                               const zarvo::schema::Any& payload, std::string_view role);
// As CallAs, bounded by `within` (a deadline, say) instead of the actor's
// lifecycle.
zarvo::base::Result<zarvo::schema::Any> CallWithin(const wendrel::concurrency::ContextPtr& within,
                                                   const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                   const zarvo::schema::Any& payload, std::string_view role);
// Sends the call and closes its handle at once: nobody reads the answer.
void TellAs(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& target, std::string_view call_id,
            const zarvo::schema::Any& payload, std::string_view role);

// The value read as `T`: the record itself or its JSON form; none when it
// is neither.
template <class T>
std::optional<T> ReplyAs(const zarvo::schema::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zarvo::schema::Bytes* b = v.Get<zarvo::schema::Bytes>()) {
    json = b->str();
  } else {
    zarvo::base::Result<std::string> m = zarvo::transport::MarshalJSON(v);
    if (!m) return std::nullopt;
    json = std::move(*m);
  }
  T out{};
  if (json.empty() || json == "null" || !zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace quillnest::appmanager::lifecycle
