// Internal to this folder: see dead_display.cpp.
#pragma once

struct _XDisplay;

namespace quillnest::computeruse::internal::capture::x11 {

// Xlib's own mark of a connection whose server has gone: every later call
// on it returns at once without writing.
void MarkDisplayDead(_XDisplay* dpy);

}  // namespace quillnest::computeruse::internal::capture::x11
