// Calls between two actors of one container: a request and answers that
// the codec would give back unchanged are handed over as they are, and the
// caller gets the same answers as when they were encoded.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "wendrel/app/system_msg.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/codec/codec.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/schema/set.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors

// Resolves schema ids through the container's set, known once it is made.
class SetResolver final : public schema::SchemaResolver {
 public:
  void Use(std::shared_ptr<schema::Set> set) {
    std::lock_guard lk(mu_);
    set_ = std::move(set);
  }
  std::optional<zs::ObjectDesc> LookupObject(schema::SchemaID id) const override {
    std::shared_ptr<schema::Set> set = Set();
    return set ? set->LookupObject(id) : std::nullopt;
  }
  std::optional<zs::TypeDesc> LookupSchema(schema::SchemaID id) const override {
    std::shared_ptr<schema::Set> set = Set();
    return set ? set->LookupSchema(id) : std::nullopt;
  }

 private:
  std::shared_ptr<schema::Set> Set() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  mutable std::mutex mu_;
  std::shared_ptr<schema::Set> set_;  // guarded by mu_
};

// The container's codec, counting every encode and decode.
class CountingCodec final : public codec::EncodingAwareCodec {
 public:
  explicit CountingCodec(std::shared_ptr<const schema::SchemaResolver> resolver)
      : inner_(codec::NewMulti(std::move(resolver))) {}

  zb::Result<zs::Any> Decode(const zs::TypeDesc& desc, std::string_view bytes) const override {
    ++decodes;
    return inner_->Decode(desc, bytes);
  }
  zb::Result<zs::Any> DecodeByID(std::uint64_t id, message::Encoding e, std::string_view bytes) const override {
    ++decodes;
    return inner_->DecodeByID(id, e, bytes);
  }
  zb::Status DecodeByIDInto(std::uint64_t id, message::Encoding e, std::string_view bytes,
                            codec::TargetRef target) const override {
    ++decodes;
    return inner_->DecodeByIDInto(id, e, bytes, target);
  }
  zb::Result<std::string> Encode(const zs::TypeDesc& desc, codec::ValueRef value) const override {
    ++encodes;
    return inner_->Encode(desc, value);
  }
  zb::Result<std::string> EncodeAs(const zs::TypeDesc& desc, codec::ValueRef value,
                                   message::Encoding e) const override {
    ++encodes;
    return inner_->EncodeAs(desc, value, e);
  }
  message::Encoding Encoding() const override { return inner_->Encoding(); }

  int Uses() const { return encodes.load() + decodes.load(); }
  void Reset() {
    encodes = 0;
    decodes = 0;
  }

  mutable std::atomic<int> encodes{0};
  mutable std::atomic<int> decodes{0};

 private:
  const std::shared_ptr<codec::EncodingAwareCodec> inner_;
};

// A greeting with a dynamic part, which the codec turns into its JSON form.
struct Loose {
  std::string Name;
  zs::Any Extra;
};
ZARVO_RECORD(Loose, "apptest", ZARVO_FIELD(Name, "Name", R"(json:"name")"),
             ZARVO_FIELD(Extra, "Extra", R"(json:"extra")"));

// A request that carries bytes.
struct Blob {
  std::string Name;
  zs::Bytes Data;
};
ZARVO_RECORD(Blob, "apptest", ZARVO_FIELD(Name, "Name", R"(json:"name")"), ZARVO_FIELD(Data, "Data", R"(json:"data")"));

// Where the last "h.where" request kept its bytes.
std::atomic<const void*> last_bytes_at{nullptr};

actor::Props Callee(std::shared_ptr<Journal> journal) {
  return Scripted("h", journal, [](ScriptedActor& a) {
    a.on_start = [](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "h.where", [](actor::PureContextPtr, Blob b) -> zb::Result<Greeting> {
        last_bytes_at = b.Data.data();
        return Greeting{b.Name};
      });
      MustRegister(ctx, "h.greet", [](actor::PureContextPtr, Greeting g) -> zb::Result<Greeting> {
        return Greeting{"hello " + g.Name};
      });
      MustRegister(ctx, "h.store", [](actor::PureContextPtr, Blob b) -> zb::Result<Greeting> {
        return Greeting{fmt::format("{} {}", b.Name, b.Data.size())};
      });
      MustRegister(ctx, "h.fail", [](actor::PureContextPtr, Greeting g) -> zb::Result<Greeting> {
        return zb::Fail(zb::Error("no " + g.Name));
      });
      MustRegister(ctx, "h.feed",
                   [](actor::PureContextPtr, Greeting g, actor::EmitterPtr out) -> zb::Status {
                     for (int i = 0; i < 3; ++i) {
                       if (zb::Status st = out->Send(Greeting{fmt::format("{} {}", g.Name, i)}); !st) return st;
                     }
                     return {};
                   },
                   {actor::Streaming<Greeting>()});
      MustRegister(ctx, "h.loose", [](actor::PureContextPtr, Greeting g) -> zb::Result<Loose> {
        return Loose{g.Name, zs::Any(Greeting{"inner"})};
      });
      return zb::Status();
    };
  });
}

