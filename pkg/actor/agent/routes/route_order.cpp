// Reordering a slot's candidates after a dispatch.
#include "pkg/actor/agent/routes/route_order.h"

#include <cstddef>

namespace quillnest::agent::routes {

namespace {

// IsUnitCandidate comes first because it proves that the optional unit is set before the fields
// are read. The think level is left out, so "B:high" is found by model B and its provider.
bool Matches(const domain::ModelRef& c, std::string_view model, std::string_view provider) {
  return IsUnitCandidate(c) && c.Unit->Model == model && c.Unit->Provider == provider;
}

// Stricter than Matches: the think level counts here, since swapping two units that differ in
// nothing else is still a change of order. Past the has_value test, both units are set or both are
// missing.
bool SameCandidate(const domain::ModelRef& a, const domain::ModelRef& b) {
  if (a.Kind != b.Kind || a.AggregatorID != b.AggregatorID) return false;
  if (a.Unit.has_value() != b.Unit.has_value()) return false;
  if (!a.Unit) return true;
  return a.Unit->Model == b.Unit->Model && a.Unit->Provider == b.Unit->Provider &&
         a.Unit->ThinkLevel == b.Unit->ThinkLevel;
}

// Hands back the caller's own list when nothing moved, not the copy in which WithAuto may have put
// an "auto" entry. Duplicates can get here: demoting A in "A,A" yields "A,A" again, reported as
// unchanged.
Reordered Compared(const std::vector<domain::ModelRef>& before, std::vector<domain::ModelRef> after,
                   const std::vector<domain::ModelRef>& original) {
  bool same = before.size() == after.size();
  for (std::size_t i = 0; same && i < after.size(); ++i) same = SameCandidate(before[i], after[i]);
  if (same) return {original, false};
  return {std::move(after), true};
}

// Returns the list's size when nothing matches; callers must test for that before indexing.
std::size_t FirstMatch(const std::vector<domain::ModelRef>& w, std::string_view model, std::string_view provider) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (Matches(w[i], model, provider)) return i;
  }
  return w.size();
}

}  // namespace

bool IsUnitCandidate(const domain::ModelRef& candidate) {
  return candidate.Kind == kKindUnit && candidate.Unit && !candidate.Unit->Model.empty() &&
         !candidate.Unit->Provider.empty();
}

std::vector<domain::ModelRef> WithAuto(const std::vector<domain::ModelRef>& candidates) {
  if (!candidates.empty()) return candidates;
  domain::ModelRef any;
  any.Kind = std::string(kKindAuto);
  return {any};
}

domain::ModelUnit SlotFirstUnit(const std::vector<domain::ModelRef>& candidates) {
  for (const domain::ModelRef& c : candidates) {
    if (IsUnitCandidate(c)) return *c.Unit;
  }
  return {};
}

Reordered PromoteRouteUnit(const std::vector<domain::ModelRef>& candidates, std::string_view model,
                           std::string_view provider) {
  if (model.empty() || provider.empty()) return {candidates, false};
  const std::vector<domain::ModelRef> w = WithAuto(candidates);
  const std::size_t i = FirstMatch(w, model, provider);
  // Unlike the demotion, this has no limit at a pool candidate: in "agg:x,A" unit A has index 1
  // and moves ahead of the pool.
  if (i == 0 || i == w.size()) return {candidates, false};
  // Only the order changes: a slot's configured fallbacks stay in it, so a
  // success never shortens what the workspace stores for the next spawn.
  std::vector<domain::ModelRef> out;
  out.reserve(w.size());
  out.push_back(w[i]);
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (k != i) out.push_back(w[k]);
  }
  return Compared(w, std::move(out), candidates);
}

Reordered DemoteRouteUnit(const std::vector<domain::ModelRef>& candidates, std::string_view model,
                          std::string_view provider) {
  if (model.empty() || provider.empty()) return {candidates, false};
  const std::vector<domain::ModelRef> w = WithAuto(candidates);
  const std::size_t i = FirstMatch(w, model, provider);
  if (i == w.size()) return {candidates, false};
  // Length of the leading block of unit candidates. For "A,B,C,agg:system" it is 3; demoting B
  // (index 1) writes A and C, then B, then the rest, giving "A,C,B,agg:system".
  std::size_t run = 0;
  while (run < w.size() && IsUnitCandidate(w[run])) ++run;
  if (i >= run || i + 1 == run) return {candidates, false};
  std::vector<domain::ModelRef> out;
  out.reserve(w.size());
  for (std::size_t k = 0; k < run; ++k) {
    if (k != i) out.push_back(w[k]);
  }
  out.push_back(w[i]);
  for (std::size_t k = run; k < w.size(); ++k) out.push_back(w[k]);
  return Compared(w, std::move(out), candidates);
}

}  // namespace quillnest::agent::routes
