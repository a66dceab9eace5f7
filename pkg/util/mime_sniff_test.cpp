/*
 * Checks SniffMimeType on short samples of binary types, on data that matches nothing, and on a
 * signature placed past the bytes it reads.
 */
#include "pkg/util/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::util {
namespace {

using namespace std::string_literals;

TEST(SniffMimeType, MatchesTheBinaryPatterns) {
  struct Case {
    std::string data;
    // The s suffix keeps the zero bytes inside the samples. In the MP4 one the box size 0x18 is
    // 24, the whole sample, since a box longer than the data is refused.
    std::string_view want;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"BM\x36\0"s, "image/bmp"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"hello, world"s, kOctetStream},
      {""s, kOctetStream},
      {"\x89PN"s, kOctetStream},  // too short for its pattern
  };
  for (const Case& c : cases) EXPECT_EQ(SniffMimeType(c.data), c.want) << c.data;
}

TEST(SniffMimeType, LooksOnlyAtTheFirstBytes) {
  // The filler takes up bytes 0 to 511, so the signature starts at the first byte that is not
  // read.
  std::string data(kSniffLength, 'a');
  data += "\x89PNG\r\n\x1A\n";
  EXPECT_EQ(SniffMimeType(data), kOctetStream);
}

}  // namespace
}  // namespace quillnest::util
