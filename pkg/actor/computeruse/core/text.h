// Small text rules the calls share: names and modes are compared in lower
// case, with surrounding blanks ignored where a call says so.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace quillnest::computeruse {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

inline std::string LowerTrimmed(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return Lower(s);
}

}  // namespace quillnest::computeruse
