// Xlib and its extensions, for this folder's sources only. Xlib defines
// macros with common names (Status, Bool, None, KeyPress) that would
// rewrite the backend's own declarations, so they are taken back here and
// the values the sources need are given as constants.
#pragma once

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

#undef Status
#undef Bool
#undef None
#undef KeyPress

namespace quillnest::computeruse::internal::capture::x11 {

inline constexpr unsigned long kNone = 0L;
inline constexpr int kXKeyPress = 2;

}  // namespace quillnest::computeruse::internal::capture::x11
