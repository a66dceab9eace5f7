// The Linux desktop backend over X11: screen capture through MIT-SHM (or
// XGetImage) with displays from XRandR's monitors, mouse and keyboard
// through the XTest extension, windows through the window manager's EWMH
// hints, processes from /proc, the CLIPBOARD selection, accessibility
// elements through a helper copy of the program (AT-SPI2), and text
// recognition.
//
// Thread-safe: the backend's one X connection is used under its lock, one
// gesture at a time, each sent and flushed as one batch so no other input
// of this process is interleaved inside it. Each clipboard operation uses a
// connection of its own, and a written clipboard is served by a task of
// its own until another client takes the selection or the backend closes.
#pragma once

#include <memory>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::x11 {

class Backend final : public Capturer {
 public:
  // Connects to the X server named by $DISPLAY.
  static Result<std::unique_ptr<Backend>> Open();
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Frame numbers, the last frame and the pointer trail.
  BaseCapturer& Base();

  CapabilitySet Capabilities() override;
  Result<Frame> Capture(CaptureOptions options) override;
  Result<Frame> CaptureWindow(std::int64_t window_id, CaptureOptions options) override;
  Status Click(std::int64_t x, std::int64_t y, const std::string& button) override;
  Status ClickElement(const std::string& element_id, const std::string& button) override;
  // Stops serving the clipboard, gives the keys it borrowed back to the
  // keyboard map and disconnects; later operations fail.
  Status Close() override;
  Status CloseWindow(std::int64_t window_id) override;
  Result<Point> CursorPosition() override;
  Result<std::vector<DisplayInfo>> Displays() override;
  Status Drag(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, const std::string& button) override;
  Result<ElementNode> ElementInfo(const std::string& element_id) override;
  Result<std::vector<capture::WindowInfo>> FilteredWindows(const WindowFilter& filter) override;
  Status FocusElement(const std::string& element_id) override;
  Status FocusWindow(std::int64_t window_id) override;
  Result<std::string> GetClipboard() override;
  Result<ClipboardData> GetClipboardData() override;
  std::shared_ptr<const Frame> GetLastFrame() const override;
  Status KeyDown(const std::string& key, const std::vector<std::string>& modifiers) override;
  Status KeyPress(const std::string& key, const std::vector<std::string>& modifiers) override;
  Status KeyUp(const std::string& key, const std::vector<std::string>& modifiers) override;
  Result<std::vector<ElementNode>> ListElements(const ElementFilter& filter) override;
  Status MoveCursor(std::int64_t x, std::int64_t y) override;
  Status MoveWindow(std::int64_t window_id, std::int64_t x, std::int64_t y, std::int64_t width,
                    std::int64_t height) override;
  Result<OcrResult> OCR(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height,
                        const std::string& language) override;
  Result<std::vector<ProcessInfo>> Processes(const std::string& name_filter, std::int64_t pid) override;
  Status Scroll(std::int64_t x, std::int64_t y, std::int64_t dx, std::int64_t dy) override;
  Status SetClipboard(const std::string& text) override;
  Status SetClipboardData(const ClipboardData& data) override;
  Status SetElementValue(const std::string& element_id, const std::string& value) override;
  Status SetWindowState(std::int64_t window_id, const std::string& state) override;
  Status Type(const std::string& text) override;
  Result<DetailedWindowInfo> WindowInfo(std::int64_t window_id) override;
  Result<std::vector<capture::WindowInfo>> Windows() override;

  struct State;

 private:
  explicit Backend(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Makes Backend::Open the constructor that capture::New calls.
void Register();

}  // namespace quillnest::computeruse::internal::capture::x11
