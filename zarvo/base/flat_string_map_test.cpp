#include "zarvo/base/flat_string_map.h"

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

void ExpectSame(const FlatStringMap<int>& flat, const std::map<std::string, int>& model) {
  ASSERT_EQ(flat.size(), model.size());
  for (const auto& [key, value] : model) {
    const int* found = flat.Find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, value) << key;
  }
  std::size_t seen = 0;
  flat.ForEach([&](std::string_view key, int value) {
    ++seen;
    auto it = model.find(std::string(key));
    ASSERT_NE(it, model.end()) << key;
    EXPECT_EQ(it->second, value);
  });
  EXPECT_EQ(seen, model.size());
}

// Random insertions, assignments and erasures over a small key space (so
// that erasures hit, probe runs wrap and the key buffer is reclaimed), kept
// beside a std::map that says what the map must hold.
TEST(FlatStringMapTest, AgreesWithAnOrderedMapThroughRandomChanges) {
  std::mt19937 random(7);
  FlatStringMap<int> flat;
  std::map<std::string, int> model;
  auto key = [&random] {
    const int n = static_cast<int>(random() % 600);
    // Empty, short and long keys, some sharing a long prefix.
    if (n == 0) return std::string();
    return n % 3 == 0 ? "step-0123456789abcdef0123456789abcdef-" + std::to_string(n) : std::to_string(n);
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string k = key();
    switch (random() % 5) {
      case 0:
      case 1: {
        const bool added = flat.Emplace(k, round).second;
        EXPECT_EQ(added, model.emplace(k, round).second) << k;
        break;
      }
      case 2:
        flat.InsertOrAssign(k, -round);
        model.insert_or_assign(k, -round);
        break;
      case 3: EXPECT_EQ(flat.Erase(k), model.erase(k) > 0) << k; break;
      default: EXPECT_EQ(flat.Contains(k), model.contains(k)) << k;
    }
    if (round % 2500 == 0) {
      const int cut = static_cast<int>(random() % 1000);
      flat.EraseIf([cut](std::string_view, int value) { return value % 7 == cut % 7; });
      std::erase_if(model, [cut](const auto& entry) { return entry.second % 7 == cut % 7; });
    }
    if (round % 1000 == 0) ExpectSame(flat, model);
  }
  ExpectSame(flat, model);

  const FlatStringMap<int> copy = flat;
  EXPECT_TRUE(copy == flat);
  for (const auto& [k, value] : model) flat.Erase(k);
  EXPECT_TRUE(flat.empty());
  EXPECT_FALSE(flat.Contains(model.begin()->first));
  ExpectSame(copy, model);
}

// A key that is a view of the map's own bytes (part of a key read back)
// stays right though the insertion grows the table and moves those bytes.
TEST(FlatStringMapTest, AKeyReadFromTheMapItselfCanBeInserted) {
  FlatStringMap<int> flat;
  for (int i = 0; i < 12; ++i) flat.Emplace("prefix-" + std::to_string(i) + "-suffix", i);
  // Each insertion reads its key afresh: the first grows the table.
  for (int i = 0; i < 12; ++i) {
    const std::string whole = "prefix-" + std::to_string(i) + "-suffix";
    std::string_view view;
    flat.ForEach([&](std::string_view key, int) {
      if (key == whole) view = key.substr(0, key.size() - 7);
    });
    ASSERT_FALSE(view.empty());
    EXPECT_TRUE(flat.Emplace(view, 100 + i).second);
  }
  ASSERT_EQ(flat.size(), 24u);
  for (int i = 0; i < 12; ++i) {
    const int* found = flat.Find("prefix-" + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, 100 + i);
    EXPECT_EQ(*flat.Find("prefix-" + std::to_string(i) + "-suffix"), i);
  }
}

TEST(FlatStringMapTest, SetKeepsEachIdOnceAndForgetsErasedOnes) {
  FlatStringSet set;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(set.Insert("id-" + std::to_string(i)));
  EXPECT_FALSE(set.Insert("id-5"));
  for (int i = 0; i < 1000; i += 2) EXPECT_TRUE(set.Erase("id-" + std::to_string(i)));
  EXPECT_FALSE(set.Erase("id-0"));
  EXPECT_EQ(set.size(), 500u);
  EXPECT_TRUE(set.Contains("id-999"));
  EXPECT_FALSE(set.Contains("id-998"));
  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.Insert("id-999"));
}

}  // namespace
}  // namespace zarvo::base
