// The desktop window's clipboard and file choosers behind plug-ins'
// "clipboard.*" and "dialog.*" calls: the desktop host installs them once its
// window loop exists; without them the calls answer that no native one is
// available.
#pragma once

#include "pkg/actor/pluginhost/services/services.h"

namespace quillnest::pluginhost {

using services::ClipboardContent;
using services::DesktopSeams;
using services::DialogFileFilter;

// Replaces the installed seams (empty members: absent). Safe from any thread.
inline void SetDesktopSeams(DesktopSeams seams) { services::SetDesktopSeams(std::move(seams)); }
// One "clipboard.read", "clipboard.write", "dialog.openFile",
// "dialog.openFolder" or "dialog.saveFile" as a plug-in's bridge makes it.
inline zarvo::base::Result<std::string> HandleDesktopCall(std::string_view call_id, std::string_view req) {
  return services::HandleDesktopCall(call_id, req);
}

}  // namespace quillnest::pluginhost
