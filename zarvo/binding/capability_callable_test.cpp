#include "zarvo/binding/capability_callable.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace zarvo::binding::capability_callable_test {
namespace {

using schema::Any;

struct Request {
  std::string query;
  std::int32_t limit = 0;
};
ZARVO_RECORD(Request, "captest", ZARVO_FIELD(query, "Query", R"(json:"query")"),
             ZARVO_FIELD(limit, "Limit", R"(json:"limit")"));

struct Response {
  std::string answer;
};
ZARVO_RECORD(Response, "captest", ZARVO_FIELD(answer, "Answer", R"(json:"answer")"));

base::Result<Response> Search(invoke::RunContext ctx, Request r) {
  if (ctx.Done()) return base::Fail("cancelled");
  if (r.query.empty()) return base::Fail("empty query");
  return Response{r.query + "#" + std::to_string(r.limit)};
}

base::Result<Response> SearchNoContext(Request r) { return Response{r.query}; }

TEST(WrapCapabilityFunctionTest, DescriptorOfTypedFunctions) {
  for (const HostFunction& fn : {HostFunction(Search), HostFunction(SearchNoContext)}) {
    auto callable = WrapCapabilityFunction("search", fn);
    ASSERT_TRUE(callable.has_value()) << callable.error().Text();
    schema::CallableDesc d = (*callable)->Desc();
    EXPECT_EQ(d.name, "search");
    ASSERT_EQ(d.parameters.size(), 1u);
    EXPECT_EQ(d.parameters[0].name, "input");
    EXPECT_EQ(d.parameters[0].type.kind, "struct");
    EXPECT_EQ(d.parameters[0].type.class_name, "Request");
    ASSERT_EQ(d.returns.size(), 1u);
    EXPECT_EQ(d.returns[0].class_name, "Response");
    EXPECT_TRUE(d.has_error);
    EXPECT_EQ(d.mode, "unary");
  }
}

TEST(WrapCapabilityFunctionTest, ShapeRefusals) {
  struct Case {
    const char* name;
    HostFunction fn;
    const char* error;
  };
  const Case cases[] = {
      {"", HostFunction(Search), "callable name cannot be empty"},
      {"absent", HostFunction(), "callable \"absent\" requires function"},
      {"two inputs", HostFunction([](Request, Request) -> base::Result<Response> { return Response{}; }),
       "callable \"two inputs\" first parameter must be invoke.RunContext"},
      {"no input", HostFunction([]() -> base::Result<Response> { return Response{}; }),
       "callable \"no input\" must accept exactly one input struct and optional invoke.RunContext"},
      {"status only", HostFunction([](Request) -> base::Status { return {}; }),
       "callable \"status only\" must return (Out, error)"},
      {"three results", HostFunction([](Request) { return std::tuple<Response, std::int64_t, std::string>{}; }),
       "callable \"three results\" must return (Out, error)"},
      {"custom error", HostFunction([](Request) { return std::tuple<Response, std::string>{}; }),
       "callable \"custom error\" second return must be error"},
      {"pointer output",
       HostFunction([](Request) -> base::Result<std::shared_ptr<Response>> { return std::shared_ptr<Response>(); }),
       "callable \"pointer output\" output must not be pointer type"},
      {"text input", HostFunction([](std::string) -> base::Result<Response> { return Response{}; }),
       "callable \"text input\" input must be struct, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WrapCapabilityFunction(c.name, c.fn);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(CapabilityFunctionInvokeTest, BindsInputAndPassesContext) {
  auto callable = WrapCapabilityFunction("search", Search);
  ASSERT_TRUE(callable.has_value());
  auto got = (*callable)->Invoke(
      {}, Any(std::map<std::string, Any>{{"query", Any(std::string("q"))}, {"limit", Any(std::int64_t{3})}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Get<Response>()->answer, "q#3");

  auto direct = (*callable)->Invoke({}, Any(Request{"r", 1}));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->Get<Response>()->answer, "r#1");

  EXPECT_EQ((*callable)->Invoke({}, Any()).error().Text(), "invalid capability input");
  EXPECT_EQ((*callable)->Invoke({}, Any(std::string("q"))).error().Text(),
            "capability input type string is not assignable to captest.Request");
  EXPECT_EQ((*callable)->Invoke({}, Any(Request{})).error().Text(), "empty query");
  invoke::RunContext cancelled{std::make_shared<std::atomic<bool>>(true), std::nullopt};
  EXPECT_EQ((*callable)->Invoke(cancelled, Any(Request{"q", 0})).error().Text(), "cancelled");

  auto throwing =
      WrapCapabilityFunction("boom", [](Request) -> base::Result<Response> { throw std::runtime_error("bang"); });
  ASSERT_TRUE(throwing.has_value());
  EXPECT_TRUE((*throwing)->Invoke({}, Any(Request{})).error().Text().starts_with("host function panic: bang\n"));
}

TEST(FreeFunctionTest, ArgumentsByParameterCount) {
  int calls = 0;
  auto nullary = WrapFreeFunction("tick", [&calls]() { ++calls; });
  ASSERT_TRUE(nullary.has_value()) << nullary.error().Text();
  auto r = (*nullary)->Invoke({}, Any(std::string("ignored")));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsNil());
  EXPECT_EQ(calls, 1);

  auto unary = WrapFreeFunction("twice", [](std::int64_t x) { return x * 2; });
  ASSERT_TRUE(unary.has_value());
  schema::CallableDesc d = (*unary)->Desc();
  ASSERT_EQ(d.parameters.size(), 1u);
  EXPECT_EQ(d.parameters[0].name, "arg0");
  EXPECT_FALSE(d.has_error);
  EXPECT_EQ(*(*unary)->Invoke({}, Any(std::int64_t{4}))->Get<std::int64_t>(), 8);

  auto binary =
      WrapFreeFunction("join", [](std::string a, std::string b) -> base::Result<std::string> { return a + b; });
  ASSERT_TRUE(binary.has_value());
  auto joined = (*binary)->Invoke({}, Any(std::vector<Any>{Any(std::string("a")), Any(std::string("b"))}));
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_EQ(*joined->Get<std::string>(), "ab");
  EXPECT_FALSE((*binary)->Invoke({}, Any(std::string("a"))).has_value());

  EXPECT_EQ(WrapFreeFunction("", [] {}).error().Text(), "callable name cannot be empty");
  EXPECT_FALSE(WrapFreeFunction("ctx", [](invoke::RunContext) {}).has_value());
}

}  // namespace
}  // namespace zarvo::binding::capability_callable_test
