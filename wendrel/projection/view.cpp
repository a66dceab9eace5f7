/*
 * Compares two component views field by field and tests component names against a watcher
 * interest.
 */
#include "wendrel/projection/view.h"

#include <algorithm>

#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/update.h"

namespace wendrel::projection {

bool ViewsEqual(const ViewProjection& a, const ViewProjection& b) {
  // With equal sizes, finding every key of a in b also rules out extra keys in b.
  if (a.Fields.size() != b.Fields.size()) return false;
  for (const auto& [key, value] : a.Fields) {
    auto it = b.Fields.find(key);
    if (it == b.Fields.end() || !DeepEqual(value, it->second)) return false;
  }
  return true;
}

bool Interest::Covers(std::string_view component) const {
  // Needs the sorted order; an empty list with all false covers nothing.
  return all || std::binary_search(components.begin(), components.end(), component, std::less<>());
}

}  // namespace wendrel::projection
