// The computer-use actor in a real container over a scripted backend: the
// capability report, the screenshot's target and image rules, the listings,
// the one shared backend and the guard around a throwing handler.
#include "pkg/actor/computeruse/computeruse.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/config/config.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::computeruse {
namespace {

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

constexpr std::string_view kActorID = "01a2c0a1e4f500000000000000000042";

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

std::vector<std::string> Keys(const domain::ComputerUseCapabilitiesResp& r) {
  std::vector<std::string> keys;
  for (const auto& i : r.Items) keys.push_back(i.Key);
  return keys;
}

constexpr const char* kGatedKeys[] = {
    "callable.computeruse.clipboard_get", "callable.computeruse.clipboard_get_rich",
    "callable.computeruse.clipboard_set", "callable.computeruse.clipboard_set_rich",
    "callable.computeruse.interact",      "callable.computeruse.stream",
};

TEST_F(ComputerUseTest, CapabilitiesWithoutABackendSayWhyAndStillListTheGates) {
  Boot([]() -> Result<std::unique_ptr<cap::Capturer>> { return zb::Fail("cannot open display"); });
  auto [resp, err] = Call<domain::ComputerUseCapabilitiesResp>(kCallCapabilities, domain::ComputerUseCapabilitiesReq{});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Platform, "linux");
  EXPECT_EQ(resp.Backend, "unavailable");
  ASSERT_EQ(resp.Items.size(), 9u);
  EXPECT_EQ(resp.Items[0].Key, "backend.init");
  EXPECT_FALSE(resp.Items[0].Supported);
  EXPECT_EQ(resp.Items[0].Detail, "capture backend unavailable: computeruse: init capturer: cannot open display");
  EXPECT_EQ(resp.Items[1].Key, "ocr.paddle");
  EXPECT_EQ(resp.Items[2].Key, "ocr.tesseract");
  EXPECT_EQ(resp.Items[2].Detail, "external tesseract CLI on PATH");
  for (std::size_t i = 0; i < 6; ++i) {
    const domain::ComputerUseCapability& item = resp.Items[3 + i];
    EXPECT_EQ(item.Key, kGatedKeys[i]);
    EXPECT_TRUE(item.Supported);
    EXPECT_TRUE(item.Scope.starts_with("computeruse.")) << item.Key;
    EXPECT_FALSE(item.Detail.empty());
  }
  EXPECT_EQ(resp.Items[3].Scope, "computeruse.clipboard_read");
  EXPECT_EQ(resp.Items[7].Scope, "computeruse.input_control");
  EXPECT_EQ(resp.Items[8].Scope, "computeruse.continuous_capture");
  // Every call that needs the backend says why it has none.
  EXPECT_EQ(Shot({}).second, "computeruse: init capturer: cannot open display");
}

TEST_F(ComputerUseTest, CapabilitiesCarryTheBackendsItemsFirst) {
  Boot();
  auto [resp, err] = Call<domain::ComputerUseCapabilitiesResp>(kCallCapabilities, domain::ComputerUseCapabilitiesReq{});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Backend, "fake");
  const std::vector<std::string> keys = Keys(resp);
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys[0], "capture.screen");
  EXPECT_TRUE(resp.Items[0].Scope.empty());
  EXPECT_EQ(keys.back(), "callable.computeruse.stream");
}

