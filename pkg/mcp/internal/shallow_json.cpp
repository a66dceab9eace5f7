// The bracket-counting look at a top-level member.
#include "pkg/mcp/internal/shallow_json.h"

namespace quillnest::mcp::internal {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// The index after the string that starts at `i` (at its quote); kNone when
// it does not end.
std::size_t SkipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// The index after the value that starts at `i`, however deeply it nests.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = SkipString(t, i);
      if (i == kNone || depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the object that holds a scalar
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || IsSpace(c))) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? i : kNone;
}

}  // namespace

std::optional<std::string_view> TopLevelMember(std::string_view t, std::string_view key) {
  std::size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = SkipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  // The JSON reader keeps the last of two members of one name, so the whole
  // object is walked and the last one found is the answer.
  std::optional<std::string_view> found;
  while (i < t.size() && t[i] == '"') {
    const std::size_t key_end = SkipString(t, i);
    if (key_end == kNone) return std::nullopt;
    const std::string_view name = t.substr(i + 1, key_end - i - 2);
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipSpace(t, i + 1);
    const std::size_t end = SkipValue(t, i);
    if (end == kNone || end == i) return std::nullopt;
    if (name == key) found = t.substr(i, end - i);
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == '}') return found;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = SkipSpace(t, i + 1);
  }
  return std::nullopt;
}

}  // namespace quillnest::mcp::internal
