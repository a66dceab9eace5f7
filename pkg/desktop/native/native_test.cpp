#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/native/clipboard.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::native {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using zarvo::base::Base64Encode;

TEST(ClipboardWrite, ChecksBeforeTheClipboardIsTouched) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  struct Case {
    std::string png_b64, text, error;
  } cases[] = {
      {"", "", "clipboard.write: pngB64 与 text 至少要提供一个"},
      {std::string(kClipboardMaxImageBytes / 3 * 4 + 8, 'A'), "", "clipboard.write: image exceeds 67108864 bytes"},
      {"!!!!", "", std::string(kErrClipboardBadBase64)},
      {"", "hello", ""},
      {Base64Encode(png), "", ""},
  };
  for (const Case& c : cases) {
    auto got = CheckClipboardWrite(c.png_b64, c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->png, c.png_b64.empty() ? "" : png);
  }
  // Exactly the limit is still taken.
  EXPECT_TRUE(CheckClipboardWrite(Base64Encode(std::string(kClipboardMaxImageBytes, 'x')), "").has_value());
}

}  // namespace
}  // namespace quillnest::desktop::native
