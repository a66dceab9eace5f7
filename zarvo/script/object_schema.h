// Object descriptors from a text of script declarations (struct, class and
// type-alias lines), for code outside the script language that describes
// record types in its syntax: the app definition reader above all. Nothing
// is linked or evaluated, and no state is kept between calls; any thread may
// call it.
#pragma once

#include <string>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::script {

// One descriptor per struct and class declaration of `source`, in source
// order, each with its fields' names and type descriptors. Alias lines are
// accepted and yield none. A text that does not parse fails with
// "parse objects: " and the parser's error (line and column within
// `source`), which it wraps.
base::Result<std::vector<schema::ObjectDesc>> ParseAllObjectDescs(std::string source);

}  // namespace zarvo::script
