// The files a registration or reload from a project leaves behind: older
// builds of the plug-in beside the new one, and the stored archive and
// binaries of an app that was installed from a package before its project
// took it over.
#include <string>
#include <vector>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/packages/gc.h"
#include "pkg/pluginhost/native_build.h"

namespace quillnest::appmanager::devloop {

void DevLoop::SweepSupersededBuilds(const std::string& app_id, const std::string& name, const std::string& artifact) {
  const int removed = packages::GcSupersededArtifacts(artifact, pluginhost::PluginArtifactSweepPrefix(name), [this] {
    std::vector<std::string> paths;
    std::lock_guard lk(registry_.Mu());
    for (const auto& [_, r] : registry_.TablesLocked().records) paths.push_back(r.ArtifactPath);
    return paths;
  });
  if (removed > 0)
    registry_.Log()->Info("appmanager: removed superseded plugin artifacts", {"app", app_id, "files", removed});
}

void DevLoop::DropStoredPackage(const std::string& app_id) {
  if (!options_.host || options_.host->HandBack(app_id, "reload_project").empty()) return;
  // The scan holds the registry's mutex throughout, so that no record can
  // come to name a binary between the look and the removal.
  std::lock_guard lk(registry_.Mu());
  std::vector<packages::StoredFiles> all;
  for (const auto& [_, r] : registry_.TablesLocked().records)
    all.push_back({r.PackagePath, r.ArtifactPath, r.ArtifactHash});
  options_.inventory.GcUnreferencedArtifacts(app_id, "", all);
}

}  // namespace quillnest::appmanager::devloop
