#include "zarvo/binding/script_binding.h"

#include <gtest/gtest.h>

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::binding::script_binding_test {
namespace {

using identity::CanonicalID;
using schema::Any;
using schema::ObjectDesc;
using schema::TypeDesc;

CanonicalID Id(std::uint64_t n) { return *identity::NewCanonicalID(1000, 1, 1, n); }

struct Base {
  std::string label;
};
ZARVO_RECORD(Base, "bindtest", ZARVO_FIELD(label, "Label", R"(json:"label")"));

struct Counter {
  Base base;
  std::int16_t count = 0;
  std::string text;
  std::string secret;
  std::shared_ptr<std::int64_t> maybe;
};
ZARVO_RECORD(Counter, "bindtest", ZARVO_EMBED(base, ""), ZARVO_FIELD(count, "Count", R"(json:"count")"),
             ZARVO_FIELD(text, "Text", R"(json:"text")"), ZARVO_FIELD(secret, "secret", ""),
             ZARVO_FIELD(maybe, "Maybe", ""));

ObjectDesc Schema(std::string field, TypeDesc type) {
  return ObjectDesc{.kind = "struct", .name = "Counter", .fields = {{.name = std::move(field), .type = type}}};
}
TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }

TEST(ValidateBindingTest, FieldRules) {
  struct Case {
    const char* name;
    ObjectDesc desc;
    const char* error;  // nullptr: binds
    const char* path;
    const char* expected;
    const char* actual;
  };
  const Case cases[] = {
      {"int16 for long", Schema("Count", Scalar("long")), nullptr},
      {"text for long", Schema("Text", Scalar("long")), "schema expects integer type for field \"Text\", got string",
       ".Text", "long", "string"},
      {"tag name only", Schema("count", Scalar("long")), "field \"count\" not found in runtime struct", ".count"},
      {"unexported", Schema("secret", Scalar("string")), "field \"secret\" is unexported and cannot be bound",
       ".secret"},
      {"embedded field", Schema("Label", Scalar("string")), nullptr},
      {"null reference passes", Schema("Maybe", Scalar("string")), nullptr},
      {"text for struct", Schema("Text", TypeDesc{.kind = "struct", .name = "struct"}),
       "schema expects struct for field \"Text\", got string", ".Text", "struct", "string"},
      {"text for float", Schema("Text", Scalar("double")), "schema expects float type for field \"Text\", got string",
       ".Text", "double", "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = ValidateBinding(Any(Counter{}), c.desc);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
    const BindingError* be = st.error().As<BindingError>();
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->schema, "Counter");
    diagnostics::Descriptor d = diagnostics::FromError(&st.error());
    EXPECT_EQ(d.code, "binding_error");
    EXPECT_EQ(d.category, "contract");
    EXPECT_EQ(d.path, c.path);
    if (c.expected != nullptr) {
      EXPECT_EQ(d.expected, c.expected);
      EXPECT_EQ(d.actual, c.actual);
    }
  }
  Counter with_value;
  with_value.maybe = std::make_shared<std::int64_t>(1);
  EXPECT_EQ(ValidateBinding(Any(with_value), Schema("Maybe", Scalar("string"))).error().Text(),
            "schema expects string for field \"Maybe\", got int64");
}

TEST(ValidateBindingTest, Targets) {
  auto null_ref = NewObjectBinding(Any(std::shared_ptr<Counter>()), Schema("Count", Scalar("long")), Id(1));
  ASSERT_FALSE(null_ref.has_value());
  EXPECT_EQ(null_ref.error().Text(), "target object is nil pointer");
  EXPECT_EQ(null_ref.error().As<BindingError>()->schema, "Counter");

  auto none = NewObjectBinding(Any(), Schema("Count", Scalar("long")), Id(2));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "target object is nil");
  EXPECT_EQ(none.error().As<BindingError>()->identity, Id(2));

  EXPECT_EQ(ValidateBinding(Any(std::int64_t{1}), Schema("Count", Scalar("long"))).error().Text(),
            "binding target must be a struct, got int64");
  EXPECT_TRUE(ValidateBinding(Any(std::make_shared<Counter>()), Schema("Count", Scalar("long"))).has_value());
}

TEST(ScriptBindingTest, ObjectBindingsByIdentity) {
  ScriptBinding sb;
  ObjectDesc desc = Schema("Count", Scalar("long"));
  Counter one;
  one.count = 1;
  Counter two;
  two.count = 2;
  auto first = sb.BindObject(Any(one), desc, Id(1));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = sb.BindObject(Any(two), desc, Id(1));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*first)->Valid());
  EXPECT_FALSE((*first)->Target().has_value());
  auto found = sb.LookupBinding(Id(1));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Target()->Get<Counter>()->count, 2);

  ASSERT_TRUE(sb.BindObject(Any(one), desc, Id(2)).has_value());
  sb.InvalidateBindingsFor(Id(1));
  EXPECT_EQ(sb.LookupBinding(Id(1)), nullptr);
  EXPECT_EQ(sb.BoundIdentities(), std::vector<CanonicalID>{Id(2)});
  EXPECT_FALSE(sb.BindObject(Any(), desc, Id(3)).has_value());
}

TEST(ScriptBindingTest, RegistryCreatedOnFirstUse) {
  ScriptBinding sb;
  EXPECT_TRUE(sb.DescribeCapabilities().empty());
  EXPECT_EQ(sb.CallableSource(), nullptr);
  EXPECT_EQ(sb.InvokeCapability({}, "fs", "get", Any()).error().Text(), "capability registry is required");
  EXPECT_EQ(sb.ExposeCapabilityCallables("fs").error().Text(), "capability registry is required");
  EXPECT_FALSE(sb.FindCapabilityValue("fs", "v").has_value());
  EXPECT_EQ(sb.CallableSource(), nullptr);

  ASSERT_TRUE(sb.BindFunction("m.add", [](std::int64_t a, std::int64_t b) { return a + b; }).has_value());
  ASSERT_NE(sb.CallableSource(), nullptr);
  EXPECT_EQ(sb.CallableSource()->List().size(), 1u);
  EXPECT_NE(sb.ExecutorSource()->Lookup("m.add"), nullptr);
  invoke::InvocationRequest req;
  req.callable = "m.add";
  req.stage = "unary";
  req.args = {Any(std::int64_t{2}), Any(std::int64_t{5})};
  auto out = sb.Invoke(req);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out->payload->value.Get<std::int64_t>(), 7);
  EXPECT_EQ(sb.BindFunction("m.add", [](std::int64_t a) { return a; }).error().Text(),
            "callable \"m.add\" already registered");

  CapabilityBuilder b("fs", "host");
  ASSERT_TRUE(b.AddFreeFunction("get", [](std::string p) { return p + "!"; }).has_value());
  ASSERT_TRUE(sb.RegisterCapability(*b.Build()).has_value());
  EXPECT_EQ(*sb.InvokeCapability({}, "fs", "get", Any(std::string("a")))->Get<std::string>(), "a!");
  ASSERT_TRUE(sb.ExposeCapabilityCallables("fs").has_value());
  ASSERT_EQ(sb.DescribeCapabilities().size(), 1u);
  EXPECT_TRUE(sb.CallableSource()->Lookup("fs.get").has_value());
}

}  // namespace
}  // namespace zarvo::binding::script_binding_test
