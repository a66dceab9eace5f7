// The text "--help" prints of the environment table.
#include "pkg/envvars/envvars.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace quillnest::envvars {

std::string HelpText() {
  std::size_t width = 0;
  for (const Variable& v : kTable) width = std::max(width, v.name.size());
  const std::size_t column = 2 + width + 2;
  std::string out;
  for (const Variable& v : kTable) {
    out += fmt::format("  {:<{}}  ", v.name, width);
    std::string_view rest = v.meaning;
    for (bool first = true;; first = false) {
      const std::size_t nl = rest.find('\n');
      if (!first) out.append(column, ' ');
      out.append(rest.substr(0, nl));
      out += '\n';
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace quillnest::envvars
