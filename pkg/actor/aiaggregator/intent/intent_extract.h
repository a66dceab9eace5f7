// Reading a short title out of a model's answer as it streams: the text
// between "【INTENT】" and "【/INTENT】" (or up to a line feed or "。"), with
// everything inside "<think>" blocks left out. Markers may arrive split
// across any number of chunks.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::aiaggregator {

inline constexpr std::string_view kIntentOpen = "【INTENT】";
inline constexpr std::string_view kIntentClose = "【/INTENT】";
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";

// Drops "<think>" blocks from a stream of text. Bytes that may begin a tag
// are held back until the next text decides; there is no final flush.
class ThinkFilter {
 public:
  // The part of the text (with what was held back) outside think blocks.
  std::string Feed(std::string_view text);
  // What is held back and lies outside a block (the text ended inside a
  // possible tag that never came).
  std::string Rest() const { return inside_ ? std::string() : held_; }

 private:
  bool inside_ = false;
  std::string held_;
};

class IntentExtractor {
 public:
  // Whether the title is complete, and then the title, trimmed.
  std::pair<bool, std::string> FeedText(std::string_view text);
  bool Done() const { return done_; }

 private:
  void FeedRune(std::string_view rune);

  ThinkFilter filter_;
  bool started_ = false;
  bool done_ = false;
  std::string held_;
  std::string title_;
};

// The text outside think blocks; an unclosed block runs to the end.
std::string WithoutThinkBlocks(std::string_view text);
// The text without "<think>" and "</think>"; unchanged when it holds no
// "<think>".
std::string StripThinkTags(std::string_view text);
// Trimmed; what follows the last "【INTENT】" and precedes the first
// "【/INTENT】" when they occur; trimmed again.
std::string SanitizeIntentTitle(std::string_view text);

}  // namespace quillnest::aiaggregator
