/*
 * Runs the routing rules against a real handler table, schema set and codec. The fixture registers
 * handlers whose signatures stand for the kinds of callable the rules tell apart, and the tests
 * turn a call id into a CallableMeta and pass that to the function under test. The handlers are
 * looked up but not invoked, so their bodies are placeholders. The header tests and the stream
 * test need no fixture, as they work on plain maps and on a stream that counts its cancels.
 */
#include "wendrel/app/routing.h"

#include <gtest/gtest.h>

#include "wendrel/actor/context.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/internal/handler/signature.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/schema/set.h"

namespace wendrel::app {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using message::Encoding;
using message::PayloadMode;

using testing::Greeting;

class RoutingTest : public ::testing::Test {
 protected:
  // Table and codec are built over the same schema set, so the request schema ids given out at
  // registration are ones the codec can work with.
  void SetUp() override {
    set_ = *schema::New("qn");
    table_ = internal::handler::NewTableWithSchema(internal::handler::NewSetRegistrar(set_));
    codec_ = codec::NewMulti(set_);
    ASSERT_TRUE(
        table_->Register("t.greet", [](actor::PureContextPtr, Greeting g) -> zb::Result<Greeting> { return g; }));
    ASSERT_TRUE(table_->Register("t.bare", [](actor::PureContextPtr) -> zb::Result<Greeting> { return Greeting{}; }));
    ASSERT_TRUE(table_->Register("t.note", [](actor::PureContextPtr, std::string) {}));
    // Returns no value but can still report an error, which is what separates it from t.note when
    // the call mode is chosen.
    ASSERT_TRUE(table_->Register("t.fail", [](actor::PureContextPtr) -> zb::Status { return {}; }));
    // The handler's result is a bare status; the Streaming option is what declares Greeting as its
    // chunk type.
    ASSERT_TRUE(table_->Register("t.feed", [](actor::PureContextPtr, actor::EmitterPtr) -> zb::Status { return {}; },
                                 {actor::Streaming<Greeting>()}));
  }

  // For an unregistered id such as t.none the defaults stand: found is false, the schema id is 0
  // and desc is null. Lookup is dereferenced only after Desc has found the same id.
  CallableMeta Meta(std::string_view call_id) const {
    CallableMeta meta;
    if (auto desc = table_->Desc(call_id)) {
      meta.found = true;
      meta.desc = std::make_shared<const zs::CallableDesc>(*desc);
      meta.request_schema_id = table_->Lookup(call_id)->RequestSchemaID;
    }
    return meta;
  }

