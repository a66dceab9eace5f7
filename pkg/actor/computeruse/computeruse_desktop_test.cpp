// The computer-use actor over the real X11 backend: Xvfb at 1920 x 1080
// with openbox and a small GTK window that records what it receives.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/desktop/testing/virtual_display.h"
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
namespace dt = quillnest::desktop::testing;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kInputWindow = "internal/capture/x11/testdata/input_window.py";

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> missing = dt::MissingDisplayTools();
    if (!std::filesystem::exists(kPython)) missing.emplace_back(kPython);
    if (!missing.empty()) GTEST_SKIP() << dt::SkipMessage(missing);
    auto started = dt::VirtualDisplay::Start(dt::TestOutputDir("computeruse_desktop_test"), "1920x1080x24");
    ASSERT_TRUE(started) << started.error().Text();
    display = std::move(*started);
    display->Export();
  }
  void TearDown() override { display.reset(); }
  static inline std::unique_ptr<dt::VirtualDisplay> display;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options = OptionsFromConfig();
    options.store = {.Backend = "fs", .DataDir = dir_.path(), .Prefix = "computeruse"};
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
        auto made = ctx->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }), "computeruse");
        if (!made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    service_ = booted_->app->LookupService(kServiceName);
    ASSERT_TRUE(service_ != nullptr);
  }

  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }

  persist::testing::TempDir dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr service_;
};

TEST_F(DesktopTest, ReportsTheX11BackendAndAHalfScaleScreenshot) {
  auto [caps, e1] = Call<domain::ComputerUseCapabilitiesResp>(kCallCapabilities, domain::ComputerUseCapabilitiesReq{});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(caps.Platform, "linux");
  EXPECT_EQ(caps.Backend, "x11");
  auto [shot, e2] =
      Call<domain::ComputerUseScreenshotResp>(kCallScreenshot, domain::ComputerUseScreenshotReq{.Scale = 0.5f});
  ASSERT_EQ(e2, "");
  EXPECT_EQ(shot.Format, "jpeg");
  EXPECT_EQ(shot.Width, 960);
  EXPECT_EQ(shot.Height, 540);
  EXPECT_TRUE(shot.ImageBytes.str().starts_with("\xff\xd8"));
  auto [displays, e3] = Call<domain::ComputerUseDisplaysResp>(kCallListDisplays, domain::ComputerUseListDisplaysReq{});
  ASSERT_EQ(e3, "");
  ASSERT_GE(displays.Count, 1);
  EXPECT_EQ(displays.Items[0].Bounds.Width, 1920);
}

TEST_F(DesktopTest, TypesChineseIntoAGtkEntryFoundByTitle) {
  const std::string dir = DisplayEnvironment::display->OutputDir();
  const std::string log = dir + "/chinese.events";
  std::filesystem::remove(log);
  auto child =
      dt::ChildProcess::Start({kPython, kInputWindow, "chinese", log, "normal"}, DisplayEnvironment::display->Env(),
                              std::filesystem::current_path().string(), dir + "/chinese.log");
  ASSERT_TRUE(child) << child.error().Text();
  std::int64_t xid = 0;
  std::int64_t ex = 0, ey = 0, ew = 0, eh = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& line : ReadLines(log)) {
      std::istringstream in(line);
      std::string what;
      in >> what;
      if (what == "ready") in >> xid;
      if (what == "entry") in >> ex >> ey >> ew >> eh;
    }
    return xid != 0 && ew != 0;
  }));
  auto [windows, e1] = Call<domain::ComputerUseWindowsResp>(
      kCallListWindows, domain::ComputerUseListWindowsReq{.TitlePattern = "chinese"});
  ASSERT_EQ(e1, "");
  ASSERT_GE(windows.Count, 1);
  using Req = domain::ComputerUseInteractReq;
  auto [focus, e2] = Call<domain::ComputerUseInteractResp>(
      kCallInteract, Req{.Action = "focus_window",
                         .Target = domain::ComputerUseTargetSpec{.WindowID = static_cast<std::int32_t>(xid)}});
  ASSERT_EQ(e2, "");
  ASSERT_TRUE(focus.Success) << focus.Message;
  auto [click, e3] = Call<domain::ComputerUseInteractResp>(
      kCallInteract, Req{.Action = "click",
                         .Target = domain::ComputerUseTargetSpec{.X = static_cast<std::int32_t>(ex + ew / 2),
                                                                 .Y = static_cast<std::int32_t>(ey + eh / 2)}});
  ASSERT_EQ(e3, "");
  ASSERT_TRUE(click.Success) << click.Message;
  auto [typed, e4] =
      Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "type", .Text = "\u4f60\u597d"});
  ASSERT_EQ(e4, "");
  EXPECT_TRUE(typed.Success);
  EXPECT_EQ(typed.Message, "Typed 2 chars");
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : ReadLines(log)) {
      if (line == "text \u4f60\u597d") return true;
    }
    return false;
  })) << "the entry does not hold the two characters";
  // A screenshot of the window by a part of its title in another case.
  auto [shot, e5] = Call<domain::ComputerUseScreenshotResp>(kCallScreenshot,
                                                            domain::ComputerUseScreenshotReq{.WindowTitle = "CHINESE"});
  ASSERT_EQ(e5, "");
  EXPECT_GT(shot.Width, 0);
  EXPECT_LT(shot.Width, 1920);
}

}  // namespace
}  // namespace quillnest::computeruse
