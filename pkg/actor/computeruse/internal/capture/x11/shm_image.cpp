// The reused shared-memory image of the X11 capture.
#include "pkg/actor/computeruse/internal/capture/x11/shm_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

namespace quillnest::computeruse::internal::capture::x11 {

ShmImage::~ShmImage() { Free(); }

const XImage* ShmImage::Grab(Connection& c, int x, int y, int w, int h) {
  Display* dpy = c.Dpy();
  const int screen = DefaultScreen(dpy);
  if (image_ == nullptr || image_->width != w || image_->height != h) {
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is ours, not Xlib's
      XDestroyImage(image_);
      image_ = nullptr;
    }
    // The header alone: it only describes the layout of the segment.
    image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                             nullptr, &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image_ == nullptr) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(h);
    if (bytes > capacity_ && !Attach(c, bytes)) {
      Release(c);
      return nullptr;
    }
    image_->data = info_.shmaddr;
  }
  c.Sync();  // an error left by earlier requests is not this grab's
  if (XShmGetImage(dpy, c.Root(), image_, x, y, AllPlanes) == 0 || c.Sync() != 0) {
    Release(c);
    return nullptr;
  }
  return image_;
}

bool ShmImage::Attach(Connection& c, std::size_t bytes) {
  // The old segment goes first: the server lets go of it, then this side.
  if (attached_) {
    XShmDetach(c.Dpy(), &info_);
    c.Sync();
    attached_ = false;
  }
  if (info_.shmaddr != nullptr) {
    shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
  }
  capacity_ = 0;
  info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (info_.shmid < 0) return false;
  void* addr = shmat(info_.shmid, nullptr, 0);
  // Marked for removal at once: the segment goes when both ends detach,
  // whatever happens to this process.
  shmctl(info_.shmid, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return false;
  info_.shmaddr = static_cast<char*>(addr);
  info_.readOnly = 0;
  c.Sync();
  if (XShmAttach(c.Dpy(), &info_) == 0 || c.Sync() != 0) return false;
  attached_ = true;
  capacity_ = bytes;
  return true;
}

void ShmImage::Release(Connection& c) {
  if (attached_ && !c.Broken()) {
    XShmDetach(c.Dpy(), &info_);
    c.Sync();
  }
  attached_ = false;
  Free();
}

void ShmImage::Free() {
  if (image_ != nullptr) {
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  info_ = {};
  capacity_ = 0;
  attached_ = false;
}

}  // namespace quillnest::computeruse::internal::capture::x11
