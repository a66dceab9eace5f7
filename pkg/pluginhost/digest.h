// SHA-256 of artifact bytes, as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::pluginhost {

std::string Sha256Hex(std::string_view data);

}  // namespace quillnest::pluginhost
