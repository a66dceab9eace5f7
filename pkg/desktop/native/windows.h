// The top-level windows the screenshot overlay offers to capture, in the
// order the window system stacks them, top first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace quillnest::desktop::native {

// One window as the overlay lists it. ZOrder counts the listed windows
// from 0 (the top one) without gaps.
struct WindowInfo {
  std::uint64_t Handle = 0;
  std::string Title;
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  int ZOrder = 0;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};
ZARVO_RECORD_DECLARE(WindowInfo);

// A window as the window system reports it.
struct SystemWindow {
  std::uint64_t handle = 0;
  std::string title;
  bool visible = false;
  bool has_rect = false;  // false when its place could not be read
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The windows worth offering, given all of them top first: visible, with a
// place that could be read, a positive size and a title.
std::vector<WindowInfo> ListWindows(std::span<const SystemWindow> top_first);

}  // namespace quillnest::desktop::native
