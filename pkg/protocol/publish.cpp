// Publishing the schema-id manager to the container and its actors.
#include "pkg/protocol/publish.h"

#include <string>
#include <utility>

namespace quillnest::protocol {

namespace zb = zarvo::base;

wendrel::resource::Key<std::shared_ptr<Manager>> ManagerResourceKey() { return {std::string(kManagerResourceName)}; }

zb::Result<std::vector<wendrel::app::Option>> ManagerBootOptions(std::shared_ptr<Manager> manager) {
  // Refused here because the next step already calls the manager.
  if (manager == nullptr) return zb::Fail("protocol: no schema-id manager to publish");
  zb::Result<std::string> manifest = manager->ToManifestImportJSON();
  if (!manifest) return zb::Fail(zb::Error::Prefix("protocol: static schema manifest", manifest.error()));
  std::vector<wendrel::app::Option> options;
  options.push_back(wendrel::app::WithManifestImport(std::move(*manifest)));
  // The manager is moved only now, after its manifest has been written. The resource is stored
  // under the same name that ManagerResourceKey uses, so that PublishedManager can find it.
  options.push_back(wendrel::app::WithResource(std::string(kManagerResourceName), std::move(manager)));
  return options;
}

// Turns a missing resource into a null pointer, so callers test the pointer instead of handling an
// error.
std::shared_ptr<Manager> PublishedManager(const wendrel::resource::Registry& registry) {
  return wendrel::resource::Get(registry, ManagerResourceKey()).value_or(nullptr);
}

}  // namespace quillnest::protocol
