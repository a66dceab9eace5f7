// The clipboard calls through the computer-use actor over a scripted
// backend: text, the rich formats read and written back, and the refusals.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "zarvo/base/text.h"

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

}  // namespace
}  // namespace quillnest::computeruse
