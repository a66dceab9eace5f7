/*
 * Exercises the payload functions from text to text: a payload goes through DecodeRequestPayload,
 * Show renders the resulting arguments with their kinds, and the test compares one string. Struct
 * and Binary make the schemas and the codec bytes for the typed cases. Order is both the native
 * record that a registered schema id resolves to and the value that is encoded. The expected
 * strings therefore pin down the kind of a number as well as its value, as in "int64 1" against
 * "float64 2.5".
 */
#include "pkg/actor/zarvoapp/payload.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo/schema/describe.h"
#include "zarvo/transport/binary_codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvoapp {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using AnyMap = std::map<std::string, zs::Any>;

struct Order {
  std::string Item;
  std::int64_t Count = 0;
};
ZARVO_RECORD(Order, "payloadtest", ZARVO_FIELD(Item, "Item", R"(json:"item")"),
             ZARVO_FIELD(Count, "Count", R"(json:"count")"));
// The binary test registers Order under the first id and leaves the second without a native type,
// so the two take the typed and the generic path.
constexpr std::uint64_t kOrderSchemaID = 910001;
constexpr std::uint64_t kUnregisteredSchemaID = 910002;

// One argument as text: its kind and value.
std::string Show(const zs::Any& v) {
  if (v.IsNil()) return "nil";
  if (const auto* i = v.Get<std::int64_t>()) return fmt::format("int64 {}", *i);
  if (const auto* d = v.Get<double>()) return fmt::format("float64 {}", *d);
  if (const auto* s = v.Get<std::string>()) return fmt::format("string {}", *s);
  if (const auto* o = v.Get<Order>()) return fmt::format("Order {} {}", o->Item, o->Count);
  if (const auto* m = v.Get<AnyMap>()) {
    std::string out = "map{";
    // "map{" is four characters long, so a longer text means a member is already written and a
    // space is due: {a, b} gives "map{a:... b:...}".
    for (const auto& [k, e] : *m) out += (out.size() > 4 ? " " : "") + k + ":" + Show(e);
    return out + "}";
  }
  // A kind without a branch above shows as its type name alone; a nested list comes out this way,
  // as "[]interface {}" without its elements.
  return std::string(v.TypeName());
}

// The parameter names are wrapped in a function that succeeds, so a payload given as an object can
// be matched; a failing lookup has a test of its own.
std::string Decoded(std::string_view payload, const std::optional<zs::TypeDesc>& schema = std::nullopt,
                    std::vector<std::string> params = {"a", "b"}) {
  zb::Result<std::vector<zs::Any>> args =
      DecodeRequestPayload("f", payload, schema, [params]() -> zb::Result<std::vector<std::string>> { return params; });
  if (!args) return "error: " + args.error().Text();
  std::string out;
  for (const zs::Any& a : *args) out += (out.empty() ? "" : ", ") + Show(a);
  return "[" + out + "]";
}

zs::TypeDesc Struct(std::uint64_t id) {
  zs::TypeDesc t;
  t.kind = "struct";
  t.name = "Order";
  t.type_id = id;
  return t;
}

// A failed encoding is recorded by the EXPECT and gives empty bytes, so the calling test goes on
// and fails at its own comparison too.
std::string Binary(const Order& o, const zs::TypeDesc& desc) {
  zb::Result<zt::View> view = zt::BinaryCodec().Encode(desc, {}, o);
  EXPECT_TRUE(view) << view.error().Text();
  return view ? view->data : std::string();
}

