// The listing calls through the computer-use actor over a scripted backend:
// windows (all, or those at a point), one window's details, processes and
// displays.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <mutex>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"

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

}  // namespace
}  // namespace quillnest::computeruse
