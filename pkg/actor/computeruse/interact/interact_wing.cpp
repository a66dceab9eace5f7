// The interact call: one mouse, keyboard, clipboard, pause, window or
// element action on the real desktop. Apart from a missing backend every
// problem is answered as Success false with a message, so an agent reads
// the outcome the same way whatever went wrong.
#include "pkg/actor/computeruse/interact/interact_wing.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/internal/capture/annotate/annotate.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/core/text.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

// Grid cells as the annotated screenshot draws them.
constexpr std::int64_t kGridCell = 100;
constexpr std::int32_t kMaxWaitMs = 30000;

// Characters, not bytes: UTF-8 continuation bytes are not counted.
std::size_t CharCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

cap::Point Centre(const cap::Rectangle& r) { return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2}; }

// "right" or "middle" as written in any case; anything else is "left".
std::string PickButton(const std::string& button) {
  const std::string b = Lower(button);
  if (b == "right" || b == "middle") return b;
  return "left";
}

// The screen point of a target, by the first of: no target (the pointer),
// a grid cell, a window whose title holds the description, a window's id,
// the coordinates.
Result<cap::Point> ResolveTarget(cap::Capturer& backend, const domain::ComputerUseTargetSpec* target) {
  if (target == nullptr) return backend.CursorPosition();
  if (!target->GridCoord.empty()) {
    Result<cap::annotate::GridPoint> p = cap::annotate::GridCoordToPoint(target->GridCoord, kGridCell);
    if (!p) {
      return zb::Fail(zb::Wrapf(p.error(), "invalid grid coordinate \"{}\": {}", target->GridCoord, p.error().Text()));
    }
    return cap::Point{p->X, p->Y};
  }
  if (!target->ElementDescription.empty()) {
    Result<std::vector<cap::WindowInfo>> windows = backend.Windows();
    if (!windows) return zb::Fail(zb::Wrapf(windows.error(), "list windows: {}", windows.error().Text()));
    const std::string want = Lower(target->ElementDescription);
    for (const cap::WindowInfo& w : *windows) {
      if (Lower(w.Title).find(want) != std::string::npos) return Centre(w.Bounds);
    }
    return zb::Fail(fmt::format("element not found: {}", target->ElementDescription));
  }
  if (target->WindowID != 0) {
    Result<cap::DetailedWindowInfo> w = backend.WindowInfo(target->WindowID);
    if (!w) return zb::Fail(zb::Wrapf(w.error(), "window info: {}", w.error().Text()));
    return Centre(w->Bounds);
  }
  return cap::Point{target->X, target->Y};
}

}  // namespace

wa::Handler InteractWing::HandlerFor(std::string_view call_id) {
  using domain::ComputerUseInteractReq;
  using domain::ComputerUseInteractResp;
  if (call_id == kCallInteract) {
    return OwnerCall<ComputerUseInteractReq, ComputerUseInteractResp>(
        kCallInteract,
        [this](const wa::ContextPtr& c, const ComputerUseInteractReq& r) { return HandleInteract(c, r); });
  }
  return {};
}

