// The plug-in's Go schema types (`schemas_gen.go`): one struct type per
// struct of the app definition and one alias per type alias. Go is text
// here; nothing compiles it.
//
// Pure functions of the definition; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/appdef/appdef.h"
#include "zarvo/base/error.h"

namespace quillnest::codegen {

// The file text. Fails on the first field of an unknown scalar and on the
// first two fields of one struct whose Go names clash; nothing else.
zarvo::base::Result<std::string> generateSchemasGo(const appdef::AppDef& def);

// The Go field name: the first character (a whole UTF-8 character)
// upper-cased, the rest unchanged.
std::string exportGoName(std::string_view field);

}  // namespace quillnest::codegen
