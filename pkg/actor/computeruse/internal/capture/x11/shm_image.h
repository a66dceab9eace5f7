// A shared-memory image that the X server fills with the root window's
// pixels, kept across captures: the segment is made once and made again
// only when a capture needs more bytes than it holds, so a steady stream
// of same-sized grabs costs the server one copy each and neither side a
// new mapping. Internal to this folder.
#pragma once

#include <cstddef>

#include "pkg/actor/computeruse/internal/capture/x11/connection.h"

namespace quillnest::computeruse::internal::capture::x11 {

// Not thread-safe: used under the backend's lock, with its connection.
class ShmImage {
 public:
  ShmImage() = default;
  // Frees what Release left behind; the server side must already be gone
  // (Release with the connection still open).
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // The root window's pixels inside (x, y, w, h), in the server's format;
  // null when the server refused the segment or the grab, so the caller
  // asks plainly instead. Valid until the next Grab or Release.
  const XImage* Grab(Connection& c, int x, int y, int w, int h);
  // Detaches the segment from the server (when the connection still
  // works) and frees it.
  void Release(Connection& c);

  // The segment's size in bytes, 0 when none is held.
  std::size_t Capacity() const { return capacity_; }

 private:
  bool Attach(Connection& c, std::size_t bytes);
  void Free();

  XImage* image_ = nullptr;  // the header for the last size asked for
  XShmSegmentInfo info_{};
  std::size_t capacity_ = 0;
  bool attached_ = false;  // the server has the segment
};

}  // namespace quillnest::computeruse::internal::capture::x11
