// Starting a program without waiting for it and without keeping it as a
// child: the installer, and the user's browser opened on a page.
#pragma once

#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::desktop::update {

// Starts `program` (a path, or a name looked up in PATH) with `args` in
// `working_dir` (empty: this process's), detached from this process: it
// is nobody's zombie and outlives the program. Its environment is this
// program's without its secrets. The error is the start's (the program
// not found or not executable).
zarvo::base::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& working_dir = {});

}  // namespace quillnest::desktop::update
