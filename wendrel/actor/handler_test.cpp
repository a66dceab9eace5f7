/*
 * Checks that a handler made from a plain function, a lambda or an erased function describes
 * itself correctly and passes arguments, results, errors and exceptions through unchanged. The
 * tests build small handlers over two described records and run them through Call, once also
 * through CallInto, without an actor engine behind them. Many pass a null context, which works
 * because those lambdas never touch it. Argument vectors are built fresh for each call that takes
 * a payload by value, since such a call may move the payload out.
 */
#include "wendrel/actor/handler.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/testing/mock_context.h"

namespace wendrel::actor {
namespace {

using ::testing::_;
using testing::MockContext;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::schema::Any;
using zarvo::schema::ErrorType;
using zarvo::schema::NativeType;
using zarvo::schema::TypeOf;

struct EchoReq {
  std::string Text;
};
// The second argument becomes the prefix of the type's written name, and the mismatch test expects
// exactly actor_test.EchoReq in its error text.
ZARVO_RECORD(EchoReq, "actor_test", ZARVO_FIELD(Text, "Text", R"(json:"text")"));

struct EchoResp {
  std::string Text;
  zarvo::schema::Int Count;
};
ZARVO_RECORD(EchoResp, "actor_test", ZARVO_FIELD(Text, "Text", ""), ZARVO_FIELD(Count, "Count", ""));

// A PureContext that is not a Context, as a stateless call could receive.
class OnlyPure : public PureContext {
  // These overrides are private, which does not matter because handlers reach them through
  // PureContext. AsContext is not among them; the stateful handler test relies on the inherited
  // one giving null.
  zarvo::base::Status After(concurrency::Duration, std::string_view, const Any&) override { return {}; }
  // Echo puts this id in front of its reply, so the value is part of the text that the call test
  // expects.
  std::string CallID() override { return "echo.say"; }
  RefPtr Caller() override { return nullptr; }
  std::vector<RefPtr> Children() override { return {}; }
  ClockPtr Clock() override { return RealClock(); }
  CodecPtr Codec() override { return nullptr; }
  Status Destroy(const RefPtr&) override { return {}; }
  concurrency::Signal Done() override { return concurrency::Signal::Never(); }
  Status EmitEvent(std::string_view, const Any&) override { return {}; }
  int EventSubscriberCount(std::string_view) override { return 0; }
  bool HasEventSubscribers(std::string_view) override { return false; }
  id::Identity Identity() override { return {}; }
  concurrency::ContextPtr Lifecycle() override { return concurrency::Background(); }
  LoggerPtr Logger() override { return nullptr; }
  RefPtr LookupID(const id::ActorID&) override { return nullptr; }
  RefPtr LookupService(std::string_view) override { return nullptr; }
  std::string Namespace() override { return ""; }
  id::ActorID NewID() override { return {}; }
  RefPtr Parent() override { return nullptr; }
  PlannerPtr Planner() override { return nullptr; }
  RegistryPtr Resources() override { return nullptr; }
  RefPtr Root() override { return nullptr; }
  ReaderPtr Schemas() override { return nullptr; }
  RefPtr Self() override { return nullptr; }
  Result<RefPtr> Spawn(const Props&, std::string_view) override { return nullptr; }
  Status Stop(const RefPtr&) override { return {}; }
  void Unwatch(const RefPtr&) override {}
  Status Watch(const RefPtr&, std::vector<WatchKind>) override { return {}; }
};

// Keeps a copy of every value sent, in order, so that a test can count and read them afterwards.
// Send never fails here.
class NullEmitter : public Emitter {
 public:
  concurrency::Signal Done() override { return concurrency::Signal::Never(); }
  Status Send(const Any& value) override {
    sent.push_back(value);
    return {};
  }
  std::vector<Any> sent;
};

// Dereferences ctx without a test, so a call to this function needs a real context, unlike the
// lambdas below that are run with null.
Result<EchoResp> Echo(PureContextPtr ctx, const EchoReq& req) { return EchoResp{ctx->CallID() + ": " + req.Text, 1}; }

TEST(Handler, RecordsTheShapeOfTheFunction) {
  struct Case {
    std::string name;
    Handler handler;
    HandlerMode mode;
    std::vector<HandlerParam> params;
    std::vector<const NativeType*> results;
    bool streaming;
  };
  // Parameters compare by descriptor pointer, so these expectations rely on TypeOf giving the same
  // pointer for a type each time. A default HandlerParam has a null type and therefore stands for
  // the emitter.
  const HandlerParam req{TypeOf<EchoReq>()};
  const HandlerParam emitter{};
  // By-value and const-reference payloads are expected to record the same type. For results, a
  // Result<T> lists the value type and then the error type, a Status lists the error type alone,
  // and a void function lists nothing.
  const std::vector<Case> cases{
      {"context only", [](ContextPtr) {}, kStateful, {}, {}, false},
      {"function pointer", &Echo, kStateless, {req}, {TypeOf<EchoResp>(), ErrorType()}, false},
      {"status", [](const ContextPtr&, EchoReq) { return Status(); }, kStateful, {req}, {ErrorType()}, false},
      {"plain value",
       [](PureContextPtr, std::string, std::int64_t) { return EchoResp{}; },
       kStateless,
       {HandlerParam{TypeOf<std::string>()}, HandlerParam{TypeOf<std::int64_t>()}},
       {TypeOf<EchoResp>()},
       false},
      {"emitter first",
       [](ContextPtr, EmitterPtr, const EchoReq&) { return Status(); },
       kStateful,
       {emitter, req},
       {ErrorType()},
       true},
      {"emitter only", [](PureContextPtr, const EmitterPtr&) {}, kStateless, {emitter}, {}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.handler) << c.name;
    EXPECT_EQ(c.handler.Mode(), c.mode) << c.name;
    // The spans are copied into vectors because std::span has no equality operator.
    EXPECT_EQ(std::vector<HandlerParam>(c.handler.Params().begin(), c.handler.Params().end()), c.params) << c.name;
    EXPECT_EQ(std::vector<const NativeType*>(c.handler.Results().begin(), c.handler.Results().end()), c.results)
        << c.name;
    EXPECT_EQ(c.handler.Streaming(), c.streaming) << c.name;
  }
}

TEST(Handler, CallPassesArgumentsAndReturnsTheValue) {
  const Handler handler(&Echo);
  // One entry for the one parameter after the context; the context itself is not counted in the
  // arguments.
  std::vector<Any> args{EchoReq{"hello"}};
  Result<Any> out = handler.Call(std::make_shared<OnlyPure>(), args, nullptr);
  ASSERT_TRUE(out) << out.error().Text();
  const EchoResp* resp = out->Get<EchoResp>();
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Text, "echo.say: hello");
}

TEST(Handler, ErrorResultsComeBackAsTheError) {
  const zarvo::base::Error busy("busy");
  const Handler unary([&](PureContextPtr, EchoReq) -> Result<EchoResp> { return std::unexpected(busy); });
  std::vector<Any> args{EchoReq{}};
  auto out = unary.Call(nullptr, args, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(busy));

  const Handler status([&](ContextPtr) -> Status { return std::unexpected(busy); });
  // An empty span matches a handler whose only parameter is the context, and the null context
  // arrives as an empty ContextPtr.
  auto st = status.Call(nullptr, {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(busy));
  // Nothing and a successful Status give no value.
  const Handler none([](ContextPtr) {});
  // Call starts with a nil Any and a void function never writes to it, so success with nil means
  // that there was no value.
  auto nil = none.Call(nullptr, {}, nullptr);
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->IsNil());
}

// Every result shape, typed or erased, leaves the same value through Call
// and CallInto: a described value held as itself, an Any result unwrapped,
// nothing as nil.
TEST(Handler, ValueResultsReachCallAndCallIntoAlike) {
  // Reads args[0] without a null test because CallInto has already matched its type against the
  // declared parameter. The added exclamation mark shows that the result came from this function.
  const Handler::Fn erased_fn = [](const PureContextPtr&, std::span<Any> args, const EmitterPtr&) -> Result<Any> {
    return Any(args[0].Get<EchoReq>()->Text + "!");
  };
  struct Case {
    std::string name;
    Handler handler;
    Any want;  // nil: no value
  };
  const std::vector<Case> cases = {
      {"value", [](PureContextPtr, EchoReq r) { return r.Text; }, std::string("hi")},
      {"result of value", [](PureContextPtr, EchoReq r) -> Result<std::string> { return r.Text; }, std::string("hi")},
      {"any", [](PureContextPtr, EchoReq r) -> Any { return r.Text; }, std::string("hi")},
      {"result of any", [](PureContextPtr, EchoReq r) -> Result<Any> { return Any(r.Text); }, std::string("hi")},
      {"status", [](PureContextPtr, EchoReq) -> Status { return {}; }, Any()},
      {"nothing", [](PureContextPtr, const EchoReq&) {}, Any()},
      {"erased", Handler(kStateless, {HandlerParam{TypeOf<EchoReq>()}}, {TypeOf<std::string>()}, erased_fn),
       std::string("hi!")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Any> args{EchoReq{"hi"}};
    Result<Any> out = c.handler.Call(nullptr, args, nullptr);
    ASSERT_TRUE(out) << out.error().Text();
    // A second vector is needed because by-value handlers move the request out of the first, which
    // would leave its text unspecified for CallInto.
    std::vector<Any> again{EchoReq{"hi"}};
    Any value;
    ASSERT_TRUE(c.handler.CallInto(nullptr, again, nullptr, value));
    for (const Any* got : {&*out, &value}) {
      EXPECT_EQ(got->Type(), c.want.Type()) << got->TypeName();
      // The nil cases hold no string to dereference. A type mismatch has already been reported by
      // the check above, which does not stop the test, so the guard also avoids a null dereference
      // then.
      if (c.want.Is<std::string>() && got->Is<std::string>()) {
        EXPECT_EQ(*got->Get<std::string>(), *c.want.Get<std::string>());
      }
    }
  }
  // An erased handler without a function is empty.
  EXPECT_FALSE(Handler(kStateless, {}, {}, Handler::Fn()));
}

TEST(Handler, MismatchedArgumentsFailWithoutCallingTheFunction) {
  int calls = 0;
  const Handler handler([&](PureContextPtr, EchoReq, std::string) {
    ++calls;
    return std::string("ok");
  });
  // One entry against two parameters fails the size check, before any type is looked at.
  std::vector<Any> too_few{EchoReq{}};
  auto a = handler.Call(nullptr, too_few, nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "wendrel/actor: handler takes 2 arguments, got 1");

  // The count is right, so the type loop runs and stops at index 0; the equally wrong argument 1
  // is not mentioned in the error.
  std::vector<Any> swapped{std::string("x"), EchoReq{}};
  auto b = handler.Call(nullptr, swapped, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "wendrel/actor: handler argument 0 is string, want actor_test.EchoReq");

  // A nil Any does not match a payload type; only the emitter's position may be left nil.
  std::vector<Any> nil{Any(), std::string("x")};
  EXPECT_FALSE(handler.Call(nullptr, nil, nullptr));
  EXPECT_EQ(calls, 0);

  // A default handler has no representation, so the empty check must come before the parameters
  // are read.
  auto empty = Handler().Call(nullptr, {}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrEmptyHandler));
}

TEST(Handler, AnyParameterTakesAnAnyHoldingTheValue) {
  const Handler handler([](PureContextPtr, const Any& v) -> Any { return v; });
  std::vector<Any> args(1);
  // The value must be an Any inside an Any. Storing the string directly would give the entry the
  // type string and fail the check against the Any parameter. The handler sees the inner Any, and
  // its result comes back without another wrapper.
  args[0].Emplace<Any>(std::string("raw"));
  auto out = handler.Call(nullptr, args, nullptr);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Is<std::string>());
  EXPECT_EQ(*out->Get<std::string>(), "raw");
}