Result<domain::ComputerUseInteractResp> InteractWing::HandleInteract(const wa::ContextPtr& ctx,
                                                                     const domain::ComputerUseInteractReq& req) {
  Result<std::shared_ptr<cap::Capturer>> got = core_.Capturer();
  if (!got) return zb::Fail(got.error());
  cap::Capturer& backend = **got;

  domain::ComputerUseInteractResp resp;
  auto refuse = [&](std::string message) {
    resp.Success = false;
    resp.Message = std::move(message);
    return resp;
  };
  const std::string action = LowerTrimmed(req.Action);
  if (action.empty()) return refuse("action is required");

  cap::Point at;
  const bool pointless =
      action == "wait" || action == "element_click" || action == "element_focus" || action == "element_set_value";
  if (!pointless) {
    Result<cap::Point> p = ResolveTarget(backend, req.Target ? &*req.Target : nullptr);
    if (!p) return refuse(p.error().Text());
    at = *p;
  }
  const std::int64_t x = at.X;
  const std::int64_t y = at.Y;
  const std::int64_t window = req.Target ? req.Target->WindowID : 0;
  auto need_window = [&]() -> std::optional<std::string> {
    if (window != 0) return std::nullopt;
    return fmt::format("target.windowID is required for action='{}'", action);
  };

  // The outcome of the platform operation: the message on success or the
  // failure's text.
  Status done;
  std::string success;
  std::string failure_prefix;
  auto run = [&](Status st, std::string ok, std::string_view failed) {
    done = std::move(st);
    success = std::move(ok);
    failure_prefix = std::string(failed);
  };

  if (action == "click" || action == "screenshot_then_click") {
    const std::string button = PickButton(req.Button);
    run(backend.Click(x, y, button), fmt::format("Clicked {} at ({}, {})", button, x, y), "click failed");
  } else if (action == "double_click") {
    Status first = backend.Click(x, y, "left");
    if (first) (void)backend.Click(x, y, "left");
    run(std::move(first), fmt::format("Double-clicked at ({}, {})", x, y), "double click failed");
  } else if (action == "right_click") {
    run(backend.Click(x, y, "right"), fmt::format("Right-clicked at ({}, {})", x, y), "right click failed");
  } else if (action == "middle_click") {
    run(backend.Click(x, y, "middle"), fmt::format("Middle-clicked at ({}, {})", x, y), "middle click failed");
  } else if (action == "move") {
    run(backend.MoveCursor(x, y), fmt::format("Moved cursor to ({}, {})", x, y), "move failed");
  } else if (action == "drag") {
    if (!req.DragTo) return refuse("dragTo is required for action='drag'");
    Result<cap::Point> to = ResolveTarget(backend, &*req.DragTo);
    if (!to) return refuse(to.error().Text());
    const std::string button = PickButton(req.Button);
    run(backend.Drag(x, y, to->X, to->Y, button),
        fmt::format("Dragged {} from ({},{}) to ({},{})", button, x, y, to->X, to->Y), "drag failed");
  } else if (action == "scroll") {
    const std::int64_t dx = req.ScrollDelta ? req.ScrollDelta->X : 0;
    const std::int64_t dy = req.ScrollDelta ? req.ScrollDelta->Y : 0;
    run(backend.Scroll(x, y, dx, dy), fmt::format("Scrolled ({}, {}) at ({}, {})", dx, dy, x, y), "scroll failed");
  } else if (action == "type") {
    if (req.Text.empty()) return refuse("text is required for action='type'");
    run(backend.Type(req.Text), fmt::format("Typed {} chars", CharCount(req.Text)), "type failed");
  } else if (action == "key" || action == "key_down" || action == "key_up") {
    if (req.Key.empty()) return refuse(fmt::format("key is required for action='{}'", action));
    if (action == "key") {
      run(backend.KeyPress(req.Key, req.Modifiers), fmt::format("Pressed key: {}", req.Key), "keypress failed");
    } else if (action == "key_down") {
      run(backend.KeyDown(req.Key, req.Modifiers), fmt::format("Pressed (down) key: {}", req.Key), "key_down failed");
    } else {
      run(backend.KeyUp(req.Key, req.Modifiers), fmt::format("Released key: {}", req.Key), "key_up failed");
    }
  } else if (action == "copy") {
    run(backend.KeyPress("c", {"ctrl"}), "Copied selection to clipboard", "copy failed");
  } else if (action == "paste") {
    Status set;
    if (!req.Text.empty()) set = backend.SetClipboard(req.Text);
    if (!set) {
      run(std::move(set), "", "set clipboard failed");
    } else {
      run(backend.KeyPress("v", {"ctrl"}), "Pasted from clipboard", "paste failed");
    }
  } else if (action == "wait") {
    if (req.WaitMs < 1) return refuse("waitMs > 0 required for action='wait'");
    const std::int32_t ms = std::min(req.WaitMs, kMaxWaitMs);
    // The pause ends early when the actor stops.
    const wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
    const bool stopped = life && life->Done().WaitFor(std::chrono::milliseconds(ms));
    if (stopped) {
      run(zb::Fail("wait cancelled"), "", "");
    } else {
      run({}, fmt::format("Waited {} ms", ms), "");
    }
  } else if (action == "focus_window") {
    if (auto missing = need_window()) return refuse(*missing);
    run(backend.FocusWindow(window), fmt::format("Focused window {}", window), "focus failed");
  } else if (action == "window_close") {
    if (auto missing = need_window()) return refuse(*missing);
    run(backend.CloseWindow(window), fmt::format("Sent WM_CLOSE to window {}", window), "window_close failed");
  } else if (action == "window_move") {
    if (auto missing = need_window()) return refuse(*missing);
    if (!req.WindowPos) return refuse("windowPos is required for action='window_move'");
    const domain::ComputerUseRegion& p = *req.WindowPos;
    run(backend.MoveWindow(window, p.X, p.Y, p.Width, p.Height),
        fmt::format("Moved window {} to ({},{}) {}x{}", window, p.X, p.Y, p.Width, p.Height), "window_move failed");
  } else if (action == "window_state") {
    if (auto missing = need_window()) return refuse(*missing);
    const std::string state = LowerTrimmed(req.ShowState);
    run(backend.SetWindowState(window, state), fmt::format("Set window {} state={}", window, state),
        "window_state failed");
  } else if (action == "element_click" || action == "element_focus" || action == "element_set_value") {
    if (req.ElementID.empty()) return refuse(fmt::format("elementID is required for action='{}'", action));
    if (action == "element_click") {
      run(backend.ClickElement(req.ElementID, PickButton(req.Button)), fmt::format("Clicked element {}", req.ElementID),
          "element_click failed");
    } else if (action == "element_focus") {
      run(backend.FocusElement(req.ElementID), fmt::format("Focused element {}", req.ElementID),
          "element_focus failed");
    } else {
      run(backend.SetElementValue(req.ElementID, req.ElementValue), fmt::format("Set element {} value", req.ElementID),
          "element_set_value failed");
    }
  } else {
    return refuse(fmt::format("unknown action: {}", action));
  }

  resp.Success = static_cast<bool>(done);
  if (done) {
    resp.Message = success;
  } else if (failure_prefix.empty()) {
    resp.Message = done.error().Text();
  } else {
    resp.Message = fmt::format("{}: {}", failure_prefix, done.error().Text());
  }
  if (Result<cap::Point> p = backend.CursorPosition()) {
    resp.CursorX = static_cast<std::int32_t>(p->X);
    resp.CursorY = static_cast<std::int32_t>(p->Y);
  }
  return resp;
}

}  // namespace quillnest::computeruse
