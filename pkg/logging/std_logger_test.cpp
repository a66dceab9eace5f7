/*
 * Checks how captured writes are cut into ring entries and copied to mirrors, first on a logger of
 * its own and then on the process-wide one. Capture runs inside Print, so results can be read as
 * soon as it returns.
 */
#include "pkg/logging/std_logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logging/ring.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {
namespace {

TEST(CaptureStdlib, CutsWritesIntoEntriesOfAtMost4096Bytes) {
  struct Case {
    std::string message;
    std::vector<std::size_t> sizes;
  };
  // An inner line feed does not split a message: 5 + 1 + 6 = 12 bytes stay together. An empty
  // message still writes a lone line feed, which leaves no entry.
  const std::vector<Case> cases = {
      {std::string(5000, 'a'), {4096, 904}},
      {std::string(4096, 'b'), {4096}},
      {"first\nsecond", {12}},
      {"", {}},
  };
  for (const Case& c : cases) {
    StdLogger logger;
    auto ring = std::make_shared<Ring>(100);
    std::string mirrored;
    CaptureStdlib(logger, ring, {[&](std::string_view b) { mirrored += b; }});
    logger.Print(c.message);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& e : ring->All()) {
      sizes.push_back(e.Message.size());
      // Rebuilds what a mirror should have received, one line feed after each piece.
      joined += e.Message + "\n";
      EXPECT_EQ(e.Level, "info");
      EXPECT_TRUE(e.Caller.empty());
      EXPECT_TRUE(zarvo::base::Time::ParseRFC3339(e.Timestamp).has_value()) << e.Timestamp;
    }
    EXPECT_EQ(sizes, c.sizes) << c.message.substr(0, 20);
    EXPECT_EQ(mirrored, joined);
  }
}

TEST(CaptureStdlib, RedirectsTheProcessStandardLogger) {
  auto ring = std::make_shared<Ring>(10);
  CaptureStdlib(ring, {DiscardWriter()});
  StandardLogger().Print("hello from the standard logger\n");
  // The logger outlives this test, so without the reset later prints would still go to this ring.
  StandardLogger().SetOutput(nullptr);
  ASSERT_EQ(ring->All().size(), 1u);
  EXPECT_EQ(ring->All()[0].Message, "hello from the standard logger");
}

}  // namespace
}  // namespace quillnest::logging