TEST_F(ComputerUseTest, ScreenshotResolvesItsTarget) {
  Boot();
  const domain::ComputerUseRegion back{.X = 100, .Y = 100, .Width = -50, .Height = -20};
  const struct {
    const char* name;
    domain::ComputerUseScreenshotReq req;
    cap::CaptureMode mode;
    std::int64_t display;
    cap::Rectangle region;
  } cases[] = {
      {"nothing: the whole display 0", {}, cap::kCaptureDisplay, 0, {}},
      {"the target's display 0 beats the flat 2",
       {.Target = domain::ComputerUseWindowTarget{.Display = 0}, .Display = 2},
       cap::kCaptureDisplay,
       0,
       {}},
      {"flat display 2", {.Display = 2}, cap::kCaptureDisplay, 2, {}},
      {"a region without a mode", {.Region = back}, cap::kCaptureRegion, 0, cap::Rect(50, 80, 100, 100)},
      {"the target's region",
       {.Target = domain::ComputerUseWindowTarget{.Region = back}},
       cap::kCaptureRegion,
       0,
       cap::Rect(50, 80, 100, 100)},
      {"a window's region, moved by its corner",
       {.Target =
            domain::ComputerUseWindowTarget{
                .Mode = " Window_Region ", .Region = domain::ComputerUseRegion{10, 20, 30, 40}, .WindowID = 12}},
       cap::kCaptureRegion,
       0,
       cap::Rect(310, 220, 340, 260)},
  };
  for (const auto& c : cases) {
    auto [resp, err] = Shot(c.req);
    ASSERT_EQ(err, "") << c.name;
    const cap::CaptureOptions seen = LastCapture();
    EXPECT_EQ(seen.Mode, c.mode) << c.name;
    EXPECT_EQ(seen.DisplayID, c.display) << c.name;
    if (c.mode == cap::kCaptureRegion) {
      EXPECT_EQ(seen.Region, c.region) << c.name;
    }
    EXPECT_EQ(seen.Quality, 85) << c.name;
    EXPECT_EQ(seen.EncodeFormat, "jpeg") << c.name;
    EXPECT_EQ(resp.Format, "jpeg") << c.name;
  }
}

TEST_F(ComputerUseTest, ScreenshotFindsAWindowByAnyCaseOfItsTitle) {
  Boot();
  auto [resp, err] = Shot({.WindowTitle = "note"});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Width, 400);
  {
    std::lock_guard lk(script_->mu);
    ASSERT_EQ(script_->window_captures.size(), 1u);
    EXPECT_EQ(script_->window_captures[0], 12);
  }
  EXPECT_EQ(Shot({.WindowTitle = "absent"}).second, "window not found: absent");
  EXPECT_EQ(Shot({.Mode = "window"}).second, "windowID or windowTitle is required for window mode");
  EXPECT_EQ(Shot({.Target = domain::ComputerUseWindowTarget{.WindowID = 99}}).second, "capture: no such window");
}

