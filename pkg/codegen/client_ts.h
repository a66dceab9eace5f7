// The page's typed client (`client.gen.ts`) and the naming rules that turn
// callable and event ids into function names on the TypeScript and Go
// sides. TypeScript is text here; nothing compiles it.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/appdef/appdef.h"

namespace quillnest::codegen {

// list_items gives handleListItems.
std::string CallableIDToHandlerName(std::string_view id);
// item_added gives ItemAdded.
std::string EventIDToGoFuncName(std::string_view id);
// list_items gives listItems.
std::string CallableIDToTSFuncName(std::string_view id);
// item_added gives onItemAdded; "on" alone when the name is empty.
std::string EventIDToTSFuncName(std::string_view id);
// list_items gives useListItemsList.
std::string WatchedListHookName(std::string_view id);

// The module's text: the fixed prelude, the struct interfaces, the alias
// types, one function per callable the page may call, one subscription per
// event, the watched-list hooks and the binary helpers. It does not fail.
std::string generateClientTS(const appdef::AppDef& def);

}  // namespace quillnest::codegen
