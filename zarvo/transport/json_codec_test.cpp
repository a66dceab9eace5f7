/*
 * Runs the JSON codec in both directions and compares exact texts, result types and dotted error
 * paths. Encoded checks the view's kind and descriptor before handing back the JSON, and ViewOf
 * pairs a descriptor with hand-written JSON for the decoding tests. Most tests use one constant
 * codec with the default budget; the budget test sets smaller ones beside it. The failure tables
 * look up the error record with As before reading its path, so a failure must carry the right
 * record as well as the right text.
 */
#include "zarvo/transport/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/schema/media.h"
#include "zarvo/transport/json.h"

namespace zarvo::transport {
namespace {

using base::Error;
using schema::Any;
using schema::TypeDesc;

struct Line {
  std::string name;
  double price = 0;
};
// "shop" and the type name form the "shop.Cart" that the null-target message shows; the json tags
// give the member names.
ZARVO_RECORD(Line, "shop", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(price, "Price", R"(json:"price")"));

struct Cart {
  // Optional so that an absent list and an empty one can be told apart in the output: null against
  // [].
  std::optional<std::vector<Line>> items;
  std::string owner;
};
ZARVO_RECORD(Cart, "shop", ZARVO_FIELD(items, "Items", R"(json:"items")"),
             ZARVO_FIELD(owner, "Owner", R"(json:"owner")"));

TypeDesc Desc(std::string kind, std::string name = {}) {
  TypeDesc d;
  d.kind = std::move(kind);
  d.name = std::move(name);
  return d;
}

// Fills in the descriptor and the data, the two parts of a view by which Decode shapes its result.
View ViewOf(TypeDesc desc, std::string data) {
  View v;
  v.schema = std::move(desc);
  v.data = std::move(data);
  return v;
}

// Can be shared between tests because its methods are const and it holds nothing but the budget.
const JSONCodec kCodec;
const identity::CanonicalID kID;

std::string Encoded(const auto& value, const TypeDesc& desc) {
  auto v = kCodec.Encode(desc, kID, value);
  // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a function
  // that returns a string. The "<error>" below lets the caller's comparison fail without touching
  // a missing view.
  EXPECT_TRUE(v.has_value()) << v.error().Text();
  if (!v) return "<error>";
  EXPECT_EQ(v->kind, kViewFull);
  EXPECT_EQ(v->schema, desc);
  return v->data;
}

TEST(JSONCodecTest, EncodeForms) {
  Cart cart;
  cart.owner = "o";
  EXPECT_EQ(Encoded(cart, Desc("struct", "Cart")), R"({"items":null,"owner":"o"})");
  cart.items.emplace();
  EXPECT_EQ(Encoded(cart, Desc("struct", "Cart")), R"({"items":[],"owner":"o"})");

  // "b" is listed first, yet "a" is wanted first: plain map members come out sorted by key.
  EXPECT_EQ(Encoded(std::map<std::string, int>{{"b", 1}, {"a", 2}}, Desc("map")), R"({"a":2,"b":1})");

  // Under the same "map" descriptor an ordered map becomes a list of entries, because a JSON
  // object would not promise to keep their order.
  schema::OrderedMap<std::string, int> ordered;
  ordered.Set("x", 1);
  ordered.Set("y", 2);
  EXPECT_EQ(Encoded(ordered, Desc("map")), R"([{"Key":"x","Value":1},{"Key":"y","Value":2}])");
  // The codec follows the optional before writing, so the text must equal that of the bare map.
  const std::optional<schema::OrderedMap<std::string, int>> held = ordered;
  EXPECT_EQ(Encoded(held, Desc("map")), R"([{"Key":"x","Value":1},{"Key":"y","Value":2}])");
  // A list inside an Any, which also pins the HTML escaping that the codec leaves on.
  EXPECT_EQ(Encoded(Any(std::vector<std::string>{"<"}), Desc("array")), R"(["\u003c"])");
}

TEST(JSONCodecTest, EncodeFailures) {
  // Holds the finished result, so the Encode calls run while the table is being built and the loop
  // below just inspects them.
  struct Case {
    const char* label;
    base::Result<View> got;
    std::string text;
    std::string path;
  };
  Cart nan_price;
  // The NaN sits in the second line, after a valid price, so the path has to point at index 1 and
  // not merely at the list.
  nan_price.items = std::vector<Line>{{"a", 1}, {"b", NAN}};
  // The first two rows fail in the type check and have no "json marshal" prefix; the last two fail
  // in the writer and have it. The text with the byte 0xff is the whole document, so its path is
  // empty.
  const Case cases[] = {
      {"nothing", kCodec.Encode(Desc("struct", "Order"), kID, Any()), R"(cannot encode nil value for schema "Order")",
       ""},
      {"mismatch", kCodec.Encode(Desc("scalar", "int"), kID, std::string("x")),
       R"(type mismatch: schema "int" expects int, got string)", ""},
      {"writer", kCodec.Encode(Desc("struct", "Cart"), kID, nan_price), "json marshal: json: unsupported value: NaN",
       ".items[1].price"},
      {"invalid UTF-8", kCodec.Encode(Desc("scalar", "string"), kID, std::string("a\xff")),
       "json marshal: json: invalid UTF-8 in string", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.label;
    EXPECT_EQ(c.got.error().Text(), c.text) << c.label;
    // The record is looked up before its path is read; a null result stops the test here.
    const EncodeError* rec = c.got.error().As<EncodeError>();
    ASSERT_NE(rec, nullptr) << c.label;
    EXPECT_EQ(rec->path, c.path) << c.label;
    EXPECT_EQ(rec->DiagnosticCode().value_or(""), kCodeEncodeError) << c.label;
  }
}

TEST(JSONCodecTest, DecodeShapesByDescriptor) {
  struct Case {
    TypeDesc desc;
    std::string data;
    std::string type;  // the "%T" of the result
    std::string json;  // the result written back
  };
  // 3000000000 is above the int32 maximum of 2147483647, and 18446744073709551615 is the uint64
  // maximum, so both rows would fail at a narrower width. The "bytes" row shows base64 text left
  // as it is, and the "array" row shows that a lone number is accepted. In the "struct" row the
  // members come back sorted.
  const Case cases[] = {
      {Desc("scalar", "long"), "3000000000", "int64", "3000000000"},
      {Desc("scalar", "ulong"), "18446744073709551615", "uint64", "18446744073709551615"},
      {Desc("scalar", "uint"), "7", "uint32", "7"},
      {Desc("scalar", "byte"), "7", "int32", "7"},
      {Desc("scalar", "double"), "7", "float64", "7"},
      {Desc("scalar", "bool"), "true", "bool", "true"},
      {Desc("scalar", "string"), R"("s")", "string", R"("s")"},
      {Desc("scalar", "bytes"), R"("AQI=")", "string", R"("AQI=")"},
      {Desc("array", "A"), "7", "float64", "7"},
      {Desc("map", "M"), R"([1,{"a":null}])", "[]interface {}", R"([1,{"a":null}])"},
      {Desc("struct", "S"), R"({"b":[true],"a":1.5})", "map[string]interface {}", R"({"a":1.5,"b":[true]})"},
      {Desc("media"), R"({"mime":"text/plain","src":"data:,hi"})", "map[string]interface {}",
       R"({"mime":"text/plain","src":"data:,hi"})"},
  };
  for (const Case& c : cases) {
    auto got = kCodec.Decode(ViewOf(c.desc, c.data));
    ASSERT_TRUE(got.has_value()) << c.data << ": " << got.error().Text();
    EXPECT_EQ(got->TypeName(), c.type) << c.data;
    // Writing the result back compares the content of any shape with one string; value_or turns a
    // failed write into a mismatch.
    EXPECT_EQ(MarshalJSON(*got).value_or("<error>"), c.json) << c.data;
  }
}

TEST(JSONCodecTest, DecodeFailures) {
  struct Case {
    TypeDesc desc;
    std::string data;
    std::string text;
    std::string path;
  };
  // In [1,2 3] reading stops between elements, so the path names the list .a.b and no index. For
  // the repeated member the path names that member, .a. The second document in "[1] [2]" is
  // trailing content and belongs to no member, so its path is empty.
  const Case cases[] = {
      {Desc("scalar", "int"), "3000000000",
       "json unmarshal: json: cannot unmarshal number 3000000000 into Go value of type int32", ""},
      {Desc("struct", "S"), "[1]",
       "json unmarshal: json: cannot unmarshal array into Go value of type map[string]interface {}", ""},
      {Desc("struct", "S"), R"({"a":{"b":[1,2 3]}})", "json unmarshal: invalid character '3' after array element",
       ".a.b"},
      {Desc("any"), R"({"a":1,"a":2})", R"(json unmarshal: json: duplicate object member name "a")", ".a"},
      {Desc("any"), "[1] [2]", "json unmarshal: invalid character '[' after top-level value", ""},
      {Desc("media"), R"({"mime":"text","src":"data:,hi"})", "media decode: ", ""},
      {Desc("struct", "S"), "", "empty data", ""},
  };
  for (const Case& c : cases) {
    auto got = kCodec.Decode(ViewOf(c.desc, c.data));
    ASSERT_FALSE(got.has_value()) << c.data;
    // A prefix match, because the media row fixes just "media decode: " and leaves the validator's
    // own wording open.
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
    const DecodeError* rec = got.error().As<DecodeError>();
    ASSERT_NE(rec, nullptr) << c.data;
    EXPECT_EQ(rec->path, c.path) << c.data;
    EXPECT_EQ(rec->schema_name, c.desc.name) << c.data;
  }
  // Matching the text is not enough for callers that test with Is, so the identity of the fixed
  // error is checked too.
  EXPECT_TRUE(kCodec.Decode(ViewOf(Desc("any"), "")).error().Is(kErrEmptyData));
}

TEST(JSONCodecTest, DecodeInto) {
  Cart cart;
  // Set beforehand to show that a member the document lacks leaves the field alone; "Owner"
  // differs in case and counts as unknown.
  cart.owner = "kept";
  ASSERT_TRUE(
      kCodec.DecodeInto(ViewOf(Desc("struct", "Cart"), R"({"items":[{"name":"a","price":2.5}],"Owner":"x"})"), cart));
  ASSERT_TRUE(cart.items.has_value());
  EXPECT_EQ(cart.items->at(0).price, 2.5);
  EXPECT_EQ(cart.owner, "kept");  // keys match exactly in the codec

  // Decodes into the cart that already holds one line. The path gives the index, which the
  // engine's message leaves out.
  auto st = kCodec.DecodeInto(ViewOf(Desc("struct", "Cart"), R"({"items":[{"name":5}]})"), cart);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "json DecodeInto: json: cannot unmarshal number into Go struct field Line.items.name of type string");
  EXPECT_EQ(st.error().As<DecodeError>()->path, ".items[0].name");

  // The cast gives a null pointer that still has a type, so the message can name shop.Cart. The
  // document is valid, which leaves the target as the one cause of failure.
  st = kCodec.DecodeInto(ViewOf(Desc("struct", "Cart"), "{}"), static_cast<Cart*>(nullptr));
  EXPECT_EQ(st.error().Text(), "json DecodeInto: json: Unmarshal(nil *shop.Cart)");
  st = kCodec.DecodeInto(ViewOf(Desc("struct", "Cart"), ""), cart);
  EXPECT_TRUE(st.error().Is(kErrEmptyData));
  EXPECT_EQ(st.error().Text(), "empty data");
}

// The codec's budget reaches every read it makes.
TEST(JSONCodecTest, DecodeBudget) {
  EXPECT_EQ(kCodec.decode_budget(), kDefaultDecodeBudget);
  // Room for the list the absent field receives and two elements.
  const JSONCodec tight(sizeof(std::vector<Line>) + 2 * sizeof(Line));
  Cart cart;
  const View three = ViewOf(Desc("struct", "Cart"), R"({"items":[{},{},{}]})");
  auto st = tight.DecodeInto(three, cart);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDecodeBudget));
  ASSERT_NE(st.error().As<DecodeError>(), nullptr);
  EXPECT_EQ(st.error().As<DecodeError>()->path, ".items[2]");
  // The limit applies to each decode afresh: the refused read before it uses up nothing of this
  // one, and two elements fit exactly.
  EXPECT_TRUE(tight.DecodeInto(ViewOf(Desc("struct", "Cart"), R"({"items":[{},{}]})"), cart));
  // The refused document passes under the default budget, so its size was the reason for the
  // refusal and not its form.
  EXPECT_TRUE(kCodec.DecodeInto(three, cart));

