// The actor behind a script-defined actor: a Host whose state is the set of
// components its definition declares, offered to the projection so that
// watchers see it. Component values have run-time descriptions, so they are
// published as they are, without a native state record to scan.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "wendrel/actor/definition.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/props.h"
#include "wendrel/projection/component_set.h"
#include "wendrel/projection/component_source.h"

namespace wendrel::internal::scriptactor {

class ScriptHost : public actor::Host, public projection::ComponentSource {
 public:
  // One public component per declared component, read as its value in the
  // definition in force when the actor started.
  std::vector<projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

 private:
  std::mutex state_mu_;
};

// Spawn properties of a script actor running `def`: every new value (the
// first and each restart's) starts from the same definition.
actor::Props ScriptActorProps(actor::DefinitionPtr def);

}  // namespace wendrel::internal::scriptactor
