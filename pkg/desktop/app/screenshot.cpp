// The screenshot overlay's start, its page's requests and its end.
#include "pkg/desktop/app/screenshot.h"

#include <boost/json.hpp>

#include "pkg/desktop/native/screen_capture.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace json = boost::json;

// One screenshot from its start to its answer. The capture is read-only
// once the run is published; `window` and `answered` are guarded by the
// owner's mu_.
struct Screenshots::Run {
  native::ScreenImage screen;
  std::string screen_png_b64;
  std::vector<native::WindowInfo> windows;
  Done done;
  shell::WindowPtr window;
  bool answered = false;
};

namespace {

json::object WindowJSON(const native::WindowInfo& w) {
  return json::object{{"Handle", w.Handle}, {"Title", w.Title},   {"X", w.X},          {"Y", w.Y},
                      {"Width", w.Width},   {"Height", w.Height}, {"ZOrder", w.ZOrder}};
}

// The overlay's answer: a region in screen pixels, or the user giving up.
// A side left out is -1, which no crop takes.
struct FinishParams {
  bool Cancel = false;
  int X = -1;
  int Y = -1;
  int Width = -1;
  int Height = -1;
};
ZARVO_RECORD(FinishParams, "desktop", ZARVO_FIELD(Cancel, "Cancel", R"(json:"cancel")"),
             ZARVO_FIELD(X, "X", R"(json:"x")"), ZARVO_FIELD(Y, "Y", R"(json:"y")"),
             ZARVO_FIELD(Width, "Width", R"(json:"width")"), ZARVO_FIELD(Height, "Height", R"(json:"height")"));

}  // namespace

std::shared_ptr<Screenshots> Screenshots::New(ScreenshotsOptions options) {
  auto self = std::shared_ptr<Screenshots>(new Screenshots(std::move(options)));
  self->RegisterOverlayMethods();
  return self;
}

Screenshots::Screenshots(ScreenshotsOptions options) : options_(std::move(options)) {
  // The overlay's page calls over its own window's channel, through a
  // table of its own: the main window's methods are not offered there.
  HostMethodsOptions m;
  m.main_window_name = std::string(kScreenshotWindowName);
  if (!options_.page_origin.empty()) m.allowed_origins = {options_.page_origin};
  overlay_ = std::make_unique<HostMethods>(std::move(m));
}

void Screenshots::Start(Done done) {
  auto run = std::make_shared<Run>();
  run->done = std::move(done);
  {
    std::lock_guard lk(mu_);
    if (run_) {
      // Not this run's: answered here, not through Finish.
      run->done(zb::Fail(std::string(kErrScreenshotBusy)));
      return;
    }
    run_ = run;
  }
  if (!options_.application) return Finish(run, zb::Fail(std::string(shell::kErrNotStarted)));
  auto screen = native::CaptureScreen();
  if (!screen) return Finish(run, zb::Fail(screen.error()));
  auto windows = native::CaptureWindows();
  if (!windows) return Finish(run, zb::Fail(windows.error()));
  auto png = native::EncodePNG(*screen);
  if (!png) return Finish(run, zb::Fail(png.error()));
  run->screen = std::move(*screen);
  run->windows = std::move(*windows);
  run->screen_png_b64 = zb::Base64Encode(*png);

  shell::WindowOptions o;
  o.name = std::string(kScreenshotWindowName);
  o.title = std::string(kScreenshotWindowTitle);
  o.url = options_.page_origin + std::string(kScreenshotRoute);
  o.geometry = shell::Geometry{0, 0, run->screen.width, run->screen.height, false};
  o.message_origins = {options_.page_origin};
  o.fullscreen_above = true;
  auto window = options_.application->NewWindow(std::move(o));
  if (!window) return Finish(run, zb::Fail(window.error()));
  {
    std::lock_guard lk(mu_);
    run->window = *window;
  }
  // Closed by the user (or the loop ending): given up.
  std::weak_ptr<Screenshots> weak = weak_from_this();
  std::weak_ptr<Run> weak_run = run;
  (*window)->Closed().OnNotify([weak, weak_run] {
    auto self = weak.lock();
    auto r = weak_run.lock();
    if (self && r) wc::Go([self, r] { self->Finish(r, std::string("{}")); });
  });
}

void Screenshots::Finish(const std::shared_ptr<Run>& run, zb::Result<std::string> result) {
  shell::WindowPtr window;
  {
    std::lock_guard lk(mu_);
    if (run->answered) return;
    run->answered = true;
    window = std::exchange(run->window, nullptr);
    if (run_ == run) run_ = nullptr;
  }
  if (window) window->Close();
  run->done(std::move(result));
}

bool Screenshots::HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                                   const transport::MessageOrigin& origin) {
  if (!window || window->Name() != kScreenshotWindowName) return false;
  return overlay_->HandleRawMessage(window, message, origin);
}

void Screenshots::RegisterOverlayMethods() {
  std::weak_ptr<Screenshots> weak = weak_from_this();
  // The run a call is about; the failure when there is none.
  auto current = [weak]() -> zb::Result<std::shared_ptr<Run>> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    std::lock_guard lk(self->mu_);
    if (!self->run_) return zb::Fail(std::string(kErrNoScreenshot));
    return self->run_;
  };

  overlay_->Register<NoParams, zs::RawJSON>(
      kOpScreenshotData, [weak, current](const NoParams&) -> zb::Result<zs::RawJSON> {
        auto run = current();
        if (!run) return zb::Fail(run.error());
        json::array windows;
        for (const native::WindowInfo& w : (*run)->windows) {
          // The overlay itself is not offered.
          if (w.Title != kScreenshotWindowTitle) windows.push_back(WindowJSON(w));
        }
        std::string result = json::serialize(json::object{{"width", (*run)->screen.width},
                                                          {"height", (*run)->screen.height},
                                                          {"windows", std::move(windows)},
                                                          {"pngB64", ""}});
        // The image goes in as it is rather than through the serialiser.
        result.erase(result.size() - 3);
        result += "\"" + (*run)->screen_png_b64 + "\"}";
        if (auto self = weak.lock(); self && self->options_.log_info) {
          self->options_.log_info(kLogScreenshotOverlayReady);
        }
        return zs::RawJSON(std::move(result));
      });

  overlay_->Register<FinishParams>(kOpScreenshotFinish, [weak, current](const FinishParams& p) -> zb::Result<NoResult> {
    auto self = weak.lock();
    auto run = current();
    if (!self || !run) return zb::Fail(run ? std::string(shell::kErrNotStarted) : run.error().Text());
    if (p.Cancel) {
      self->Finish(*run, std::string("{}"));
      return NoResult{};
    }
    auto region = native::CropImage((*run)->screen, p.X, p.Y, p.Width, p.Height);
    // The overlay stays open on a refusal: the user may choose again.
    if (!region) return zb::Fail(region.error());
    auto png = native::EncodePNG(*region);
    if (!png) return zb::Fail(png.error());
    self->Finish(*run, json::serialize(json::object{{"pngB64", zb::Base64Encode(*png)},
                                                    {"x", p.X},
                                                    {"y", p.Y},
                                                    {"width", p.Width},
                                                    {"height", p.Height},
                                                    {"screenWidth", (*run)->screen.width},
                                                    {"screenHeight", (*run)->screen.height}}));
    return NoResult{};
  });
}

}  // namespace quillnest::desktop::app
