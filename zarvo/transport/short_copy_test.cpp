#include "zarvo/transport/short_copy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace zarvo::transport {
namespace {

// Every length across the size classes of the copy: the bytes land in
// place, nothing past them is written, and (under the address sanitizer,
// with the source in a heap block of exactly its length) nothing past the
// source is read.
TEST(ShortCopyTest, CopiesExactlyTheTextAtEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    auto src = std::make_unique<char[]>(n == 0 ? 1 : n);
    for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<char>('a' + i % 26);
    const std::string_view text(src.get(), n);

    std::string dst(n + 8, '#');
    char* end = ShortCopy::Append(dst.data() + 4, text);
    EXPECT_EQ(end, dst.data() + 4 + n) << n;
    EXPECT_EQ(dst.substr(0, 4), "####") << n;
    EXPECT_EQ(std::string_view(dst).substr(4, n), text) << n;
    EXPECT_EQ(dst.substr(4 + n), "####") << n;
  }
}

}  // namespace
}  // namespace zarvo::transport
