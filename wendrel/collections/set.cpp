/*
 * Stores texts in a hash set and answers lookups from views without copying.
 */
#include "wendrel/collections/set.h"

namespace wendrel::collections {

bool Set::Add(std::string_view value) { return items_.emplace(value).second; }

bool Set::Has(std::string_view value) const { return items_.find(value) != items_.end(); }

void Set::Delete(std::string_view value) {
  // Erases by iterator because erasing by a string_view key needs C++23.
  if (auto it = items_.find(value); it != items_.end()) items_.erase(it);
}

std::vector<std::string> Set::Values() const { return {items_.begin(), items_.end()}; }

}  // namespace wendrel::collections
