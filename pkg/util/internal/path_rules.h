// The lexical halves of the containment tests, apart from the file system,
// so their rules can be tested with paths of any platform.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::util::internal {

// Both arguments already normalised and resolved.
bool IsSubPathLexical(std::string path, std::string base);
bool PathWithinLexical(std::string path, std::string root, bool fold_case);

// Unicode simple lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string FoldCase(std::string_view text);

// The path with links resolved as far as it exists on disk, in normalised
// form; a path that is not absolute here is only normalised.
std::string Resolve(std::string_view path);

// Whether the file system holding `root` (an existing, resolved folder)
// treats names that differ only in case as the same name. Without a letter
// to try, or when the root does not exist, the platform's usual answer.
bool FoldsCase(const std::string& root);

}  // namespace quillnest::util::internal
