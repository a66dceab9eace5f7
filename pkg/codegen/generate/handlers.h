// handlers.go: the one Go file of a generated plug-in that its agent or
// developer writes. The generator creates it with a compiling stub per
// callable and per listened host event, and afterwards only appends stubs
// for names still missing; existing text is kept byte for byte. Only a
// line matcher reads the file, so text that is not valid Go never fails.
//
// Pure functions of their arguments (mergeHandlers reads one file); any
// thread may call them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/appdef/appdef.h"
#include "zarvo/base/error.h"

namespace quillnest::codegen::generate {

// Names of the top-level functions "handle<X>" and "On<X>" in `text`.
std::set<std::string> parseExistingFunctions(std::string_view text);

struct CallableStub {
  std::string text;
  bool uses_json = false;
};
CallableStub generateCallableStub(const appdef::AppDef& def, const appdef::CallableDecl& c);

// The new text of handlers.go at `path` (a missing file counts as empty).
// A file that exists but cannot be read, or is a link, is an error.
zarvo::base::Result<std::string> mergeHandlers(const std::string& path, const appdef::AppDef& def);

// The text with "encoding/json" imported.
std::string ensureHandlersJSONImport(std::string text);

// One warning per function of `merged` that no callable or listen maps
// to, in name order.
std::vector<std::string> OrphanHandlerWarnings(std::string_view merged, const appdef::AppDef& def);

}  // namespace quillnest::codegen::generate
