// Entry-name checks for the archives the system exchanges with the user
// interface: every name taken from an archive passes SafeName before it is
// joined to a target folder, and every joined path is tested with
// ContainsPath, so nothing from an archive lands outside its target.
//
// Paths here are "/"-separated whatever the platform: callers on Windows
// pass their folders with "/" and convert the paths they get back.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::archive {

// Returns the entry name cleaned by "/" rules ("a//b/./c/" becomes
// "a/b/c", every "\" counts as "/"), or an error when the name is empty,
// holds a NUL byte, is absolute, starts with a drive ("C:"), has a ".."
// element anywhere (even one that would clean away), or names the current
// folder.
zarvo::base::Result<std::string> SafeName(std::string_view name);

// True when `target` is `base` or lies inside it; both are cleaned by "/"
// rules first; "." holds every relative path that does not climb out.
// Purely lexical: it knows nothing of links on disk.
bool ContainsPath(std::string_view base, std::string_view target);

// "/"-separated path helpers (the rules of Go's path package), cleaning as
// util::CleanSlashPath does.
// Joins with "/" and cleans; empty parts are skipped.
std::string JoinSlashPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned; "." when there is no "/".
std::string SlashDir(std::string_view path);

}  // namespace quillnest::archive
