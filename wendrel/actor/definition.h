// Declarative script-backed actors: a Definition lists an actor's components
// and script handlers; ReloadReq and ReplaceReq swap the definition of a
// running actor (the payloads of the control calls "_wendrel_.script_reload"
// and "_wendrel_.script_replace", whose JSON keys are the field names).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// Codes at the front of the messages below.
inline constexpr std::string_view kCodeDefinitionInvalid = "wendrel.actor.definition_invalid";
inline constexpr std::string_view kCodeReplaceWithoutDrop = "wendrel.actor.replace_without_drop";
inline constexpr std::string_view kCodeInvalidCallID = "wendrel.callable.invalid_id";
inline constexpr std::string_view kCodeNamespaceMismatch = "wendrel.callable.namespace_mismatch";

// A component: state exposed for projection, with its schema id.
struct ComponentDecl {
  std::string Name;
  std::uint64_t SchemaID = 0;
  zarvo::schema::Any Initial;  // the component's initial state
};
ZARVO_RECORD(ComponentDecl, "actor", ZARVO_FIELD(Name, "Name", ""), ZARVO_FIELD(SchemaID, "SchemaID", ""),
             ZARVO_FIELD(Initial, "Initial", ""));

// A script handler.
struct HandlerDecl {
  std::string CallID;
  HandlerMode Mode = kStateful;
  std::string Source;           // the handler's script source
  zarvo::schema::Any Compiled;  // an already compiled form; nil when none
};
ZARVO_RECORD(HandlerDecl, "actor", ZARVO_FIELD(CallID, "CallID", ""), ZARVO_FIELD(Mode, "Mode", ""),
             ZARVO_FIELD(Source, "Source", ""), ZARVO_FIELD(Compiled, "Compiled", ""));

struct Definition {
  std::string Namespace;
  std::vector<ComponentDecl> Components;
  std::vector<HandlerDecl> Handlers;
  std::map<std::string, std::string> Meta;  // not interpreted by the runtime
};
ZARVO_RECORD(Definition, "actor", ZARVO_FIELD(Namespace, "Namespace", ""), ZARVO_FIELD(Components, "Components", ""),
             ZARVO_FIELD(Handlers, "Handlers", ""), ZARVO_FIELD(Meta, "Meta", ""));

using DefinitionPtr = std::shared_ptr<const Definition>;

// Loads a new definition and keeps the actor's state.
struct ReloadReq {
  std::shared_ptr<actor::Definition> Definition;  // may be absent
};
ZARVO_RECORD(ReloadReq, "actor", ZARVO_FIELD(Definition, "Definition", ""));

// Starts the actor's scripts afresh; the caller must consent to dropping the
// component state.
struct ReplaceReq {
  std::shared_ptr<actor::Definition> Definition;  // may be absent
  bool DropState = false;
};
ZARVO_RECORD(ReplaceReq, "actor", ZARVO_FIELD(Definition, "Definition", ""), ZARVO_FIELD(DropState, "DropState", ""));

// How many chunks a script handler yields before its final value, counted in
// its source: the non-overlapping occurrences of "yield " (the word and one
// space), comments and string literals included. Not zero: the handler
// answers with a stream.
std::size_t YieldCount(std::string_view source);

// Checks a definition; an absent (null) one is valid. The first failure is
// returned, its text beginning with "wendrel.actor.definition_invalid" (also
// the error's code): the namespace must be a valid identifier other than
// "app"; components need a unique non-empty name and a non-zero schema id;
// handlers need a valid call id in the namespace, mode stateful or stateless,
// a source or a compiled form, and a call id of their own.
zarvo::base::Status ValidateDefinition(const Definition* def);

// Refuses an absent request and one without DropState, with texts beginning
// with "wendrel.actor.replace_without_drop" (also the error's code).
zarvo::base::Status ValidateReplaceReq(const ReplaceReq* req);

}  // namespace wendrel::actor