TEST_F(ComputerUseTest, ScreenshotRefusals) {
  Boot();
  const struct {
    domain::ComputerUseScreenshotReq req;
    std::string want;
  } cases[] = {
      {{.Mode = "screen"}, "unknown mode: screen"},
      {{.Mode = "WINDOW_REGION"}, "region is required when mode='window_region'"},
      {{.Mode = "region"}, "region is required when mode='region'"},
      {{.Format = "bmp"}, "capture: unsupported format: bmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shot(c.req).second, c.want) << c.req.Mode;
  // A viewer sees nothing of the desktop.
  EXPECT_NE(
      (Call<domain::ComputerUseScreenshotResp>(kCallScreenshot, domain::ComputerUseScreenshotReq{}, "viewer").second),
      "");
}

TEST_F(ComputerUseTest, ScreenshotImageRules) {
  Boot();
  // Quality outside 1..100 is the default; a scale above 1 is 1 and the
  // frame's own bytes are answered.
  for (std::int32_t q : {0, 101}) {
    auto [resp, err] = Shot({.Quality = q, .Scale = 1.5f});
    ASSERT_EQ(err, "");
    EXPECT_EQ(LastCapture().Quality, 85);
    EXPECT_EQ(resp.ImageBytes.str(), "frame");
    EXPECT_EQ(resp.Width, 1920);
    EXPECT_EQ(resp.CursorX, 5);
    EXPECT_EQ(resp.CursorY, 6);
    EXPECT_EQ(resp.DisplayName, "screen-0");
    EXPECT_EQ(resp.Message, "");
  }
  // Half scale re-encodes the pixels in the asked format.
  auto [half, err] = Shot({.Annotate = true, .Format = " PNG ", .Scale = 0.5f});
  ASSERT_EQ(err, "");
  EXPECT_EQ(half.Format, "png");
  EXPECT_EQ(half.Width, 960);
  EXPECT_EQ(half.Height, 540);
  EXPECT_TRUE(half.ImageBytes.str().starts_with("\x89PNG"));
  EXPECT_TRUE(LastCapture().Annotate.DrawGrid);
  EXPECT_EQ(half.Message, "Annotation enabled. Use grid coordinates (e.g. 'A1', 'B3') to refer to screen locations.");
  // Grey at full scale is re-encoded too.
  auto [grey, err2] = Shot({.Grayscale = true});
  ASSERT_EQ(err2, "");
  EXPECT_TRUE(grey.ImageBytes.str().starts_with("\xff\xd8"));
  // A display beyond the list has no name.
  EXPECT_EQ(Shot({.Display = 3}).first.DisplayName, "");
  // In-process callers (the agent's tool path) get the record itself, which
  // is how the agent recognises a screenshot and attaches its image.
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  Result<zs::Any> raw = booted_->app
                            ->InvokeAsCaller(nullptr, service_, kCallScreenshot,
                                             zs::Any(domain::ComputerUseScreenshotReq{.Scale = 0.5f}), admin)
                            ->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(raw) << raw.error().Text();
  const auto* native = raw->Get<domain::ComputerUseScreenshotResp>();
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->Width, 960);
}

TEST_F(ComputerUseTest, DeltaAnswersUnchangedAgainstTheLastFrame) {
  Boot();
  auto [first, e1] = Shot({.Mode = "delta"});
  ASSERT_EQ(e1, "");
  EXPECT_FALSE(first.Unchanged);
  EXPECT_EQ(first.ImageBytes.str(), "frame");
  EXPECT_EQ(LastCapture().Mode, cap::kCaptureDisplay);
  auto [second, e2] = Shot({.Mode = "delta"});
  ASSERT_EQ(e2, "");
  EXPECT_TRUE(second.Unchanged);
  EXPECT_TRUE(second.ImageBytes.str().empty());
  EXPECT_EQ(second.Width, 0);
  EXPECT_EQ(second.Message, "No significant changes detected since last screenshot.");
}

TEST_F(ComputerUseTest, AThrowingHandlerFailsOnlyItsCall) {
  Boot();
  script_->throw_on_capture = true;
  EXPECT_EQ(Shot({}).second, "computeruse: screenshot panic recovered: boom");
  EXPECT_EQ(Shot({}).second, "");
}

TEST_F(ComputerUseTest, ConcurrentFirstCallsMakeOneBackend) {
  Boot();
  std::string e1, e2;
  std::thread a([&] {
    e1 = Call<domain::ComputerUseDisplaysResp>(kCallListDisplays, domain::ComputerUseListDisplaysReq{}).second;
  });
  std::thread b([&] {
    e2 = Call<domain::ComputerUseCursorPosResp>(kCallCursorPosition, domain::ComputerUseCursorPositionReq{}).second;
  });
  a.join();
  b.join();
  EXPECT_EQ(e1 + e2, "");
  EXPECT_EQ(script_->made.load(), 1);
}

TEST_F(ComputerUseTest, Listings) {
  Boot();
  auto [windows, e1] = Call<domain::ComputerUseWindowsResp>(
      kCallListWindows, domain::ComputerUseListWindowsReq{.AtPoint = domain::ComputerUseTargetSpec{}});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(windows.Count, 3);
  EXPECT_EQ(windows.Items[1].Title, "Notes - editor");
  EXPECT_EQ(windows.Items[1].Bounds.Width, 400);
  auto [at, e2] = Call<domain::ComputerUseWindowsResp>(
      kCallListWindows, domain::ComputerUseListWindowsReq{.AtPoint = domain::ComputerUseTargetSpec{.X = 5, .Y = 0}});
  ASSERT_EQ(e2, "");
  {
    std::lock_guard lk(script_->mu);
    ASSERT_EQ(script_->filters.size(), 2u);
    EXPECT_FALSE(script_->filters[0].AtPoint.has_value());
    ASSERT_TRUE(script_->filters[1].AtPoint.has_value());
    EXPECT_EQ(*script_->filters[1].AtPoint, (cap::Point{5, 0}));
  }
  EXPECT_EQ(
      (Call<domain::ComputerUseWindowInfoDetailed>(kCallGetWindowInfo, domain::ComputerUseGetWindowInfoReq{0}).second),
      "windowID is required");
  auto [info, e3] =
      Call<domain::ComputerUseWindowInfoDetailed>(kCallGetWindowInfo, domain::ComputerUseGetWindowInfoReq{12});
  ASSERT_EQ(e3, "");
  EXPECT_EQ(info.State, "normal");
  EXPECT_EQ(info.Bounds.X, 300);
  auto [procs, e4] = Call<domain::ComputerUseProcessesResp>(
      kCallListProcesses, domain::ComputerUseListProcessesReq{.NameContains = "sh", .Pid = 42});
  ASSERT_EQ(e4, "");
  ASSERT_EQ(procs.Count, 1);
  EXPECT_EQ(procs.Items[0].Pid, 42);
  EXPECT_EQ(procs.Items[0].ExePath, "/bin/sh");
  auto [displays, e5] = Call<domain::ComputerUseDisplaysResp>(kCallListDisplays, domain::ComputerUseListDisplaysReq{});
  ASSERT_EQ(e5, "");
  ASSERT_EQ(displays.Count, 1);
  EXPECT_TRUE(displays.Items[0].IsPrimary);
  EXPECT_EQ(displays.Items[0].Bounds.Height, 1080);
}

TEST_F(ComputerUseTest, InteractActsAtTheResolvedPoint) {
  Boot();
  using Req = domain::ComputerUseInteractReq;
  using T = domain::ComputerUseTargetSpec;
  const struct {
    Req req;
    bool success;
    std::string message;
    std::string op;  // the operation the backend saw; empty: none
  } cases[] = {
      {{.Action = " Click ", .Target = T{.X = 10, .Y = 20}, .Button = "RIGHT"},
       true,
       "Clicked right at (10, 20)",
       "click 10 20 right"},
      {{.Action = "click", .Button = "back"}, true, "Clicked left at (7, 9)", "click 7 9 left"},
      {{.Action = "click", .Target = T{.X = 500, .GridCoord = "A1"}},
       true,
       "Clicked left at (50, 50)",
       "click 50 50 left"},
      {{.Action = "click", .Target = T{.GridCoord = "B3"}}, true, "Clicked left at (150, 250)", "click 150 250 left"},
      {{.Action = "click", .Target = T{.ElementDescription = "NOTES"}},
       true,
       "Clicked left at (500, 350)",
       "click 500 350 left"},
      {{.Action = "click", .Target = T{.WindowID = 12}}, true, "Clicked left at (500, 350)", "click 500 350 left"},
      {{.Action = "click", .Target = T{.ElementDescription = "nowhere"}}, false, "element not found: nowhere", ""},
      {{.Action = "type", .Text = "\u4f60\u597d"}, true, "Typed 2 chars", "type \u4f60\u597d"},
      {{.Action = "type", .Target = T{.ElementDescription = "nowhere"}, .Text = "x"},
       false,
       "element not found: nowhere",
       ""},
      {{.Action = "type"}, false, "text is required for action='type'", ""},
      {{.Action = "type", .Text = "fail"}, false, "type failed: refused", ""},
      {{.Action = "wait"}, false, "waitMs > 0 required for action='wait'", ""},
      {{.Action = "wait", .WaitMs = 5}, true, "Waited 5 ms", ""},
      {{.Action = "window_move", .Target = T{.WindowID = 12}},
       false,
       "windowPos is required for action='window_move'",
       ""},
      {{.Action = "window_close"}, false, "target.windowID is required for action='window_close'", ""},
      {{.Action = "window_close", .Target = T{.WindowID = 12}}, true, "Sent WM_CLOSE to window 12", "close 12"},
      {{.Action = "window_close", .Target = T{.WindowID = 77}}, false, "window info: no such window", ""},
      {{.Action = "paste"}, true, "Pasted from clipboard", "key ctrl+v"},
      {{.Action = "drag", .DragTo = T{.X = 30, .Y = 40}},
       true,
       "Dragged left from (7,9) to (30,40)",
       "drag 7 9 30 40 left"},
      {{.Action = "drag"}, false, "dragTo is required for action='drag'", ""},
      {{.Action = "element_click"}, false, "elementID is required for action='element_click'", ""},
      {{.Action = "dance"}, false, "unknown action: dance", ""},
      {{.Action = " "}, false, "action is required", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(script_->mu);
      script_->ops.clear();
    }
    auto [resp, err] = Call<domain::ComputerUseInteractResp>(kCallInteract, c.req);
    ASSERT_EQ(err, "") << c.req.Action;
    EXPECT_EQ(resp.Success, c.success) << c.message;
    EXPECT_EQ(resp.Message, c.message);
    std::lock_guard lk(script_->mu);
    EXPECT_EQ(script_->ops.empty() ? std::string() : script_->ops.back(), c.op) << c.message;
  }
  // A performed action reports the pointer; a refused one does not.
  auto [done, e1] = Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "click"});
  EXPECT_EQ(done.CursorX, 7);
  EXPECT_EQ(done.CursorY, 9);
  auto [refused, e2] = Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "type"});
  EXPECT_EQ(refused.CursorX, 0);
  // Input is not for viewers.
  EXPECT_NE((Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "click"}, "viewer").second), "");
}

