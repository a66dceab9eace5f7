// The plug-in SDK archive the build packs into the program: a ZIP of the
// SDK module's files at the archive root.
#pragma once

#include <string_view>

namespace quillnest::codegen::sdk {

std::string_view EmbeddedSDKArchive();

}  // namespace quillnest::codegen::sdk