  // With no budget at all, one map entry or one list element is already too much, which shows the
  // limit reaching the untyped reads too.
  const JSONCodec none(0);
  EXPECT_TRUE(none.Decode(ViewOf(Desc("struct", "Cart"), R"({"a":1})")).error().Is(kErrDecodeBudget));
  EXPECT_TRUE(none.Decode(ViewOf(Desc("array"), "[1]")).error().Is(kErrDecodeBudget));
}

TEST(JSONCodecTest, PointerToDottedPath) {
  // The pairs cover the edges of the index rule: "-1" is an index, while "01", "-0", "+1" and a
  // number one past the int64 maximum stay members. "/" holds one empty token and gives a lone
  // dot.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"/items/0/name", ".items[0].name"},
      {"/0", "[0]"},   {"/a~1b/c~0d", ".a/b.c~d"},
      {"/~01", ".~1"}, {"/-1", "[-1]"},
      {"/01", ".01"},  {"/-0", ".-0"},
      {"/+1", ".+1"},  {"/9223372036854775808", ".9223372036854775808"},
      {"/", "."},      {"x/y", ".y"},
  };
  for (const auto& [pointer, path] : cases) EXPECT_EQ(JSONPointerToDottedPath(pointer), path) << pointer;

  // An error with no JSONError in its chain has no place to report, so the path is empty.
  EXPECT_EQ(JSONErrorPath(Error("plain")), "");
}

}  // namespace
}  // namespace zarvo::transport
