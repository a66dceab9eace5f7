// Content sniffing: the MIME type that the leading bytes of a resource
// show, by the WHATWG pattern tables for binary types (images, audio and
// video containers, archives, fonts, PDF and PostScript).
#pragma once

#include <cstddef>
#include <string_view>

namespace quillnest::util {

inline constexpr std::size_t kSniffLength = 512;
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The type the first kSniffLength bytes of `data` match, else kOctetStream.
std::string_view SniffMimeType(std::string_view data);

}  // namespace quillnest::util
