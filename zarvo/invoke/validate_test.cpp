#include "zarvo/invoke/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "zarvo/schema/media.h"

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::invoke::validate_test {
namespace {

using schema::Any;
using schema::CallableDesc;
using schema::TypeDesc;

TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }
TypeDesc ArrayOf(TypeDesc element) { return TypeDesc{.kind = "array", .name = "array", .element = std::move(element)}; }
TypeDesc MapOf(TypeDesc key, TypeDesc value) {
  return TypeDesc{.kind = "map", .name = "map", .key = std::move(key), .value = std::move(value)};
}
TypeDesc Kind(std::string kind) { return TypeDesc{.kind = kind, .name = kind}; }

CallableDesc WithParams(std::vector<TypeDesc> types) {
  CallableDesc d{.name = "tools.run", .mode = "unary"};
  for (std::size_t i = 0; i < types.size(); ++i) d.parameters.push_back({"p" + std::to_string(i), types[i]});
  return d;
}

struct Point {
  std::int64_t x = 0;
};
ZARVO_RECORD(Point, "invoketest", ZARVO_FIELD(x, "X", R"(json:"x")"));

std::string LargeDataURL() { return "data:text/plain;base64," + std::string(schema::kMediaInlineLimit, 'A'); }

TEST(ValidateInvocationArgsTest, ArgumentTable) {
  struct Case {
    const char* name;
    std::vector<TypeDesc> params;
    std::vector<Any> args;
    const char* code;  // nullptr: accepted
    const char* message;
    const char* expected;
    const char* actual;
  };
  std::shared_ptr<Point> null_ref;
  const Case cases[] = {
      {"count",
       {Scalar("long")},
       {Any(std::int64_t{1}), Any(std::int64_t{2})},
       "invalid_argument_count",
       "callable \"tools.run\" expects 1 args, got 2",
       "1",
       "2"},
      {"nil before wrong type",
       {Scalar("long"), Scalar("long")},
       {Any(), Any(std::string("x"))},
       "nil_argument",
       "callable \"tools.run\" arg \"p0\" cannot be nil",
       "",
       ""},
      {"int64 for long", {Scalar("long")}, {Any(std::int64_t{7})}, nullptr},
      {"int64 for int",
       {Scalar("int")},
       {Any(std::int64_t{7})},
       "invalid_argument_type",
       "callable \"tools.run\" arg \"p0\" invalid: payload type \"int64\" does not match result schema \"int\"",
       "int",
       "int64"},
      {"platform int for int", {Scalar("int")}, {Any(schema::Int{7})}, nullptr},
      {"uint8 for byte", {Scalar("byte")}, {Any(std::uint8_t{7})}, nullptr},
      {"platform int list for bytes", {Scalar("bytes")}, {Any(std::vector<schema::Int>{1, 2})}, nullptr},
      {"text map for struct", {Kind("struct")}, {Any(std::map<std::string, Any>{{"x", Any(1.0)}})}, nullptr},
      {"record for struct", {Kind("struct")}, {Any(Point{})}, nullptr},
      {"text map as media element",
       {ArrayOf(Kind("media"))},
       {Any(std::vector<std::map<std::string, Any>>{{{"mime", Any("a")}}})},
       nullptr},
      {"media parameter is validated as media",
       {Kind("media")},
       {Any(schema::Media{"text/plain", "ftp://x"})},
       "invalid_argument_type",
       nullptr,
       "media",
       "schema.Media"},
      {"inline media too large",
       {Kind("media")},
       {Any(schema::Media{"text/plain", LargeDataURL()})},
       "media_inline_too_large",
       nullptr,
       "media",
       "schema.Media"},
      {"any list for long array", {ArrayOf(Scalar("long"))}, {Any(std::vector<Any>{Any("x")})}, nullptr},
      {"text list for long array",
       {ArrayOf(Scalar("long"))},
       {Any(std::vector<std::string>{"x"})},
       "invalid_argument_type",
       "callable \"tools.run\" arg \"p0\" invalid: payload type \"string\" does not match result schema \"long\"",
       "[]long",
       "[]string"},
      {"null reference is not absent",
       {Kind("struct")},
       {Any(null_ref)},
       "invalid_argument_type",
       "callable \"tools.run\" arg \"p0\" invalid: value is nil",
       "struct",
       "*invoketest.Point"},
      {"class never accepts a value",
       {TypeDesc{.kind = "class", .name = "Widget", .class_name = "Widget"}},
       {Any(Point{})},
       "invalid_argument_type",
       "callable \"tools.run\" arg \"p0\" invalid: payload type \"invoketest.Point\" does not match result schema "
       "\"Widget\"",
       "Widget",
       "invoketest.Point"},
      {"map key and value types",
       {MapOf(Scalar("string"), Scalar("long"))},
       {Any(std::map<std::string, std::int64_t>{{"a", 1}})},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = ValidateInvocationArgs(c.args, WithParams(c.params));
    if (c.code == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const ContractError* ce = st.error().As<ContractError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(st.error().Text(), c.message);
    }
    EXPECT_EQ(ce->expected, c.expected);
    EXPECT_EQ(ce->actual, c.actual);
    EXPECT_EQ(ce->callable, "tools.run");
    EXPECT_EQ(ce->stage, "");
  }
}

TEST(ValidateInvocationArgsTest, PathsAndCause) {
  auto count = ValidateInvocationArgs({}, WithParams({Scalar("long")}));
  EXPECT_EQ(count.error().As<ContractError>()->path, "binding/args/count");
  auto nil = ValidateInvocationArgs({Any()}, WithParams({Scalar("long")}));
  EXPECT_EQ(nil.error().As<ContractError>()->path, "binding/args/nil");
  auto type = ValidateInvocationArgs({Any(true)}, WithParams({Scalar("long")}));
  const ContractError* ce = type.error().As<ContractError>();
  EXPECT_EQ(ce->path, "binding/args/type");
  ASSERT_TRUE(ce->cause.has_value());
  EXPECT_EQ(ce->cause->Text(), "payload type \"bool\" does not match result schema \"long\"");
}

TEST(TypeDescNameTest, Renderings) {
  EXPECT_EQ(TypeDescName(ArrayOf(MapOf(Scalar("string"), Scalar("long")))), "[]map[string]long");
  EXPECT_EQ(TypeDescName(Kind("array")), "array");
  EXPECT_EQ(TypeDescName(Kind("map")), "map");
  EXPECT_EQ(TypeDescName(TypeDesc{.kind = "class"}), "class");
  EXPECT_EQ(TypeDescName(TypeDesc{.kind = "scalar"}), "any");
  EXPECT_EQ(TypeDescName(TypeDesc{.kind = "struct"}), "struct");
  EXPECT_EQ(TypeDescName(TypeDesc{.kind = "enum"}), "unknown");
  EXPECT_EQ(TypeDescName(Kind("void")), "void");
}

TEST(ValidateInvocationPayloadTest, PresenceTable) {
  struct Case {
    const char* name;
    std::optional<TypeDesc> type;
    Any payload;
    const char* want;  // nullptr: passes
  };
  schema::OrderedMap<std::string, std::int64_t> ordered;
  ordered.Set("a", 1);
  const Case cases[] = {
      {"void without payload", std::nullopt, Any(), nullptr},
      {"void with payload", std::nullopt, Any(1.0), "void invocation result cannot carry payload"},
      {"string without payload", Scalar("string"), Any(), "non-void invocation result requires payload"},
      {"struct without payload", Kind("struct"), Any(), nullptr},
      {"any without payload", Scalar("any"), Any(), nullptr},
      {"unnamed scalar without payload", TypeDesc{.kind = "scalar"}, Any(), nullptr},
      {"ordered map without key descriptor", TypeDesc{.kind = "map", .name = "scores", .value = Scalar("long")},
       Any(ordered), "map result schema \"scores\" is missing key/value descriptors"},
      {"ordered map matching", MapOf(Scalar("string"), Scalar("long")), Any(ordered), nullptr},
      {"ordered map with other value", MapOf(Scalar("string"), Scalar("string")), Any(ordered),
       "payload type \"long\" does not match result schema \"string\""},
      {"enum never accepts a value", Kind("enum"), Any(std::int64_t{1}),
       "payload type \"int64\" does not match result schema \"enum\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = ValidateInvocationPayload(c.type, c.payload);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(NewInvocationOutcomeTest, CarrierKinds) {
  InvocationResultDesc any_result{
      .callable = "m.f", .mode = "unary", .stage = "unary", .kind = "value", .value = Scalar("any")};
  struct Case {
    const char* name;
    Any payload;
    const char* carrier;
  };
  const Case cases[] = {
      {"bytes", Any(schema::Bytes("ab")), "scalar"},
      {"text", Any(std::string("x")), "scalar"},
      {"uint16", Any(std::uint16_t{1}), "scalar"},
      {"float32", Any(1.5f), "scalar"},
      {"any list", Any(std::vector<Any>{}), "list"},
      {"text list", Any(std::vector<std::string>{"a"}), "list"},
      {"float64 list", Any(std::vector<double>{1}), "list"},
      {"int32 list", Any(std::vector<std::int32_t>{1}), "object"},
      {"map", Any(std::map<std::string, Any>{}), "object"},
      {"record", Any(Point{}), "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NewInvocationOutcome(c.payload, any_result);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    ASSERT_TRUE(out->payload.has_value());
    EXPECT_EQ(out->payload->kind, c.carrier);
    EXPECT_EQ(out->result, any_result);
  }

  InvocationResultDesc void_result{.callable = "m.v", .mode = "unary", .stage = "unary", .kind = "value"};
  auto none = NewInvocationOutcome(Any(), void_result);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->payload.has_value());

  InvocationResultDesc failed = void_result;
  failed.kind = "error";
  EXPECT_EQ(NewInvocationOutcome(Any(1.0), failed).error().Text(), "invocation error result cannot carry payload");
  EXPECT_FALSE(NewInvocationOutcome(Any(), failed)->payload.has_value());

  InvocationResultDesc text_result = void_result;
  text_result.value = Scalar("string");
  EXPECT_EQ(NewInvocationOutcome(Any(std::int64_t{1}), text_result).error().Text(),
            "payload type \"int64\" does not match result schema \"string\"");
}

TEST(ValidateTypeCompatibilityTest, KindNameAndNested) {
  EXPECT_TRUE(ValidateTypeCompatibility(Scalar("long"), Scalar("long")).has_value());
  EXPECT_EQ(ValidateTypeCompatibility(Scalar("long"), Kind("struct")).error().Text(),
            "payload type \"struct\" does not match result schema \"long\"");
  EXPECT_EQ(ValidateTypeCompatibility(ArrayOf(Scalar("long")), ArrayOf(Scalar("int"))).error().Text(),
            "payload type \"int\" does not match result schema \"long\"");
  EXPECT_TRUE(ValidateTypeCompatibility(Kind("array"), ArrayOf(Scalar("int"))).has_value());
}

}  // namespace
}  // namespace zarvo::invoke::validate_test
