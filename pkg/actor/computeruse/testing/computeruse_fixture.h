// What the computer-use actor's tests share: a container whose root spawns
// the real actor over a scripted backend, a 1920 x 1080 desktop with three
// windows that records what the calls asked of it and answers each capture
// with a frame of the asked rectangle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/transport/json.h"

namespace quillnest::computeruse::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// What the scripted backend saw and answers.
struct Script {
  std::mutex mu;
  std::vector<cap::CaptureOptions> captures;  // guarded by mu
  std::vector<std::int64_t> window_captures;  // guarded by mu
  std::vector<cap::WindowFilter> filters;     // guarded by mu
  std::atomic<int> made{0};
  std::atomic<bool> throw_on_capture{false};
  std::shared_ptr<const cap::Frame> last;  // guarded by mu
  std::vector<std::string> ops;            // guarded by mu; input and window operations
  std::atomic<bool> marked{false};         // a pixel at (70, 10) of every capture changes colour
  std::atomic<bool> minimised{false};      // window 12 is minimised
};

// A 1920 x 1080 desktop with two windows; each capture returns a frame of
// the asked rectangle whose encoded data is the text "frame".
class FakeBackend final : public cap::Capturer {
 public:
  explicit FakeBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  cap::CapabilitySet Capabilities() override { return {"fake", {{"capture.screen", true, "whole displays"}}}; }
  Result<cap::Frame> Capture(cap::CaptureOptions options) override {
    if (s_->throw_on_capture.exchange(false)) throw std::runtime_error("boom");
    if (options.EncodeFormat == "bmp") return zb::Fail("unsupported format: bmp");
    cap::Rectangle area = options.Mode == cap::kCaptureRegion ? options.Region : cap::Rect(0, 0, 1920, 1080);
    std::lock_guard lk(s_->mu);
    s_->captures.push_back(options);
    cap::Frame f = FrameOf(area);
    if (s_->marked && area.Dx() > 70) f.RawPixels[(10 * static_cast<std::size_t>(area.Dx()) + 70) * 4] = 0;
    f.IsIdentical = options.Mode == cap::kCaptureDelta && options.PreviousFrame != nullptr;
    s_->last = std::make_shared<cap::Frame>(f);
    return f;
  }
  Result<cap::Frame> CaptureWindow(std::int64_t window_id, cap::CaptureOptions) override {
    if (window_id != 11 && window_id != 12) return zb::Fail("no such window");
    std::lock_guard lk(s_->mu);
    s_->window_captures.push_back(window_id);
    return FrameOf(cap::Rect(0, 0, 400, 300));
  }
  Status Close() override { return {}; }
  Result<cap::Point> CursorPosition() override { return cap::Point{7, 9}; }
  Result<std::vector<cap::DisplayInfo>> Displays() override {
    return std::vector<cap::DisplayInfo>{{0, "screen-0", cap::Rect(0, 0, 1920, 1080), true, 96, 60}};
  }
  Result<std::vector<cap::WindowInfo>> FilteredWindows(const cap::WindowFilter& filter) override {
    std::lock_guard lk(s_->mu);
    s_->filters.push_back(filter);
    return Windows();
  }
  std::shared_ptr<const cap::Frame> GetLastFrame() const override {
    std::lock_guard lk(s_->mu);
    return s_->last;
  }
  Result<cap::DetailedWindowInfo> WindowInfo(std::int64_t window_id) override {
    if (window_id != 12) return zb::Fail("no such window");
    cap::DetailedWindowInfo w;
    w.ID = 12;
    w.Title = "Notes - editor";
    w.Bounds = cap::Rect(300, 200, 700, 500);
    w.State = s_->minimised ? "minimized" : "normal";
    w.IsVisible = true;
    return w;
  }
  Result<std::vector<cap::WindowInfo>> Windows() override {
    return std::vector<cap::WindowInfo>{{11, "Terminal", cap::Rect(0, 0, 400, 300), true, "xterm", 100},
                                        {12, "Notes - editor", cap::Rect(300, 200, 700, 500), true, "gedit", 200},
                                        {13, "Other NOTE", cap::Rect(0, 0, 10, 10), true, "x", 300}};
  }

