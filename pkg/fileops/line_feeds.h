// Counting line feeds in large texts at memory speed: the edit's line
// numbers and the read's line total walk whole files with it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillnest::fileops {

// The number of '\n' bytes in `text`.
std::size_t CountLineFeeds(std::string_view text);

}  // namespace quillnest::fileops
