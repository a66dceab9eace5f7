/*
 * Builds adapters from small descriptors and in-place host functions, sends them requests and
 * checks what comes back. The tests keep two kinds of failure apart: a broken contract gives no
 * outcome but an error whose text is compared, while failing host code gives an outcome of kind
 * "error" whose description is compared. The helpers at the top make the descriptors, the echoing
 * handler and the requests. Capability adapters run against a recording callable, which shows how
 * the arguments were packed on the way in.
 */
#include "zarvo/binding/adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zarvo/diagnostics/code_table.h"

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::binding::adapter_test {
namespace {

using invoke::InvocationRequest;
using schema::Any;
using schema::CallableDesc;
using schema::TypeDesc;

TypeDesc Scalar(std::string name) { return TypeDesc{.kind = "scalar", .name = std::move(name)}; }

// One string in and one string out, so Echo satisfies both the argument check and the result
// check.
CallableDesc TextCallable(std::string name) {
  return CallableDesc{.name = std::move(name),
                      .parameters = {{"path", Scalar("string")}},
                      .returns = {Scalar("string")},
                      .mode = "unary"};
}

// Reads args[0] without a size test, which holds because the adapter checks the argument count
// first. A request without arguments is refused before it gets here.
StageHandler Echo() {
  return [](const invoke::RunContext&, const std::vector<Any>& args) -> base::Result<Any> { return args[0]; };
}

// Leaves the context at its default and the stage at "unary", so a case spells out only what it
// wants to break.
InvocationRequest Request(std::string callable, std::vector<Any> args, std::string stage = "unary") {
  InvocationRequest r;
  r.callable = std::move(callable);
  r.stage = std::move(stage);
  r.args = std::move(args);
  return r;
}

TEST(UnaryAdapterTest, ContractFailuresAreErrors) {
  auto adapter = NewUnaryInvocationAdapter(TextCallable("tools.write"), Echo());
  ASSERT_TRUE(adapter.has_value());
  struct Case {
    const char* name;
    InvocationRequest req;
    const char* error;
  };
  // Each request breaks one rule and keeps those checked before it: the second has the right name,
  // the third the right name and stage. That way each expected text proves a different check.
  const Case cases[] = {
      {"other callable", Request("tools.read", {Any(std::string("a"))}),
       "adapter for \"tools.write\" cannot handle \"tools.read\""},
      {"stage", Request("tools.write", {Any(std::string("a"))}, "next"),
       "unary callable \"tools.write\" does not support \"next\" stage"},
      {"arguments", Request("tools.write", {}), "callable \"tools.write\" expects 1 args, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = (*adapter)->Invoke(c.req);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.error);
  }
  // Uses the adapter that has just refused three requests, showing that a refusal leaves nothing
  // behind.
  auto ok = (*adapter)->Invoke(Request("tools.write", {Any(std::string("a"))}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->result.kind, "value");
  ASSERT_TRUE(ok->payload.has_value());
  EXPECT_EQ(ok->payload->kind, "scalar");
  EXPECT_EQ(*ok->payload->value.Get<std::string>(), "a");
}

TEST(UnaryAdapterTest, ConstructionRules) {
  // The expected text comes from the mode test, which runs after descriptor validation. The
  // descriptor therefore has to be valid as a streaming one, hence the `next` type.
  CallableDesc streaming{.name = "m.s", .mode = "streaming"};
  streaming.streaming.emplace();
  streaming.streaming->next = Scalar("string");
  EXPECT_EQ(NewUnaryInvocationAdapter(streaming, Echo()).error().Text(), "callable \"m.s\" is not unary");
  // nullptr turns into an empty std::function, which the factory refuses while building instead of
  // letting the first call fail.
  EXPECT_EQ(NewUnaryInvocationAdapter(TextCallable("m.f"), nullptr).error().Text(),
            "unary callable \"m.f\" requires handler");
  // Only the refusal matters here; the text belongs to the descriptor validation.
  EXPECT_FALSE(NewUnaryInvocationAdapter(CallableDesc{}, Echo()).has_value());

  // The payload check of the result is a contract failure.
  auto wrong = NewUnaryInvocationAdapter(
      TextCallable("m.f"),
      [](const invoke::RunContext&, const std::vector<Any>&) -> base::Result<Any> { return Any(std::int64_t{1}); });
  // The handler succeeds, yet its int64 does not fit the declared string. That breaks the
  // callable's contract, so Invoke returns an error and no error outcome.
  EXPECT_EQ((*wrong)->Invoke(Request("m.f", {Any(std::string("a"))})).error().Text(),
            "payload type \"int64\" does not match result schema \"string\"");
}

TEST(NativeFunctionAdapterTest, FailuresBecomeErrorOutcomes) {
  // The function returns its failure as a value. With the argument "way" the text is "no " +
  // "way", and it must reach the outcome unchanged.
  auto failing = NewNativeFunctionAdapter(
      "m.fail", [](std::string s) -> base::Result<std::int64_t> { return base::Fail("no " + s); });
  ASSERT_TRUE(failing.has_value()) << failing.error().Text();
  auto out = (*failing)->Invoke(Request("m.fail", {Any(std::string("way"))}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->result.kind, "error");
  // An error outcome carries no payload: the adapter passes a nil value with the description.
  EXPECT_FALSE(out->payload.has_value());
  ASSERT_TRUE(out->result.error.has_value());
  EXPECT_EQ(out->result.error->message, "no way");
  EXPECT_EQ(out->result.error->category, "runtime");
  // Handler failures are described with an empty code, unlike capability failures, which carry
  // "native_call_failed".
  EXPECT_EQ(out->result.error->diagnostic_code, "");

  auto throwing =
      NewNativeFunctionAdapter("m.boom", [](std::string) -> std::int64_t { throw std::runtime_error("bad state"); });
  auto fault = (*throwing)->Invoke(Request("m.boom", {Any(std::string("x"))}));
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->result.kind, "error");
  // Only the start is compared, since a stack trace follows the line break and differs between
  // builds.
  EXPECT_TRUE(fault->result.error->message.starts_with("host function panic: bad state\n"));

  auto add = NewNativeFunctionAdapter("m.add", [](std::int64_t a, std::int64_t b) { return a + b; });
  ASSERT_TRUE(add.has_value());
  // Parameter names are not part of a C++ function type, so the descriptor numbers them from zero
  // and the second one is "arg1".
  EXPECT_EQ((*add)->Callable().parameters[1].name, "arg1");
  auto sum = (*add)->Invoke(Request("m.add", {Any(std::int64_t{2}), Any(std::int64_t{3})}));
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  EXPECT_EQ(*sum->payload->value.Get<std::int64_t>(), 5);
}

// A capability callable that records what it received.
class Recorder final : public CapabilityCallable {
 public:
  // A default Status is a success, so a recorder fails only when given an error.
  explicit Recorder(CallableDesc d, base::Status fail = {}) : desc_(std::move(d)), fail_(std::move(fail)) {}
  CallableDesc Desc() const override { return desc_; }
  base::Result<Any> Invoke(const invoke::RunContext&, const Any& input) const override {
    // Recorded before the failure test, so `last` is set even when the call is told to fail.
    last = input;
    if (!fail_) return base::Fail(fail_.error());
    return Any(std::string("done"));
  }
  // Mutable because Invoke is const; the test reads it after the call, on the same thread.
  mutable Any last;

 private:
  CallableDesc desc_;
  base::Status fail_;
};

TEST(CapabilityAdapterTest, NamingInputAndFailures) {
  CallableDesc two{.name = "read",
                   .parameters = {{"a", Scalar("string")}, {"b", Scalar("long")}},
                   .returns = {Scalar("string")},
                   .mode = "unary"};
  auto recorder = std::make_shared<Recorder>(two);
  auto adapter = NewCapabilityExecutableAdapter("files", recorder);
  ASSERT_TRUE(adapter.has_value()) << adapter.error().Text();
  // The recorder still calls itself "read"; the prefix exists only in the adapter's copy of the
  // descriptor.
  EXPECT_EQ((*adapter)->Callable().name, "files.read");
  auto out = (*adapter)->Invoke(Request("files.read", {Any(std::string("p")), Any(std::int64_t{2})}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  // Two arguments must arrive as one list. A single argument would arrive bare, and this Get would
  // then find no list.
  const auto* list = recorder->last.Get<std::vector<Any>>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].Get<std::string>(), "p");

  // A plain error without any code of its own, so the code, category and path expected below are
  // the ones the adapter supplies.
  auto failing = NewCapabilityExecutableAdapter(
      "files", std::make_shared<Recorder>(TextCallable("write"), base::Fail(base::Error("disk full"))));
  auto failed = (*failing)->Invoke(Request("files.write", {Any(std::string("p"))}));
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  ASSERT_TRUE(failed->result.error.has_value());
  EXPECT_EQ(failed->result.error->message, "disk full");
  EXPECT_EQ(failed->result.error->diagnostic_code, "native_call_failed");
  EXPECT_EQ(failed->result.error->category, "host");
  EXPECT_EQ(failed->result.error->path, "binding/capability/invoke");

  // Needs no streaming types, unlike the descriptor in ConstructionRules: the capability factory
  // looks at the mode without validating the descriptor first.
  CallableDesc streaming{.name = "tail", .mode = "streaming"};
  struct Case {
    std::string capability;
    std::shared_ptr<const CapabilityCallable> callable;
    const char* error;
  };
  // Listed in the order the factory checks, each case passing the checks before its own. The
  // recorder with a default descriptor, for example, has a capability name and a callable but no
  // callable name.
  const Case cases[] = {
      {"", recorder, "capability name cannot be empty"},
      {"files", nullptr, "capability \"files\" requires callable"},
      {"files", std::make_shared<Recorder>(CallableDesc{}), "capability \"files\" callable name cannot be empty"},
      {"files", std::make_shared<Recorder>(streaming), "capability \"files\" callable \"tail\" must be unary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = NewCapabilityExecutableAdapter(c.capability, c.callable);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zarvo::binding::adapter_test
