// Dependency ordering of named nodes: every node after the nodes it depends
// on, keeping the input order wherever the dependencies allow it. The root
// actor orders the system actors with it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::topo {

// The codes that tell the two failures apart (Error::Code()).
inline constexpr std::string_view kMissingCode = "topo.missing";
inline constexpr std::string_view kCycleCode = "topo.cycle";

// `node` depends on `missing`, which is not among the nodes. Text:
// dependency "missing" is missing (required by "node").
zarvo::base::Error MissingError(const std::string& node, const std::string& missing);
// The nodes of `path` each depend on the next. Text: dependency cycle
// detected: a → b → a.
zarvo::base::Error CycleError(const std::vector<std::string>& path);

// Orders `nodes` so that each comes after its dependencies (`deps`; a name
// without an entry has none). Ready nodes are taken in input order. Fails
// with MissingError before any ordering when a dependency is not a node, and
// with CycleError naming one cycle when the nodes cannot all be ordered.
zarvo::base::Result<std::vector<std::string>> Sort(const std::vector<std::string>& nodes,
                                                   const std::map<std::string, std::vector<std::string>>& deps);

}  // namespace quillnest::topo
