#include "wendrel/projection/delta_window.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

// A delta of `version` changing each named component to `value`.
std::shared_ptr<const Update> DeltaOf(std::uint64_t version, std::vector<std::string> names, std::string value) {
  auto u = std::make_shared<Update>();
  u->Kind = kUpdateDelta;
  u->Version = version;
  u->PrevVersion = version - 1;
  for (std::string& name : names) u->Delta[std::move(name)].Fields["v"] = zarvo::schema::Any(value);
  return u;
}

// What a watcher holds after applying `updates` in order: each component's value.
std::map<std::string, std::string> Applied(const std::vector<std::shared_ptr<const Update>>& updates) {
  std::map<std::string, std::string> out;
  for (const auto& u : updates) {
    for (const auto& [name, view] : u->Delta) out[name] = *view.Fields.at("v").Get<std::string>();
  }
  return out;
}

// A component replaced by a later delta is held once, in the newest delta
// that carries it; catching up from any version still ends with the values
// a live watcher has.
TEST(DeltaWindowTest, HoldsEachComponentOnceInTheNewestDeltaCarryingIt) {
  DeltaWindow w(8);
  w.Push(DeltaOf(1, {"session", "state"}, "one"));
  w.Push(DeltaOf(2, {"session"}, "two"));
  w.Push(DeltaOf(3, {"state"}, "three"));
  w.Push(DeltaOf(4, {"session"}, "four"));

  const std::vector<std::shared_ptr<const Update>> all = w.Since(0, 0);
  EXPECT_THAT(Versions(all), ElementsAre(1, 2, 3, 4));
  std::vector<std::size_t> held;
  for (const auto& u : all) held.push_back(u->Delta.size());
  EXPECT_THAT(held, ElementsAre(0, 0, 1, 1));
  EXPECT_EQ(all[0]->PrevVersion, 0u);
  for (std::uint64_t since : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(Applied(w.Since(since, 0)).at("session"), "four") << since;
  }
  EXPECT_EQ(Applied(w.Since(0, 0)).at("state"), "three");
  EXPECT_EQ(Applied(w.Since(2, 0)).at("state"), "three");
}

}  // namespace
}  // namespace wendrel::projection
