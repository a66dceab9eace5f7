// The root window painter over Xlib.
#include "bench/computeruse/root_painter.h"

#include <X11/Xlib.h>

namespace bench_computeruse {

std::unique_ptr<RootPainter> RootPainter::Open() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return nullptr;
  // std::make_unique could not reach the private constructor, hence the plain new.
  std::unique_ptr<RootPainter> p(new RootPainter());
  p->dpy_ = dpy;
  return p;
}

RootPainter::~RootPainter() {
  if (dpy_ != nullptr) XCloseDisplay(static_cast<Display*>(dpy_));
}

void RootPainter::Paint(unsigned long rgb) {
  auto* dpy = static_cast<Display*>(dpy_);
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), rgb);
  // Setting the background repaints nothing by itself; the clear fills the window with it.
  XClearWindow(dpy, DefaultRootWindow(dpy));
  // The 0 keeps events already queued instead of discarding them.
  XSync(dpy, 0);
}

}  // namespace bench_computeruse
