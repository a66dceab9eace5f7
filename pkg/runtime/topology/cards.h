// Service cards and the per-type lists of the topology, made from the
// manifest the container exports: for every actor type the callables it
// registered (as callable interfaces with their parameter lists), the
// components it projects and the event kinds it emits, plus the card the
// graph attaches to each actor node and the inspector turns into a
// document, with the hover texts of its rows.
//
// The callable interfaces are also the system's catalogue of callables as
// other actors see it: agents build their tool lists from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/topology/actor_node.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/schema/descriptors.h"

namespace quillnest::topology {

// The display name of a type: "map", "void", "<element>[]" ("any[]" without
// an element), a scalar's name ("any" without one), a record's class name
// (else its name), or the kind itself.
std::string TypeDescName(const zarvo::schema::TypeDesc& type);

// Hover texts, lines joined with line feeds.
std::string FormatCallableTooltip(const domain::CallableInterface& callable);
std::string FormatComponentTooltip(std::string_view name, std::string_view type_name,
                                   const std::vector<domain::CallableParam>& fields);

// A cheap text that changes when an actor with callables, components or
// events starts or stops, or a schema is added: the entry counts and the
// callables' service names.
std::string ManifestFingerprintOf(const wendrel::schema::WendrelManifest& manifest);

using CallablesByKind = std::map<std::string, std::vector<domain::CallableInterface>>;
using ComponentsByKind = std::map<std::string, std::vector<ComponentSlot>>;
using EventsByKind = std::map<std::string, std::vector<EventSlot>>;

// Callables grouped by the first segment of their call id (the actor type
// for ids without a service part), one per call id, sorted by name.
CallablesByKind GroupCallablesByKind(const wendrel::schema::WendrelManifest& manifest);
// Components by actor type, one per name, sorted by name; a component whose
// schema the manifest lacks is left out.
ComponentsByKind GroupComponentsByKind(const wendrel::schema::WendrelManifest& manifest);
// Event kinds by actor type, one per kind, sorted by kind; an event whose
// schema the manifest lacks keeps its slot without fields.
EventsByKind GroupEventsByKind(const wendrel::schema::WendrelManifest& manifest);

// The card of one actor: "Basic Info" (name, kind, id), then its callables,
// components and events, each section only when not empty.
domain::TopologyCard BuildCard(std::string_view id, std::string_view label, std::string_view kind,
                               const std::vector<domain::CallableInterface>& callables,
                               const std::vector<ComponentSlot>& components, const std::vector<EventSlot>& events);
domain::TopologyCard BuildCard(const ActorNode& node);
// The card's first section, "Basic Info": name, kind and id.
domain::TopologyCardSection BasicSection(std::string_view id, std::string_view label, std::string_view kind);

// Where an actor was met in the tree walk.
struct NodeMeta {
  std::string id;
  std::string parent_id;
  std::string actor_type;
};

// The actor list without callables, components or events, sorted by id:
// what the topology shows when no manifest can be had.
std::vector<ActorNode> BuildBasicNodes(const std::map<std::string, NodeMeta>& metas);

// The per-type lists and cards of the last manifest seen, rebuilt only when
// its fingerprint changes. Lists and cards are shared with readers once
// built and never changed afterwards. Thread-safe; its lock is the
// innermost: nothing else is locked while it is held.
class ManifestCache {
 public:
  struct Groups {
    std::shared_ptr<const CallablesByKind> callables;
    std::shared_ptr<const ComponentsByKind> components;
    std::shared_ptr<const EventsByKind> events;
  };

  // The groups of `manifest`, from the cache when its fingerprint is the
  // cached one.
  Groups Ensure(const wendrel::schema::WendrelManifest& manifest);
  // True when `manifest` has another fingerprint than the cached groups (or
  // nothing is cached yet).
  bool Differs(const wendrel::schema::WendrelManifest& manifest) const;
  // The same, for a manifest exported at the container's `generation`
  // (App::ActorTypeManifestGeneration, read before the export): the cache
  // notes the generation its groups are known to match.
  Groups Ensure(const wendrel::schema::WendrelManifest& manifest, std::uint64_t generation);
  bool Differs(const wendrel::schema::WendrelManifest& manifest, std::uint64_t generation);
  // The cached groups when they are known to match `generation`: no export
  // is needed to know what it would give.
  std::optional<Groups> At(std::uint64_t generation) const;
  // The card of one actor. The sections below "Basic Info" are built once
  // per actor type until the manifest changes; "Basic Info" is the actor's
  // own, so every node shows its own name and id.
  domain::TopologyCard CardFor(std::string_view id, std::string_view label, std::string_view kind,
                               const std::vector<domain::CallableInterface>& callables,
                               const std::vector<ComponentSlot>& components, const std::vector<EventSlot>& events);
  // The sections below "Basic Info" of CardFor, as the cache holds them for
  // the type (never changed once built).
  std::shared_ptr<const domain::TopologyCard> TypeSectionsFor(std::string_view kind,
                                                              const std::vector<domain::CallableInterface>& callables,
                                                              const std::vector<ComponentSlot>& components,
                                                              const std::vector<EventSlot>& events);

 private:
  mutable std::mutex mu_;
  bool built_ = false;                       // guarded by mu_
  std::optional<std::uint64_t> generation_;  // guarded by mu_: what groups_ are known to match
  std::string fingerprint_;                  // guarded by mu_
  Groups groups_;                            // guarded by mu_
  std::map<std::string, std::shared_ptr<const domain::TopologyCard>, std::less<>> cards_;  // guarded by mu_
};

}  // namespace quillnest::topology
