// Terminal output as text.
#include "pkg/actor/sshmanager/session/terminal_text.h"

#include <array>
#include <cctype>
#include <charconv>

namespace quillnest::sshmanager::session {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(suffix[i])) return false;
  }
  return true;
}

}  // namespace

std::string StripTerminalEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size()) {
      if (s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && (IsDigit(s[j]) || s[j] == ';')) ++j;
        if (j < s.size() && IsAsciiLetter(s[j])) {
          i = j + 1;
          continue;
        }
      } else if (s[i + 1] == ']') {
        std::size_t j = i + 2;
        while (j < s.size() && s[j] != '\x07') ++j;
        i = j < s.size() ? j + 1 : j;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::optional<MarkerMatch> FindEndMarker(std::string_view text) {
  for (std::size_t at = text.find(kEndMarker); at != std::string_view::npos; at = text.find(kEndMarker, at + 1)) {
    std::size_t j = at + kEndMarker.size();
    const std::size_t num = j;
    if (j < text.size() && text[j] == '-') ++j;
    const std::size_t digits = j;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j == digits || text.substr(j, 2) != "__") continue;
    int code = 0;
    const auto [p, ec] = std::from_chars(text.data() + num, text.data() + j, code);
    if (ec != std::errc()) code = -1;  // too large to be a status
    (void)p;
    return MarkerMatch{at, code};
  }
  return std::nullopt;
}

std::string StripEchoPrefix(std::string_view output, std::string_view command) {
  std::string unified;
  unified.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    unified.push_back(output[i]);
  }
  const std::size_t nl = unified.find('\n');
  const std::string_view first =
      nl == std::string::npos ? std::string_view(unified) : std::string_view(unified).substr(0, nl);
  if (TrimView(first) != TrimView(command)) return std::string(output);
  return nl == std::string::npos ? std::string() : unified.substr(nl + 1);
}

bool EndsWithSecretPrompt(std::string_view output) {
  const std::string text = StripTerminalEscapes(output);
  std::string_view s = TrimView(text);
  if (s.ends_with(":")) {
    s.remove_suffix(1);
  } else if (s.ends_with("\xef\xbc\x9a")) {  // the full-width colon
    s.remove_suffix(3);
  } else {
    return false;
  }
  s = TrimView(s);
  static constexpr std::array<std::string_view, 3> kWords{"password", "passphrase", "\xe5\xaf\x86\xe7\xa0\x81"};
  // "[sudo] password for alice:" and "Enter passphrase for key '/k':" name
  // whose secret it is after the word.
  const std::size_t for_at = s.rfind(" for ");
  for (std::string_view w : kWords) {
    if (EndsWithFold(s, w)) return true;
    if (for_at != std::string_view::npos && EndsWithFold(s.substr(0, for_at), w)) return true;
  }
  return false;
}

}  // namespace quillnest::sshmanager::session
