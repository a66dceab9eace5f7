// The plug-in's three program files, from fixed templates with the
// definition's values filled in and never reformatted: main.gen.go (the
// registration with the SDK), main_run.gen.go (the child-process entry, the
// same for every app) and server.gen.go (the page's HTTP dispatch table).
//
// Pure functions of the definition; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/appdef/appdef.h"

namespace quillnest::codegen::generate {

// The host event kinds the definition listens to that the host offers:
// empty kinds and duplicates left out, in byte order.
std::vector<std::string> DeclaredListens(const appdef::AppDef& def);

// The declared permissions as capabilities (sorted, each once), then
// "app.emit" when the app declares events.
std::vector<std::string> ManifestPermissionList(const appdef::AppDef& def);

std::string generateMainGo(const appdef::AppDef& def, std::string_view appdef_hash);
std::string generateMainRunGo();
std::string generateServerGenGo(const appdef::AppDef& def);

// The Go type of a definition's type reference as the schema types write
// it without following aliases: scalars mapped, array<T> as []T, map<K, V>
// as map[K]V, names as written.
std::string GoTypeOfRef(std::string_view ref);

// A text as a Go string literal (Go's %q).
std::string GoQuote(std::string_view s);

// The SDK's import spec under the name sdk: sdk "<module path>".
std::string SDKImport();

}  // namespace quillnest::codegen::generate
