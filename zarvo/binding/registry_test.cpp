/*
 * These tests run one Registry through registration, exposure, lookup and invocation, comparing
 * exact error texts, so rewording a message in the registry breaks them. Small helpers build
 * matching descriptors, adapters, a two-callable capability and requests, and each test starts
 * with its own Registry. Policy cases go through three entrances, namely the direct capability
 * call, Invoke by name and the adapter taken from the table, and expect the same verdict from
 * each. Further checks cover deadlines derived from budgets and policies, and visitors that change
 * the registry while walking it.
 */
#include "zarvo/binding/registry.h"

#include <gtest/gtest.h>

#include "zarvo/binding/adapter.h"

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::binding::registry_test {
namespace {

using invoke::InvocationRequest;
using schema::Any;
using schema::CallableDesc;
using schema::TypeDesc;
using namespace std::chrono_literals;

TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }

// The mode and parameter name can be varied, so a test can make two descriptors that share a name
// but are equal or unequal as needed.
CallableDesc Echo(std::string name, std::string mode = "unary", std::string param = "text") {
  return CallableDesc{.name = std::move(name),
                      .parameters = {{std::move(param), Scalar("string")}},
                      .returns = {Scalar("string")},
                      .mode = std::move(mode)};
}

// The adapter returns args[0] untouched, so requests that reach it must carry at least one
// argument.
std::shared_ptr<const invoke::ExecutableAdapter> EchoAdapter(const CallableDesc& d) {
  return *NewUnaryInvocationAdapter(
      d, [](const invoke::RunContext&, const std::vector<Any>& args) { return base::Result<Any>(args[0]); });
}

// The two callables prefix their input differently, so a result shows which one ran. Tests rely on
// the order get, then put. The policy is set after Build, on the finished capability.
RegisteredCapability FileSystem(CapabilityPolicy policy = {}) {
  CapabilityBuilder b("fs", "host");
  EXPECT_TRUE(b.AddFreeFunction("get", [](std::string p) { return "got " + p; }).has_value());
  EXPECT_TRUE(b.AddFreeFunction("put", [](std::string p) { return "put " + p; }).has_value());
  RegisteredCapability cap = *b.Build();
  cap.policy = std::move(policy);
  return cap;
}

// Budget and identity stay at their defaults, which means no deadline and an anonymous caller
// unless a test sets them.
InvocationRequest Call(std::string callable, std::vector<Any> args) {
  InvocationRequest r;
  r.callable = std::move(callable);
  r.stage = "unary";
  r.args = std::move(args);
  return r;
}

TEST(RegistryTest, CallablesAndAdapters) {
  Registry reg;
  // The mode is left empty on purpose: the adapter attached further down is built with "unary",
  // and the two must compare equal.
  ASSERT_TRUE(reg.RegisterCallable(Echo("m.echo", "")).has_value());
  // The second descriptor differs in its parameter name, so the lookup that follows can prove that
  // the refused one did not replace the first.
  EXPECT_EQ(reg.RegisterCallable(Echo("m.echo", "unary", "other")).error().Text(),
            "callable \"m.echo\" already registered");
  EXPECT_EQ(reg.LookupCallable("m.echo")->parameters[0].name, "text");
  EXPECT_FALSE(reg.RegisterCallable(CallableDesc{}).has_value());

  EXPECT_EQ(reg.RegisterAdapter(nullptr).error().Text(), "adapter is required");
  EXPECT_EQ(reg.RegisterAdapter(EchoAdapter(Echo("m.none"))).error().Text(), "callable \"m.none\" is not registered");
  EXPECT_EQ(reg.RegisterAdapter(EchoAdapter(Echo("m.echo", "unary", "other"))).error().Text(),
            "callable \"m.echo\" descriptor does not match registry");
  ASSERT_TRUE(reg.RegisterAdapter(EchoAdapter(Echo("m.echo"))).has_value());  // "" equals "unary"
  EXPECT_EQ(reg.RegisterAdapter(EchoAdapter(Echo("m.echo"))).error().Text(),
            "callable \"m.echo\" adapter already registered");

  auto out = reg.Invoke(Call("m.echo", {Any(std::string("hi"))}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out->payload->value.Get<std::string>(), "hi");

  // A descriptor may be registered without an adapter. It is then listed, but invoking it gives a
  // different error from that for an unknown name.
  ASSERT_TRUE(reg.RegisterCallable(Echo("m.bare")).has_value());
  EXPECT_EQ(reg.Invoke(Call("m.bare", {Any(std::string("x"))})).error().Text(),
            "callable \"m.bare\" has no executable adapter");
  EXPECT_EQ(reg.Invoke(Call("m.gone", {})).error().Text(), "callable \"m.gone\" is not registered");
  // The adapter exists and the argument is fine, so only the stage can cause this refusal.
  InvocationRequest next = Call("m.echo", {Any(std::string("x"))});
  next.stage = "next";
  EXPECT_EQ(reg.Invoke(next).error().Text(), "unary callable \"m.echo\" does not support \"next\" stage");

  auto copy = reg.LookupCallable("m.echo");
  copy->parameters.clear();
  EXPECT_EQ(reg.LookupCallable("m.echo")->parameters.size(), 1u);
  // Only m.echo and m.bare count: the refused registrations above left nothing behind.
  EXPECT_EQ(reg.ListCallables().size(), 2u);

  auto native = reg.RegisterNativeFunction("m.add", [](std::int64_t a, std::int64_t b) { return a + b; });
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(native->parameters.size(), 2u);
  // The list follows registration order. Sorted by name, m.add would come first, ahead of m.bare
  // and m.echo, and not last.
  EXPECT_EQ(reg.ListCallables().back().name, "m.add");
}

TEST(RegistryTest, DeadlineFromTheBudget) {
  Registry reg;
  CallableDesc d = Echo("m.deadline");
  ASSERT_TRUE(reg.RegisterCallable(d).has_value());
  // The adapter copies the context it receives into this variable, which is how the test sees the
  // deadline that Invoke set.
  std::optional<invoke::RunContext> seen;
  ASSERT_TRUE(reg.RegisterAdapter(
                     *NewUnaryInvocationAdapter(d,
                                                [&seen](const invoke::RunContext& ctx, const std::vector<Any>& args) {
                                                  seen = ctx;
                                                  return base::Result<Any>(args[0]);
                                                }))
                  .has_value());
  // A budget with no duration must leave the context without a deadline, not with one that has
  // already passed.
  ASSERT_TRUE(reg.Invoke(Call("m.deadline", {Any(std::string("x"))})).has_value());
  EXPECT_FALSE(seen->deadline.has_value());
  InvocationRequest timed = Call("m.deadline", {Any(std::string("x"))});
  timed.budget.max_duration_ns = std::chrono::nanoseconds(5s).count();
  // The clock is read before and after the call. The deadline must lie between the two readings
  // plus 5s, so the check holds however long the call takes.
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(reg.Invoke(timed).has_value());
  ASSERT_TRUE(seen->deadline.has_value());
  EXPECT_GE(*seen->deadline, before + 5s);
  EXPECT_LE(*seen->deadline, std::chrono::steady_clock::now() + 5s);
}

TEST(RegistryTest, ExposureIsAllOrNothing) {
  Registry reg;
  EXPECT_EQ(reg.ExposeCapabilityCallables("fs").error().Text(), "capability \"fs\" is not registered");
  ASSERT_TRUE(reg.RegisterCapability(FileSystem()).has_value());
  EXPECT_EQ(reg.RegisterCapability(FileSystem()).error().Text(), "capability \"fs\" already registered");
  EXPECT_TRUE(reg.ListCallables().empty());  // registration does not expose

  ASSERT_TRUE(reg.ExposeCapabilityCallables("fs").has_value());
  auto names = reg.ListCallables();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "fs.get");
  EXPECT_EQ(names[1].name, "fs.put");
  auto got = reg.Invoke(Call("fs.put", {Any(std::string("a"))}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got->payload->value.Get<std::string>(), "put a");
  // A second exposure stops at the first callable in order, fs.get, and the list keeps its two
  // entries.
  EXPECT_EQ(reg.ExposeCapabilityCallables("fs").error().Text(), "callable \"fs.get\" adapter already registered");
  EXPECT_EQ(reg.ListCallables().size(), 2u);

  // Here fs.get is already taken by an unequal descriptor. The failure must also keep out fs.put,
  // which has no conflict of its own, or the exposure would be half done.
  Registry conflicting;
  CallableDesc other = Echo("fs.get");
  ASSERT_TRUE(conflicting.RegisterCallable(other).has_value());
  ASSERT_TRUE(conflicting.RegisterCapability(FileSystem()).has_value());
  EXPECT_EQ(conflicting.ExposeCapabilityCallables("fs").error().Text(),
            "callable \"fs.get\" descriptor conflicts with existing registration");
  EXPECT_EQ(conflicting.LookupAdapter("fs.get"), nullptr);
  EXPECT_EQ(conflicting.LookupAdapter("fs.put"), nullptr);
  EXPECT_FALSE(conflicting.LookupCallable("fs.put").has_value());

  // An equal descriptor registered beforehand is no conflict: exposure attaches the adapter to it
  // and adds only fs.put, giving two entries and not three.
  Registry equal;
  CallableDesc same = FileSystem().desc.callables[0];
  same.name = "fs.get";
  ASSERT_TRUE(equal.RegisterCallable(same).has_value());
  ASSERT_TRUE(equal.RegisterCapability(FileSystem()).has_value());
  ASSERT_TRUE(equal.ExposeCapabilityCallables("fs").has_value());
  EXPECT_NE(equal.LookupAdapter("fs.get"), nullptr);
  EXPECT_EQ(equal.ListCallables().size(), 2u);
}

TEST(RegistryTest, CapabilityRegistrationAndFinds) {
  Registry reg;
  // A pipeline alone does not count as content, so this capability is refused although it is not
  // empty.
  CapabilityBuilder flow("flow", "host");
  ASSERT_TRUE(flow.AddPipeline("p", {}).has_value());
  EXPECT_EQ(reg.RegisterCapability(*flow.Build()).error().Text(),
            "capability \"flow\" must define at least one callable, object, interface, type alias, or value");
  // This value lacks contents as well as a name; the name is reported first.
  EXPECT_EQ(reg.RegisterCapability(RegisteredCapability{}).error().Text(), "capability name cannot be empty");
  EXPECT_TRUE(reg.DescribeCapabilities().empty());

  CapabilityBuilder b("math", "host");
  ASSERT_TRUE(b.AddValue("pi", Any(3.14)).has_value());
  ASSERT_TRUE(b.AddObject("Point", schema::ObjectDesc{.kind = "struct", .name = "Point"}).has_value());
  ASSERT_TRUE(b.AddInterface("Shape", schema::InterfaceDesc{.name = "Shape"}).has_value());
  ASSERT_TRUE(b.AddTypeAlias("Id", Scalar("string")).has_value());
  ASSERT_TRUE(reg.RegisterCapability(*b.Build()).has_value());

  auto pi = reg.FindCapabilityValue("math", "pi");
  ASSERT_TRUE(pi.has_value());
  EXPECT_EQ(*pi->value.Get<double>(), 3.14);
  EXPECT_EQ(pi->desc.type.name, "double");
  // An unknown value and an unknown capability both give an empty result, with no error to tell
  // them apart.
  EXPECT_FALSE(reg.FindCapabilityValue("math", "e").has_value());
  EXPECT_FALSE(reg.FindCapabilityValue("nope", "pi").has_value());
  EXPECT_TRUE(reg.FindCapabilityObject("math", "Point").has_value());
  EXPECT_TRUE(reg.FindCapabilityInterface("math", "Shape").has_value());
  // The alias is found by its own name, Id, but the result describes the type it stands for.
  EXPECT_EQ(reg.FindCapabilityTypeAlias("math", "Id")->name, "string");
  EXPECT_EQ(reg.FindCapabilityCallable("math", "x"), nullptr);

  auto desc = reg.DescribeCapability("math");
  desc->objects.clear();
  EXPECT_EQ(reg.DescribeCapability("math")->objects.size(), 1u);
  ASSERT_EQ(reg.DescribeCapabilities().size(), 1u);
}

TEST(RegistryTest, AuthorizedInvocation) {
  Registry reg;
  EXPECT_EQ(reg.InvokeCapability({}, "fs", "get", Any(std::string("a"))).error().Text(),
            "capability \"fs\" is not registered");
  ASSERT_TRUE(reg.RegisterCapability(FileSystem(CapabilityPolicy{.permissions = {"a", "b"}, .roles = {"reviewer"}}))
                  .has_value());
  // The caller is anonymous and would fail the role check, yet the error is about the callable:
  // the lookup comes before the policy.
  EXPECT_EQ(reg.InvokeCapability({}, "fs", "del", Any()).error().Text(),
            "capability \"fs\" callable \"del\" is not registered");

  struct Case {
    const char* name;
    InvocationIdentity identity;
    const char* error;  // nullptr: allowed
  };
  // The policy wants role reviewer and permissions a and b. Guest holds both permissions and still
  // fails on the role, while anonymous lacks everything and is told only of the role, which shows
  // that the role is checked first.
  const Case cases[] = {
      {"anonymous", {}, "capability role denied"},
      {"guest", {.role = "guest", .permissions = {"a", "b"}}, "capability role denied"},
      {"missing a", {.role = "reviewer", .permissions = {"b"}}, "capability permission denied: a"},
      {"missing b", {.role = "reviewer", .permissions = {"a"}}, "capability permission denied: b"},
      {"allowed", {.role = "reviewer", .permissions = {"a", "b"}}, nullptr},
  };
  // Exposure succeeds in the first round only. Later rounds get an error from it and go on because
  // the adapter is already there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reg.InvokeCapabilityAuthorized("fs", "get", Any(std::string("x")), {{}, c.identity, {}});
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got->Get<std::string>(), "got x");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // The script path checks the same policy with the request's identity.
    ASSERT_TRUE(reg.ExposeCapabilityCallables("fs").has_value() || reg.LookupAdapter("fs.get") != nullptr);
    InvocationRequest req = Call("fs.get", {Any(std::string("x"))});
    req.identity = c.identity;
    // So does a caller that took the adapter from the executor table.
    for (auto out : {reg.Invoke(req), reg.LookupAdapter("fs.get")->Invoke(req)}) {
      if (c.error == nullptr) {
        ASSERT_TRUE(out.has_value()) << out.error().Text();
      } else {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().Text(), c.error);
      }
    }
  }

  Registry scoped;
  // The default identity names no project, so a policy that sets only a project is enough to
  // refuse it.
  ASSERT_TRUE(scoped.RegisterCapability(FileSystem(CapabilityPolicy{.project_id = "p1"})).has_value());
  EXPECT_EQ(scoped.InvokeCapability({}, "fs", "get", Any(std::string("x"))).error().Text(),
            "capability project scope denied");
  // The cancel flag is already true, and the identity satisfies the policy, so the error can come
  // only from the cancelled context.
  invoke::RunContext cancelled{std::make_shared<std::atomic<bool>>(true), std::nullopt};
  EXPECT_EQ(reg.InvokeCapabilityAuthorized("fs", "get", Any(std::string("x")),
                                           {cancelled, {.role = "reviewer", .permissions = {"a", "b"}}, {}})
                .error()
                .Text(),
            "context canceled");
}