  // Not used by these calls.
  Status Click(std::int64_t x, std::int64_t y, const std::string& button) override {
    return Op(fmt::format("click {} {} {}", x, y, button));
  }
  Status ClickElement(const std::string&, const std::string&) override { return Unused(); }
  Status CloseWindow(std::int64_t id) override { return Op(fmt::format("close {}", id)); }
  Status Drag(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, const std::string& b) override {
    return Op(fmt::format("drag {} {} {} {} {}", x1, y1, x2, y2, b));
  }
  Result<cap::ElementNode> ElementInfo(const std::string&) override { return zb::Fail("unused"); }
  Status FocusElement(const std::string&) override { return Unused(); }
  Status FocusWindow(std::int64_t) override { return Unused(); }
  Result<std::string> GetClipboard() override { return std::string("secret"); }
  Result<cap::ClipboardData> GetClipboardData() override {
    cap::ClipboardData d;
    d.Kind = "image";
    auto img = std::make_shared<cap::RGBAImage>();
    img->Bounds = cap::Rect(0, 0, 3, 2);
    img->Pix.assign(3 * 2 * 4, 0xff);
    d.Image = img;
    return d;
  }
  Status KeyDown(const std::string&, const std::vector<std::string>&) override { return Unused(); }
  Status KeyPress(const std::string& key, const std::vector<std::string>& mods) override {
    return Op(fmt::format("key {}+{}", fmt::join(mods, "+"), key));
  }
  Status KeyUp(const std::string&, const std::vector<std::string>&) override { return Unused(); }
  Result<std::vector<cap::ElementNode>> ListElements(const cap::ElementFilter&) override { return zb::Fail("unused"); }
  Status MoveCursor(std::int64_t, std::int64_t) override { return Unused(); }
  Status MoveWindow(std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t) override { return Unused(); }
  Result<cap::OcrResult> OCR(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                             const std::string& language) override {
    if (pixels.size() != static_cast<std::size_t>(w * h * 4)) return zb::Fail("short pixel buffer");
    return cap::OcrResult{"hello " + language, {{"hello", cap::Rect(10, 5, 60, 25), 0.5}}, "tesseract", {}};
  }
  Result<std::vector<cap::ProcessInfo>> Processes(const std::string& name, std::int64_t pid) override {
    return std::vector<cap::ProcessInfo>{{pid, 1, name, "/bin/" + name}};
  }
  Status Scroll(std::int64_t, std::int64_t, std::int64_t, std::int64_t) override { return Unused(); }
  Status SetClipboard(const std::string& text) override { return Op("clipboard " + text); }
  Status SetClipboardData(const cap::ClipboardData& d) override {
    if (d.Image) return Op(fmt::format("clipboard image {}x{}", d.Image->Bounds.Dx(), d.Image->Bounds.Dy()));
    if (!d.HTML.empty()) return Op("clipboard html " + d.HTML);
    if (!d.Text.empty()) return Op("clipboard " + d.Text);
    return zb::Fail("clipboard: no data provided");
  }
  Status SetElementValue(const std::string&, const std::string&) override { return Unused(); }
  Status SetWindowState(std::int64_t, const std::string&) override { return Unused(); }
  Status Type(const std::string& text) override { return Op("type " + text); }

 private:
  static Status Unused() { return zb::Fail("unused"); }
  Status Op(std::string op) {
    std::lock_guard lk(s_->mu);
    if (op.find("fail") != std::string::npos) return zb::Fail("refused");
    s_->ops.push_back(std::move(op));
    return {};
  }
  static cap::Frame FrameOf(const cap::Rectangle& area) {
    cap::Frame f;
    f.Bounds = area;
    f.Data = {'f', 'r', 'a', 'm', 'e'};
    f.RawPixels.assign(static_cast<std::size_t>(area.Dx() * area.Dy() * 4), 0x80);
    f.EncodingFormat = "jpeg";
    f.CursorPos = {5, 6};
    f.CursorValid = true;
    return f;
  }
  std::shared_ptr<Script> s_;
};

inline constexpr std::string_view kActorID = "01a2c0a1e4f500000000000000000042";

class ComputerUseTest : public ::testing::Test {
 protected:
  // Boots a container whose root spawns the actor over the given backend
  // constructor (the scripted one unless told otherwise).
  void Boot(BackendFactory backend = {}) {
    if (!backend) {
      backend = [s = script_]() -> Result<std::unique_ptr<cap::Capturer>> {
        ++s->made;
        // Slow enough that concurrent first calls overlap in creation.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::unique_ptr<cap::Capturer>(std::make_unique<FakeBackend>(s));
      };
    }
    Options options;
    options.store = {.Backend = "fs", .DataDir = dir_.path(), .Prefix = "computeruse"};
    options.backend = std::move(backend);
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> Status {
        // A fixed id, as the system actors keep theirs across starts: the
        // settings document is named by it.
        auto made = ctx->Spawn(wa::Props([options] {
                                 return std::make_shared<Actor>(options);
                               }).WithID(wendrel::id::From(*zarvo::identity::ParseCanonicalID(kActorID))),
                               "computeruse");
        if (!made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    service_ = booted_->app->LookupService(kServiceName);
    ASSERT_TRUE(service_ != nullptr);
  }

  // The reply, or the error text ("" on success).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), "admin"}}};
    Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)
                            ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::pair<domain::ComputerUseScreenshotResp, std::string> Shot(const domain::ComputerUseScreenshotReq& req) {
    return Call<domain::ComputerUseScreenshotResp>(kCallScreenshot, req);
  }
  cap::CaptureOptions LastCapture() {
    std::lock_guard lk(script_->mu);
    return script_->captures.empty() ? cap::CaptureOptions{} : script_->captures.back();
  }

  persist::testing::TempDir dir_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr service_;
};

}  // namespace quillnest::computeruse::testing