TEST_F(ComputerUseTest, PasteWithTextSetsTheClipboardFirst) {
  Boot();
  auto [resp, err] = Call<domain::ComputerUseInteractResp>(
      kCallInteract, domain::ComputerUseInteractReq{.Action = "paste", .Text = "hi"});
  ASSERT_EQ(err, "");
  EXPECT_TRUE(resp.Success);
  std::lock_guard lk(script_->mu);
  EXPECT_EQ(script_->ops, (std::vector<std::string>{"clipboard hi", "key ctrl+v"}));
}

TEST_F(ComputerUseTest, OcrReadsTheCapturedAreaInScreenCoordinates) {
  Boot();
  auto [whole, e1] = Call<domain::ComputerUseOcrResp>(kCallOcr, domain::ComputerUseOcrReq{.Language = "eng"});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(whole.Text, "hello eng");
  EXPECT_EQ(whole.Engine, "tesseract");
  EXPECT_EQ(whole.CaptureBounds.Width, 1920);
  EXPECT_EQ(whole.CaptureBounds.Height, 1080);
  EXPECT_EQ(LastCapture().EncodeFormat, "raw");
  auto [part, e2] = Call<domain::ComputerUseOcrResp>(
      kCallOcr, domain::ComputerUseOcrReq{.Target = domain::ComputerUseWindowTarget{
                                              .Region = domain::ComputerUseRegion{100, 200, 300, 100}}});
  ASSERT_EQ(e2, "");
  ASSERT_EQ(part.Lines.size(), 1u);
  EXPECT_EQ(part.Lines[0].Bounds.X, 110);
  EXPECT_EQ(part.Lines[0].Bounds.Y, 205);
  EXPECT_EQ(part.Lines[0].Bounds.Width, 50);
  EXPECT_EQ(part.CaptureBounds.X, 100);
  EXPECT_EQ((Call<domain::ComputerUseOcrResp>(
                 kCallOcr, domain::ComputerUseOcrReq{.Target = domain::ComputerUseWindowTarget{.Mode = "delta"}})
                 .second),
            "unknown mode: delta");
}

