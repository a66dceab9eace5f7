// Which script module imports which, as recorded by one link: the root of a
// load is the empty path and has an edge to every path it imports; an
// imported module has an edge to every path it re-exports from.
//
// A graph is filled by one link on one thread and only read afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace zarvo::internal::script::frontend {

inline constexpr char kTopologicalCycleText[] = "cannot compute topological order: graph contains a cycle";
inline constexpr char kEmptyGraphText[] = "(empty graph)";

class ModuleGraph {
 public:
  // Adding an edge twice changes nothing.
  void AddEdge(std::string_view from, std::string_view to);

  // Every module (importer or imported) once, sorted by bytes.
  std::vector<std::string> Modules() const;
  // What `path` imports, sorted; empty when it imports nothing.
  std::vector<std::string> Dependencies(std::string_view path) const;
  // Who imports `path`, sorted.
  std::vector<std::string> ReverseDependencies(std::string_view path) const;
  // Whether the edges close a cycle anywhere (a self-import counts).
  bool HasCycle() const;
  // One cycle in import order, its first module repeated at the end; empty
  // when there is none.
  std::vector<std::string> CyclePath() const;
  // Every module before the modules it imports; ties go to the smaller path.
  base::Result<std::vector<std::string>> TopologicalOrder() const;
  // "(empty graph)", or one line "path -> dep, dep\n" per importing module
  // in Modules() order (the root's line starts with " -> ").
  std::string String() const;

  bool operator==(const ModuleGraph&) const = default;

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> edges_;
};

}  // namespace zarvo::internal::script::frontend
