// What the window channel's transport needs of a desktop window: deliver one
// named event to this window's page, tell when the window is minimised,
// hidden, shown, un-minimised or restored, and its name. The window shell
// adapts its own windows to this view; tests script it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillnest::desktop::transport {

// The window events the transport may follow.
enum class WindowEventKind { kMinimise, kHide, kShow, kUnminimise, kRestore };

class TransportWindow {
 public:
  virtual ~TransportWindow() = default;
  // Delivers the custom event `name` with `data_json` (one JSON value) to
  // this window's page only. Returns once the window took it, which may take
  // long while the renderer takes nothing.
  virtual void DispatchEvent(std::string_view name, std::string data_json) = 0;
  // The window's name, unique per window; it identifies the window's session.
  virtual std::string Name() const = 0;
  // Calls `callback` on every event of `kind` until the returned function is
  // called. An empty function means the window cannot report such events.
  virtual std::function<void()> Subscribe(WindowEventKind /*kind*/, std::function<void()> /*callback*/) { return {}; }
};
using TransportWindowPtr = std::shared_ptr<TransportWindow>;

// Where a raw message came from, as the window shell tells it.
struct MessageOrigin {
  std::string page_origin;       // the origin of the frame that posted it
  std::string top_level_origin;  // the origin of the window's top-level page
  bool main_frame = false;       // posted by the top-level page itself
};

}  // namespace quillnest::desktop::transport
