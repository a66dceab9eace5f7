#include "zarvo/binding/capability.h"

#include <gtest/gtest.h>

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::binding::capability_test {
namespace {

using schema::Any;
using schema::CallableDesc;
using schema::TypeDesc;

TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }

std::int64_t Twice(std::int64_t x) { return 2 * x; }

TEST(CapabilityBuilderTest, AdditionRules) {
  CapabilityBuilder b("fs", "host");
  ASSERT_TRUE(b.AddFreeFunction("x", Twice).has_value());
  ASSERT_TRUE(b.AddValue("x", Any(std::int64_t{1})).has_value());  // one name per member kind
  ASSERT_TRUE(b.AddObject("x", schema::ObjectDesc{.kind = "struct", .name = "Other"}).has_value());
  ASSERT_TRUE(b.AddInterface("Shape", schema::InterfaceDesc{.name = "Other"}).has_value());
  ASSERT_TRUE(b.AddTypeAlias("Id", Scalar("string")).has_value());
  ASSERT_TRUE(b.AddPipeline("p", PipelineDesc{}).has_value());

  struct Case {
    const char* name;
    base::Status st;
    const char* error;
  };
  const Case cases[] = {
      {"callable empty", b.AddFreeFunction("", Twice), "callable name cannot be empty"},
      {"typed empty", b.AddFunction("", Twice), "callable name cannot be empty"},
      {"callable twice", b.AddFreeFunction("x", Twice), "capability \"fs\" callable \"x\" already registered"},
      {"typed twice", b.AddFunction("x", Twice), "capability \"fs\" callable \"x\" already registered"},
      {"wrap error passes", b.AddFunction("y", Twice), "callable \"y\" must return (Out, error)"},
      {"interface empty", b.AddInterface("", {}), "interface name cannot be empty"},
      {"interface twice", b.AddInterface("Shape", {}), "capability \"fs\" interface \"Shape\" already registered"},
      {"object empty", b.AddObject("", {}), "object name cannot be empty"},
      {"object twice", b.AddObject("x", {}), "capability \"fs\" object \"x\" already registered"},
      {"alias empty", b.AddTypeAlias("", {}), "type alias name cannot be empty"},
      {"alias twice", b.AddTypeAlias("Id", {}), "capability \"fs\" type alias \"Id\" already registered"},
      {"value empty", b.AddValue("", Any(1.0)), "value name cannot be empty"},
      {"nil before duplicate", b.AddValue("x", Any()), "capability \"fs\" value \"x\" cannot be nil"},
      {"value twice", b.AddValue("x", Any(1.0)), "capability \"fs\" value \"x\" already registered"},
      {"pipeline empty", b.AddPipeline("", {}), "pipeline name cannot be empty"},
      {"pipeline twice", b.AddPipeline("p", {}), "capability \"fs\" pipeline \"p\" already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st.has_value());
    EXPECT_EQ(c.st.error().Text(), c.error);
  }

  auto cap = b.Build();
  ASSERT_TRUE(cap.has_value()) << cap.error().Text();
  ASSERT_EQ(cap->desc.interfaces.size(), 1u);
  EXPECT_EQ(cap->desc.interfaces[0].name, "Shape");
  EXPECT_EQ(cap->desc.objects[0].name, "x");
  ASSERT_EQ(cap->desc.values.size(), 1u);
  EXPECT_EQ(cap->desc.values[0].type.name, "long");
  EXPECT_EQ(cap->desc.callables.size(), 1u);
  EXPECT_EQ(cap->callables.size(), 1u);
  EXPECT_TRUE(cap->policy.roles.empty());
}

TEST(CapabilityBuilderTest, BuildCloneAndMetadata) {
  EXPECT_EQ(CapabilityBuilder("fs", "host").Build().error().Text(),
            "capability \"fs\" must define at least one callable, object, interface, type alias, value, or pipeline");
  CapabilityBuilder unnamed("", "host");
  ASSERT_TRUE(unnamed.AddTypeAlias("Id", Scalar("string")).has_value());
  EXPECT_EQ(unnamed.Build().error().Text(), "capability name cannot be empty");

  CapabilityBuilder only_pipeline("flow", "host");
  ASSERT_TRUE(only_pipeline.AddPipeline("p", PipelineDesc{.steps = {{.name = "s"}}}).has_value());
  auto built = only_pipeline.Build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->desc.pipelines[0].steps[0].name, "s");

  CapabilityBuilder b("fs", "host");
  b.WithMetadata("", "ignored").WithMetadata("k", "1").WithMetadata("k", "2");
  ASSERT_TRUE(b.AddObject("Doc", schema::ObjectDesc{.kind = "struct", .name = "Doc"}).has_value());
  CapabilityBuilder clone = b.Clone();
  ASSERT_TRUE(clone.AddTypeAlias("Id", Scalar("string")).has_value());
  auto original = b.Build();
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->desc.metadata, (std::map<std::string, std::string, std::less<>>{{"k", "2"}}));
  EXPECT_TRUE(original->desc.type_aliases.empty());
  EXPECT_EQ(clone.Build()->desc.type_aliases.size(), 1u);

  auto first = b.Build();
  first->desc.objects[0].fields.push_back({.name = "changed"});
  EXPECT_TRUE(b.Build()->desc.objects[0].fields.empty());
}

