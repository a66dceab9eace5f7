// The built-in call app: a script package whose module "main" exposes the
// host's relay functions as callables of an app, so that the rest of the
// system can reach a host callable, a tool of a tool server or another app
// through one script app. Its manifest grants "zarvo.invoke", which binds
// `invoke` and `invoke_app` of the host namespace "host"; the calls those
// make carry the identity of the invocation they serve.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillnest::builtin::zarvocall {

// The id under which the app manager installs the package.
inline constexpr std::string_view kAppID = "builtin.zarvocall";
inline constexpr std::string_view kEntryModule = "main";
// The capability the package needs.
inline constexpr std::string_view kPermission = "zarvo.invoke";
// Its callables, in the order the module declares them.
inline constexpr std::string_view kCallables[] = {"ping", "call", "call_mcp", "call_app"};

// The package's modules: exactly one, "main".
std::map<std::string, std::string> Modules();

}  // namespace quillnest::builtin::zarvocall
