/*
 * Each With function returns a closure that sets one Config field, and NewConfig runs the closures
 * in order over a default Config, so the later of two options for one field wins.
 */
#include "wendrel/plan/options.h"

namespace wendrel::plan {

Config NewConfig(std::span<const Option> options) {
  Config cfg;
  for (const Option& opt : options) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (opt) opt(cfg);
  }
  return cfg;
}

Option WithName(std::string name) {
  // Copies the captured name instead of moving it, so one Option can configure several nodes.
  return [name = std::move(name)](Config& cfg) { cfg.name = name; };
}

Option WithAutoStart() {
  return [](Config& cfg) { cfg.auto_start = true; };
}

Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Config& cfg) { cfg.timeout = timeout; };
}

Option WithKeepAfterDone() {
  return [](Config& cfg) { cfg.keep_after_done = true; };
}

}  // namespace wendrel::plan
