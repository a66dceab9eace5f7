// Options that configure a plan node when the planner creates it.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

namespace wendrel::plan {

struct Config {
  std::string name;                    // the node actor's name; empty: a generated one
  bool auto_start = false;             // start as soon as the node actor has started
  std::chrono::nanoseconds timeout{};  // zero or less: no time limit
  bool keep_after_done = false;        // keep the node after it has finished

  bool operator==(const Config&) const = default;
};

// Changes a configuration. An empty Option is skipped.
using Option = std::function<void(Config&)>;

// Applies `options` in order to a zero configuration.
Config NewConfig(std::span<const Option> options);

Option WithName(std::string name);
Option WithAutoStart();
Option WithTimeout(std::chrono::nanoseconds timeout);
Option WithKeepAfterDone();

}  // namespace wendrel::plan