// A callable whose descriptor is fixed by the test.
class Fixed final : public CapabilityCallable {
 public:
  explicit Fixed(CallableDesc d) : d_(std::move(d)) {}
  CallableDesc Desc() const override { return d_; }
  base::Result<Any> Invoke(const invoke::RunContext&, const Any&) const override { return Any(); }

 private:
  CallableDesc d_;
};

TEST(ValidateCapabilityRegistrationTest, Table) {
  auto get = std::make_shared<Fixed>(CallableDesc{.name = "get", .mode = "unary"});
  auto other = std::make_shared<Fixed>(CallableDesc{.name = "get", .has_error = true, .mode = "unary"});
  struct Case {
    const char* name;
    RegisteredCapability cap;
    const char* error;
  };
  const Case cases[] = {
      {"count",
       {.desc = {.name = "fs", .callables = {get->Desc()}}, .callables = {{"get", get}, {"put", get}}},
       "capability \"fs\" descriptor/callable count mismatch"},
      {"empty descriptor name",
       {.desc = {.name = "fs", .callables = {CallableDesc{}}}, .callables = {{"get", get}}},
       "capability \"fs\" has callable with empty name"},
      {"invalid descriptor",
       {.desc = {.name = "fs", .callables = {CallableDesc{.name = "get", .mode = "batch"}}},
        .callables = {{"get", get}}},
       nullptr},
      {"declared twice",
       {.desc = {.name = "fs", .callables = {get->Desc(), get->Desc()}}, .callables = {{"get", get}, {"x", get}}},
       "capability \"fs\" callable \"get\" already declared"},
      {"missing descriptor",
       {.desc = {.name = "fs", .callables = {get->Desc()}}, .callables = {{"put", get}}},
       "capability \"fs\" callable \"put\" missing descriptor"},
      {"descriptor mismatch",
       {.desc = {.name = "fs", .callables = {get->Desc()}}, .callables = {{"get", other}}},
       "capability \"fs\" callable \"get\" descriptor mismatch"},
      {"value without runtime value",
       {.desc = {.name = "fs", .values = {{"v", Scalar("long")}}}},
       "capability \"fs\" value \"v\" missing runtime value"},
      {"value declared twice",
       {.desc = {.name = "fs", .values = {{"v", Scalar("long")}, {"v", Scalar("long")}}},
        .values = {{"v", Any(std::int64_t{1})}}},
       "capability \"fs\" value \"v\" already declared"},
      {"value without descriptor",
       {.desc = {.name = "fs"}, .values = {{"v", Any(std::int64_t{1})}}},
       "capability \"fs\" value \"v\" missing descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = ValidateCapabilityRegistration(c.cap);
    ASSERT_FALSE(st.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      EXPECT_TRUE(st.error().Text().starts_with("capability \"fs\" callable \"get\" invalid: ")) << st.error().Text();
      EXPECT_NE(st.error().Cause(), nullptr);
    }
  }
}

TEST(CallableDescriptorsEqualTest, Rules) {
  CallableDesc base{.name = "f", .parameters = {{"a", Scalar("long")}}, .returns = {Scalar("string")}};
  CallableDesc unary = base;
  unary.mode = "unary";
  EXPECT_TRUE(CallableDescriptorsEqual(base, unary));
  CallableDesc renamed_param = unary;
  renamed_param.parameters[0].name = "b";
  EXPECT_FALSE(CallableDescriptorsEqual(base, renamed_param));
  CallableDesc other_return = unary;
  other_return.returns[0].type_id = 8;
  EXPECT_FALSE(CallableDescriptorsEqual(base, other_return));
  CallableDesc streaming = base;
  streaming.streaming.emplace();
  EXPECT_FALSE(CallableDescriptorsEqual(base, streaming));
  CallableDesc streaming_next = streaming;
  streaming_next.streaming->next = Scalar("long");
  EXPECT_FALSE(CallableDescriptorsEqual(streaming, streaming_next));
  EXPECT_TRUE(CallableDescriptorsEqual(streaming_next, streaming_next));
  CallableDesc with_message = streaming_next;
  with_message.streaming->message.emplace();
  EXPECT_FALSE(CallableDescriptorsEqual(streaming_next, with_message));
}

}  // namespace
}  // namespace zarvo::binding::capability_test
