// Exposing the services with cross-app calls to peer runtimes.
#include "pkg/runtime/cross_app.h"

#include <cstdint>
#include <map>
#include <string>

#include "pkg/protocol/manager.h"
#include "wendrel/app/app.h"
#include "wendrel/app/cross_app.h"
#include "wendrel/schema/set.h"
#include "wendrel/service/registry.h"
#include "zarvo/base/text.h"

namespace quillnest::runtime {

namespace zb = zarvo::base;

namespace {

inline constexpr std::string_view kPeerNamespace = "system";

// Adds the schema `id` names to `schemas`, when the set knows it by a name.
void AddSchemaForID(std::map<std::string, std::uint64_t>& schemas, const wendrel::schema::Reader& reader,
                    std::uint64_t id) {
  // Id 0 is skipped without a lookup, so a call may leave a schema id at zero.
  if (id == 0) return;
  std::optional<wendrel::schema::Entry> entry = reader.Lookup(id);
  // The map is keyed by name, so a schema shared by several calls is listed once; if two ids had
  // one name, the later would replace the earlier.
  if (entry && !entry->Name.empty()) schemas[entry->Name] = entry->ID;
}

}  // namespace

// Exposes the services one at a time. A refusal ends the walk at once, and the services exposed
// before it are not withdrawn here.
zb::Status CollectCrossAppServices(wendrel::app::App& app, protocol::Manager& manager) {
  std::shared_ptr<wendrel::schema::Set> schemas = app.Schemas();
  for (const std::string& name : app.Service()->Names()) {
    wendrel::actor::RefPtr ref = app.LookupService(name);
    if (!ref) continue;
    wendrel::actor::HandlerTablePtr table = app.HandlerTableFor(ref);
    if (!table) continue;
    // The dot keeps services with a common beginning apart: for "chat" the id "chat.send" counts,
    // "chatroom.send" does not.
    const std::string prefix = name + ".";
    protocol::ExportedService service;
    service.service_name = name;
    service.protocol_namespace = std::string(kPeerNamespace);
    bool offered = false;
    for (const wendrel::app::CrossAppCallable& c : wendrel::app::CrossAppCallables(table)) {
      if (!c.CallID.starts_with(prefix)) continue;
      // Set before the schema set is looked at, so that a container without one still exposes the
      // service, with an empty schema map.
      offered = true;
      if (!schemas) continue;
      for (std::uint64_t id : c.ParamSchemaIDs) AddSchemaForID(service.schemas, *schemas, id);
      for (std::uint64_t id : c.ReturnSchemaIDs) AddSchemaForID(service.schemas, *schemas, id);
      AddSchemaForID(service.schemas, *schemas, c.ChunkSchemaID);
    }
    if (!offered) continue;
    if (zb::Status st = manager.ExposeService(service, {}); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "expose service {}: {}", zb::Quote(name), st.error().Text()));
    }
  }
  return {};
}

}  // namespace quillnest::runtime
