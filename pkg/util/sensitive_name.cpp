// The sensitive-name rule and the masking of JSON member values.
#include "pkg/util/sensitive_name.h"

#include <array>
#include <cctype>
#include <cstddef>

namespace quillnest::util {

namespace {

constexpr std::array<std::string_view, 6> kSensitiveParts{"KEY", "PASSWORD", "SECRET", "TOKEN", "CREDENTIAL", "APIKEY"};
constexpr std::array<std::string_view, 2> kSensitivePrefixes{"QUILLNEST_", "DSH_"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string whose opening quote is at `i` (one past its
// closing quote), or npos when it is not closed.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The name a member's key text stands for, with the simple escapes read;
// a \u escape is kept as written, which no sensitive part can match.
std::string KeyName(std::string_view quoted) {
  std::string out;
  for (std::size_t j = 1; j + 1 < quoted.size(); ++j) {
    if (quoted[j] == '\\' && j + 2 < quoted.size()) ++j;
    out.push_back(quoted[j]);
  }
  return out;
}

// The end of the JSON value starting at `i`: a string, an object or array
// (brackets matched outside strings), or a bare word up to the next
// delimiter. npos when the text ends before the value does.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      const char c = s[j];
      if (c == '"') {
        const std::size_t end = StringEnd(s, j);
        if (end == std::string_view::npos) return end;
        j = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !IsSpace(s[j])) ++j;
  return j;
}

}  // namespace

bool IsSensitiveName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view p : kSensitivePrefixes) {
    if (upper.starts_with(p)) return true;
  }
  for (std::string_view p : kSensitiveParts) {
    if (upper.find(p) != std::string::npos) return true;
  }
  return false;
}

std::string RedactSensitiveJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t end = StringEnd(text, i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const std::string_view quoted = text.substr(i, end - i);
    out.append(quoted);
    i = end;
    // A member name is a string followed by a colon.
    std::size_t colon = i;
    while (colon < text.size() && IsSpace(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':' || !IsSensitiveName(KeyName(quoted))) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && IsSpace(text[value])) ++value;
    const std::size_t value_end = ValueEnd(text, value);
    out.append(text.substr(i, value - i));
    out.push_back('"');
    out.append(kRedacted);
    out.push_back('"');
    // A value cut off by the end of the text is masked to the end.
    i = value_end == std::string_view::npos ? text.size() : value_end;
  }
  return out;
}

}  // namespace quillnest::util
