#include "wendrel/projection/delta_window.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrel::projection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<const Update> Delta(std::uint64_t version) {
  auto u = std::make_shared<Update>();
  u->Kind = kUpdateDelta;
  u->Version = version;
  return u;
}

std::vector<std::uint64_t> Versions(const std::vector<std::shared_ptr<const Update>>& us) {
  std::vector<std::uint64_t> out;
  for (const auto& u : us) out.push_back(u->Version);
  return out;
}

TEST(DeltaWindowTest, KeepsTheNewestCapacityUpdates) {
  DeltaWindow w(0);
  EXPECT_EQ(w.Capacity(), 64);
  EXPECT_EQ(w.OldestVersion(), 0u);
  EXPECT_THAT(w.Since(0, 0), IsEmpty());

  for (std::uint64_t v = 1; v <= 65; ++v) w.Push(Delta(v * 10));
  EXPECT_EQ(w.Len(), 64);
  EXPECT_EQ(w.OldestVersion(), 20u);  // the second delta
  EXPECT_EQ(w.LatestVersion(), 650u);
  EXPECT_THAT(Versions(w.Since(620, 0)), ElementsAre(630, 640, 650));
  EXPECT_THAT(Versions(w.Since(0, 2)), ElementsAre(20, 30));
  EXPECT_EQ(w.Since(0, 0).size(), 64u);
}

TEST(DeltaWindowTest, SmallWindowWrapsInOrder) {
  DeltaWindow w(3);
  for (std::uint64_t v = 1; v <= 7; ++v) w.Push(Delta(v));
  EXPECT_THAT(Versions(w.Since(0, 0)), ElementsAre(5, 6, 7));
  EXPECT_THAT(Versions(w.Since(5, 0)), ElementsAre(6, 7));
  EXPECT_EQ(w.OldestVersion(), 5u);
}

}  // namespace
}  // namespace wendrel::projection
