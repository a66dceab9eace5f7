// The tar writer's entry headers, read back from the gzip stream.
#include "pkg/archive/tar_writer.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace quillnest::archive {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // Adding 32 to the window bits lets zlib detect a gzip or zlib header by itself.
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each pass yields up to 4096 bytes, and only the filled part is appended. Cut-off input ends
  // the loop with an error code, which the check below catches.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(TarWriterTest, HeadersCarryTheModificationTimeGiven) {
  std::string gz;
  TarWriter w([&](std::string_view b) -> zarvo::base::Status {
    gz.append(b);
    return {};
  });
  ASSERT_TRUE(w.WriteHeader("d/", 0755, true, 0, 1700000000).has_value());
  ASSERT_TRUE(WriteEntry(w, "d/a.txt", 0644, false, "abc").has_value());
  ASSERT_TRUE(w.Close().has_value());
  const std::string tar = Gunzip(gz);
  // Three blocks of 512 bytes: the folder header, the file header and the padded content, which
  // therefore starts at 1024.
  ASSERT_GE(tar.size(), 1536u);
  EXPECT_EQ(tar.substr(0, 2), "d/");
  // The time is stored as 11 octal digits at offset 136, hence base 8.
  EXPECT_EQ(std::stoll(tar.substr(136, 11), nullptr, 8), 1700000000);
  EXPECT_EQ(tar[156], '5');
  EXPECT_EQ(tar.substr(512, 7), "d/a.txt");
  EXPECT_EQ(std::stoll(tar.substr(512 + 136, 11), nullptr, 8), 0) << "the epoch unless given";
  EXPECT_EQ(tar.substr(1024, 3), "abc");
}

}  // namespace
}  // namespace quillnest::archive
