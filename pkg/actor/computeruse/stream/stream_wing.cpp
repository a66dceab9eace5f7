// The stream call: a display, region or window watched at a fixed rate, a
// JPEG keyframe first and after each interval, size change or hidden
// spell, and between keyframes only the tiles whose pixels changed.
#include "pkg/actor/computeruse/stream/stream_wing.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/diff/diff.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/core/text.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

constexpr std::int64_t kDefaultFPS = 10;
constexpr std::int64_t kDefaultTile = 64;
constexpr std::int64_t kDefaultKeyframeMs = 5000;
constexpr std::int64_t kDefaultStreamQuality = 75;
constexpr std::int64_t kTileThreshold = 30;
constexpr std::string_view kHiddenMessage = "target window is not visible";

zb::Error StreamError(const zb::Error& cause, std::string_view what) {
  return zb::Wrapf(cause, "computeruse.stream: {}{}", what, cause.Text());
}

// What one stream watches; the capture rectangle and origin change per tick.
struct StreamTarget {
  std::string Mode;
  std::int64_t Display = 0;
  std::int64_t WindowID = 0;
  cap::Rectangle Requested;
  cap::Rectangle Capture;
  cap::Point Origin;
  bool Window = false;
};

Result<StreamTarget> InitStreamTarget(cap::Capturer& backend, const domain::ComputerUseStreamReq& req) {
  const domain::ComputerUseWindowTarget& t = req.Target;
  StreamTarget s;
  s.Mode = LowerTrimmed(t.Mode);
  s.Display = t.Display;
  s.WindowID = t.WindowID;
  if (t.Region)
    s.Requested = cap::Rect(t.Region->X, t.Region->Y, std::int64_t{t.Region->X} + t.Region->Width,
                            std::int64_t{t.Region->Y} + t.Region->Height);
  if (s.WindowID == 0 && !t.WindowTitle.empty()) {
    Result<std::vector<cap::WindowInfo>> windows = backend.Windows();
    if (!windows) return zb::Fail(windows.error());
    const std::string want = Lower(t.WindowTitle);
    for (const cap::WindowInfo& w : *windows) {
      if (Lower(w.Title).find(want) != std::string::npos) {
        s.WindowID = w.ID;
        break;
      }
    }
    if (s.WindowID == 0) return zb::Fail(fmt::format("window not found: {}", t.WindowTitle));
  }
  if (s.Mode.empty()) s.Mode = "display";
  if (s.Mode != "region" && s.Mode != "window" && s.Mode != "display" && s.Mode != "window_region") {
    return zb::Fail(fmt::format("unknown stream target mode: {}", s.Mode));
  }
  s.Window = s.Mode == "window" || s.Mode == "window_region";
  if (s.Window && s.WindowID == 0)
    return zb::Fail(fmt::format("windowID or windowTitle is required for mode={}", s.Mode));
  if (s.Mode == "window_region" && s.Requested.Empty()) return zb::Fail("region is required for mode=window_region");
  return s;
}

// Sets this tick's capture rectangle and origin; false when the watched
// window cannot be seen.
Result<bool> ResolveStreamRect(cap::Capturer& backend, StreamTarget& s) {
  if (s.Mode == "region") {
    if (s.Requested.Empty()) return zb::Fail("region is required for mode=region");
    s.Capture = s.Requested;
    s.Origin = {};
    return true;
  }
  if (s.Window) {
    Result<cap::DetailedWindowInfo> w = backend.WindowInfo(s.WindowID);
    if (!w || !w->IsVisible || w->State == "minimized") return false;
    s.Origin = w->Bounds.Min;
    if (s.Mode == "window") {
      s.Capture = w->Bounds;
    } else {
      s.Capture = cap::Rect(s.Requested.Min.X + s.Origin.X, s.Requested.Min.Y + s.Origin.Y,
                            s.Requested.Max.X + s.Origin.X, s.Requested.Max.Y + s.Origin.Y);
    }
    return true;
  }
  if (s.Mode == "display") {
    Result<std::vector<cap::DisplayInfo>> displays = backend.Displays();
    if (!displays) return zb::Fail(displays.error());
    if (displays->empty()) return zb::Fail("no display");
    const std::size_t i = s.Display >= 0 && static_cast<std::size_t>(s.Display) < displays->size()
                              ? static_cast<std::size_t>(s.Display)
                              : 0;
    s.Capture = (*displays)[i].Bounds;
    s.Origin = {};
    return true;
  }
  return zb::Fail(fmt::format("unknown mode: {}", s.Mode));
}

}  // namespace

wa::Handler StreamWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallStream) {
    return StreamCall(kCallStream, [this](const wa::PureContextPtr& c, const domain::ComputerUseStreamReq& r,
                                          const wa::EmitterPtr& out) { return HandleStream(c, r, out); });
  }
  return {};
}

