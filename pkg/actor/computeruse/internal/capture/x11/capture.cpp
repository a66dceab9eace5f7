// Screen capture over X11: the root window's pixels through the MIT-SHM
// extension (one copy into a shared segment kept across captures), with
// XGetImage where the server offers no shared memory (a remote display),
// the displays from XRandR's monitors, and the frame built from the
// pixels: pointer marker, grid, delta check against a previous frame and
// encoding.
//
// The X server keeps no pixels for a window that is not mapped, so a
// window is captured from the screen where it shows, with whatever covers
// it, and an unmapped (minimised) one cannot be captured.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/annotate/annotate.h"
#include "pkg/actor/computeruse/internal/capture/diff/diff.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/internal/capture/x11/pixel_buffer.h"
#include "pkg/actor/computeruse/internal/capture/x11/state.h"

namespace quillnest::computeruse::internal::capture::x11 {

namespace zb = zarvo::base;

namespace {

constexpr double kDefaultDpi = 96;
constexpr std::int64_t kRefreshRate = 60;
constexpr double kMillimetresPerInch = 25.4;

// The shift that brings a channel mask's lowest bit to bit 0, and its width.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel ChannelOf(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
std::uint8_t Scale8(unsigned long v, const Channel& c) {
  v = (v >> c.shift) & ((1UL << c.bits) - 1);
  if (c.bits >= 8) return static_cast<std::uint8_t>(v >> (c.bits - 8));
  return static_cast<std::uint8_t>(v * 255 / ((1UL << c.bits) - 1));
}

// Copies `img` into rows of `out` (an RGBA buffer `out_w` pixels wide)
// starting at (dx, dy). The X server's pad byte is no alpha: every pixel
// comes out opaque, so the encoders never take the screen for transparent.
void CopyImage(const XImage& img, int w, int h, Bytes& out, std::int64_t out_w, std::int64_t dx, std::int64_t dy) {
  const bool fast = img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 &&
                    img.green_mask == 0xff00 && img.blue_mask == 0xff;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* dst = &out[static_cast<std::size_t>(((dy + y) * out_w + dx) * 4)];
    if (fast) {
      const auto* src =
          reinterpret_cast<const std::uint8_t*>(img.data) + static_cast<std::ptrdiff_t>(y) * img.bytes_per_line;
      for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    const Channel r = ChannelOf(img.red_mask), g = ChannelOf(img.green_mask), b = ChannelOf(img.blue_mask);
    for (int x = 0; x < w; ++x, dst += 4) {
      const unsigned long p = XGetPixel(const_cast<XImage*>(&img), x, y);
      dst[0] = Scale8(p, r);
      dst[1] = Scale8(p, g);
      dst[2] = Scale8(p, b);
      dst[3] = 255;
    }
  }
}

// REQUIRES: s.mu held. The part of the root window inside (x, y, w, h)
// through the backend's shared segment; false when the server refused
// it, so the caller falls back to XGetImage.
bool GrabShm(Backend::State& s, int x, int y, int w, int h, Bytes& out, std::int64_t out_w, std::int64_t dx,
             std::int64_t dy) {
  const XImage* img = s.shm.Grab(*s.conn, x, y, w, h);
  if (img == nullptr) return false;
  CopyImage(*img, w, h, out, out_w, dx, dy);
  return true;
}

// REQUIRES: s.mu held.
Status GrabPlain(Backend::State& s, int x, int y, int w, int h, Bytes& out, std::int64_t out_w, std::int64_t dx,
                 std::int64_t dy) {
  Display* dpy = s.conn->Dpy();
  s.conn->Sync();
  XImage* img =
      XGetImage(dpy, s.conn->Root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (s.conn->Sync() != 0 || img == nullptr) {
    if (img != nullptr) XDestroyImage(img);
    return zb::Fail("XGetImage failed");
  }
  CopyImage(*img, w, h, out, out_w, dx, dy);
  XDestroyImage(img);
  return {};
}

// The pixels of a desktop rectangle as RGBA, the grab they came from, and
// the stored frame they were taken from when the screen was unchanged.
struct Grabbed {
  Bytes pixels;
  std::uint64_t grab = 0;
  std::shared_ptr<const Frame> from;
};

// REQUIRES: s.mu held. Whether nothing was drawn on the screen since the
// latest grab, as far as the server has handled requests: a round trip
// first, so a damage report for anything drawn before it has arrived.
bool UndamagedSinceLastGrab(Backend::State& s) {
  if (s.damage == 0) return false;
  s.conn->Sync();
  s.conn->DrainEvents();
  return !s.conn->TakeDamage();
}

// The pixels of a desktop rectangle as RGBA. What lies beyond the screen
// (a region reaching past its edge) is black: the rectangle is captured at
// its full given size. When nothing was drawn since the latest grab and
// the last stored frame holds that grab's pixels unmarked for the same
// rectangle, they are taken from it and the server is not asked again.
Result<Grabbed> CaptureScreenRect(Backend::State& s, const Rectangle& r) {
  if (r.Empty()) return zb::Fail("empty capture rect");
  const std::int64_t w = r.Dx(), h = r.Dy();
  const std::size_t size = static_cast<std::size_t>(w * h * 4);
  const ConnectionLock lock(s);
  if (Status ok = Usable(s); !ok) return zb::Fail(ok.error());
  if (UndamagedSinceLastGrab(s) && s.clean_grab == s.grabs) {
    std::shared_ptr<const Frame> last = s.base.GetLastFrame();
    if (last != nullptr && last->FrameIndex == s.clean_frame && last->Bounds == r && last->RawPixels.size() == size) {
      return Grabbed{CopyPixels(last->RawPixels), s.grabs, last};
    }
  }
  Display* dpy = s.conn->Dpy();
  // Whatever is drawn from here on is reported for the next capture.
  if (s.damage != 0) XDamageSubtract(dpy, s.damage, kNone, kNone);
  Grabbed out{ZeroPixels(size), ++s.grabs, nullptr};
  const std::int64_t sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  const std::int64_t x0 = std::max<std::int64_t>(r.Min.X, 0), y0 = std::max<std::int64_t>(r.Min.Y, 0);
  const std::int64_t x1 = std::min(r.Max.X, sw), y1 = std::min(r.Max.Y, sh);
  // Only a rectangle reaching past the screen keeps pixels the copy does
  // not write (it makes every pixel it writes opaque): those are opaque
  // black.
  if (x0 != r.Min.X || y0 != r.Min.Y || x1 != r.Max.X || y1 != r.Max.Y) {
    for (std::size_t i = 3; i < size; i += 4) out.pixels[i] = 255;
  }
  if (x0 >= x1 || y0 >= y1) return out;
  const int cx = static_cast<int>(x0), cy = static_cast<int>(y0);
  const int cw = static_cast<int>(x1 - x0), ch = static_cast<int>(y1 - y0);
  if (s.has_shm) {
    if (GrabShm(s, cx, cy, cw, ch, out.pixels, w, x0 - r.Min.X, y0 - r.Min.Y)) return out;
    // A server that offers the extension but cannot share memory with
    // this process (another host, another IPC namespace) is asked plainly
    // from now on.
    s.has_shm = false;
  }
  if (Status ok = GrabPlain(s, cx, cy, cw, ch, out.pixels, w, x0 - r.Min.X, y0 - r.Min.Y); !ok) {
    return zb::Fail(ok.error());
  }
  return out;
}

// Copies `frame` as the backend's last frame, into the buffers of the
// frame stored before the current one when nothing else holds it any more
// (a caller that read it, a capture taking pixels from it); into a new
// frame otherwise. The buffers keep their pages, so the copy maps no new
// memory.
void StoreLastFrame(Backend::State& s, const Frame& frame) {
  std::lock_guard lock(s.store_mu);
  std::shared_ptr<Frame> copy = std::move(s.stored_before);
  if (copy == nullptr || copy.use_count() != 1) copy = std::make_shared<Frame>();
  copy->Data.assign(frame.Data.begin(), frame.Data.end());
  copy->RawPixels.assign(frame.RawPixels.begin(), frame.RawPixels.end());
  // Every other field, one by one: a whole-frame copy would copy the
  // buffers again.
  copy->Bounds = frame.Bounds;
  copy->Timestamp = frame.Timestamp;
  copy->DisplayID = frame.DisplayID;
  copy->CursorPos = frame.CursorPos;
  copy->CursorValid = frame.CursorValid;
  copy->HasCursor = frame.HasCursor;
  copy->EncodingFormat = frame.EncodingFormat;
  copy->EncodingQuality = frame.EncodingQuality;
  copy->FrameIndex = frame.FrameIndex;
  copy->Duration = frame.Duration;
  copy->IsIdentical = frame.IsIdentical;
  s.base.SetLastFrame(copy);
  s.stored_before = std::move(s.stored);
  s.stored = std::move(copy);
}

std::int64_t Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<DisplayInfo> ReadDisplays(Connection& c) {
  Display* dpy = c.Dpy();
  std::vector<DisplayInfo> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool monitors = XRRQueryExtension(dpy, &event_base, &error_base) != 0 &&
                        XRRQueryVersion(dpy, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
  if (monitors) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy, c.Root(), 1, &n);
    for (int i = 0; m != nullptr && i < n; ++i) {
      DisplayInfo d;
      d.ID = static_cast<std::int64_t>(out.size());
      d.Name = c.AtomName(m[i].name);
      if (d.Name.empty()) d.Name = fmt::format("DISPLAY{}", out.size() + 1);
      d.Bounds = Rect(m[i].x, m[i].y, static_cast<std::int64_t>(m[i].x) + m[i].width,
                      static_cast<std::int64_t>(m[i].y) + m[i].height);
      d.IsPrimary = m[i].primary != 0;
      d.DPI = m[i].mwidth > 0 ? m[i].width * kMillimetresPerInch / m[i].mwidth : kDefaultDpi;
      d.RefreshRate = kRefreshRate;
      out.push_back(std::move(d));
    }
    if (m != nullptr) XRRFreeMonitors(m);
  }
  if (out.empty()) {
    const int screen = DefaultScreen(dpy);
    DisplayInfo d;
    d.Name = "DISPLAY1";
    d.Bounds = Rect(0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
    d.IsPrimary = true;
    const int mm = DisplayWidthMM(dpy, screen);
    d.DPI = mm > 0 ? d.Bounds.Dx() * kMillimetresPerInch / mm : kDefaultDpi;
    d.RefreshRate = kRefreshRate;
    out.push_back(std::move(d));
  }
  // A server that names one monitor primary is the common case; one that
  // names none still has a display the others are placed around.
  if (std::none_of(out.begin(), out.end(), [](const DisplayInfo& d) { return d.IsPrimary; })) out[0].IsPrimary = true;
  return out;
}

bool HasShm(Connection& c) { return XShmQueryExtension(c.Dpy()) != 0; }

XID WatchRootDamage(Connection& c) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XDamageQueryExtension(c.Dpy(), &event_base, &error_base) == 0 ||
      XDamageQueryVersion(c.Dpy(), &major, &minor) == 0) {
    return 0;
  }
  c.Sync();
  // Damage to the root covers the windows drawn on it. One report each
  // time the damaged area stops being empty: a capture empties it.
  const XID damage = XDamageCreate(c.Dpy(), c.Root(), XDamageReportNonEmpty);
  if (c.Sync() != 0) return 0;
  c.WatchDamage(event_base + XDamageNotify);
  return damage;
}

Result<std::vector<DisplayInfo>> Backend::Displays() {
  std::shared_lock lock(s_->displays_mu);
  return s_->displays;
}

Result<Frame> Backend::Capture(CaptureOptions options) {
  Validate(options);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t display_id = options.DisplayID;
  Rectangle display_bounds;
  {
    std::shared_lock lock(s_->displays_mu);
    if (s_->displays.empty()) return zb::Fail("no displays");
    if (display_id < 0 || display_id >= static_cast<std::int64_t>(s_->displays.size())) display_id = 0;
    display_bounds = s_->displays[static_cast<std::size_t>(display_id)].Bounds;
  }
  const Rectangle rect = options.Mode == kCaptureRegion && !options.Region.Empty() ? options.Region : display_bounds;
  Result<Grabbed> grabbed = CaptureScreenRect(*s_, rect);
  if (!grabbed) return zb::Fail(grabbed.error());
  Bytes* pixels = &grabbed->pixels;
  const std::int64_t w = rect.Dx(), h = rect.Dy();
  annotate::ImageRef image{*pixels, Rect(0, 0, w, h)};

  Result<Point> cursor = CursorPosition();
  const Point at = cursor ? *cursor : Point{};
  if (options.IncludeCursor) {
    annotate::CursorDrawer{annotate::Color{0, 255, 0, 200}, 8}.DrawCursor(image, at.X - rect.Min.X, at.Y - rect.Min.Y);
  }
  if (options.Annotate.DrawGrid) {
    const std::int64_t cell = options.Annotate.GridSize > 0 ? options.Annotate.GridSize : 100;
    annotate::GridDrawer{cell, annotate::Color{255, 0, 0, 120}}.Draw(image);
  }
  if (options.Mode == kCaptureDelta && options.PreviousFrame != nullptr &&
      options.PreviousFrame->RawPixels.size() == pixels->size()) {
    Result<diff::Result> cmp = diff::Detector{16, 30, 1}.Compare(options.PreviousFrame->RawPixels, *pixels, w, h);
    if (cmp && cmp->IsIdentical) {
      Frame same;
      same.Timestamp = std::chrono::system_clock::now();
      same.DisplayID = display_id;
      same.IsIdentical = true;
      same.Duration = std::chrono::nanoseconds(Since(start));
      same.FrameIndex = s_->base.NextFrameIndex();
      return same;
    }
  }
  Result<std::shared_ptr<const encoder::Encoder>> enc = encoder::New(options.EncodeFormat);
  if (!enc) return zb::Fail(enc.error());
  Frame frame;
  if (options.DisableCompression || (*enc)->Format() == "raw") {
    frame.Data = CopyPixels(*pixels);
    frame.EncodingFormat = "raw";
  } else if (const Frame* from = grabbed->from.get();
             from != nullptr && !options.IncludeCursor && !options.Annotate.DrawGrid &&
             from->EncodingFormat == (*enc)->Format() && from->EncodingQuality == options.Quality) {
    // The same unmarked pixels were encoded the same way for the frame
    // they came from: an unchanged screen is not encoded again.
    frame.Data = from->Data;
    frame.EncodingFormat = from->EncodingFormat;
  } else {
    Result<Bytes> data = (*enc)->Encode(*pixels, Rect(0, 0, w, h), options.Quality);
    if (!data) return zb::Fail(zb::Wrapf(data.error(), "encode: {}", data.error().Text()));
    frame.Data = std::move(*data);
    frame.EncodingFormat = (*enc)->Format();
  }
  frame.RawPixels = std::move(*pixels);
  frame.Bounds = rect;
  frame.Timestamp = std::chrono::system_clock::now();
  frame.DisplayID = display_id;
  frame.CursorPos = at;
  frame.CursorValid = cursor.has_value();
  frame.HasCursor = options.IncludeCursor;
  frame.EncodingQuality = options.Quality;
  frame.FrameIndex = s_->base.NextFrameIndex();
  frame.Duration = std::chrono::nanoseconds(Since(start));
  StoreLastFrame(*s_, frame);
  if (!options.IncludeCursor && !options.Annotate.DrawGrid) {
    // The stored frame holds the grab's pixels as the server gave them.
    const ConnectionLock lock(*s_);
    s_->clean_grab = grabbed->grab;
    s_->clean_frame = frame.FrameIndex;
  }
  return frame;
}

Result<Frame> Backend::CaptureWindow(std::int64_t window_id, CaptureOptions options) {
  Result<DetailedWindowInfo> info = WindowInfo(window_id);
  if (!info) return zb::Fail(zb::Wrapf(info.error(), "window rect: {}", info.error().Text()));
  if (!WindowViewable(*s_, window_id)) {
    return zb::Fail(
        fmt::format("window {} is not viewable (an unmapped or minimised window has no pixels on X)", window_id));
  }
  options.Mode = kCaptureRegion;
  options.Region = info->Bounds;
  return Capture(std::move(options));
}

bool WindowViewable(Backend::State& s, std::int64_t window_id) {
  const ConnectionLock lock(s);
  if (!Usable(s)) return false;
  s.conn->Sync();
  XWindowAttributes attrs{};
  const int got = XGetWindowAttributes(s.conn->Dpy(), static_cast<Window>(window_id), &attrs);
  return s.conn->Sync() == 0 && got != 0 && attrs.map_state == IsViewable;
}

}  // namespace quillnest::computeruse::internal::capture::x11
