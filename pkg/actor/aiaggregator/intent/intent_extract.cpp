// Title extraction for intent calls, fed one chunk at a time.
#include "pkg/actor/aiaggregator/intent/intent_extract.h"

#include <algorithm>

#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kFullStop = "。";

// The length of the longest tail of `s`, shorter than `marker`, that is a
// beginning of `marker`.
std::size_t PartialTail(std::string_view s, std::string_view marker) {
  for (std::size_t n = std::min(s.size(), marker.size() - 1); n > 0; --n) {
    if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

// The length of the UTF-8 sequence that starts `s`, or 1 for a byte that
// starts none (taken as one replacement character).
std::size_t RuneLength(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string ThinkFilter::Feed(std::string_view text) {
  held_ += text;
  std::string out;
  for (;;) {
    if (inside_) {
      if (auto at = held_.find(kThinkClose); at != std::string::npos) {
        held_.erase(0, at + kThinkClose.size());
        inside_ = false;
        continue;
      }
      held_.erase(0, held_.size() - PartialTail(held_, kThinkClose));
      return out;
    }
    if (auto at = held_.find(kThinkOpen); at != std::string::npos) {
      out += held_.substr(0, at);
      held_.erase(0, at + kThinkOpen.size());
      inside_ = true;
      continue;
    }
    const std::size_t keep = PartialTail(held_, kThinkOpen);
    out += held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return out;
  }
}

std::pair<bool, std::string> IntentExtractor::FeedText(std::string_view text) {
  const std::string visible = filter_.Feed(text);
  std::string_view rest = visible;
  while (!rest.empty() && !done_) {
    const std::size_t n = RuneLength(rest);
    const bool valid = n > 1 || static_cast<unsigned char>(rest[0]) < 0x80;
    FeedRune(valid ? rest.substr(0, n) : kReplacement);
    rest.remove_prefix(n);
  }
  if (!done_) return {false, ""};
  return {true, std::string(zb::TrimSpace(title_))};
}

void IntentExtractor::FeedRune(std::string_view rune) {
  if (done_) return;
  held_ += rune;
  if (!started_) {
    const auto at = held_.find(kIntentOpen);
    if (at == std::string::npos) {
      held_.erase(0, held_.size() - PartialTail(held_, kIntentOpen));
      return;
    }
    started_ = true;
    held_.erase(0, at + kIntentOpen.size());
  }
  for (std::string_view end : {kIntentClose, std::string_view("\n"), kFullStop}) {
    if (auto at = held_.find(end); at != std::string::npos) {
      title_ += held_.substr(0, at);
      held_.clear();
      done_ = true;
      return;
    }
  }
  const std::size_t keep = PartialTail(held_, kIntentClose);
  title_ += held_.substr(0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
}

std::string WithoutThinkBlocks(std::string_view text) {
  ThinkFilter f;
  std::string out = f.Feed(text);
  return out + f.Rest();
}

std::string StripThinkTags(std::string_view text) {
  std::string out(text);
  if (out.find(kThinkOpen) == std::string::npos) return out;
  for (std::string_view tag : {kThinkOpen, kThinkClose}) {
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) out.erase(at, tag.size());
  }
  return out;
}

std::string SanitizeIntentTitle(std::string_view text) {
  std::string_view s = zb::TrimSpace(text);
  if (auto at = s.rfind(kIntentOpen); at != std::string_view::npos) s = s.substr(at + kIntentOpen.size());
  if (auto at = s.find(kIntentClose); at != std::string_view::npos) s = s.substr(0, at);
  return std::string(zb::TrimSpace(s));
}

}  // namespace quillnest::aiaggregator
