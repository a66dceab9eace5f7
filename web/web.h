// The web user interface's files compiled into the program, with paths
// under "dist/" ("dist/index.html"), for the gateway's static route.
#pragma once

#include <span>

#include "wendrel/gateway/static_files.h"

namespace quillnest::web {

std::span<const wendrel::gateway::EmbeddedFile> Files();

}  // namespace quillnest::web
