// The line feed count against a plain count, over lengths around the
// step sizes of the fast path.
#include "pkg/fileops/line_feeds.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace quillnest::fileops {
namespace {

TEST(LineFeedsTest, CountsEveryLineFeedAtAnyLengthAndAlignment) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += (i % 7 == 0 || i % 13 == 0) ? '\n' : static_cast<char>('a' + i % 26);
  for (std::size_t len : {0, 1, 15, 16, 17, 255 * 16 - 1, 255 * 16, 255 * 16 + 1, 20000 - 3}) {
    for (std::size_t from : {0, 1, 3}) {
      const std::string_view part = std::string_view(text).substr(from, len);
      EXPECT_EQ(CountLineFeeds(part), static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n')))
          << len << " from " << from;
    }
  }
  EXPECT_EQ(CountLineFeeds(std::string(5000, '\n')), 5000u);  // every byte, past a lane's 255
}

}  // namespace
}  // namespace quillnest::fileops