// Where the last "r.relay" request to "h.where" had its bytes as it left.
std::atomic<const void*> sent_bytes_at{nullptr};

// Sends "h.where" a request of its own to the actor whose id it is given,
// giving the request up as it sends it.
actor::Props Relay(std::shared_ptr<Journal> journal) {
  return Scripted("r", journal, [](ScriptedActor& a) {
    a.on_start = [](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "r.relay", [](actor::PureContextPtr c, Greeting to) -> zb::Result<Greeting> {
        zb::Result<id::ActorID> id = id::Parse(to.Name);
        if (!id) return zb::Fail(id.error());
        actor::RefPtr callee = c->LookupID(*id);
        if (!callee) return zb::Fail(zb::Error("no callee"));
        zs::Any request(Blob{"relayed", zs::Bytes(std::string(1000, 'r'))});
        sent_bytes_at = request.Get<Blob>()->Data.data();
        zb::Result<actor::CallPtr> call = callee->Invoke(c->Lifecycle(), "h.where", std::move(request));
        if (!call) return zb::Fail(call.error());
        zb::Result<zs::Any> got = (*call)->Final(c->Lifecycle());
        if (!got) return zb::Fail(got.error());
        return *got->Get<Greeting>();
      });
      return zb::Status();
    };
  });
}

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto resolver = std::make_shared<SetResolver>();
    codec_ = std::make_shared<CountingCodec>(resolver);
    zb::Result<std::shared_ptr<App>> made =
        New({WithNamespace("qn"), WithFakeGateway(), [codec = codec_](Config& c) { c.codec = codec; }});
    ASSERT_TRUE(made) << made.error().Text();
    app_ = *made;
    resolver->Use(app_->Schemas());
    run_ = std::make_unique<Running>(app_);
    ASSERT_TRUE(app_->GatewayServer()->Ready().WaitFor(kSafety));
    callee_ = *app_->Spawn(Callee(std::make_shared<Journal>()), "h");
    caller_ = *app_->SpawnGatewaySession("s1");
    // The callee registers its handlers as it starts.
    ASSERT_TRUE(Eventually([&] { return app_->HandlerTableFor(callee_)->Desc("h.loose").has_value(); }));
    codec_->Reset();
  }
  void TearDown() override {
    caller_.reset();
    callee_.reset();
    run_.reset();
  }

  actor::CallPtr Call(std::string_view call_id, zs::Any payload, actor::RefPtr target = nullptr) {
    return app_->InvokeAsCaller(caller_, target ? target : callee_, call_id, payload);
  }

  std::shared_ptr<CountingCodec> codec_;
  std::shared_ptr<App> app_;
  std::unique_ptr<Running> run_;
  actor::RefPtr callee_;
  actor::RefPtr caller_;
};

std::string GreetingOf(const zb::Result<zs::Any>& v) {
  if (!v) return "error: " + v.error().Text();
  const Greeting* g = v->Get<Greeting>();
  return g ? g->Name : "not a greeting";
}

TEST_F(HandoverTest, ARequestWithBytesAndItsAnswerTravelWithoutTheCodec) {
  EXPECT_EQ(
      GreetingOf(Call("h.store", Blob{"pkg", zs::Bytes(std::string(1000, 'z'))})->Final(concurrency::Background())),
      "pkg 1000");
  EXPECT_EQ(codec_->Uses(), 0);
}

// A request its sender gave up reaches the actor as it was sent, its bytes
// where they were; one the sender keeps is copied.
TEST_F(HandoverTest, AGivenUpRequestIsMovedToTheActorAndAKeptOneCopied) {
  std::shared_ptr<AppImpl> impl = Impl(app_);
  zs::Any kept(Blob{"kept", zs::Bytes(std::string(1000, 'k'))});
  EXPECT_EQ(
      GreetingOf(impl->InvokeAs(nullptr, caller_, callee_, "h.where", kept, {})->Final(concurrency::Background())),
      "kept");
  EXPECT_NE(last_bytes_at.load(), kept.Get<Blob>()->Data.data());
  EXPECT_EQ(kept.Get<Blob>()->Data.size(), 1000u);

  zs::Any given(Blob{"given", zs::Bytes(std::string(1000, 'g'))});
  const void* given_at = given.Get<Blob>()->Data.data();
  EXPECT_EQ(
      GreetingOf(
          impl->InvokeAs(nullptr, caller_, callee_, "h.where", std::move(given), {})->Final(concurrency::Background())),
      "given");
  EXPECT_EQ(last_bytes_at.load(), given_at);
  EXPECT_EQ(codec_->Uses(), 0);

  // So too between two actors, through the reference a context hands out.
  actor::RefPtr relay = *app_->Spawn(Relay(std::make_shared<Journal>()), "r");
  ASSERT_TRUE(Eventually([&] { return app_->HandlerTableFor(relay)->Desc("r.relay").has_value(); }));
  EXPECT_EQ(GreetingOf(Call("r.relay", Greeting{callee_->ID().String()}, relay)->Final(concurrency::Background())),
            "relayed");
  EXPECT_EQ(last_bytes_at.load(), sent_bytes_at.load());
}

