// The screenshot overlay's capture: the screen's pixels and the windows
// the window manager stacks on it, read from the X server named by
// $DISPLAY, and the chosen region's PNG.
//
// Each call opens a connection of its own (XCB: failures come back with
// their request, no process-wide error handler is touched), so it may run
// on any thread, the window toolkit's included, and beside the toolkit's
// own connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/desktop/native/windows.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::native {

// Fixed texts.
inline constexpr std::string_view kFmtInvalidRegion = "invalid region {}x{}";
inline constexpr std::string_view kErrNoDisplay = "screenshot: cannot open the display";
inline constexpr std::string_view kErrCaptureFailed = "screenshot: the screen could not be read";
inline constexpr std::string_view kErrUnsupportedScreen = "screenshot: unsupported pixel format";

// An RGBA image, 4 bytes per pixel, rows top to bottom without padding.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The primary screen (the root window) at its full resolution.
zarvo::base::Result<ScreenImage> CaptureScreen();
// A part of the screen; a region with no pixels, or one reaching outside
// the screen, fails with kFmtInvalidRegion.
zarvo::base::Result<ScreenImage> CaptureScreenRegion(int x, int y, int width, int height);
// The top-level windows the window manager lists (_NET_CLIENT_LIST_STACKING),
// top first, as ListWindows takes them.
zarvo::base::Result<std::vector<SystemWindow>> SystemWindowsTopFirst();
// The windows the overlay offers: visible, titled, with a size.
zarvo::base::Result<std::vector<WindowInfo>> CaptureWindows();

// The part of `image` at (x, y) of the given size; kFmtInvalidRegion when
// it has no pixels or reaches outside the image.
zarvo::base::Result<ScreenImage> CropImage(const ScreenImage& image, int x, int y, int width, int height);
// The image as a PNG file's bytes.
zarvo::base::Result<std::string> EncodePNG(const ScreenImage& image);

}  // namespace quillnest::desktop::native
