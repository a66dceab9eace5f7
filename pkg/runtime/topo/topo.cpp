// Kahn's algorithm over names, with a depth-first search for the cycle to
// report when it cannot finish.
#include "pkg/runtime/topo/topo.h"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::topo {

namespace zb = zarvo::base;

// Both names go through Quote, so the text reads: dependency "z" is missing (required by "a").
// Sort calls this with the `deps` key as `node`, which need not be one of the nodes.
zb::Error MissingError(const std::string& node, const std::string& missing) {
  return zb::Error(fmt::format("dependency {} is missing (required by {})", zb::Quote(missing), zb::Quote(node)),
                   std::string(kMissingCode));
}

zb::Error CycleError(const std::vector<std::string>& path) {
  return zb::Error(fmt::format("dependency cycle detected: {}", fmt::join(path, " \u2192 ")), std::string(kCycleCode));
}

namespace {

using Deps = std::map<std::string, std::vector<std::string>>;

// Returns a reference to avoid copying the list. A name without an entry gets the static empty
// list, which outlives each call; any other reference lasts only as long as `deps`.
const std::vector<std::string>& DepsOf(const Deps& deps, const std::string& n) {
  static const std::vector<std::string> kNone;
  auto it = deps.find(n);
  return it == deps.end() ? kNone : it->second;
}

// One cycle among `remaining`, each name depending on the next, the first
// name repeated at the end; empty when there is none.
std::vector<std::string> FindCycle(const std::vector<std::string>& nodes, const Deps& deps,
                                   const std::set<std::string>& remaining) {
  enum class Mark { kUnvisited, kOnPath, kDone };
  std::map<std::string, Mark> mark;
  std::map<std::string, std::string> parent;
  std::string start;
  bool found = false;
  auto visit = [&](auto&& self, const std::string& n) -> bool {
    mark[n] = Mark::kOnPath;
    for (const std::string& d : DepsOf(deps, n)) {
      if (!remaining.contains(d)) continue;
      Mark m = mark[d];
      if (m == Mark::kOnPath) {
        // `d` is already on the current path, so the edge from `n` to `d` closes a cycle.
        // Overwriting the parent of `d` cuts the link to whatever led into the cycle: with d → a →
        // b → a, the parent of a changes from d to b, and d stays out of the report.
        start = d;
        parent[d] = n;
        return true;
      }
      if (m == Mark::kUnvisited) {
        parent[d] = n;
        if (self(self, d)) return true;
      }
    }
    mark[n] = Mark::kDone;
    return false;
  };
  for (const std::string& n : nodes) {
    if (!remaining.contains(n) || mark[n] != Mark::kUnvisited) continue;
    if (visit(visit, n)) {
      found = true;
      break;
    }
  }
  if (!found) return {};
  std::vector<std::string> path{start};
  // Parents run against the dependency direction, hence the reverse below. For a → b → c → a the
  // walk collects a, c, b, a and the result is a, b, c, a. A node that depends on itself is its
  // own parent, so the loop body is skipped and the path is x, x.
  for (std::string at = parent[start]; at != start; at = parent[at]) path.push_back(at);
  path.push_back(start);
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

zb::Result<std::vector<std::string>> Sort(const std::vector<std::string>& nodes, const Deps& deps) {
  if (nodes.empty()) return std::vector<std::string>{};
  std::set<std::string> known(nodes.begin(), nodes.end());
  for (const auto& [node, list] : deps) {
    for (const std::string& d : list) {
      if (!known.contains(d)) return std::unexpected(MissingError(node, d));
    }
  }
  std::map<std::string, std::size_t> in_degree;
  std::map<std::string, std::vector<std::string>> dependants;
  for (const std::string& n : nodes) {
    const auto& list = DepsOf(deps, n);
    // A dependency listed twice counts twice here and also adds two entries to `dependants`, so
    // the decrements below still bring the count to exactly zero.
    in_degree[n] = list.size();
    for (const std::string& d : list) dependants[d].push_back(n);
  }
  std::deque<std::string> queue;
  for (const std::string& n : nodes) {
    if (in_degree[n] == 0) queue.push_back(n);
  }
  std::vector<std::string> out;
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    for (const std::string& m : dependants[n]) {
      if (--in_degree[m] == 0) queue.push_back(m);
    }
    out.push_back(std::move(n));
  }
  if (out.size() == nodes.size()) return out;
  // Nodes with a count above zero are on a cycle or depend on one, directly or through others.
  std::set<std::string> remaining;
  for (const std::string& n : nodes) {
    if (in_degree[n] > 0) remaining.insert(n);
  }
  return std::unexpected(CycleError(FindCycle(nodes, deps, remaining)));
}

}  // namespace quillnest::topo