  std::shared_ptr<schema::Set> set_;
  internal::handler::TablePtr table_;
  std::shared_ptr<codec::EncodingAwareCodec> codec_;
};

TEST_F(RoutingTest, PayloadRules) {
  const std::uint64_t greet_id = Meta("t.greet").request_schema_id;
  // At 128 or more the id cannot coincide with the 0, 12 and 13 expected by the value mode cases,
  // so a mix-up would show.
  ASSERT_GE(greet_id, 128u);
  const std::string tbc =
      *codec::NewBinary(set_)->Encode(Meta("t.greet").desc->parameters[0].type, codec::Ref(Greeting{"ada"}));
  // Without this prefix the first case would exercise the rule for other bytes instead of the raw
  // one.
  ASSERT_TRUE(tbc.starts_with("TBC"));
  struct Case {
    std::string name;
    zs::Any payload;
    std::string call_id;
    PayloadMode mode;
    Encoding encoding;
    std::uint64_t schema_id;
    std::string body;
    // Whether the payload also travels as a value. It is false for both raw cases and for the nil
    // payload, which has nothing to keep.
    bool keeps_value;
  };
  // The same encoded bytes go raw only where a parameter can receive them; t.bare and t.none get
  // them as a plain value with id 13. "TBC" alone has length 3, which is not longer than 3, so it
  // too counts as other bytes.
  const std::vector<Case> cases = {
      {"tbc bytes, call with a parameter", zs::Bytes(tbc), "t.greet", PayloadMode::kRaw, Encoding::kBinary, greet_id,
       tbc, false},
      {"tbc bytes, call without parameters", zs::Bytes(tbc), "t.bare", PayloadMode::kValue, Encoding::kNone, 13, tbc,
       true},
      {"tbc bytes, unknown call", zs::Bytes(tbc), "t.none", PayloadMode::kValue, Encoding::kNone, 13, tbc, true},
      {"just the magic", zs::Bytes("TBC"), "t.greet", PayloadMode::kValue, Encoding::kNone, 13, "TBC", true},
      {"text", std::string("hi"), "t.greet", PayloadMode::kValue, Encoding::kNone, 12, "hi", true},
      {"record, described", Greeting{"ada"}, "t.greet", PayloadMode::kRaw, Encoding::kJSON, greet_id,
       R"({"name":"ada"})", false},
      {"record, no parameters", Greeting{"ada"}, "t.bare", PayloadMode::kValue, Encoding::kNone, 0, "", true},
      {"record, unknown call", Greeting{"ada"}, "t.none", PayloadMode::kValue, Encoding::kNone, 0, "", true},
      {"nothing", zs::Any(), "t.greet", PayloadMode::kValue, Encoding::kNone, 0, "", false},
  };
  for (const Case& c : cases) {
    EncodedPayload got = EncodePayload(c.payload, Meta(c.call_id), codec_.get());
    EXPECT_EQ(got.mode, c.mode) << c.name;
    EXPECT_EQ(got.encoding, c.encoding) << c.name;
    EXPECT_EQ(got.schema_id, c.schema_id) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(!got.value.IsNil(), c.keeps_value) << c.name;
  }
  // Without a codec a record goes over as it is.
  EXPECT_EQ(EncodePayload(Greeting{"ada"}, Meta("t.greet"), nullptr).mode, PayloadMode::kValue);
}

// t.none has no description and falls back to unary, the same answer as for an ordinary described
// call.
TEST_F(RoutingTest, CallModes) {
  EXPECT_EQ(CallModeOf(Meta("t.greet")), "unary");
  EXPECT_EQ(CallModeOf(Meta("t.fail")), "unary");
  EXPECT_EQ(CallModeOf(Meta("t.note")), "tell");
  EXPECT_EQ(CallModeOf(Meta("t.feed")), "stream");
  EXPECT_EQ(CallModeOf(Meta("t.none")), "unary");
}

TEST_F(RoutingTest, ReplyTypes) {
  auto reply_type_of = [&](std::string_view call_id) {
    internal::handler::InvokerPtr invoker = table_->Lookup(call_id);
    return ReplyTypeOf(invoker->ChunkType, invoker->Fn);
  };
  EXPECT_EQ(reply_type_of("t.greet"), zs::TypeOf<Greeting>());
  EXPECT_EQ(reply_type_of("t.feed"), zs::TypeOf<Greeting>());
  EXPECT_EQ(reply_type_of("t.fail"), nullptr);
  // Registered here and not in the fixture, to show that a shared_ptr result is followed to the
  // record it refers to.
  ASSERT_TRUE(table_->Register("t.ptr", [](actor::PureContextPtr) -> std::shared_ptr<Greeting> {
    return std::make_shared<Greeting>(Greeting{"p"});
  }));
  EXPECT_EQ(reply_type_of("t.ptr"), zs::TypeOf<Greeting>());

  invoke::TypedDecode decode = TypedDecodeFor(zs::TypeOf<Greeting>());
  std::optional<zs::Any> value =
      decode(*codec_, Meta("t.greet").request_schema_id, Encoding::kJSON, R"({"name":"bo"})");
  ASSERT_TRUE(value);
  // A non-null Get shows that the reply was decoded into the native record itself and not into
  // some generic form.
  ASSERT_NE(value->Get<Greeting>(), nullptr);
  EXPECT_EQ(value->Get<Greeting>()->Name, "bo");
  EXPECT_FALSE(TypedDecodeFor(nullptr));
}

TEST(CallerRoleTest, AddedOnlyWhenAbsentAndKnown) {
  using H = std::vector<message::Headers>;
  // A role key with an empty value still counts as present, so injecting "system" has to leave
  // these maps alone.
  const message::Headers role_empty = {{"wendrel.caller_role", ""}};
  const message::Headers other = {{"x", "1"}};
  struct Case {
    H in;
    std::string role;
    H want;
  };
  const std::vector<Case> cases = {
      {{other}, "system", {other, {{"wendrel.caller_role", "system"}}}},
      {{other, role_empty}, "system", {other, role_empty}},
      {{other}, "", {other}},
      {{}, "user", {{{"wendrel.caller_role", "user"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(InjectCallerRole(c.in, c.role), c.want);
}

// Covers both properties of the one-pass merge: a role given by the caller wins over the injected
// one, and the later map wins for other keys. With x=2 before x=1 the result is 1; in the opposite
// order it is 2.
TEST(CallerRoleTest, MergedInOneMapAsInjectedThenMerged) {
  using H = std::vector<message::Headers>;
  const message::Headers role_empty = {{"wendrel.caller_role", ""}};
  const message::Headers role_agent = {{"wendrel.caller_role", "agent"}, {"x", "2"}};
  const message::Headers other = {{"x", "1"}};
  struct Case {
    H in;
    std::string role;
    message::Headers want;
  };
  const std::vector<Case> cases = {
      {{}, "", {}},
      {{}, "user", {{"wendrel.caller_role", "user"}}},
      {{other}, "", other},
      {{other}, "system", {{"wendrel.caller_role", "system"}, {"x", "1"}}},
      {{other, role_empty}, "system", {{"wendrel.caller_role", ""}, {"x", "1"}}},
      {{role_agent, other}, "system", {{"wendrel.caller_role", "agent"}, {"x", "1"}}},
      {{other, role_agent}, "", {{"wendrel.caller_role", "agent"}, {"x", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeWithCallerRole(c.in, c.role), c.want) << c.role;
    // Ties the shortcut to its definition, so that a change to either side alone fails here.
    EXPECT_EQ(MergeWithCallerRole(c.in, c.role), MergeHeaders(InjectCallerRole(c.in, c.role))) << c.role;
  }
}

// Has no data: both reads report the end at once, and what the test observes is the number of
// cancels.
class CountingStream final : public invoke::CancelableStream {
 public:
  zb::Status Close() override { return {}; }
  zb::Result<zs::Any> Recv() override { return zb::Fail(zb::kEOF); }
  zb::Result<std::string> RecvRaw() override { return zb::Fail(zb::kEOF); }
  zb::Status Cancel() override {
    ++cancels;
    return {};
  }
  int cancels = 0;
};

TEST(CancellingStreamTest, SendsOneCancelFrameHoweverOftenCancelled) {
  auto inner = std::make_shared<CountingStream>();
  int sent = 0;
  // Starts at -1 so that a send that did not happen differs from one that came before the inner
  // cancel, which would record 0.
  int cancels_when_sent = -1;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  // The sending function becomes the sole owner of `held`, which lets `watch` tell when that
  // function is destroyed.
  std::shared_ptr<CancellingStream> stream = NewCancellingStream(inner, [&, held = std::move(held)] {
    ++sent;
    cancels_when_sent = inner->cancels;
  });
  EXPECT_TRUE(stream->Close());
  EXPECT_EQ(sent, 0);  // closing only stops reading
  EXPECT_TRUE(stream->Cancel());
  EXPECT_TRUE(stream->Cancel());
  EXPECT_EQ(sent, 1);
  // The second Cancel still reaches the inner stream; the once flag covers the sending alone.
  EXPECT_EQ(inner->cancels, 2);
  // The callee hears of it only once the stream reads as cancelled, so an
  // end it sends in answer cannot pass for a normal one.
  EXPECT_EQ(cancels_when_sent, 1);
  // The stream is still alive here, so the release comes from dropping the function after its run
  // and not from the stream's destruction.
  EXPECT_TRUE(watch.expired()) << "what the sending needed outlived the send";
}

TEST(MergeHeadersTest, LaterMapWins) {
  EXPECT_EQ(MergeHeaders({{{"a", "1"}, {"b", "1"}}, {{"a", "2"}}}), (message::Headers{{"a", "2"}, {"b", "1"}}));
}

}  // namespace
}  // namespace wendrel::app
