// Path redaction and the length cut of stored failure texts.
//
// A path is replaced when it follows the start of the text or a character
// that is not a word character or a dot: two backslashes and a run, a drive
// letter with ":" and a slash or backslash and a run, or "/" and one of the
// usual top folders, "/" and a run. A run is as many characters as follow
// that are not white space, quotes or ":". Matches are found left to right
// and never overlap; the character before the path stays.
#include "pkg/actor/appmanager/state/redact.h"

#include <array>

namespace quillnest::appmanager::state {

namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordOrDot(char c) { return IsASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool InRun(char c) { return !IsSpace(c) && c != '"' && c != '\'' && c != ':'; }

// The end of the run that starts at i, or npos when it is empty.
std::size_t RunEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && InRun(s[j])) ++j;
  return j > i ? j : std::string_view::npos;
}

// The end of a path that starts at i, or npos.
std::size_t PathEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s.substr(i).starts_with("\\\\")) {
    if (std::size_t e = RunEnd(s, i + 2); e != std::string_view::npos) return e;
  }
  if (i + 2 < s.size() && IsASCIILetter(s[i]) && s[i + 1] == ':' && (s[i + 2] == '/' || s[i + 2] == '\\')) {
    if (std::size_t e = RunEnd(s, i + 3); e != std::string_view::npos) return e;
  }
  if (s[i] == '/') {
    static constexpr std::array<std::string_view, 8> kTops = {"Users", "home", "tmp", "var",
                                                              "opt",   "root", "mnt", "data"};
    for (std::string_view top : kTops) {
      std::string_view rest = s.substr(i + 1);
      if (rest.starts_with(top) && rest.size() > top.size() && rest[top.size()] == '/') {
        if (std::size_t e = RunEnd(s, i + 1 + top.size() + 1); e != std::string_view::npos) return e;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string RedactProcessCause(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool at_start = true;
  while (i < text.size()) {
    if (at_start) {
      at_start = false;
      if (std::size_t e = PathEnd(text, 0); e != std::string_view::npos) {
        out += kPathMarker;
        i = e;
        continue;
      }
    }
    if (!IsWordOrDot(text[i])) {
      if (std::size_t e = PathEnd(text, i + 1); e != std::string_view::npos) {
        out += text[i];
        out += kPathMarker;
        i = e;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  if (out.size() > kRedactedMaxBytes) {
    std::size_t cut = kRedactedMaxBytes;
    // Never leave half a character: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += kTruncatedMark;
  }
  return out;
}

}  // namespace quillnest::appmanager::state