TEST_F(ComputerUseTest, Clipboard) {
  Boot();
  EXPECT_EQ(
      (Call<domain::ComputerUseClipboardGetResp>(kCallClipboardGet, domain::ComputerUseClipboardGetReq{}).first.Text),
      "secret");
  auto [rich, e1] =
      Call<domain::ComputerUseClipboardRichGetResp>(kCallClipboardGetRich, domain::ComputerUseClipboardRichGetReq{});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(rich.Kind, "image");
  EXPECT_EQ(rich.ImageWidth, 3);
  EXPECT_EQ(rich.ImageHeight, 2);
  const std::optional<std::string> png = zb::Base64Decode(rich.ImageBase64);
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  // The image read back is written back as an image.
  auto [image, e2] = Call<domain::ComputerUseClipboardRichSetResp>(
      kCallClipboardSetRich, domain::ComputerUseClipboardRichSetReq{.ImageBase64 = rich.ImageBase64});
  ASSERT_EQ(e2, "");
  EXPECT_EQ(image.Kind, "image");
  auto [html, e3] = Call<domain::ComputerUseClipboardRichSetResp>(
      kCallClipboardSetRich, domain::ComputerUseClipboardRichSetReq{.Text = "t", .HTML = "<b>t</b>"});
  ASSERT_EQ(e3, "");
  EXPECT_EQ(html.Kind, "html");
  {
    std::lock_guard lk(script_->mu);
    EXPECT_EQ(script_->ops.back(), "clipboard html <b>t</b>");
  }
  EXPECT_EQ(
      (Call<domain::ComputerUseClipboardRichSetResp>(kCallClipboardSetRich, domain::ComputerUseClipboardRichSetReq{})
           .second),
      "clipboard: no data provided");
  // "GIF89a" is neither PNG nor JPEG.
  EXPECT_TRUE((Call<domain::ComputerUseClipboardRichSetResp>(
                   kCallClipboardSetRich, domain::ComputerUseClipboardRichSetReq{.ImageBase64 = "R0lGODlh"})
                   .second.starts_with("imageBase64 image decode: ")));
  EXPECT_EQ((Call<domain::ComputerUseClipboardSetResp>(kCallClipboardSet, domain::ComputerUseClipboardSetReq{"x"})
                 .first.Success),
            true);
  // Clipboard contents are not for viewers.
  EXPECT_NE(
      (Call<domain::ComputerUseClipboardGetResp>(kCallClipboardGet, domain::ComputerUseClipboardGetReq{}, "viewer")
           .second),
      "");
}

