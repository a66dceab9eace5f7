// A package embedded at build time is served byte for byte.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "pkg/mobileassets/download.h"

namespace quillnest::mobileassets {
namespace {

TEST(EmbeddedPackage, CarriesTheFileItWasBuiltWith) {
  std::ifstream in(QN_COMPANION_APK_TESTDATA, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(EmbeddedPackage(), file);
  EXPECT_TRUE(EmbeddedPackage().starts_with(std::string_view("PK\x03\x04", 4)));
}

}  // namespace
}  // namespace quillnest::mobileassets
