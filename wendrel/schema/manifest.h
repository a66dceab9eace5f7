// The runtime manifest: the schema manifest the application container
// exports to clients, extended with the projections and events its actors
// publish. Plain records, described for the value codecs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::schema {

// A projected component of an actor.
struct ProjectionDecl {
  std::string Namespace;
  std::string ActorPath;
  std::string Component;
  std::uint64_t SchemaID = 0;
  std::string SchemaName;
  zarvo::schema::TypeDesc Type;
  std::string Mode;
  std::string Visibility;

  friend bool operator==(const ProjectionDecl&, const ProjectionDecl&) = default;
};

// An event kind an actor emits.
struct EventDecl {
  std::string Namespace;
  std::string ActorPath;
  std::string Kind;
  std::uint64_t SchemaID = 0;
  std::string ServiceName;
  std::string Visibility;
  std::string Loop;

  friend bool operator==(const EventDecl&, const EventDecl&) = default;
};

// The schema manifest ("schemas", "callables" at the top level) plus the
// projections and events.
struct WendrelManifest {
  zarvo::schema::Manifest Manifest;
  std::vector<ProjectionDecl> Projections;
  std::vector<EventDecl> Events;

  friend bool operator==(const WendrelManifest&, const WendrelManifest&) = default;
};

ZARVO_RECORD(ProjectionDecl, "schema", ZARVO_FIELD(Namespace, "Namespace", R"(json:"namespace")"),
             ZARVO_FIELD(ActorPath, "ActorPath", R"(json:"actorPath")"),
             ZARVO_FIELD(Component, "Component", R"(json:"component")"),
             ZARVO_FIELD(SchemaID, "SchemaID", R"(json:"schemaId")"),
             ZARVO_FIELD(SchemaName, "SchemaName", R"(json:"schemaName,omitempty")"),
             ZARVO_FIELD(Type, "Type", R"(json:"type")"), ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"),
             ZARVO_FIELD(Visibility, "Visibility", R"(json:"visibility,omitempty")"));

ZARVO_RECORD(EventDecl, "schema", ZARVO_FIELD(Namespace, "Namespace", R"(json:"namespace")"),
             ZARVO_FIELD(ActorPath, "ActorPath", R"(json:"actorPath,omitempty")"),
             ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"), ZARVO_FIELD(SchemaID, "SchemaID", R"(json:"schemaId")"),
             ZARVO_FIELD(ServiceName, "ServiceName", R"(json:"serviceName,omitempty")"),
             ZARVO_FIELD(Visibility, "Visibility", R"(json:"visibility,omitempty")"),
             ZARVO_FIELD(Loop, "Loop", R"(json:"loop,omitempty")"));

ZARVO_RECORD(WendrelManifest, "schema", ZARVO_EMBED(Manifest, ""),
             ZARVO_FIELD(Projections, "Projections", R"(json:"projections,omitempty")"),
             ZARVO_FIELD(Events, "Events", R"(json:"events,omitempty")"));

}  // namespace wendrel::schema
