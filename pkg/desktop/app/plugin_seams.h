// The desktop window's clipboard and file choosers as the plug-in host
// reaches them. A plug-in's call runs on a task of its own; these post the
// work to the window's thread and wait for its answer there, so the window
// loop itself never waits on the clipboard's owner or an open dialog.
#pragma once

#include <memory>

#include "pkg/actor/pluginhost/desktop_seams.h"

namespace quillnest::desktop::shell {
class Application;
}

namespace quillnest::desktop::app {

// Seams over `application`'s window thread, which they do not keep alive.
// Once its loop has ended (or it is gone) every call fails "desktop: not
// started".
pluginhost::DesktopSeams PluginDesktopSeams(const std::shared_ptr<shell::Application>& application);

}  // namespace quillnest::desktop::app
