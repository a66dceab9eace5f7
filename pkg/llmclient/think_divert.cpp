// Diverting leading think text into reasoning.
#include "pkg/llmclient/think_divert.h"

#include <algorithm>

namespace quillnest::llmclient {
namespace {

// Splits a model's streamed answer into reasoning and visible text, even when a tag is cut across
// pieces. Feed appends each piece to a pending buffer and releases what can no longer belong to a
// tag; Flush gives up the rest at the end. The buffer is empty whenever the state is 2.
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

bool OnlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

std::size_t MarkerPrefixLen(std::string_view text, std::string_view tag) {
  const std::size_t max = std::min(text.size(), tag.size() - 1);
  // Tries the longest ending first, since releasing part of a real tag beginning would leak it.
  for (std::size_t k = max; k > 0; --k) {
    if (text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

LeadingThinkDivert::Output LeadingThinkDivert::Feed(std::string_view piece) {
  Output out;
  if (state_ == 2) {
    out.text = std::string(piece);
    return out;
  }
  pending_.append(piece);
  while (state_ != 2 && !pending_.empty()) {
    if (state_ == 0) {
      const auto at = pending_.find(kOpen);
      if (at != std::string::npos) {
        // A tag after other text is ordinary content, so the whole buffer goes out with the tag in
        // it.
        if (!OnlySpace(std::string_view(pending_).substr(0, at))) {
          out.text += pending_;
          pending_.clear();
          state_ = 2;
        } else {
          out.text += pending_.substr(0, at);
          pending_.erase(0, at + kOpen.size());
          state_ = 1;
        }
        continue;
      }
      const std::size_t k = MarkerPrefixLen(pending_, kOpen);
      // For "<thinking>" no ending can begin the tag, so k is 0 and everything becomes text. For "
      // <th" k is 3, only white space precedes it, and the piece waits.
      if (!OnlySpace(std::string_view(pending_).substr(0, pending_.size() - k))) {
        out.text += pending_;
        pending_.clear();
        state_ = 2;
        continue;
      }
      return out;  // white space and perhaps a tag beginning: wait for more
    }
    // state_ == 1
    const auto at = pending_.find(kClose);
    if (at != std::string::npos) {
      out.reasoning += pending_.substr(0, at);
      out.text += pending_.substr(at + kClose.size());
      pending_.clear();
      state_ = 2;
      continue;
    }
    const std::size_t k = MarkerPrefixLen(pending_, kClose);
    // With "abc</t" pending, k is 3: "abc" goes out and "</t" stays until the next piece decides.
    out.reasoning += pending_.substr(0, pending_.size() - k);
    pending_.erase(0, pending_.size() - k);
    return out;
  }
  return out;
}

LeadingThinkDivert::Output LeadingThinkDivert::Flush() {
  Output out;
  if (state_ == 0) out.text = std::move(pending_);
  if (state_ == 1) out.reasoning = std::move(pending_);
  pending_.clear();
  state_ = 2;
  return out;
}

void LeadingThinkDivert::Rearm() {
  // Does nothing in state 1, so think text that is still open is not cut off.
  if (state_ == 2) state_ = 0;
}

}  // namespace quillnest::llmclient
