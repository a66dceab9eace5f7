// The screenshot overlay's start, its page's requests and its end.
#include "pkg/desktop/app/screenshot.h"

#include <boost/json.hpp>

#include "pkg/desktop/app/host_services.h"
#include "pkg/desktop/native/screen_capture.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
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

int IntField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return -1;
  if (v->is_int64()) return static_cast<int>(v->get_int64());
  if (v->is_double()) return static_cast<int>(v->get_double());
  return -1;
}

}  // namespace

std::shared_ptr<Screenshots> Screenshots::New(ScreenshotsOptions options) {
  return std::shared_ptr<Screenshots>(new Screenshots(std::move(options)));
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
  if (!message.starts_with(kHostRequestPrefix) || !window || window->Name() != kScreenshotWindowName) return false;
  if (!origin.main_frame || origin.page_origin != options_.page_origin) return true;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    run = run_;
  }
  message.remove_prefix(kHostRequestPrefix.size());
  boost::system::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return true;
  const json::object& request = v.get_object();
  const json::value* op_value = request.if_contains("op");
  const json::value* id_value = request.if_contains("id");
  const std::string op = op_value && op_value->is_string() ? std::string(op_value->get_string()) : "";
  const std::string id = id_value && id_value->is_string() ? std::string(id_value->get_string()) : "";
  auto reply = [&](std::string error, std::string result_json) {
    json::object r{{"id", id}, {"op", op}, {"error", error}};
    std::string text = json::serialize(r);
    if (!result_json.empty()) {
      // Spliced in: the capture runs to megabytes.
      text.pop_back();
      text += R"(,"result":)" + result_json + "}";
    }
    window->DispatchEvent(kHostReplyEvent, std::move(text));
  };
  if (!run) {
    reply(std::string(kErrNoScreenshot), {});
    return true;
  }
  if (op == kOpScreenshotData) {
    json::array windows;
    for (const native::WindowInfo& w : run->windows) {
      // The overlay itself is not offered.
      if (w.Title != kScreenshotWindowTitle) windows.push_back(WindowJSON(w));
    }
    std::string result = json::serialize(json::object{
        {"width", run->screen.width}, {"height", run->screen.height}, {"windows", std::move(windows)}, {"pngB64", ""}});
    // The image goes in as it is rather than through the serialiser.
    result.erase(result.size() - 3);
    result += "\"" + run->screen_png_b64 + "\"}";
    reply("", std::move(result));
    if (options_.log_info) options_.log_info(kLogScreenshotOverlayReady);
    return true;
  }
  if (op == kOpScreenshotFinish) {
    const json::value* cancel = request.if_contains("cancel");
    if (cancel && cancel->is_bool() && cancel->get_bool()) {
      reply("", {});
      Finish(run, std::string("{}"));
      return true;
    }
    const int x = IntField(request, "x"), y = IntField(request, "y");
    const int width = IntField(request, "width"), height = IntField(request, "height");
    auto region = native::CropImage(run->screen, x, y, width, height);
    if (!region) {
      // The overlay stays open: the user may choose again.
      reply(region.error().Text(), {});
      return true;
    }
    auto png = native::EncodePNG(*region);
    if (!png) {
      reply(png.error().Text(), {});
      return true;
    }
    reply("", {});
    Finish(run, json::serialize(json::object{{"pngB64", zb::Base64Encode(*png)},
                                             {"x", x},
                                             {"y", y},
                                             {"width", width},
                                             {"height", height},
                                             {"screenWidth", run->screen.width},
                                             {"screenHeight", run->screen.height}}));
    return true;
  }
  return true;
}

}  // namespace quillnest::desktop::app
