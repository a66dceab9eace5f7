/*
 * Checks the registry at two levels: the typed Set and Get helpers, and the type-erased interface
 * beneath them, where a key can be present though the typed Get finds nothing. Further cases cover
 * the freeze, both on another implementation, which must stay untouched, and with writers racing
 * it. Each test builds its own registry, so a freeze in one cannot reach another.
 */
#include "wendrel/resource/registry.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrel::resource {
namespace {

struct Provider {
  virtual ~Provider() = default;
  virtual int Epoch() const = 0;
};
struct FixedProvider : Provider {
  int Epoch() const override { return 42; }
};

TEST(Registry, KeysAreTypedByValueTypeAndName) {
  auto reg = New();
  const Key<int> count{"count"};
  ASSERT_TRUE(Set(*reg, count, 7).has_value());
  EXPECT_EQ(Get(*reg, count), 7);
  EXPECT_EQ(Get(*reg, Key<long>{"count"}), std::nullopt);  // same name, other type
  EXPECT_EQ(Get(*reg, Key<int>{"other"}), std::nullopt);
  EXPECT_TRUE(reg->Has(count.Erased()));
  EXPECT_FALSE(reg->Has(Key<long>{"count"}.Erased()));

  ASSERT_TRUE(Set(*reg, count, 8).has_value());  // replaces
  EXPECT_EQ(Get(*reg, count), 8);
}

TEST(Registry, InterfaceHandlesRoundTrip) {
  auto reg = New();
  const Key<std::shared_ptr<Provider>> topology{"topology"};
  // The typed Set takes its value type from the key alone, so this pointer becomes a
  // shared_ptr<Provider> before it is stored; the any_cast in Get needs that exact type.
  ASSERT_TRUE(Set(*reg, topology, std::make_shared<FixedProvider>()).has_value());
  auto got = Get(*reg, topology);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Epoch(), 42);
}

TEST(Registry, AbsentValuesAreNotFound) {
  auto reg = New();
  const Key<std::shared_ptr<Provider>> null_handle{"null"};
  ASSERT_TRUE(Set(*reg, null_handle, nullptr).has_value());
  EXPECT_TRUE(reg->Has(null_handle.Erased()));
  EXPECT_EQ(Get(*reg, null_handle), std::nullopt);

  const Key<std::function<int()>> issuer{"issuer"};
  // The erased Set can store an any with nothing in it, so the key is present while the inner
  // value is empty.
  ASSERT_TRUE(reg->Set(issuer.Erased(), std::any()).has_value());
  EXPECT_TRUE(reg->Has(issuer.Erased()));
  ASSERT_TRUE(reg->Get(issuer.Erased()).has_value());
  EXPECT_FALSE(reg->Get(issuer.Erased())->has_value());
  EXPECT_FALSE(Get(*reg, issuer).has_value());

  // Here the any does hold a std::function, but an empty one; Get rejects it by comparing it with
  // nullptr.
  ASSERT_TRUE(Set(*reg, issuer, nullptr).has_value());
  EXPECT_FALSE(Get(*reg, issuer).has_value());
}

TEST(Registry, StoredValueOfAnotherTypeIsNotFound) {
  auto reg = New();
  const Key<int> key{"n"};
  // The erased Set does not compare the value with the key's type; any_cast<int> on the string
  // yields null, so Get finds nothing.
  ASSERT_TRUE(reg->Set(key.Erased(), std::any(std::string("seven"))).has_value());
  EXPECT_EQ(Get(*reg, key), std::nullopt);
}

TEST(Registry, FreezeRefusesSetsAndKeepsLookups) {
  auto reg = New();
  const Key<int> a{"a"};
  ASSERT_TRUE(Set(*reg, a, 1).has_value());
  EXPECT_FALSE(reg->Frozen());
  Freeze(*reg);
  EXPECT_TRUE(reg->Frozen());

  auto st = Set(*reg, Key<int>{"b"}, 2);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrFrozen));
  EXPECT_EQ(st.error().Text(), "wendrel/resource: registry frozen");
  EXPECT_FALSE(reg->Has(Key<int>{"b"}.Erased()));
  EXPECT_FALSE(Set(*reg, a, 3).has_value());
  EXPECT_EQ(Get(*reg, a), 1);
}

TEST(Registry, FreezeLeavesOtherImplementationsAlone) {
  struct Other : Registry {
    bool Frozen() const override { return false; }
    std::optional<std::any> Get(const AnyKey&) const override { return std::nullopt; }
    bool Has(const AnyKey&) const override { return false; }
    zarvo::base::Status Set(const AnyKey&, std::any) override {
      ++sets;
      return {};
    }
    int sets = 0;
  };
  Other other;
  Freeze(other);
  EXPECT_TRUE(Set(other, Key<int>{"x"}, 1).has_value());
  EXPECT_EQ(other.sets, 1);
}

// A Set racing the freeze either stores its value or fails; it never reports
// failure after storing, nor success without storing.
TEST(Registry, SetRacingFreezeIsAllOrNothing) {
  auto reg = New();
  constexpr int kWriters = 4, kPerWriter = 500;
  // Each writer fills only its own row, and the rows are read after the joins, so the flags need
  // no lock.
  std::vector<std::vector<char>> stored(kWriters, std::vector<char>(kPerWriter));
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      started.fetch_add(1);
      for (int i = 0; i < kPerWriter; ++i) {
        // Keys never overlap between writers: writer 2 at i = 3 uses 2 * 500 + 3, "1003".
        stored[w][i] = Set(*reg, Key<int>{std::to_string(w * kPerWriter + i)}, i).has_value();
      }
    });
  }
  while (started.load() < kWriters) std::this_thread::yield();
  Freeze(*reg);
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      Key<int> key{std::to_string(w * kPerWriter + i)};
      EXPECT_EQ(reg->Has(key.Erased()), stored[w][i] != 0) << key.name;
    }
  }
}

}  // namespace
}  // namespace wendrel::resource
