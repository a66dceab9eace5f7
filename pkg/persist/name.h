// Document names: the rules a name must pass before any backend touches it,
// and the lexical cleaning that maps a name onto a path below a store's
// folder.
//
// A name's "/"-separated segments form a hierarchy. Backslashes count as
// separators too, on every host, so a data folder means the same documents
// wherever it is read.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::persist {

// Checks the rules in order (non-empty; not a drive-letter or share path; no
// leading separator; does not clean to "."; no ".." segment) and fails with
// the first broken rule's text.
zarvo::base::Status ValidateName(std::string_view name);

// Lexical cleaning with "/" and "\" as separators: empty and "." segments
// dropped, a segment followed by ".." folded away, leading ".." kept; the
// result uses "/" and is "." when nothing is left. A leading separator is
// kept as "/".
std::string CleanName(std::string_view name);

// Joins non-empty parts with "/" and cleans the result (Go's filepath.Join):
// empty parts are dropped, all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);

// A drive letter with a separator ("C:\x", "c:/x") or a share path
// ("\\host\share", "//host/share"): absolute wherever the data folder came from.
bool IsHostAbsolute(std::string_view name);

// The name or path with every leading and trailing "/" removed.
std::string_view TrimSlashes(std::string_view name);

// The current UTC time as a corrupt document's backup name carries it
// ("20060102T150405Z"), the same for every backend.
std::string BackupStamp();

// A list or scan prefix: empty means the whole store, anything else must
// pass the name rules, so that no prefix reaches outside its store.
zarvo::base::Status ValidatePrefix(std::string_view prefix);

}  // namespace quillnest::persist
