// Object descriptors from a text of script declarations, without linking:
// other parts of the system describe record types in the script syntax.
// No shared state; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

// One descriptor per top-level struct and class, in source order. Field
// types know the text's structs, classes and enums (declared anywhere in
// it); aliases and interfaces are not resolved. Fails only when the text
// does not parse: "parse objects: " and the parse error, which it wraps.
base::Result<std::vector<schema::ObjectDesc>> ParseAllObjectDescs(std::string source);

}  // namespace zarvo::internal::script::frontend
