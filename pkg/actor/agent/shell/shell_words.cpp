// Quoting a word for the splitter, and the last element of a path.
#include "pkg/actor/agent/shell/shell_words.h"

namespace quillnest::agent::shell {

std::string_view LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string QuoteShellWord(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\r\n\"'") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace quillnest::agent::shell