TEST(Handler, StatefulHandlerReceivesTheContextOnlyWhenItIsOne) {
  // Starts out non-null so that the last expectation can pass only if the handler really ran and
  // stored null.
  ContextPtr seen = std::make_shared<MockContext>();
  const Handler handler([&](ContextPtr ctx) { seen = ctx; });

  auto full = std::make_shared<MockContext>();
  ASSERT_TRUE(handler.Call(full, {}, nullptr));
  // The handler's pointer shares ownership with the one passed in and refers to the same object.
  EXPECT_EQ(seen, full);

  ASSERT_TRUE(handler.Call(std::make_shared<OnlyPure>(), {}, nullptr));
  EXPECT_EQ(seen, nullptr);
}

TEST(Handler, StreamingHandlerGetsTheEmitterAtItsPosition) {
  const Handler handler([](PureContextPtr, EmitterPtr out, const EchoReq& req) -> Status {
    for (int i = 0; i < 2; ++i) {
      if (auto st = out->Send(req.Text); !st) return st;
    }
    return {};
  });
  auto emitter = std::make_shared<NullEmitter>();
  // Entry 0 sits at the emitter's position and stays nil, because the emitter travels as a
  // separate argument. The request must still be at index 1 to line up with its parameter.
  std::vector<Any> args{Any(), EchoReq{"tick"}};
  ASSERT_TRUE(handler.Call(nullptr, args, emitter));
  ASSERT_EQ(emitter->sent.size(), 2u);
  EXPECT_EQ(*emitter->sent[1].Get<std::string>(), "tick");
}

TEST(Handler, FaultsPassThroughToTheCaller) {
  const Handler handler([](ContextPtr) -> Status { throw std::runtime_error("boom"); });
  // Neither Call nor the typed adapter catches anything, so the exception reaches the caller with
  // its own type instead of becoming an error result.
  EXPECT_THROW((void)handler.Call(nullptr, {}, nullptr), std::runtime_error);
}

TEST(Handler, ContextRegisterTakesAFunctionDirectly) {
  MockContext ctx;
  // The function pointer is converted to a Handler on the way in. Its mode is stateless because
  // Echo takes a PureContextPtr first.
  EXPECT_CALL(ctx, Register("echo.say", _, _)).WillOnce([](std::string_view, Handler h, const RegisterOptions& o) {
    EXPECT_EQ(h.Mode(), kStateless);
    EXPECT_EQ(ResolveVisibility(o), kVisibilityPublic);
    return Status();
  });
  EXPECT_TRUE(ctx.Register("echo.say", &Echo, {WithVisibility(kVisibilityPublic)}));
}

}  // namespace
}  // namespace wendrel::actor
