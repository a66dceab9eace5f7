// Cutting a plug-in's text for the log.
#include "pkg/actor/pluginhost/observe/text.h"

namespace quillnest::pluginhost::observe {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string TruncateForLog(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ValidSequence(text, i);
    if (n == 0) {
      valid.append("\xef\xbf\xbd");
      ++i;
    } else {
      valid.append(text.substr(i, n));
      i += n;
    }
  }
  if (valid.size() <= kMaxLogText) return valid;
  std::size_t cut = kMaxLogText;
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xc0) == 0x80) --cut;
  valid.resize(cut);
  valid.append(kTruncatedMark);
  return valid;
}

}  // namespace quillnest::pluginhost::observe
