// The index of a turn's tools by alias key (tool_specs.h): which tool, and
// so which callable, service and effect class, a name in the model's answer
// stands for. Built once per tool list, in one place, so that the tools the
// model is offered are exactly those its names resolve to.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kLogToolKeyConflict = "turnEngine: tools left out of the turn";
// The text of a key two tools claim: the key, the two tools' callable ids.
inline constexpr std::string_view kFmtToolKeyConflict =
    "tool alias key {} is claimed by {} and {}: both tools are left out";

// Which tool a name of the model's answer refers to, by lower-cased alias
// key; built once for a tool list (BuildToolIndex). A key is never shared:
// two tools that claim the same name, callable id or "_" form of one
// (an app tool named "project_write" beside "project.write") are a fault
// of the list, and both are left out, with a conflict text each, rather
// than routed to one and classed by the other. Tools that share only a
// callable (each under a name of its own) keep their names, and the
// callable's keys are keys of none of them. The bare name is a key only
// while no other tool has it as a key of any kind.
struct ToolIndex {
  // The tools offered, in list order, each with its effect class (an
  // undeclared effect is "mutating"); a repeat of an earlier entry (same
  // name, callable, service and effect) is dropped.
  std::vector<domain::ToolSpec> tools;
  std::map<std::string, std::size_t> by_key;  // alias key -> position in `tools`
  std::vector<std::string> conflicts;         // kFmtToolKeyConflict, one per key

  // The tool a name stands for (matched in lower case); null when none.
  const domain::ToolSpec* Find(std::string_view name) const;
};
ToolIndex BuildToolIndex(const std::vector<domain::ToolSpec>& tools);

}  // namespace quillnest::agent::tools
