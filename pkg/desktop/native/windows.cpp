// The screenshot overlay's window list.
#include "pkg/desktop/native/windows.h"

namespace quillnest::desktop::native {

// No JSON tags: the page reads the fields under these names.
ZARVO_RECORD_DEFINE(WindowInfo, "desktop", ZARVO_FIELD(Handle, "Handle", ""), ZARVO_FIELD(Title, "Title", ""),
                    ZARVO_FIELD(X, "X", ""), ZARVO_FIELD(Y, "Y", ""), ZARVO_FIELD(Width, "Width", ""),
                    ZARVO_FIELD(Height, "Height", ""), ZARVO_FIELD(ZOrder, "ZOrder", ""));

std::vector<WindowInfo> ListWindows(std::span<const SystemWindow> top_first) {
  std::vector<WindowInfo> out;
  for (const SystemWindow& w : top_first) {
    if (!w.visible || !w.has_rect || w.width <= 0 || w.height <= 0 || w.title.empty()) continue;
    out.push_back(WindowInfo{w.handle, w.title, w.x, w.y, w.width, w.height, static_cast<int>(out.size())});
  }
  return out;
}

}  // namespace quillnest::desktop::native