// Model files of our own with their digests pinned, so a folder holding
// them counts as set up without any download.
class SetupOcrTest : public ComputerUseTest {
 protected:
  SetupOcrTest() : saved_(cap::ocr::GetModelSource()) {}
  ~SetupOcrTest() override {
    cap::ocr::SetModelSource(saved_);
    cap::ocr::SetModelDir("");
    cap::ocr::ResetPaddle();
  }
  std::string Fill(const std::string& folder) {
    std::filesystem::create_directories(folder);
    cap::ocr::ModelSource source;
    for (const cap::ocr::ModelFile& f : cap::ocr::ModelFiles()) {
      const std::string path = folder + "/" + f.Local;
      std::ofstream(path) << "model " << f.Local;
      source.Digests[f.Local] = Sha256Hex("model " + f.Local);
    }
    cap::ocr::SetModelSource(source);
    return folder;
  }
  static std::string Sha256Hex(const std::string& text) {
    std::string out;
    if (FILE* p = ::popen(("printf %s '" + text + "' | sha256sum").c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out.substr(0, 64);
  }
  // The stored settings document's text.
  std::string Stored() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return {};
  }
  cap::ocr::ModelSource saved_;
};

TEST_F(SetupOcrTest, AFailedDownloadIsReportedAndRecorded) {
  Boot();
  const std::string folder = dir_ / "empty-models";
  auto [resp, err] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status, "failed");
  EXPECT_EQ(resp.Dir, folder);
  EXPECT_NE(resp.Error, "");
  EXPECT_NE(cap::ocr::ModelDir(), folder);
  booted_.reset();
  const std::string doc = Stored();
  EXPECT_NE(doc.find(R"("lastSetupStatus":"failed")"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("modelDir"), std::string::npos) << doc;
}

// The settings' model mirror is where setup downloads from, unless the
// environment names another.
TEST_F(SetupOcrTest, SetupDownloadsFromTheSettingsMirrorUnlessTheEnvironmentNamesOne) {
  const config::Config saved_config = config::Get();
  const char* env = std::getenv(cap::ocr::kModelURLEnv);
  const std::string saved_env = env != nullptr ? env : "";
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    std::string want_base;
  };
  const std::string setting = "http://127.0.0.1:9/settings-mirror/";
  const Case cases[] = {
      {"the setting alone", nullptr, setting},
      {"the environment over the setting", "http://127.0.0.1:9/env-mirror/", "http://127.0.0.1:9/env-mirror/"},
  };
  for (const Case& c : cases) {
    cap::ocr::ModelSource source = saved_;
    source.BaseURL = c.env != nullptr ? c.env : "";
    cap::ocr::SetModelSource(source);
    if (c.env != nullptr) {
      setenv(cap::ocr::kModelURLEnv, c.env, 1);
    } else {
      unsetenv(cap::ocr::kModelURLEnv);
    }
    config::Update([&](config::Config& cfg) { cfg.OcrModelURL = setting; });
    Boot();
    EXPECT_EQ(cap::ocr::GetModelSource().BaseURL, c.want_base) << c.name;
    const std::string folder = dir_ / "mirror-models";
    auto [resp, err] =
        Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
    ASSERT_EQ(err, "") << c.name;
    EXPECT_EQ(resp.Status, "failed") << c.name;
    EXPECT_NE(resp.Error.find("GET " + c.want_base + "paddle_weights/det.onnx"), std::string::npos)
        << c.name << ": " << resp.Error;
    booted_.reset();
  }
  config::Update([&](config::Config& cfg) { cfg = saved_config; });
  if (env != nullptr) {
    setenv(cap::ocr::kModelURLEnv, saved_env.c_str(), 1);
  } else {
    unsetenv(cap::ocr::kModelURLEnv);
  }
}

