// The questions the model puts to the user through "ask_user": unwrapped
// from the extra JSON string encodings models sometimes add, checked, and
// stripped of questions that carry no meaning.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::agent::interact {

inline constexpr std::string_view kErrAskUserEmpty = "empty ask_user input";
inline constexpr std::string_view kErrAskUserMissing = "missing 'questions' field";
inline constexpr std::string_view kErrAskUserLoop = "ask_user input too deeply nested (encoding loop)";

// An object holding only "questions", each element's JSON as the model
// wrote it. Up to three string encodings around the object (or around the
// question list) are taken off.
zarvo::base::Result<std::string> NormalizeAskUserInput(std::string_view input);

struct FilteredQuestions {
  std::string text;
  bool all_dropped = false;
};
// Drops questions without options, with a run of four identical
// characters in a text, or with a header under 3 bytes and a question
// under 10. The input unchanged when nothing is dropped.
zarvo::base::Result<FilteredQuestions> FilterShortAskUserQuestions(std::string_view normalized);

}  // namespace quillnest::agent::interact
