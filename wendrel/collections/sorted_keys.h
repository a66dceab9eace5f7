// Stable ordering for text-keyed maps: the runtime lists map keys through
// SortedKeys wherever output or iteration must not depend on hashing.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace wendrel::collections {

// The keys of a map with text keys, in ascending byte order. Works for any
// map type whose key converts to std::string (std::map, std::unordered_map).
template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.emplace_back(entry.first);
  // std::string compares by char_traits<char>, which orders as unsigned bytes.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace wendrel::collections
