// A unit of a provider for tests of the parts that read units: its id
// "<provider>::<model>", the provider, the model and the modality.
#pragma once

#include <string>
#include <utility>

#include "pkg/actor/aiaggregator/units/callable_unit.h"

namespace quillnest::aiaggregator::testing {

inline CallableUnit Unit(std::string provider, std::string model, std::string modality = "chat") {
  CallableUnit u;
  u.ID = provider + "::" + model;
  u.ProviderName = std::move(provider);
  u.Model = std::move(model);
  u.Modality = std::move(modality);
  return u;
}

}  // namespace quillnest::aiaggregator::testing