TEST(AuthorizedContextTest, TimeoutFromPolicyThenBudget) {
  auto before = std::chrono::steady_clock::now();
  AuthorizedInvocation two_seconds{{}, {}, {.max_duration_ns = std::chrono::nanoseconds(2s).count()}};
  auto ctx = AuthorizedContext({}, two_seconds);
  ASSERT_TRUE(ctx.has_value());
  ASSERT_TRUE(ctx->deadline.has_value());
  EXPECT_GE(*ctx->deadline, before + 2s);
  EXPECT_LT(*ctx->deadline, before + 3s);

  // The policy's hour must win over the budget's 2s. Had the budget been used, the deadline would
  // fall near before + 2s and fail the check.
  auto policy_first = AuthorizedContext(CapabilityPolicy{.timeout = 1h}, two_seconds);
  EXPECT_GE(*policy_first->deadline, before + 1h);

  // With neither a timeout nor a duration no deadline is added, and the result shares the caller's
  // own flag, so a later cancel still reaches the call.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto unchanged = AuthorizedContext({}, AuthorizedInvocation{{flag, std::nullopt}, {}, {}});
  EXPECT_FALSE(unchanged->deadline.has_value());
  EXPECT_EQ(unchanged->cancelled, flag);
}

TEST(RegistryTest, ForEachAdapterVisitsACopy) {
  auto reg = std::make_shared<Registry>();
  for (const char* name : {"m.a", "m.b", "m.c"}) {
    ASSERT_TRUE(reg->RegisterCallable(Echo(name)).has_value());
    ASSERT_TRUE(reg->RegisterAdapter(EchoAdapter(Echo(name))).has_value());
  }
  int visited = 0;
  // The first visit raises the count to 1, and 1 < 1 is false, so the walk stops after one
  // adapter.
  reg->ForEachAdapter([&](std::string_view, const auto&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);

  // A visitor may register into the registry it walks.
  visited = 0;
  // A walk over the live table would not end: m.a.x sorts right after m.a, would be visited next
  // and would add m.a.x.x. Registering also needs the write lock, so the walk must not hold the
  // lock here.
  reg->ForEachAdapter([&](std::string_view name, const auto&) {
    ++visited;
    std::string added = std::string(name) + ".x";
    EXPECT_TRUE(reg->RegisterCallable(Echo(added)).has_value());
    EXPECT_TRUE(reg->RegisterAdapter(EchoAdapter(Echo(added))).has_value());
    return true;
  });
  EXPECT_EQ(visited, 3);

  auto callables = CallableSourceOf(reg);
  auto executors = ExecutorSourceOf(reg);
  // Three names from the loop and three added by the visitor make six.
  EXPECT_EQ(callables->List().size(), 6u);
  EXPECT_NE(executors->Lookup("m.a.x"), nullptr);
  EXPECT_EQ(CallableSourceOf(nullptr), nullptr);
  EXPECT_EQ(ExecutorSourceOf(nullptr), nullptr);
}

}  // namespace
}  // namespace zarvo::binding::registry_test
