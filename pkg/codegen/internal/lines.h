// Line-wise text edits of module files: split at "\n" only (a "\r" stays
// part of its line), join with "\n", and Go's strings.TrimSpace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillnest::codegen::internal {

std::vector<std::string> SplitLines(std::string_view text);
std::string JoinLines(const std::vector<std::string>& lines);
std::string_view TrimSpace(std::string_view s);

}  // namespace quillnest::codegen::internal
