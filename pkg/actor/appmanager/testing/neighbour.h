// The app registry as a neighbour in another service's tests (the stores
// that install through it): the real registry with real script apps, its
// document, key and inventory in a test folder, and a script app package
// as those services hand one over, signed when a key is given.
//
// A test program that includes this links pkg_actor_appmanager and
// pkg_actor_zarvoapp.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/appmanager/appmanager.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/packages/signature.h"
#include "pkg/actor/zarvoapp/zarvoapp.h"
#include "pkg/domain/gen/app.h"
#include "pkg/persist/fs_persist.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::neighbour {

// The id the registry runs under, as in the registry's own tests.
inline constexpr std::string_view kRegistryID = "0000000000000000000000000000a99a";

// Makes the registry with every file below `dir`; spawn it with a planner,
// as the program does.
inline std::function<std::shared_ptr<wendrel::actor::Actor>()> RegistryMaker(const std::filesystem::path& dir) {
  return [dir] {
    std::filesystem::create_directories(dir);
    Options o;
    o.opened = persist::NewFSPersist((dir / "appmanager").string());
    o.key_file = (dir / "appmanager.key").string();
    o.inventory_root = (dir / "inventory").string();
    const std::string apps = (dir / "zarvoapp").string();
    o.script_apps = [apps](const lifecycle::ScriptApp& app) -> std::shared_ptr<wendrel::actor::Actor> {
      zarvoapp::Options zo;
      zo.opened = persist::NewFSPersist(apps);
      zarvoapp::AppSpec spec{app.Manifest, app.EntryModule,       app.Modules,
                             app.Assets,   app.SchemaDescriptors, app.Capabilities};
      return std::make_shared<zarvoapp::Actor>(std::move(spec), std::move(zo));
    };
    return std::make_shared<Actor>(std::move(o));
  };
}

// A script app with one callable "ping" that answers "pong".
inline domain::AppManifest ScriptManifest(const std::string& id, const std::string& version) {
  domain::AppManifest m;
  m.ID = id;
  m.Name = "App " + id;
  m.Namespace = "ns." + id;
  m.Version = version;
  m.Runtime = "zarvo";
  m.ProtocolVersion = 1;
  domain::AppCallableDescriptor ping;
  ping.ID = "ping";
  m.Callables.push_back(ping);
  return m;
}
inline constexpr std::string_view kPingModule = "export fun ping(): string { return \"pong\" }\n";

// A package without assets or descriptors signed by `key` (NewSigningKey)
// over its canonical hash: the raw signature and key, and their texts as
// PACKAGE.sig and PACKAGE.pub hold them.
struct Signed {
  std::string sig, pub;  // raw
  std::string fingerprint;
  std::string SigText() const { return zarvo::base::Base64Encode(sig); }
  std::string PubText() const { return zarvo::base::Base64Encode(pub); }
};
inline Signed SignScriptPackage(const domain::AppManifest& m, const std::string& entry_module,
                                const std::map<std::string, std::string>& modules, const std::string& key) {
  const std::string hash = *packages::CanonicalPackageHash(m, entry_module, modules, {}, nullptr, nullptr, "");
  const std::string pub = *packages::SigningPublicKey(key);
  return {*packages::SignPackageHash(key, hash), pub, packages::KeyFingerprint(pub)};
}

}  // namespace quillnest::appmanager::neighbour
