// The actor list of the topology: one entry per running actor with what its
// actor type declares (callables, projected components, event kinds).
// Services read it to find a callable by name or an actor by type; the
// diagnostic route writes it as JSON under the field names.
//
// The three per-type lists are shared: every node of an actor type points
// to the one list the manifest cache made for that type (SharedList), so
// copying a node or building the list afresh copies no callable.
#pragma once

#include <string>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "pkg/topology/shared_list.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::topology {

// One projected component of an actor type.
struct ComponentSlot {
  std::string Name;
  std::string TypeName;                       // the registered name of the component's schema
  std::vector<domain::CallableParam> Fields;  // Name and Type of each field
};

// One event kind of an actor type.
struct EventSlot {
  std::string Kind;
  std::string Tooltip;                        // multi-line hover text
  std::vector<domain::CallableParam> Fields;  // Name, Type, Required
};

// One running actor.
struct ActorNode {
  std::string ID;        // 32 lowercase hexadecimal digits
  std::string ParentID;  // empty without a parent (or an all-zero one)
  std::string Label;     // the actor type
  std::string Kind;      // the actor type
  SharedList<domain::CallableInterface> Callables;
  SharedList<ComponentSlot> Components;
  SharedList<EventSlot> Events;
};

ZARVO_RECORD(ComponentSlot, "topology", ZARVO_FIELD(Name, "Name", ""), ZARVO_FIELD(TypeName, "TypeName", ""),
             ZARVO_FIELD(Fields, "Fields", ""));
ZARVO_RECORD(EventSlot, "topology", ZARVO_FIELD(Kind, "Kind", ""), ZARVO_FIELD(Tooltip, "Tooltip", ""),
             ZARVO_FIELD(Fields, "Fields", ""));
ZARVO_RECORD(ActorNode, "topology", ZARVO_FIELD(ID, "ID", ""), ZARVO_FIELD(ParentID, "ParentID", ""),
             ZARVO_FIELD(Label, "Label", ""), ZARVO_FIELD(Kind, "Kind", ""), ZARVO_FIELD(Callables, "Callables", ""),
             ZARVO_FIELD(Components, "Components", ""), ZARVO_FIELD(Events, "Events", ""));

}  // namespace quillnest::topology
