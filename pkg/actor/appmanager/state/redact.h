// The redacted form of a failure text stored on a record or reported: local
// paths become "[path]", and a text over 512 bytes is cut (on a character
// boundary) and marked "...(truncated)".
#pragma once

#include <string>
#include <string_view>

namespace quillnest::appmanager::state {

inline constexpr std::size_t kRedactedMaxBytes = 512;
inline constexpr std::string_view kTruncatedMark = "...(truncated)";
inline constexpr std::string_view kPathMarker = "[path]";

std::string RedactProcessCause(std::string_view text);

}  // namespace quillnest::appmanager::state