Status StreamWing::HandleStream(const wa::PureContextPtr& ctx, const domain::ComputerUseStreamReq& req,
                                const wa::EmitterPtr& out) {
  Result<std::shared_ptr<cap::Capturer>> got = core_.Capturer();
  if (!got) return zb::Fail(got.error());
  cap::Capturer& backend = **got;
  Result<StreamTarget> target = InitStreamTarget(backend, req);
  if (!target) return zb::Fail(StreamError(target.error(), ""));
  StreamTarget& s = *target;

  const std::int64_t fps = req.MaxFPS >= 1 && req.MaxFPS <= 60 ? req.MaxFPS : kDefaultFPS;
  const std::int64_t tile = req.TileSize > 0 ? req.TileSize : kDefaultTile;
  const auto keyframe_every =
      std::chrono::milliseconds(req.KeyframeIntervalMs > 0 ? req.KeyframeIntervalMs : kDefaultKeyframeMs);
  const std::int64_t quality = req.Quality >= 1 && req.Quality <= 100 ? req.Quality : kDefaultStreamQuality;
  Result<std::shared_ptr<const cap::encoder::Encoder>> jpeg = cap::encoder::New("jpeg");
  if (!jpeg) return zb::Fail(jpeg.error());
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);

  using Clock = std::chrono::steady_clock;
  const wendrel::concurrency::Signal gone = out->Done();
  const wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  auto last_keyframe = Clock::now() - keyframe_every;
  cap::Bytes prev;
  std::int64_t prev_w = 0;
  std::int64_t prev_h = 0;
  std::int64_t frame_index = 0;
  auto next_tick = Clock::now() + period;

  for (;;) {
    // Wait for the tick, ending at once when the consumer goes or the actor
    // stops; a tick missed while the last one was processed is dropped.
    if (gone.WaitFor(std::max(next_tick - Clock::now(), Clock::duration::zero()))) return {};
    if (life && life->Done().IsSet()) return {};
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += period;

    Result<bool> visible = ResolveStreamRect(backend, s);
    if (!visible) return zb::Fail(StreamError(visible.error(), "resolve target: "));
    ++frame_index;
    domain::ComputerUseStreamChunk chunk;
    chunk.FrameIndex = frame_index;
    chunk.TimestampMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!*visible) {
      chunk.Kind = "window_hidden";
      chunk.Message = std::string(kHiddenMessage);
      prev.clear();
      if (!out->Send(chunk)) return {};
      continue;
    }
    cap::CaptureOptions options;
    options.Mode = cap::kCaptureRegion;
    options.DisplayID = s.Display;
    options.Region = s.Capture;
    options.IncludeCursor = req.IncludeCursor;
    options.Quality = quality;
    options.EncodeFormat = "raw";
    Result<cap::Frame> frame = backend.Capture(options);
    if (!frame) return zb::Fail(StreamError(frame.error(), "capture: "));
    const std::int64_t w = frame->Bounds.Dx();
    const std::int64_t h = frame->Bounds.Dy();
    chunk.FrameWidth = static_cast<std::int32_t>(w);
    chunk.FrameHeight = static_cast<std::int32_t>(h);
    chunk.CursorX = static_cast<std::int32_t>(frame->CursorPos.X - s.Capture.Min.X);
    chunk.CursorY = static_cast<std::int32_t>(frame->CursorPos.Y - s.Capture.Min.Y);
    chunk.WindowOriginX = static_cast<std::int32_t>(s.Origin.X);
    chunk.WindowOriginY = static_cast<std::int32_t>(s.Origin.Y);
    cap::Bytes& pixels = frame->RawPixels;

    if (now - last_keyframe < keyframe_every && !prev.empty() && prev.size() == pixels.size() && w == prev_w &&
        h == prev_h) {
      for (const cap::diff::TileChange& change : cap::diff::TileCompare(prev, pixels, w, h, tile, kTileThreshold)) {
        Result<cap::Bytes> cut = cap::diff::ExtractRegion(pixels, w, h, change.Rect);
        if (!cut) continue;
        const std::int64_t tw = change.Rect.Dx();
        const std::int64_t th = change.Rect.Dy();
        Result<cap::Bytes> encoded = (*jpeg)->Encode(*cut, cap::Rect(0, 0, tw, th), quality);
        if (!encoded) continue;
        chunk.Tiles.push_back({.X = static_cast<std::int32_t>(change.Rect.Min.X),
                               .Y = static_cast<std::int32_t>(change.Rect.Min.Y),
                               .Width = static_cast<std::int32_t>(tw),
                               .Height = static_cast<std::int32_t>(th),
                               .ImageBytes = zarvo::schema::Bytes(encoded->data(), encoded->size())});
      }
      chunk.Kind = chunk.Tiles.empty() ? "heartbeat" : "delta";
      // The frame is this tick's own: its pixels become the previous ones
      // and the old buffer goes with the frame, with nothing copied.
      prev.swap(pixels);
    } else {
      Result<cap::Bytes> encoded = (*jpeg)->Encode(pixels, cap::Rect(0, 0, w, h), quality);
      if (!encoded) return zb::Fail(StreamError(encoded.error(), "encode keyframe: "));
      chunk.Kind = "keyframe";
      chunk.Tiles.push_back({.X = 0,
                             .Y = 0,
                             .Width = static_cast<std::int32_t>(w),
                             .Height = static_cast<std::int32_t>(h),
                             .ImageBytes = zarvo::schema::Bytes(encoded->data(), encoded->size())});
      prev.swap(pixels);
      prev_w = w;
      prev_h = h;
      last_keyframe = now;
    }
    if (!out->Send(chunk)) return {};
  }
}

}  // namespace quillnest::computeruse
