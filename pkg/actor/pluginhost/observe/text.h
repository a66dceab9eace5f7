// How a plug-in's own text (log lines, error texts, standard error) is cut
// before the host logs or reports it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillnest::pluginhost::observe {

inline constexpr std::size_t kMaxLogText = 512;
inline constexpr std::string_view kTruncatedMark = "...(truncated)";

// Invalid UTF-8 replaced by U+FFFD; past 512 bytes cut at the start of the
// character holding byte 512, and "...(truncated)" appended.
std::string TruncateForLog(std::string_view text);

}  // namespace quillnest::pluginhost::observe
