// Telling Xlib that a connection's server has gone, so that its later
// calls (the close included) send nothing. Xlibint.h is Xlib's header for
// extension writers, with macros of its own: this source is compiled on
// its own.
#include <X11/Xlibint.h>

#include "pkg/actor/computeruse/internal/capture/x11/dead_display.h"

namespace quillnest::computeruse::internal::capture::x11 {

void MarkDisplayDead(_XDisplay* dpy) {
  LockDisplay(dpy);
  dpy->flags = dpy->flags | XlibDisplayIOError;
  UnlockDisplay(dpy);
}

}  // namespace quillnest::computeruse::internal::capture::x11
