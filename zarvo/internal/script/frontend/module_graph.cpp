// The module graph's queries: cycle search, import order and text form.
#include "zarvo/internal/script/frontend/module_graph.h"

#include <algorithm>
#include <utility>

namespace zarvo::internal::script::frontend {
namespace {

using Edges = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Depth-first search with an explicit stack, so a long import chain cannot
// exhaust the native one. Returns the first cycle met, in import order with
// its first module repeated, or an empty list.
std::vector<std::string> FindCycle(const Edges& edges) {
  // The views kept here, in `parent` and in the frames point into the strings that `edges` owns,
  // so `edges` must stay unchanged while the search runs.
  std::set<std::string_view> visited;
  std::set<std::string_view> on_stack;
  // The importer through which each module was first entered. Following it back from a module on
  // the stack rebuilds the import chain.
  std::map<std::string_view, std::string_view> parent;
  struct Frame {
    std::string_view node;
    std::vector<std::string_view> next;  // imports still to look at, last first
  };
  for (const auto& [start, unused] : edges) {
    if (visited.contains(start)) continue;
    std::vector<Frame> stack;
    auto enter = [&](std::string_view node) {
      visited.insert(node);
      on_stack.insert(node);
      Frame f{node, {}};
      if (auto it = edges.find(node); it != edges.end()) {
        // Imports are pushed in reverse because they are taken from the back, so the smallest path
        // is looked at first.
        for (auto dep = it->second.rbegin(); dep != it->second.rend(); ++dep) f.next.push_back(*dep);
      }
      stack.push_back(std::move(f));
    };
    enter(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next.empty()) {
        on_stack.erase(top.node);
        stack.pop_back();
        continue;
      }
      std::string_view dep = top.next.back();
      top.next.pop_back();
      // Copied out because `enter` pushes onto `stack`, which may reallocate and leave `top`
      // dangling; `top` is not used after that call.
      const std::string_view node = top.node;
      if (!visited.contains(dep)) {
        parent[dep] = node;
        enter(dep);
      } else if (on_stack.contains(dep)) {
        // A module still on the stack closes a cycle. With x -> y -> z -> x the search stands at z
        // and meets x: the path collects x, z, y, x and is reversed to x, y, z, x. A self-import
        // skips the loop and gives s, s. A visited module that has left the stack was explored
        // without finding a cycle and is passed over.
        std::vector<std::string> path{std::string(dep)};
        for (std::string_view at = node; at != dep; at = parent[at]) path.emplace_back(at);
        path.emplace_back(dep);
        std::reverse(path.begin(), path.end());
        return path;
      }
    }
  }
  return {};
}

}  // namespace

void ModuleGraph::AddEdge(std::string_view from, std::string_view to) {
  auto it = edges_.find(from);
  if (it == edges_.end()) it = edges_.emplace(std::string(from), std::set<std::string, std::less<>>{}).first;
  // Only the importer gets a key; a module that imports nothing appears solely inside other
  // modules' sets.
  it->second.emplace(to);
}

std::vector<std::string> ModuleGraph::Modules() const {
  std::set<std::string, std::less<>> all;
  for (const auto& [from, deps] : edges_) {
    all.insert(from);
    // Without the imported side, modules that import nothing would be lost.
    all.insert(deps.begin(), deps.end());
  }
  return {all.begin(), all.end()};
}

std::vector<std::string> ModuleGraph::Dependencies(std::string_view path) const {
  auto it = edges_.find(path);
  if (it == edges_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> ModuleGraph::ReverseDependencies(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& [from, deps] : edges_) {
    if (deps.contains(path)) out.push_back(from);
  }
  return out;  // the map's keys are already sorted
}

bool ModuleGraph::HasCycle() const { return !FindCycle(edges_).empty(); }

std::vector<std::string> ModuleGraph::CyclePath() const { return FindCycle(edges_); }

base::Result<std::vector<std::string>> ModuleGraph::TopologicalOrder() const {
  // Must come first: modules on a cycle never drop to zero importers, so the loop below would
  // leave them out without an error.
  if (HasCycle()) return base::Fail(kTopologicalCycleText);
  std::map<std::string, int, std::less<>> in_degree;
  // Gives modules that nobody imports an entry too; they are the ones that start out ready.
  for (const std::string& m : Modules()) in_degree[m] = 0;
  for (const auto& [from, deps] : edges_) {
    for (const std::string& d : deps) ++in_degree[d];
  }
  // Ready modules in a sorted set: the smallest path always comes next.
  std::set<std::string, std::less<>> ready;
  for (const auto& [m, n] : in_degree) {
    if (n == 0) ready.insert(m);
  }
  std::vector<std::string> out;
  while (!ready.empty()) {
    std::string m = *ready.begin();
    ready.erase(ready.begin());
    if (auto it = edges_.find(m); it != edges_.end()) {
      for (const std::string& d : it->second) {
        // Sets hold each edge once, so the count reaches zero exactly when the last importer has
        // been placed.
        if (--in_degree[d] == 0) ready.insert(d);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string ModuleGraph::String() const {
  if (edges_.empty()) return kEmptyGraphText;
  std::string out;
  for (const auto& [from, deps] : edges_) {
    if (deps.empty()) continue;
    out += from;
    out += " -> ";
    bool first = true;
    for (const std::string& d : deps) {
      if (!first) out += ", ";
      out += d;
      first = false;
    }
    out += '\n';
  }
  return out;
}

}  // namespace zarvo::internal::script::frontend
