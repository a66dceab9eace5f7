// The agent as a turn engine's test sees it: every port of the engine
// (turn/turn_hooks.h) with its do-nothing default, in one object. A test
// derives from it, overrides the calls it cares about and builds the
// engine with Hooks().
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/turn/turn_hooks.h"

namespace quillnest::agent::testing {

class NoTurnAgent : public turn::StepSink,
                    public turn::UnitPort,
                    public turn::ChildPort,
                    public turn::ToolGate,
                    public turn::InputPort,
                    public turn::CardCloser {
 public:
  // Hooks whose ports are this object; the confirmations are none.
  turn::TurnHooks Hooks() {
    turn::TurnHooks hooks;
    hooks.steps = this;
    hooks.units = this;
    hooks.children = this;
    hooks.tools = this;
    hooks.input = this;
    hooks.card = this;
    return hooks;
  }
};

// An agent whose live permission mode is `mode`, and nothing else.
class FixedMode final : public turn::ToolGate {
 public:
  explicit FixedMode(std::string mode) : mode_(std::move(mode)) {}
  std::optional<std::string> LivePermissionMode() override { return mode_; }

 private:
  const std::string mode_;
};

}  // namespace quillnest::agent::testing