TEST_F(SetupOcrTest, VerifiedFilesAreSkippedAndUsedAfterARestart) {
  Boot();
  const std::string folder = Fill(dir_ / "models");
  auto [resp, err] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status, "skipped");
  EXPECT_EQ(resp.Files.size(), 3u);
  EXPECT_EQ(cap::ocr::ModelDir(), folder);
  // A file changed behind its back no longer counts as set up.
  std::ofstream(folder + "/det.onnx") << "tampered";
  auto [again, err2] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err2, "");
  EXPECT_EQ(again.Status, "failed");
  Fill(folder);
  ASSERT_EQ((Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder})
                 .first.Status),
            "skipped");
  booted_.reset();
  cap::ocr::SetModelDir("");
  Boot();
  EXPECT_EQ(cap::ocr::ModelDir(), folder);
}

TEST_F(ComputerUseTest, StreamSendsAKeyframeThenOnlyTheChangedTile) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wa::CallPtr call = booted_->app->InvokeAsCaller(
      nullptr, service_, kCallStream,
      zs::Any(domain::ComputerUseStreamReq{
          .Target = domain::ComputerUseWindowTarget{.Region = domain::ComputerUseRegion{0, 0, 256, 128}},
          .MaxFPS = 60}),
      admin);
  // The target's region without a mode is a display stream. The screen
  // changes once two chunks have arrived; frames already captured before
  // then still show the old screen, so heartbeats may come first, and the
  // first chunk that is no heartbeat is the one changed tile.
  std::vector<domain::ComputerUseStreamChunk> chunks;
  while (chunks.size() < 30) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    chunks.push_back(As<domain::ComputerUseStreamChunk>(*next));
    if (chunks.size() == 2) script_->marked = true;
    if (chunks.size() > 2 && chunks.back().Kind != "heartbeat") break;
  }
  call->Cancel();
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Kind, "keyframe");
  EXPECT_EQ(chunks[0].FrameWidth, 1920);
  ASSERT_EQ(chunks[0].Tiles.size(), 1u);
  EXPECT_EQ(chunks[0].Tiles[0].Width, 1920);
  for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_EQ(chunks[k].Kind, "heartbeat") << k;
  for (std::size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].FrameIndex, std::int64_t(k + 1)) << k;
  const domain::ComputerUseStreamChunk& changed = chunks.back();
  EXPECT_EQ(changed.Kind, "delta");
  ASSERT_EQ(changed.Tiles.size(), 1u);
  EXPECT_EQ(changed.Tiles[0].X, 64);
  EXPECT_EQ(changed.Tiles[0].Y, 0);
  EXPECT_EQ(changed.Tiles[0].Width, 64);
  EXPECT_TRUE(changed.Tiles[0].ImageBytes.str().starts_with("\xff\xd8"));
  // The consumer has gone: the handler ends without error, so the actor's
  // stop at teardown does not wait on it.
}

