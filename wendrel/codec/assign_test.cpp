#include "wendrel/codec/assign.h"

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/transport/codec.h"

namespace wendrel::codec {
namespace {

namespace zs = zarvo::schema;
using zarvo::transport::AnyList;
using zarvo::transport::AnyMap;

struct Line {
  std::string name;
  std::int32_t qty = 0;
};
ZARVO_RECORD(Line, "codectest", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(qty, "Qty", R"(json:"qty")"));

struct Header {
  std::string id;
};
ZARVO_RECORD(Header, "codectest", ZARVO_FIELD(id, "ID", R"(json:"id")"));

struct Order {
  Header header;
  std::vector<Line> items;
  std::optional<Line> first;
  std::map<std::string, zs::Int> counts;
  std::string note;
};
ZARVO_RECORD(Order, "codectest", ZARVO_EMBED(header, ""), ZARVO_FIELD(items, "Items", R"(json:"items")"),
             ZARVO_FIELD(first, "First", R"(json:"first")"), ZARVO_FIELD(counts, "Counts", R"(json:"counts")"),
             ZARVO_FIELD(note, "note", ""));

ZARVO_NAMED(Label, std::string, "codectest");

template <class T>
zarvo::base::Status AssignTo(const zs::Any& v, T& target) {
  return Assign(v, Into(target));
}

TEST(AssignTest, ScalarConversions) {
  std::int32_t i32 = 7;
  EXPECT_TRUE(AssignTo(zs::Any(), i32));
  EXPECT_EQ(i32, 7) << "nil leaves the target unchanged";
  ASSERT_TRUE(AssignTo(3.9, i32));
  EXPECT_EQ(i32, 3);
  ASSERT_TRUE(AssignTo(-2.5, i32));
  EXPECT_EQ(i32, -2);

  std::uint8_t u8 = 0;
  ASSERT_TRUE(AssignTo(std::int64_t{-1}, u8));
  EXPECT_EQ(u8, 255) << "integers keep their low-order bits";

  zs::Uint u;
  ASSERT_TRUE(AssignTo(std::uint64_t{1} << 63, u));
  EXPECT_EQ(u.v, std::uint64_t{1} << 63);

  float f = 0;
  ASSERT_TRUE(AssignTo(std::int64_t{3}, f));
  EXPECT_EQ(f, 3.0f);
  ASSERT_TRUE(AssignTo(1e300, f));
  EXPECT_TRUE(std::isinf(f));

  Label label;
  ASSERT_TRUE(AssignTo(std::string("x"), label));
  EXPECT_EQ(label, "x");

  zs::Bytes bytes;
  ASSERT_TRUE(AssignTo(std::string("raw"), bytes));
  EXPECT_EQ(bytes, zs::Bytes(std::string("raw")));

  zs::Any any;
  ASSERT_TRUE(AssignTo(AnyList{1.0, "a"}, any));
  EXPECT_TRUE(any.Is<AnyList>());
}

TEST(AssignTest, RefusedConversions) {
  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  std::int64_t i64 = 0;
  bool b = false;
  std::string s;
  struct Case {
    zs::Any value;
    TargetRef target;
    std::string want;
  };
  const Case cases[] = {
      {std::string("1"), Into(i32), "cannot assign string to int32"},
      {300.0, Into(u8), "cannot assign float64 to uint8"},
      {-1.0, Into(u8), "cannot assign float64 to uint8"},
      {std::nan(""), Into(i64), "cannot assign float64 to int64"},
      {9.3e18, Into(i64), "cannot assign float64 to int64"},
      {1.0, Into(b), "cannot assign float64 to bool"},
      {true, Into(s), "cannot assign bool to string"},
  };
  for (const Case& c : cases) {
    auto st = Assign(c.value, c.target);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_TRUE(Assign(1.0, TargetRef{}).error().Is(kErrNilTarget));
}

TEST(AssignTest, ContainerShapeMismatches) {
  Order order;
  std::vector<std::int32_t> list;
  std::map<std::string, zs::Int> map;
  struct Case {
    zs::Any value;
    TargetRef target;
    std::string want;
  };
  const Case cases[] = {
      {AnyList{}, Into(order), "expected map for struct codectest.Order, got []interface {}"},
      {AnyMap{}, Into(list), "expected array for slice []int32, got map[string]interface {}"},
      {std::string("x"), Into(list), "expected array for slice []int32, got string"},
      {AnyList{}, Into(map), "expected map for map map[string]int, got []interface {}"},
  };
  for (const Case& c : cases) {
    auto st = Assign(c.value, c.target);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(AssignTest, FillsRecordsListsMapsAndReferences) {
  Order order;
  order.note = "kept";
  const AnyMap value{
      {"ID", std::string("o-1")},
      {"Items", AnyList{AnyMap{{"Name", std::string("pen")}, {"Qty", 2.0}}, AnyMap{{"Name", std::string("ink")}}}},
      {"First", AnyMap{{"Qty", 5.0}}},
      {"Counts", AnyMap{{"a", 1.0}, {"b", std::int64_t{2}}}},
      {"note", std::string("unexported")},
      {"name", std::string("no such field")},
  };
  ASSERT_TRUE(AssignTo(value, order));
  EXPECT_EQ(order.header.id, "o-1");
  ASSERT_EQ(order.items.size(), 2u);
  EXPECT_EQ(order.items[0].name, "pen");
  EXPECT_EQ(order.items[0].qty, 2);
  EXPECT_EQ(order.items[1].name, "ink");
  ASSERT_TRUE(order.first);
  EXPECT_EQ(order.first->qty, 5);
  EXPECT_EQ(order.counts, (std::map<std::string, zs::Int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(order.note, "kept");

  std::vector<std::uint8_t> raw;
  ASSERT_TRUE(AssignTo(zs::Bytes(std::string("ab")), raw));
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST(AssignTest, FailuresNameTheirPathAndKeepContainers) {
  Order order;
  order.counts = {{"old", 1}};
  const AnyMap bad_item{{"Items", AnyList{AnyMap{}, AnyMap{}, AnyMap{{"Name", 1.0}}}}};
  auto st = AssignTo(bad_item, order);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), ".Items: [2]: .Name: cannot assign float64 to string");
  EXPECT_TRUE(order.items.empty());

  st = AssignTo(AnyMap{{"Counts", AnyMap{{"a", 1.0}, {"b", std::string("x")}}}}, order);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), ".Counts: [b]: cannot assign string to int");
  EXPECT_EQ(order.counts, (std::map<std::string, zs::Int>{{"old", 1}}));
}

}  // namespace
}  // namespace wendrel::codec
