// Which folders a plug-in's file calls reach. The plug-in host makes a
// plug-in's file calls under the plug-in's own identity (role
// kPluginCallerRole, subject the plug-in id) and vouches for the folders
// that plug-in may reach; the filesystem service, which decides every
// path, asks here when such a call arrives.
//
// One answer stands per process, the program's one plug-in host's. Its
// slot is guarded by one mutex, held only to copy the answer out; the
// answer itself runs outside it, on the task of the call that asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::pluginreach {

// The caller role of the calls the plug-in host makes for a plug-in.
inline constexpr std::string_view kPluginCallerRole = "plugin";

// The folders the plug-in `plugin_id` may reach; empty for a plug-in the
// host does not know, which reaches nothing.
using Reach = std::function<std::vector<std::string>(std::string_view plugin_id)>;

// Installs the plug-in host's answer. It stands until the returned handle
// is dropped or another answer is installed.
std::shared_ptr<void> Install(Reach reach);

// The installed answer for `plugin_id`; empty while none stands or for an
// empty id.
std::vector<std::string> FoldersOf(std::string_view plugin_id);

}  // namespace quillnest::pluginreach
