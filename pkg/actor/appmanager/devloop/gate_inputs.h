// What the registration gates judge, gathered from a development app's
// folder through the project's own file calls, from disk (the SDK copy's
// stamp, the app's HTML pages) and from the plug-in host (the callables a
// build registers). Shared by the dev gate and by registration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codegen/bundlecalls/bundlecalls.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::devloop {

inline constexpr std::string_view kCallNativeBuild = "pluginhost.native_build";
inline constexpr std::string_view kNativeRuntime = "native";
inline constexpr std::string_view kStateRestartPending = "restart_pending";

// The project's file calls, made in the system role.
class ProjectCaller {
 public:
  ProjectCaller(wendrel::actor::PureContextPtr ctx, wendrel::actor::RefPtr project)
      : ctx_(std::move(ctx)), project_(std::move(project)) {}

  zarvo::base::Result<std::string> ReadText(const std::string& path) const;
  // The folder's single .appdef (directly in it or one folder down): its
  // text and the hash of that text read with LF line ends.
  struct AppDef {
    std::string text;
    std::string hash;
  };
  zarvo::base::Result<AppDef> ResolveSingleAppDef(const std::string& app_folder) const;
  // The folder's Go sources but the SDK copy's, by relative path.
  zarvo::base::Result<std::map<std::string, std::string>> CollectGoSourceFiles(const std::string& app_folder) const;

 private:
  wendrel::actor::PureContextPtr ctx_;
  wendrel::actor::RefPtr project_;
};

// The hash the gates compare: SHA-256 in lowercase hex.
std::string HashString(std::string_view text);

// The SDK copy's stamp and the digest of the SDK the host would copy today
// (both empty without a copy; the digest empty when it cannot be made).
std::pair<std::string, std::string> CollectVendorGateInputs(const std::string& root, const std::string& app_folder);

// The HTML pages directly in the folder, by base name; none when there
// are none.
std::optional<std::map<std::string, std::string>> CollectFrontendGateInputs(const std::string& app_folder);

// The bundle snapshots of the definition against the registered apps, or
// the error text of their computation.
std::pair<std::vector<codegen::bundlecalls::BundleSnapshot>, std::string> ComputeBundleDrift(
    std::string_view appdef_text, const std::map<std::string, codegen::bundlecalls::BundleDep>& deps);

// The callables of the running plug-in `app_id`, as the plug-in host lists
// them.
zarvo::base::Result<std::vector<std::string>> ListPluginCallables(const wendrel::actor::PureContextPtr& ctx,
                                                                  const wendrel::actor::RefPtr& host,
                                                                  const std::string& app_id);

}  // namespace quillnest::appmanager::devloop