TEST(CutTextTest, LongTextsAreCutAt512Bytes) {
  // 512 bytes is the last length that passes whole; 513 loses one byte and gains the marker, so a
  // cut text is longer than the limit.
  EXPECT_EQ(CutText(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(CutText(std::string(513, 'x')), std::string(512, 'x') + "...(truncated)");
  EXPECT_EQ(CutText(""), "");
}

TEST(DecodeRequestPayloadTest, JSON) {
  const struct {
    std::string payload;
    std::string want;
    std::vector<std::string> params{"a", "b"};
  } cases[] = {
      {"", "[]"},
      {R"([1, 2.5, "x"])", "[int64 1, float64 2.5, string x]"},
      // Too large for 64 bits: a float; neither an integer nor a float: text.
      {"[18446744073709551616, 1e999]", "[float64 1.8446744073709552e+19, string 1e999]"},
      {R"([{"n": [3]}])", "[map{n:[]interface {}}]"},
      {R"({"b": 2, "a": "one"})", "[string one, int64 2]"},
      {R"({"a": 1})", "[int64 1, nil]"},
      {R"({"a": 1, "z": 0, "y": 0})", R"(error: unknown argument [y z] for callable "f" (parameters: [a b]))"},
      {"{}", "[map{}]", {"only"}},
      {"{}", "[nil, nil]"},
      {"nope", "error: invalid character 'o' in literal null (expecting 'u')"},
      // The binary magic without a request schema is read as JSON.
      {std::string("TBC\x03\x07", 5), "error: invalid character 'T' looking for beginning of value"},
  };
  // The payload is printed on a mismatch, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.payload, std::nullopt, c.params), c.want) << c.payload;
}

TEST(DecodeRequestPayloadTest, ObjectsNeedTheParameterNames) {
  zb::Result<std::vector<zs::Any>> args =
      DecodeRequestPayload("f", R"({"a": 1})", std::nullopt,
                           []() -> zb::Result<std::vector<std::string>> { return zb::Fail(std::string("gone")); });
  ASSERT_FALSE(args);
  // Without names the object cannot be matched, and the error is the one for reading it as a list;
  // the lookup's own text "gone" does not appear.
  EXPECT_EQ(args.error().Text(), "json: cannot unmarshal object into Go value of type []interface {}");
}

TEST(DecodeRequestPayloadTest, BinaryWithARequestSchemaIsOneTypedArgument) {
  // Registration has to come before the first decode, as the id stands for Order only from here
  // on.
  zs::RegisterStructType<Order>(kOrderSchemaID);
  // A registered native record is filled in.
  EXPECT_EQ(Decoded(Binary(Order{"pen", 3}, Struct(kOrderSchemaID)), Struct(kOrderSchemaID)), "[Order pen 3]");
  // Without one, a generic value.
  EXPECT_EQ(Decoded(Binary(Order{"pen", 3}, Struct(kUnregisteredSchemaID)), Struct(kUnregisteredSchemaID)),
            "[map{count:int64 3 item:string pen}]");
  // A number the program's own catalogue uses for another record is the
  // app's own: read generically, never as that record.
  zs::TypeDesc other = Struct(kOrderSchemaID);
  // Same id, different name: an id match alone must not select the native record.
  other.name = "Basket";
  EXPECT_EQ(Decoded(Binary(Order{"pen", 3}, other), other), "[map{count:int64 3 item:string pen}]");
  // Bytes that are no value fail as the codec says.
  EXPECT_EQ(Decoded(std::string("TBC\x03", 4), Struct(kUnregisteredSchemaID)).substr(0, 7), "error: ");
}

TEST(EncodeResponsePayloadTest, BinaryUnderAResponseSchemaElseJSON) {
  EXPECT_EQ(*EncodeResponsePayload(zs::Any(), std::nullopt), "");
  EXPECT_EQ(*EncodeResponsePayload(zs::Any(AnyMap{{"n", zs::Any(std::int64_t{1})}}), std::nullopt), R"({"n":1})");
  // The native value is encoded under a schema whose id is not registered; the bytes still carry
  // the binary prefix, so encoding does not depend on the registration.
  zb::Result<std::string> typed = EncodeResponsePayload(zs::Any(Order{"pen", 3}), Struct(kUnregisteredSchemaID));
  ASSERT_TRUE(typed) << typed.error().Text();
  EXPECT_EQ(typed->substr(0, 3), "TBC");
  // A value the schema cannot hold goes out as JSON.
  zs::TypeDesc scalar;
  scalar.kind = "scalar";
  scalar.name = "int";
  EXPECT_EQ(*EncodeResponsePayload(zs::Any(std::string("pong")), scalar), R"("pong")");
}

TEST(BudgetFromPolicyTest, NoPolicyMeansNoLimits) {
  EXPECT_EQ(BudgetFromPolicy(std::nullopt), zarvo::invoke::ExecutionBudget{});
  domain::AppSecurityPolicy p;
  p.MaxInstructions = 5;
  p.MaxDurationMs = 7;
  // Only the low 32 bits of the host call limit are kept, so 2^32 + 3 becomes 3.
  p.MaxHostCalls = (std::int64_t{1} << 32) + 3;
  p.MaxOutputBytes = 9;
  const zarvo::invoke::ExecutionBudget b = BudgetFromPolicy(p);
  EXPECT_EQ(b.max_instructions, 5U);
  EXPECT_EQ(b.max_duration_ns, 7'000'000);
  EXPECT_EQ(b.max_host_calls, 3U);
  EXPECT_EQ(b.max_output_bytes, 9U);
  // Milliseconds are multiplied by 1,000,000, which would overflow here; the result is expected to
  // stop at the largest 64-bit value instead of wrapping round.
  p.MaxDurationMs = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(BudgetFromPolicy(p).max_duration_ns, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace quillnest::zarvoapp
