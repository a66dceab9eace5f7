// What code outside the cell engine may read of an actor's handler table:
// which call ids it takes, how each is described and who may see it. The
// engine's own table implements this view; registering and running handlers
// stay inside the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "zarvo/schema/descriptors.h"

namespace wendrel::actor {

// Thread-safe: queries may run side by side with registrations.
class HandlerTable {
 public:
  virtual ~HandlerTable() = default;

  // The descriptor of a native registration; none for script-only
  // registrations and unknown ids.
  virtual std::optional<zarvo::schema::CallableDesc> Desc(std::string_view call_id) const = 0;
  // The registered visibility; none (treat as internal) for unknown ids.
  virtual std::optional<actor::Visibility> Visibility(std::string_view call_id) const = 0;
  // The registered effect class ("none", "reversible", "mutating",
  // "irreversible", or empty when the registration named none); none for
  // unknown ids.
  virtual std::optional<std::string> Effect(std::string_view call_id) const = 0;
  // Every registered call id, in no particular order.
  virtual std::vector<std::string> CallIDs() const = 0;
};

using HandlerTablePtr = std::shared_ptr<const HandlerTable>;

}  // namespace wendrel::actor
