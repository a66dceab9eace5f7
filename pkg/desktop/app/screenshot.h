// The screenshot overlay: "screenshot.start" from the main window's page
// captures the screen and the windows on it, and opens the "Screenshot"
// window over everything, full-screen, showing the page's overlay route.
// There the user drags a region (or picks a window) and confirms, or gives
// up with Escape; the overlay's page asks for the capture with
// "screenshot.data" and answers with "screenshot.finish", both over its own
// window's channel. The start's request is then answered with the region's
// PNG {"pngB64", "x", "y", "width", "height", "screenWidth",
// "screenHeight"}, or {} when the user gave up (Escape, or the window
// closed), and the overlay window goes.
//
// Threads: Start and the overlay's requests run on the runner jobs that
// handed them over (capture and encoding block them for a moment); the
// overlay window is made and closed through the shell, which does its part
// on the UI thread. One screenshot runs at a time: a start while one runs
// is refused at once. mu_ guards run_; no window, callback or capture is
// called while it is held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/shell/shell.h"
#include "pkg/desktop/transport/transport_window.h"
#include "zarvo/base/error.h"

namespace quillnest::desktop::app {

inline constexpr std::string_view kOpScreenshotStart = "screenshot.start";
inline constexpr std::string_view kOpScreenshotData = "screenshot.data";
inline constexpr std::string_view kOpScreenshotFinish = "screenshot.finish";
inline constexpr std::string_view kScreenshotWindowName = "screenshot";
inline constexpr std::string_view kScreenshotWindowTitle = "Screenshot";
// The page's route that shows the overlay.
inline constexpr std::string_view kScreenshotRoute = "/screenshot-overlay";

// Fixed texts.
inline constexpr std::string_view kErrScreenshotBusy = "desktop: a screenshot is already in progress";
inline constexpr std::string_view kErrNoScreenshot = "desktop: no screenshot in progress";
inline constexpr std::string_view kLogScreenshotOverlayReady = "screenshot overlay: capture handed to the page";

struct ScreenshotsOptions {
  // Makes the overlay window; null: every start fails "desktop: not started".
  std::shared_ptr<shell::Application> application;
  // The origin of the application's pages: the overlay loads its route
  // from there, and only that origin's page in the overlay window is heard.
  std::string page_origin;
  std::function<void(std::string_view message)> log_info;
};

class Screenshots : public std::enable_shared_from_this<Screenshots> {
 public:
  // The start's answer: the result's JSON, or the failure.
  using Done = std::function<void(zarvo::base::Result<std::string> result_json)>;

  static std::shared_ptr<Screenshots> New(ScreenshotsOptions options);

  // Captures and opens the overlay; `done` is called once, from a job.
  void Start(Done done);
  // Takes every message of the overlay window (true), its page's calls
  // going to the overlay's own method table; false for other windows.
  bool HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                        const transport::MessageOrigin& origin);

 private:
  struct Run;
  explicit Screenshots(ScreenshotsOptions options);
  // "screenshot.data" and "screenshot.finish", on overlay_.
  void RegisterOverlayMethods();
  // Ends the run `run` (if it is still the current one) with `result`,
  // closing its window.
  void Finish(const std::shared_ptr<Run>& run, zarvo::base::Result<std::string> result);

  const ScreenshotsOptions options_;
  // Filled at construction, before any window shows the overlay.
  std::unique_ptr<HostMethods> overlay_;
  std::mutex mu_;
  std::shared_ptr<Run> run_;  // guarded by mu_
};

}  // namespace quillnest::desktop::app
