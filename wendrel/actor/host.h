// Host: the actor that runs a Definition. Service actors derive from it to
// get default hooks and a place for a definition; an empty Host is a valid
// actor that registers nothing.
#pragma once

#include <mutex>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/definition.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {

class Host : public Base {
 public:
  // Replaces the definition; a reload or replace of a running actor sets it.
  // Safe from any thread.
  void SetDefinition(DefinitionPtr def);
  // The current definition; null when there is none.
  DefinitionPtr Definition() const;

  // Validates the definition, then attaches each declared component and
  // registers each script handler through `ctx`, in order, stopping at the
  // first failure (earlier registrations stay). Without a definition it does
  // nothing and succeeds.
  zarvo::base::Status OnStart(const ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const ContextPtr& ctx) override;

 private:
  mutable std::mutex mu_;
  DefinitionPtr def_;  // guarded by mu_
};

}  // namespace wendrel::actor
