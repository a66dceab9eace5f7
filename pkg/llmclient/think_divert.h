// Diverting a reasoning text that a model writes inline, between "<think>"
// and "</think>" at the very start of its answer, into reasoning events.
//
// States: 0 looks for a leading "<think>" (only white space may come before
// it), 1 is inside the think text, 2 passes everything through as text.
// 0 -> 1 -> 2 or 0 -> 2; back from 2 to 0 only by Rearm (after tool calls);
// Flush moves to 2. At most a possible tag beginning (7 bytes) is held back.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::llmclient {

class LeadingThinkDivert {
 public:
  struct Output {
    std::string text;
    std::string reasoning;
  };

  // The text and reasoning that the new piece releases now.
  Output Feed(std::string_view piece);
  // What is pending, as text (state 0) or reasoning (state 1); then state 2.
  Output Flush();
  // From state 2 back to 0: text after tool calls may open a think tag again.
  void Rearm();
  int State() const { return state_; }

 private:
  int state_ = 0;
  std::string pending_;
};

// The length of the longest ending of `text` that begins `tag` and is
// shorter than the whole tag.
std::size_t MarkerPrefixLen(std::string_view text, std::string_view tag);

}  // namespace quillnest::llmclient
