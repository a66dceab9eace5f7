// The capture backend: the one object through which computer use sees and
// drives the desktop, the records that cross it, the base state every
// backend embeds (frame numbers, the last frame, the pointer trail) and the
// pixel helpers callers use on captured pixels.
//
// Coordinates are desktop pixels; a rectangle's Min is inside and its Max
// outside. Pixel buffers are RGBA, 4 bytes per pixel, rows top to bottom,
// no padding. Failures are error values whose texts name what failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::computeruse::internal::capture {

using Bytes = std::vector<std::uint8_t>;

struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rectangle {
  Point Min;
  Point Max;
  std::int64_t Dx() const { return Max.X - Min.X; }
  std::int64_t Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// A rectangle from two corners in any order: the smaller coordinate becomes
// Min, so the result never has a negative size.
Rectangle Rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
// "(x0,y0)-(x1,y1)", the form error texts print rectangles in.
std::string FormatRect(const Rectangle& r);

// An RGBA image: its pixels and the rectangle they cover; pixel (0, 0) of
// Pix is the rectangle's Min corner.
struct RGBAImage {
  Bytes Pix;
  Rectangle Bounds;
};

using CaptureMode = std::int64_t;
inline constexpr CaptureMode kCaptureDisplay = 0;
inline constexpr CaptureMode kCaptureRegion = 1;
inline constexpr CaptureMode kCaptureDelta = 3;

struct AnnotateOptions {
  bool DrawGrid = false;
  std::int64_t GridSize = 0;
  bool MarkElements = false;
  bool DrawCursor = false;
};

struct Frame {
  Bytes Data;
  Bytes RawPixels;
  Rectangle Bounds;
  std::chrono::system_clock::time_point Timestamp{};
  std::int64_t DisplayID = 0;
  Point CursorPos;
  bool CursorValid = false;
  bool HasCursor = false;
  std::string EncodingFormat;
  std::int64_t EncodingQuality = 0;
  std::uint64_t FrameIndex = 0;
  std::chrono::nanoseconds Duration{0};
  bool IsIdentical = false;
};

struct CaptureOptions {
  CaptureMode Mode = kCaptureDisplay;
  std::int64_t DisplayID = 0;
  Rectangle Region;
  std::int64_t WindowID = 0;
  bool IncludeCursor = false;
  std::int64_t Quality = 0;
  std::string EncodeFormat;
  AnnotateOptions Annotate;
  std::shared_ptr<const Frame> PreviousFrame;
  double DiffThreshold = 0;
  bool DisableCompression = false;
};

// Fills the defaults in place: quality into 1..100 (85 when unset), format
// "jpeg", threshold 0.01, grid size 100, and a delta without a previous
// frame becomes a whole-display capture.
void Validate(CaptureOptions& options);

struct DisplayInfo {
  std::int64_t ID = 0;
  std::string Name;
  Rectangle Bounds;
  bool IsPrimary = false;
  double DPI = 96;
  std::int64_t RefreshRate = 0;
};

struct WindowInfo {
  std::int64_t ID = 0;
  std::string Title;
  Rectangle Bounds;
  bool IsVisible = false;
  std::string ProcessName;
  std::int64_t PID = 0;
};

struct DetailedWindowInfo : WindowInfo {
  std::string State;
  std::string ClassName;
  bool IsForeground = false;
  bool IsTopmost = false;
};

struct WindowFilter {
  std::int64_t PID = 0;
  std::string ProcessName;
  std::string TitlePattern;
  bool ForegroundOnly = false;
  std::optional<Point> AtPoint;
  bool IncludeInvisible = false;
};

struct ProcessInfo {
  std::int64_t PID = 0;
  std::int64_t ParentPID = 0;
  std::string Name;
  std::string ExePath;
};

struct ElementFilter {
  std::int64_t WindowID = 0;
  std::string NameContains;
  std::string ControlType;
  std::int64_t MaxDepth = 0;
  std::int64_t MaxResults = 0;
};

struct ElementNode {
  std::string ID;
  std::string AutomationID;
  std::string Name;
  std::string ClassName;
  std::string ControlType;
  Rectangle Bounds;
  bool IsEnabled = false;
  bool IsKeyboardFocusable = false;
  bool HasKeyboardFocus = false;
  std::string Value;
  std::uintptr_t HWND = 0;
  std::vector<ElementNode> Children;
};

struct ClipboardData {
  std::string Kind;
  std::string Text;
  std::shared_ptr<const RGBAImage> Image;
  std::vector<std::string> Files;
  std::string HTML;
};

struct OcrLine {
  std::string Text;
  Rectangle Bounds;
  double Confidence = 0;
};

struct OcrResult {
  std::string Text;
  std::vector<OcrLine> Lines;
  std::string Engine;
  Rectangle Bounds;
};

struct Capability {
  std::string Key;
  bool Supported = false;
  std::string Detail;
};

struct CapabilitySet {
  std::string Backend;
  std::vector<Capability> Items;
};

template <class T = void>
using Result = zarvo::base::Result<T>;
using Status = zarvo::base::Status;

// The backend. Every operation may be entered by several callers at once.
// A frame, once returned, is not changed by the backend.
class Capturer {
 public:
  virtual ~Capturer();

  virtual CapabilitySet Capabilities() = 0;
  virtual Result<Frame> Capture(CaptureOptions options) = 0;
  virtual Result<Frame> CaptureWindow(std::int64_t window_id, CaptureOptions options) = 0;
  virtual Status Click(std::int64_t x, std::int64_t y, const std::string& button) = 0;
  virtual Status ClickElement(const std::string& element_id, const std::string& button) = 0;
  virtual Status Close() = 0;
  virtual Status CloseWindow(std::int64_t window_id) = 0;
  virtual Result<Point> CursorPosition() = 0;
  virtual Result<std::vector<DisplayInfo>> Displays() = 0;
  virtual Status Drag(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                      const std::string& button) = 0;
  virtual Result<ElementNode> ElementInfo(const std::string& element_id) = 0;
  virtual Result<std::vector<capture::WindowInfo>> FilteredWindows(const WindowFilter& filter) = 0;
  virtual Status FocusElement(const std::string& element_id) = 0;
  virtual Status FocusWindow(std::int64_t window_id) = 0;
  virtual Result<std::string> GetClipboard() = 0;
  virtual Result<ClipboardData> GetClipboardData() = 0;
  virtual std::shared_ptr<const Frame> GetLastFrame() const = 0;
  virtual Status KeyDown(const std::string& key, const std::vector<std::string>& modifiers) = 0;
  virtual Status KeyPress(const std::string& key, const std::vector<std::string>& modifiers) = 0;
  virtual Status KeyUp(const std::string& key, const std::vector<std::string>& modifiers) = 0;
  virtual Result<std::vector<ElementNode>> ListElements(const ElementFilter& filter) = 0;
  virtual Status MoveCursor(std::int64_t x, std::int64_t y) = 0;
  virtual Status MoveWindow(std::int64_t window_id, std::int64_t x, std::int64_t y, std::int64_t width,
                            std::int64_t height) = 0;
  virtual Result<OcrResult> OCR(std::span<const std::uint8_t> pixels, std::int64_t width, std::int64_t height,
                                const std::string& language) = 0;
  virtual Result<std::vector<ProcessInfo>> Processes(const std::string& name_filter, std::int64_t pid) = 0;
  virtual Status Scroll(std::int64_t x, std::int64_t y, std::int64_t dx, std::int64_t dy) = 0;
  virtual Status SetClipboard(const std::string& text) = 0;
  virtual Status SetClipboardData(const ClipboardData& data) = 0;
  virtual Status SetElementValue(const std::string& element_id, const std::string& value) = 0;
  virtual Status SetWindowState(std::int64_t window_id, const std::string& state) = 0;
  virtual Status Type(const std::string& text) = 0;
  virtual Result<DetailedWindowInfo> WindowInfo(std::int64_t window_id) = 0;
  virtual Result<std::vector<capture::WindowInfo>> Windows() = 0;
};

// The state every backend embeds. Thread-safe: one reader/writer lock
// guards the three fields, each only for the field access.
class BaseCapturer {
 public:
  static constexpr std::size_t kCursorTrailLength = 100;

  // The next frame number; the first is 1.
  std::uint64_t NextFrameIndex();
  std::shared_ptr<const Frame> GetLastFrame() const;
  void SetLastFrame(std::shared_ptr<const Frame> frame);
  // Appends a pointer position; the trail keeps the newest 100.
  void TrackCursor(Point p);
  // The newest min(n, length) points, oldest first; empty for n <= 0.
  std::vector<Point> GetCursorTrail(std::int64_t n) const;

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t frame_index_ = 0;            // guarded by mu_
  std::shared_ptr<const Frame> last_frame_;  // guarded by mu_
  std::vector<Point> cursor_trail_;          // guarded by mu_; oldest first
};

// The constructor New calls. A backend registers one at start-up; the last
// registration wins.
using BackendFactory = std::function<Result<std::unique_ptr<Capturer>>()>;
void RegisterBackend(BackendFactory factory);
// A new backend from the registered constructor, each time it is called;
// "windows capturer not registered" when none is.
Result<std::unique_ptr<Capturer>> New();

// Nearest-neighbour resize of an RGBA buffer.
Result<Bytes> Resize(std::span<const std::uint8_t> src, std::int64_t src_width, std::int64_t src_height,
                     std::int64_t dst_width, std::int64_t dst_height);

struct Scaled {
  Bytes Pix;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};
// Resizes by `factor` (each side truncated, at least 1).
Result<Scaled> Scale(std::span<const std::uint8_t> src, std::int64_t width, std::int64_t height, double factor);
// Luma of red, green and blue (0.299, 0.587, 0.114); the fourth byte kept.
Bytes ToGrayscale(std::span<const std::uint8_t> src);

}  // namespace quillnest::computeruse::internal::capture
