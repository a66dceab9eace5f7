// The services of the default actor set that are built, one a line: the
// actor-set and root tests expect each of these to be an actor of its own
// type, and every other row (but the two that name no type) to stand in as
// a placeholder. A service that is built adds its line here.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quillnest::runtime::testing {

inline constexpr std::string_view kBuiltServices[] = {
    "workspace",  "user",           "filesystem",       "aimanager",   "shell",
    "toast",      "workbench",      "interfacemanager", "oracle",      "pluginhost",
    "mcpmanager", "browsermanager", "lspserver",        "appmanager",  "websearch",
    "crawl",      "cookiebridge",   "computeruse",      "voice",       "sshmanager",
    "im",         "media",          "dbmanager",        "dbclient",    "glassinteract",
    "frpmanager", "puppeteditor",   "cloudaccount",     "storeclient",
};

// The scheduler and the usage statistics run as themselves but name no
// actor type of their own.
inline constexpr std::string_view kUntypedServices[] = {"scheduler", "aistats"};

inline bool IsBuiltService(std::string_view name) {
  return std::find(std::begin(kBuiltServices), std::end(kBuiltServices), name) != std::end(kBuiltServices);
}

inline bool IsUntypedService(std::string_view name) {
  return std::find(std::begin(kUntypedServices), std::end(kUntypedServices), name) != std::end(kUntypedServices);
}

}  // namespace quillnest::runtime::testing
