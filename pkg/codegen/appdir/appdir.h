// The folder of one app inside a project: a "/"-separated path relative to
// the project root, the empty text for the root itself. Every developer
// call names its app this way; these functions are the one check and the
// one way to combine such a folder with the root or with a file inside it.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::codegen::appdir {

// The checked folder ("" for the project root), trimmed of surrounding
// white space. Refused: NUL bytes, backslashes, a leading "/", any ":",
// empty, "." or ".." components and any other non-canonical form; each
// message quotes the text as given.
zarvo::base::Result<std::string> NormalizeAppDir(std::string_view app_dir);

// The absolute app folder: `root` without one trailing "/", a "/" and the
// folder; the root itself for the project root.
zarvo::base::Result<std::string> JoinAppDir(std::string_view root, std::string_view app_dir);

// `rel` (relative to the app folder) as a path relative to the project
// root.
zarvo::base::Result<std::string> RelToRoot(std::string_view app_dir, std::string_view rel);

}  // namespace quillnest::codegen::appdir
