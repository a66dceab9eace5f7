// The names an archive import accepts: one entry name as stored in the
// archive made a clean relative path, or refused. No state, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::fileops {

// Filled with the Go-style quoted name.
inline constexpr std::string_view kEntryNul = "entry {} contains a NUL byte";
inline constexpr std::string_view kEntryBackslash = "entry {} contains a backslash";
inline constexpr std::string_view kEntryAbsolute = "entry {} is an absolute path";
inline constexpr std::string_view kEntryTraverses = "entry {} traverses outside the archive root";

// The cleaned "/"-separated relative name; empty for an entry to skip ("",
// ".", "/", "./" and what cleans to "."). A NUL, a backslash, a leading "/",
// a drive letter or a climb above the archive's root is refused: archives
// come from other platforms too.
zarvo::base::Result<std::string> SanitizeArchiveEntry(std::string_view name);

}  // namespace quillnest::fileops