// A small request costs its sender as much to copy as to encode: it is
// encoded, and its answer still travels as it is.
TEST_F(HandoverTest, ASmallRequestIsEncodedAndItsAnswerNot) {
  EXPECT_EQ(GreetingOf(Call("h.greet", Greeting{"ada"})->Final(concurrency::Background())), "hello ada");
  EXPECT_EQ(codec_->encodes.load(), 1);
  EXPECT_EQ(codec_->decodes.load(), 0);
}

TEST_F(HandoverTest, StreamChunksTravelWithoutTheCodec) {
  actor::CallPtr stream = Call("h.feed", Greeting{"n"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GreetingOf(stream->Next(concurrency::Background())), fmt::format("n {}", i));
  zb::Result<zs::Any> end = stream->Next(concurrency::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(zb::kEOF));
  EXPECT_EQ(codec_->encodes.load(), 1);  // the request
  EXPECT_EQ(codec_->decodes.load(), 0);
}

TEST_F(HandoverTest, AHandlerErrorReadsAsBefore) {
  EXPECT_EQ(GreetingOf(Call("h.fail", Greeting{"luck"})->Final(concurrency::Background())),
            "error: wendrel.handler.error: no luck");
}

// A reader of the answer's bytes gets them as the encoded answer had them.
TEST_F(HandoverTest, TheAnswersBytesAreEncodedWhenRead) {
  EXPECT_EQ(*Call("h.greet", Greeting{"ada"})->RecvRaw(), R"({"name":"hello ada"})");
  EXPECT_EQ(codec_->encodes.load(), 2);  // the request, then the answer as it is read
  EXPECT_EQ(codec_->decodes.load(), 0);
}

// An answer whose dynamic part the codec turns into its JSON form goes
// through the codec, and reads as it always did.
TEST_F(HandoverTest, AnAnswerTheCodecWouldChangeIsEncoded) {
  zb::Result<zs::Any> v = Call("h.loose", Greeting{"ada"})->Final(concurrency::Background());
  ASSERT_TRUE(v) << v.error().Text();
  const Loose* loose = v->Get<Loose>();
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->Name, "ada");
  EXPECT_FALSE(loose->Extra.Is<Greeting>()) << "a dynamic value reads as decoded JSON, not as the sender's record";
  EXPECT_GE(codec_->encodes.load(), 1);
  EXPECT_GE(codec_->decodes.load(), 1);
}

// A request handed over for an actor that is not here after all leaves
// with the bytes it would have been sent with.
TEST(HandoverLeavingTest, AHandedRequestLeavesEncoded) {
  auto remote = std::make_shared<RecordingTransport>();
  Booted b({WithRemoteTransport(remote)});
  actor::RefPtr h = *b.app->Spawn(Callee(std::make_shared<Journal>()), "h");
  ASSERT_TRUE(Eventually([&] { return b.app->HandlerTableFor(h)->Desc("h.greet").has_value(); }));
  auto impl = Impl(b.app);

  actor::Envelope env;
  env.Frame.Kind = message::FrameKind::kCall;
  env.Frame.To = h->ID();
  env.Frame.CorID = 5;
  env.Frame.CallID = "h.greet";
  env.Frame.PayloadMode = message::PayloadMode::kValue;
  env.Frame.SchemaID = impl->GetCell(h->ID())->Handlers()->Lookup("h.greet")->RequestSchemaID;
  env.Payload = zs::Any(Greeting{"rx"});
  const std::uint64_t request_schema = env.Frame.SchemaID;
  ASSERT_TRUE(impl->Deliver(std::make_shared<SysRef>(*id::Parse("00000000000000070000000000000099")), std::move(env)));

  std::optional<message::Frame> sent =
      remote->Await([](const message::Frame& f) { return f.Kind == message::FrameKind::kCall && f.CorID == 5; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->PayloadMode, message::PayloadMode::kRaw);
  EXPECT_EQ(sent->Encoding, message::Encoding::kJSON);
  EXPECT_EQ(sent->SchemaID, request_schema);
  EXPECT_EQ(sent->Body, R"({"name":"rx"})");
}

}  // namespace
}  // namespace wendrel::app
