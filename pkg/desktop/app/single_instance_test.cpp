/*
 * Exercises the claim on a data folder inside one process: a second claim while the first is held,
 * a claim after its release, and a claim where something already stands at the socket's path.
 */
#include "pkg/desktop/app/single_instance.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

TEST(SingleInstanceTest, ALaterStartAsksTheFirstToFocusAndGetsNoClaim) {
  TempDir dir;
  std::atomic<int> focused{0};
  auto first = SingleInstance::Claim(dir.path(), [&] { ++focused; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  struct stat st {};
  ASSERT_EQ(stat((*first)->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = SingleInstance::Claim(dir.path(), [] {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, nullptr);
  // The request is served on a job of the first claim, so the counter is polled instead of read
  // once.
  EXPECT_TRUE(wct::Eventually([&] { return focused.load() == 1; }));

  // Once the first copy has gone, the next start is the first again.
  first->reset();
  auto third = SingleInstance::Claim(dir.path(), [] {});
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_NE(*third, nullptr);
}

TEST(SingleInstanceTest, ASocketLeftByADeadCopyIsReplaced) {
  TempDir dir;
  // A plain file, not a socket, and nobody holds the lock: the claim must clear the path before it
  // can listen there.
  std::ofstream(dir / std::string(kSocketFileName)) << "left behind";
  auto claim = SingleInstance::Claim(dir.path(), [] {});
  ASSERT_TRUE(claim) << claim.error().Text();
  ASSERT_NE(*claim, nullptr);
}

}  // namespace
}  // namespace quillnest::desktop::app
