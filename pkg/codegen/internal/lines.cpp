// Line splitting and trimming for module file edits.
#include "pkg/codegen/internal/lines.h"

namespace quillnest::codegen::internal {

// The result has at least one element, and a final line feed adds an empty last one: "a\nb\n"
// gives "a", "b" and "". That lets JoinLines restore the text exactly.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Returns a view into `s`, so the caller's text must outlive it. For "  x y\n" first is 2 and the
// last kept index 4, giving a length of 3.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace quillnest::codegen::internal
