// Small helpers the project actor's sources share: whole-file reads that
// tell a missing file apart, the platform's path cleaning, and the role
// check of the calls that widen what agents may reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

// The file's bytes; nullopt when it does not exist.
zarvo::base::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);

// An error whose text is `format` with the cause's text put in, wrapping it.
zarvo::base::Error WrapError(std::string_view format, const zarvo::base::Error& cause);

// The path cleaned by this platform's rules.
std::string CleanPath(std::string_view path);
// Whether cleaned `path` is `dir` or below it.
bool AtOrBelow(std::string_view path, std::string_view dir);

// Developer or manager role for a call that carries an identity; calls
// without one (from the program's own actors) pass.
zarvo::base::Status RequireDeveloperOrManagerIfIdentified(const wendrel::actor::PureContextPtr& ctx);

// Every run of characters other than ASCII letters, digits, ".", "_", "~"
// and "-" replaced by one "-": a name that is safe as one path segment.
std::string SanitizePathSegment(std::string_view name);

}  // namespace quillnest::project
