// The actor behind a script-defined actor: a Host whose state is the set of
// components its definition declares, offered to the projection so that
// watchers see it. Component values have run-time descriptions, so they are
// published as they are, without a native state record to scan.
//
// A script actor whose definition declares no components may hold a state
// record instead (SetState): a record described at run time, so its fields
// are known without a scan. Each public field of it (one whose `json` name is
// not "-") is then published as a component keyed by its wire name, the way
// an actor without components is projected.
//
// Without either, the actor's state is its script's module variables: each
// variable the module exports is published as a component of its name, read
// from the runtime between calls. The variables are those the module exports
// when the actor starts; the module is loaded then to find them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wendrel/actor/definition.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/projection/component_set.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::internal::scriptactor {

class ScriptHost : public actor::Host, public projection::ComponentSource {
 public:
  // One public component per declared component, read as its value in the
  // definition in force when the actor started. Without declared
  // components, one public component per public field of the state record
  // held at the start (none when the state is no record), and without a
  // state either, one per variable the script's module exports.
  std::vector<projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;
  // Notes the actor's id, by which the fallback finds its script runtime.
  zarvo::base::Status OnStart(const actor::ContextPtr& ctx) override;

  // Replaces the state record; safe from any thread. The published fields
  // are those of the record's type at the start: a state of another type
  // fails the projection's reads until the actor starts again.
  void SetState(zarvo::schema::Any state);
  zarvo::schema::Any State() const;

 private:
  std::vector<projection::DeclaredComponent> ExportedVariables();

  mutable std::mutex state_mu_;
  zarvo::schema::Any state_;         // guarded by state_mu_
  std::optional<id::ActorID> self_;  // guarded by state_mu_; set at the start
  // The script's exported variables as last read, while they are published.
  bool publishes_variables_ = false;                                          // guarded by state_mu_
  zarvo::base::Result<std::map<std::string, zarvo::schema::Any>> variables_;  // guarded by state_mu_
};

// Spawn properties of a script actor running `def`: every new value (the
// first and each restart's) starts from the same definition.
actor::Props ScriptActorProps(actor::DefinitionPtr def);

}  // namespace wendrel::internal::scriptactor
