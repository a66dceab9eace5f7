// What the registry hands the factory of a script app's child actor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pkg/domain/gen/app.h"
#include "wendrel/actor/actor.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appmanager::lifecycle {

struct ScriptApp {
  domain::AppManifest Manifest;
  std::string EntryModule;
  std::map<std::string, std::string> Modules;
  std::map<std::string, zarvo::schema::Bytes> Assets;
  std::map<std::string, domain::AppObjectDescriptor> SchemaDescriptors;
  // The manifest's non-empty permissions: what the app may use.
  std::set<std::string> Capabilities;
};

// Makes the child actor that runs one script app; called once per spawn.
using ScriptAppFactory = std::function<std::shared_ptr<wendrel::actor::Actor>(const ScriptApp&)>;

}  // namespace quillnest::appmanager::lifecycle
