// The screenshot call through the computer-use actor over a scripted
// backend: the target it resolves, the windows it finds, its refusals, its
// image rules and the delta against the last frame.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "wendrel/message/frame.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::computeruse {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace cap = internal::capture;
using testing::As;
using testing::ComputerUseTest;
using zb::Result;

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

}  // namespace
}  // namespace quillnest::computeruse