// A change is sent once: the frame it came in becomes the one the next
// ticks are compared with, so an unchanged screen after it gives
// heartbeats, not the same tile again.
TEST_F(ComputerUseTest, StreamSendsAChangeOnceThenHeartbeats) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wa::CallPtr call = booted_->app->InvokeAsCaller(nullptr, service_, kCallStream,
                                                  zs::Any(domain::ComputerUseStreamReq{.MaxFPS = 60}), admin);
  std::vector<std::string> kinds;
  std::size_t changed_at = 0;
  while (kinds.size() < 40) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    kinds.push_back(As<domain::ComputerUseStreamChunk>(*next).Kind);
    if (kinds.size() == 2) script_->marked = true;
    if (changed_at == 0 && kinds.size() > 2 && kinds.back() == "delta") changed_at = kinds.size();
    if (changed_at != 0 && kinds.size() == changed_at + 4) break;
  }
  call->Cancel();
  ASSERT_NE(changed_at, 0u) << "no delta came";
  ASSERT_EQ(kinds.size(), changed_at + 4);
  for (std::size_t k = changed_at; k < kinds.size(); ++k) EXPECT_EQ(kinds[k], "heartbeat") << k;
}

TEST_F(ComputerUseTest, AMinimisedWindowStreamsHiddenChunksThenAKeyframe) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  script_->minimised = true;
  wa::CallPtr call = booted_->app->InvokeAsCaller(
      nullptr, service_, kCallStream,
      zs::Any(domain::ComputerUseStreamReq{
          .Target = domain::ComputerUseWindowTarget{.Mode = "window", .WindowTitle = "notes"}, .MaxFPS = 60}),
      admin);
  // The window is restored once two chunks have arrived; ticks already
  // taken before then still find it hidden, so the first chunk that is not
  // "window_hidden" is the keyframe.
  std::vector<domain::ComputerUseStreamChunk> chunks;
  while (chunks.size() < 30) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    chunks.push_back(As<domain::ComputerUseStreamChunk>(*next));
    if (chunks.size() == 2) script_->minimised = false;
    if (chunks.size() > 2 && chunks.back().Kind != "window_hidden") break;
  }
  call->Cancel();
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Message, "target window is not visible");
  for (std::size_t k = 0; k + 1 < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].Kind, "window_hidden") << k;
    EXPECT_EQ(chunks[k].FrameIndex, std::int64_t(k + 1)) << k;
  }
  EXPECT_EQ(chunks.back().Kind, "keyframe");
  EXPECT_EQ(chunks.back().WindowOriginX, 300);
  EXPECT_EQ(chunks.back().FrameWidth, 400);
}

TEST_F(ComputerUseTest, StreamTargetErrors) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  const struct {
    domain::ComputerUseWindowTarget target;
    std::string want;
  } cases[] = {
      {{.Mode = "region"}, "computeruse.stream: resolve target: region is required for mode=region"},
      {{.Mode = "display", .WindowTitle = "absent"}, "computeruse.stream: window not found: absent"},
      {{.Mode = "screen"}, "computeruse.stream: unknown stream target mode: screen"},
      {{.Mode = "window"}, "computeruse.stream: windowID or windowTitle is required for mode=window"},
      {{.Mode = "window_region", .WindowID = 12}, "computeruse.stream: region is required for mode=window_region"},
  };
  for (const auto& c : cases) {
    wa::CallPtr call = booted_->app->InvokeAsCaller(nullptr, service_, kCallStream,
                                                    zs::Any(domain::ComputerUseStreamReq{.Target = c.target}), admin);
    Result<zs::Any> first = call->Next(wendrel::concurrency::Background());
    ASSERT_FALSE(first) << c.want;
    EXPECT_EQ(wt::WithoutHandlerErrorPrefix(first.error().Text()), c.want);
  }
}

// Settings that cannot be read keep the service up failed: its calls (the
// setup, which records its outcome, included) answer the cause naming the
// file, and neither the setup nor the stop writes over it.
TEST_F(ComputerUseTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  const std::string file = dir_ / ("computeruse/" + std::string(kActorID) + ".json");
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Boot();
    persist::document::testing::ExpectCause(
        Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = dir_ / "models"})
            .second,
        cause, "setup");
    persist::document::testing::ExpectCause(Shot({}).second, cause, "screenshot");
    booted_.reset();
  });
  EXPECT_EQ(script_->made.load(), 0);
}

TEST_F(ComputerUseTest, StoppingWithoutABackendOnlySavesTheSettings) {
  Boot();
  booted_.reset();
  EXPECT_EQ(script_->made.load(), 0);
  std::size_t docs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) docs += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(docs, 1u);
}

}  // namespace
}  // namespace quillnest::computeruse
