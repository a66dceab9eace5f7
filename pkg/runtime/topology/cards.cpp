// Per-type lists, service cards and hover texts.
#include "pkg/runtime/topology/cards.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {

namespace zs = zarvo::schema;

namespace {

// Compared with a callable's mode; a match sets Stream, which picks the badge "S" instead of "I"
// on its card row.
constexpr std::string_view kModeStreaming = "streaming";

using SchemaIndex = std::unordered_map<std::uint64_t, const zs::ManifestSchema*>;

// Schemas by id; a later schema with an id replaces an earlier one.
SchemaIndex IndexSchemas(const wendrel::schema::WendrelManifest& manifest) {
  SchemaIndex index;
  // The index stores pointers into the manifest's own schema list, so it may be used only while
  // that manifest is alive and its list unchanged.
  for (const zs::ManifestSchema& s : manifest.Manifest.schemas) index[s.schema_id] = &s;
  return index;
}

const zs::ManifestSchema* FindSchema(const SchemaIndex& index, std::uint64_t id) {
  // Id 0 stands for "no schema". It and an unknown id both give null, which each caller has to
  // handle: ParamsOf turns it into an empty list, and GroupComponentsByKind skips the component.
  if (id == 0) return nullptr;
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// The fields of a schema's object; `with_required` marks fields that are
// not optional, `with_description` copies descriptions.
std::vector<domain::CallableParam> ParamsOf(const zs::ManifestSchema* schema, bool with_description,
                                            bool with_required) {
  std::vector<domain::CallableParam> params;
  if (schema == nullptr) return params;
  for (const zs::FieldDesc& f : schema->object.fields) {
    params.push_back({.Name = f.name,
                      .Type = TypeDescName(f.type),
                      .Description = with_description ? f.description : std::string(),
                      .Required = with_required && !f.optional});
  }
  return params;
}

domain::CallableInterface InterfaceOf(const zs::ManifestCallable& c, const SchemaIndex& schemas) {
  domain::CallableInterface ci;
  // The namespace becomes a prefix: namespace "a.b" and name "run" give "a.b.run", while an empty
  // namespace leaves just "run". This full name is also the key by which GroupCallablesByKind
  // merges repeats.
  ci.Name = c.ns.empty() ? c.name : c.ns + "." + c.name;
  ci.Kind = c.mode;
  const zs::ManifestSchema* req = FindSchema(schemas, c.req_schema_id);
  ci.Params = ParamsOf(req, true, true);
  if (req != nullptr) ci.ReqType = req->object.name;
  // The type name comes from the type description and the fields from the schema id, so a result
  // can have a type name and no fields. The card row then shows the type but gets no expanded
  // "response" row.
  ci.FinalType = TypeDescName(c.final);
  ci.FinalFields = ParamsOf(FindSchema(schemas, c.final_schema_id), true, false);
  // The chunk type is optional; without it NextType stays empty and the tooltip leaves out its
  // "chunk" line.
  if (c.chunk) ci.NextType = TypeDescName(*c.chunk);
  ci.NextFields = ParamsOf(FindSchema(schemas, c.chunk_schema_id), true, false);
  ci.FinalDesc = c.final_desc;
  ci.ChunkDesc = c.chunk_desc;
  ci.Stream = c.mode == kModeStreaming;
  ci.Permission = c.visibility;
  ci.Description = c.description;
  ci.EffectKind = c.effect;
  ci.ServiceName = c.service;
  ci.ToolName = c.tool_name;
  ci.ReqSchemaID = static_cast<std::int32_t>(c.req_schema_id);
  ci.FinalSchemaID = static_cast<std::int32_t>(c.final_schema_id);
  return ci;
}

std::string GroupKeyOf(const zs::ManifestCallable& c) {
  // Only the part before the first dot counts: "a.b.c" gives "a". Without a dot, find returns npos
  // and substr keeps the whole namespace. An empty result falls back to the actor type. AppSource
  // looks groups up by a node's Kind, so the key has to agree with the actor type for a node to
  // get its callables.
  std::string key = c.ns.substr(0, c.ns.find('.'));
  return key.empty() ? c.actor_type : key;
}

template <class T, class KeyOf>
std::vector<T> SortedValues(std::map<std::string, T> by_key, KeyOf) {
  // The map is taken by value, so its elements can be moved out; callers hand over their inner map
  // with std::move and must not read it afterwards.
  std::vector<T> out;
  out.reserve(by_key.size());
  for (auto& [key, value] : by_key) out.push_back(std::move(value));  // std::map: ascending byte order
  return out;
}

domain::TopologyCardRow FieldRow(const domain::CallableParam& p) {
  // A required field of type "string" shows as "string (required)"; the description appears only
  // as the row's tooltip.
  return {
      .Label = p.Name, .Value = p.Required ? p.Type + " (required)" : p.Type, .Mono = true, .Tooltip = p.Description};
}

// One expanded row of a callable ("request", "response", "chunk") with its
// field rows; absent when there are no fields.
void AddPartRow(std::vector<domain::TopologyCardRow>& rows, std::string_view label, const std::string& value,
                std::string_view badge, const std::vector<domain::CallableParam>& fields) {
  if (fields.empty()) return;
  domain::TopologyCardRow row{.Label = std::string(label), .Value = value, .Mono = true, .Badge = std::string(badge)};
  for (const auto& f : fields) row.ExpandedRows.push_back(FieldRow(f));
  rows.push_back(std::move(row));
}

// The sections after "Basic Info".
std::vector<domain::TopologyCardSection> TypeSections(const std::vector<domain::CallableInterface>& callables,
                                                      const std::vector<ComponentSlot>& components,
                                                      const std::vector<EventSlot>& events) {
  // Nothing in these sections depends on an actor's id or label, which is what lets ManifestCache
  // keep one copy per type. Adding anything particular to one actor here would show it on every
  // card of that type. An empty list gives no section at all, rather than one with a count of 0.
  std::vector<domain::TopologyCardSection> sections;
  if (!callables.empty()) {
    domain::TopologyCardSection s{.Key = "callables", .Title = fmt::format("Callables ({})", callables.size())};
    for (const auto& c : callables) {
      domain::TopologyCardRow row{
          .Label = c.Name, .Value = c.FinalType, .Badge = c.Stream ? "S" : "I", .Tooltip = FormatCallableTooltip(c)};
      // Up to three expanded rows follow in a fixed order. A callable with no request fields gets
      // no "request" row, although its tooltip still says "request: void".
      AddPartRow(row.ExpandedRows, "request", c.ReqType, "Q", c.Params);
      AddPartRow(row.ExpandedRows, "response", c.FinalType, "R", c.FinalFields);
      AddPartRow(row.ExpandedRows, "chunk", c.NextType, "S", c.NextFields);
      s.Rows.push_back(std::move(row));
    }
    sections.push_back(std::move(s));
  }
  if (!components.empty()) {
    domain::TopologyCardSection s{.Key = "components", .Title = fmt::format("Components ({})", components.size())};
    for (const auto& c : components) {
      domain::TopologyCardRow row{.Label = c.Name,
                                  .Value = c.TypeName,
                                  .Mono = true,
                                  .Tooltip = FormatComponentTooltip(c.Name, c.TypeName, c.Fields)};
      // Component slots are filled with names and types only, so these rows carry no description
      // and no required mark.
      for (const auto& f : c.Fields) row.ExpandedRows.push_back({.Label = f.Name, .Value = f.Type, .Mono = true});
      s.Rows.push_back(std::move(row));
    }
    sections.push_back(std::move(s));
  }
  if (!events.empty()) {
    domain::TopologyCardSection s{.Key = "events", .Title = fmt::format("Events ({})", events.size())};
    for (const auto& e : events) {
      domain::TopologyCardRow row{.Label = e.Kind, .Value = "event", .Badge = "E", .Tooltip = e.Tooltip};
      for (const auto& f : e.Fields) row.ExpandedRows.push_back({.Label = f.Name, .Value = f.Type, .Mono = true});
      s.Rows.push_back(std::move(row));
    }
    sections.push_back(std::move(s));
  }
  return sections;
}

}  // namespace

// The one section that differs between actors of the same type. BuildCard and CardFor both put it
// first.
domain::TopologyCardSection BasicSection(std::string_view id, std::string_view label, std::string_view kind) {
  return {.Key = "basic",
          .Title = "Basic Info",
          .Rows = {{.Label = "Name", .Value = std::string(label)},
                   {.Label = "Kind", .Value = std::string(kind), .Mono = true},
                   {.Label = "ID", .Value = std::string(id), .Mono = true, .Truncate = true}}};
}

std::string TypeDescName(const zs::TypeDesc& type) {
  if (type.kind == zs::kKindMap) return "map";
  if (type.kind == zs::kKindVoid) return "void";
  // Recurses into the element type, adding one pair of brackets per level: an array of arrays of
  // "int" becomes "int[][]". The element is tested first because an array may come without one,
  // which gives "any[]".
  if (type.kind == zs::kKindArray) return type.element ? TypeDescName(*type.element) + "[]" : "any[]";
  if (type.kind == zs::kKindScalar) return type.name.empty() ? "any" : type.name;
  // The class name is preferred for a struct, with the plain name as fallback. Any kind not
  // handled above is shown by its own kind string.
  if (type.kind == zs::kKindStruct) return type.class_name.empty() ? type.name : type.class_name;
  return type.kind;
}

std::string FormatCallableTooltip(const domain::CallableInterface& c) {
  std::vector<std::string> lines{fmt::format("callable: {}", c.Name)};
  if (!c.Description.empty()) lines.push_back(fmt::format("description: {}", c.Description));
  if (!c.Kind.empty()) lines.push_back(fmt::format("mode: {}", c.Kind));
  if (!c.Permission.empty()) lines.push_back(fmt::format("visibility: {}", c.Permission));
  // The request part is always written, while the other lines after the name are left out when
  // their value is empty.
  if (c.Params.empty()) {
    lines.emplace_back("request: void");
  } else {
    lines.emplace_back("request:");
    for (const auto& p : c.Params) {
      // A required "path" of type "string" described as "File to read" gives "  path: string
      // (required) - File to read". The dash is added only together with a description.
      lines.push_back(fmt::format("  {}: {}{}{}", p.Name, p.Type, p.Required ? " (required)" : "",
                                  p.Description.empty() ? std::string() : " - " + p.Description));
    }
  }
  if (!c.FinalType.empty()) lines.push_back(fmt::format("response: {}", c.FinalType));
  if (!c.NextType.empty()) lines.push_back(fmt::format("chunk: {}", c.NextType));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string FormatComponentTooltip(std::string_view name, std::string_view type_name,
                                   const std::vector<domain::CallableParam>& fields) {
  std::vector<std::string> lines{fmt::format("component: {}", name)};
  if (!type_name.empty()) lines.push_back(fmt::format("type: {}", type_name));
  if (!fields.empty()) {
    lines.emplace_back("fields:");
    for (const auto& f : fields) lines.push_back(fmt::format("  {}: {}", f.Name, f.Type));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string ManifestFingerprintOf(const wendrel::schema::WendrelManifest& manifest) {
  std::string services;
  for (const zs::ManifestCallable& c : manifest.Manifest.callables) {
    // Each service name is ended by a NUL so that names cannot run together: "a" and "bc" give
    // other bytes than "ab" and "c". The order of the callables matters as well, since the names
    // are joined in manifest order.
    services += c.service;
    services.push_back('\0');
  }
  // The cache compares this string instead of the manifests themselves. Two callables of services
  // "a" and "bc" with three schemas and nothing else give "c=2|p=0|e=0|s=3|svc=5:" followed by the
  // five bytes of names.
  return fmt::format("c={}|p={}|e={}|s={}|svc={}:{}", manifest.Manifest.callables.size(), manifest.Projections.size(),
                     manifest.Events.size(), manifest.Manifest.schemas.size(), services.size(), services);
}

CallablesByKind GroupCallablesByKind(const wendrel::schema::WendrelManifest& manifest) {
  SchemaIndex schemas = IndexSchemas(manifest);
  // The outer key is the kind and the inner one the callable's full name. A repeated name
  // overwrites the earlier entry, so the last one in the manifest wins, and the inner map puts
  // each list in name order whatever the manifest's order.
  std::map<std::string, std::map<std::string, domain::CallableInterface>> groups;
  for (const zs::ManifestCallable& c : manifest.Manifest.callables) {
    domain::CallableInterface ci = InterfaceOf(c, schemas);
    std::string name = ci.Name;
    groups[GroupKeyOf(c)][name] = std::move(ci);  // per-actor repeats collapse to one
  }
  CallablesByKind out;
  for (auto& [kind, by_name] : groups) out[kind] = SortedValues(std::move(by_name), 0);
  return out;
}

ComponentsByKind GroupComponentsByKind(const wendrel::schema::WendrelManifest& manifest) {
  SchemaIndex schemas = IndexSchemas(manifest);
  std::map<std::string, std::map<std::string, ComponentSlot>> groups;
  for (const wendrel::schema::ProjectionDecl& p : manifest.Projections) {
    const zs::ManifestSchema* schema = FindSchema(schemas, p.SchemaID);
    // A component whose schema cannot be found is dropped, unlike an event, which
    // GroupEventsByKind keeps without fields.
    if (schema == nullptr) continue;
    ComponentSlot slot{.Name = p.Component, .TypeName = schema->name};
    for (const zs::FieldDesc& f : schema->object.fields)
      slot.Fields.push_back({.Name = f.name, .Type = TypeDescName(f.type)});
    // Components are grouped by the full namespace, not by the part before the first dot as
    // callables are. Events follow the same rule as components.
    groups[p.Namespace][p.Component] = std::move(slot);
  }
  ComponentsByKind out;
  for (auto& [kind, by_name] : groups) out[kind] = SortedValues(std::move(by_name), 0);
  return out;
}

EventsByKind GroupEventsByKind(const wendrel::schema::WendrelManifest& manifest) {
  SchemaIndex schemas = IndexSchemas(manifest);
  std::map<std::string, std::map<std::string, EventSlot>> groups;
  for (const wendrel::schema::EventDecl& e : manifest.Events) {
    EventSlot slot{.Kind = e.Kind};
    std::vector<std::string> lines{fmt::format("event: {}.{}", e.Namespace, e.Kind)};
    if (!e.Visibility.empty()) lines.push_back(fmt::format("visibility: {}", e.Visibility));
    // An event without a known schema is still listed; its tooltip then ends before the "payload:"
    // part.
    if (const zs::ManifestSchema* schema = FindSchema(schemas, e.SchemaID)) {
      for (const zs::FieldDesc& f : schema->object.fields) {
        slot.Fields.push_back({.Name = f.name, .Type = TypeDescName(f.type), .Required = !f.optional});
      }
    }
    if (!slot.Fields.empty()) {
      lines.emplace_back("payload:");
      for (const auto& f : slot.Fields) {
        lines.push_back(fmt::format("  {}: {}{}", f.Name, f.Type, f.Required ? " (required)" : ""));
      }
    }
    slot.Tooltip = fmt::format("{}", fmt::join(lines, "\n"));
    groups[e.Namespace][e.Kind] = std::move(slot);
  }
  EventsByKind out;
  for (auto& [kind, by_kind] : groups) out[kind] = SortedValues(std::move(by_kind), 0);
  return out;
}

// Builds the whole card anew without touching the cache. The layout matches that of
// ManifestCache::CardFor, so a change to one must be made to the other.
domain::TopologyCard BuildCard(std::string_view id, std::string_view label, std::string_view kind,
                               const std::vector<domain::CallableInterface>& callables,
                               const std::vector<ComponentSlot>& components, const std::vector<EventSlot>& events) {
  domain::TopologyCard card;
  card.DetailSections.push_back(BasicSection(id, label, kind));
  for (auto& s : TypeSections(callables, components, events)) card.DetailSections.push_back(std::move(s));
  return card;
}

domain::TopologyCard BuildCard(const ActorNode& node) {
  return BuildCard(node.ID, node.Label, node.Kind, node.Callables, node.Components, node.Events);
}

std::vector<ActorNode> BuildBasicNodes(const std::map<std::string, NodeMeta>& metas) {
  std::vector<ActorNode> nodes;
  nodes.reserve(metas.size());
  for (const auto& [id, meta] : metas) {  // std::map: ascending ids
    // Label and Kind both take the actor type. The callables, components and events stay empty;
    // AppSource::ActorList fills them in by Kind, or returns the nodes as they are when the
    // manifest export fails.
    nodes.push_back({.ID = meta.id, .ParentID = meta.parent_id, .Label = meta.actor_type, .Kind = meta.actor_type});
  }
  return nodes;
}

ManifestCache::Groups ManifestCache::Ensure(const wendrel::schema::WendrelManifest& manifest) {
  // The fingerprint is worked out before the lock is taken, as it reads only the caller's
  // manifest.
  std::string fingerprint = ManifestFingerprintOf(manifest);
  std::lock_guard lk(mu_);
  if (built_ && fingerprint == fingerprint_) return groups_;
  // The new groups come without a generation. Keeping the old number would let At hand them out
  // for a generation they were not built from; with it cleared, At finds no match until a
  // generation is noted again.
  generation_.reset();
  // New objects replace the old ones instead of being changed in place, so nodes that still point
  // into the earlier groups keep reading valid, unchanged lists.
  groups_ = {std::make_shared<const CallablesByKind>(GroupCallablesByKind(manifest)),
             std::make_shared<const ComponentsByKind>(GroupComponentsByKind(manifest)),
             std::make_shared<const EventsByKind>(GroupEventsByKind(manifest))};
  cards_.clear();
  fingerprint_ = std::move(fingerprint);
  built_ = true;
  return groups_;
}

bool ManifestCache::Differs(const wendrel::schema::WendrelManifest& manifest) const {
  std::string fingerprint = ManifestFingerprintOf(manifest);
  std::lock_guard lk(mu_);
  // Before the first build there is nothing to compare with, so any manifest counts as different.
  return !built_ || fingerprint != fingerprint_;
}

ManifestCache::Groups ManifestCache::Ensure(const wendrel::schema::WendrelManifest& manifest,
                                            std::uint64_t generation) {
  std::string fingerprint = ManifestFingerprintOf(manifest);
  std::lock_guard lk(mu_);
  // A reader that exported earlier may store an older generation over a
  // newer one: that costs the next reader an export, never a stale list.
  generation_ = generation;
  // The generation is noted even when the groups stay. If they were built at 7 and an equal
  // fingerprint arrives with 8, At(8) now answers from the cache and the caller needs no export.
  if (built_ && fingerprint == fingerprint_) return groups_;
  groups_ = {std::make_shared<const CallablesByKind>(GroupCallablesByKind(manifest)),
             std::make_shared<const ComponentsByKind>(GroupComponentsByKind(manifest)),
             std::make_shared<const EventsByKind>(GroupEventsByKind(manifest))};
  // Cards are keyed by kind alone and were built from the replaced lists, so they have to go
  // together with them.
  cards_.clear();
  fingerprint_ = std::move(fingerprint);
  built_ = true;
  return groups_;
}

bool ManifestCache::Differs(const wendrel::schema::WendrelManifest& manifest, std::uint64_t generation) {
  std::string fingerprint = ManifestFingerprintOf(manifest);
  std::lock_guard lk(mu_);
  const bool differs = !built_ || fingerprint != fingerprint_;
  // The comparison and the note happen under one lock, so the noted
  // generation always names what the groups hold.
  if (!differs) generation_ = generation;
  return differs;
}

std::optional<ManifestCache::Groups> ManifestCache::At(std::uint64_t generation) const {
  std::lock_guard lk(mu_);
  // An empty `generation_` is unequal to every number, so a cache without a noted generation gives
  // no groups.
  if (!built_ || generation_ != generation) return std::nullopt;
  return groups_;
}

std::shared_ptr<const domain::TopologyCard> ManifestCache::TypeSectionsFor(
    std::string_view kind, const std::vector<domain::CallableInterface>& callables,
    const std::vector<ComponentSlot>& components, const std::vector<EventSlot>& events) {
  {
    std::lock_guard lk(mu_);
    auto it = cards_.find(kind);
    // On a hit the three lists passed in are ignored, since the kind alone selects the entry.
    // Callers must therefore pass the lists that belong to that kind.
    if (it != cards_.end()) return it->second;
  }
  // Built outside the lock; two first readers may both build, one wins.
  auto built = std::make_shared<domain::TopologyCard>();
  built->DetailSections = TypeSections(callables, components, events);
  std::lock_guard lk(mu_);
  // try_emplace leaves an existing entry alone and returns it, so a caller that lost the race
  // drops its own build and shares the stored card.
  return cards_.try_emplace(std::string(kind), std::move(built)).first->second;
}

domain::TopologyCard ManifestCache::CardFor(std::string_view id, std::string_view label, std::string_view kind,
                                            const std::vector<domain::CallableInterface>& callables,
                                            const std::vector<ComponentSlot>& components,
                                            const std::vector<EventSlot>& events) {
  std::shared_ptr<const domain::TopologyCard> sections = TypeSectionsFor(kind, callables, components, events);
  domain::TopologyCard card;
  card.DetailSections.reserve(sections->DetailSections.size() + 1);
  card.DetailSections.push_back(BasicSection(id, label, kind));
  // The sections are copied, not moved, because the cached card is shared by all actors of the
  // type. The caller owns the result and may change it without touching the cache.
  card.DetailSections.insert(card.DetailSections.end(), sections->DetailSections.begin(),
                             sections->DetailSections.end());
  return card;
}

}  // namespace quillnest::topology
