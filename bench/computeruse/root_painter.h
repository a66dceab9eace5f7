// Paints the root window of $DISPLAY in one colour, as another client
// would, and waits until the server has done it: a screen that changed
// before a capture. Kept apart so that Xlib's macros reach no other source.
#pragma once

#include <memory>

namespace bench_computeruse {

class RootPainter {
 public:
  // Null when $DISPLAY cannot be opened.
  static std::unique_ptr<RootPainter> Open();
  ~RootPainter();
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

  void Paint(unsigned long rgb);

 private:
  RootPainter() = default;
  void* dpy_ = nullptr;
};

}  // namespace bench_computeruse
