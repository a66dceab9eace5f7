// A set of texts, one of the small generic containers of the actor runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace wendrel::collections {

// A set of texts. Not synchronised: its owner guards it.
class Set {
 public:
  // Adds `value`; true when it was not yet present.
  bool Add(std::string_view value);
  bool Has(std::string_view value) const;
  // Removes `value`; removing an absent text does nothing.
  void Delete(std::string_view value);
  std::size_t Len() const { return items_.size(); }
  // Every text, in no particular order.
  std::vector<std::string> Values() const;

 private:
  // Transparent hashing lets lookups take a string_view without a copy.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> items_;
};

}  // namespace wendrel::collections
