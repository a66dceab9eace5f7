/*
 * Registers small handlers in a table, runs them with hand-made call environments and checks the
 * frames that come out and what the hooks are told. Env binds the hooks to the sink that is
 * current at that moment, so a test wanting a clean record replaces sink_ before it calls Env.
 * Unary answers can be read as soon as Run returns; streams and later answers need a wait for the
 * end frame first. Calls that go on past their run are tested with hooks that keep cancel targets
 * and counts, and a fixture that hands the answer function out of the handler.
 */
#include "wendrel/internal/handler/run.h"

#include <chrono>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/testing/records.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/internal/handler/testing/func_hooks.h"
#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"

namespace wendrel::internal::handler {
namespace {

using actor::ContextPtr;
using actor::EmitterPtr;
using actor::Handler;
using actor::PureContextPtr;
using message::Encoding;
using message::Frame;
using message::FrameKind;
using message::PayloadMode;
using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;
namespace zs = zarvo::schema;
using actor::testing::TestChunk;
using actor::testing::TestReq;
using actor::testing::TestResp;

// A guard against a hang, not a timing expectation.
constexpr auto kLongWait = std::chrono::seconds(30);
// Env gives this id to its calls and Expected puts it into the wanted frames, so comparing whole
// frames also checks that answers carry the id of their call.
constexpr id::CorID kCor = 42;

// The reply sink a cell would supply, recording every frame it is handed.
class RecordingSink {
 public:
  static std::shared_ptr<RecordingSink> New() { return std::make_shared<RecordingSink>(); }

  // The function holds a share of the sink, so a call still running can answer after the test has
  // replaced sink_. It works on `self` alone; callers pass the sink they call this on.
  ReplyFunc Func(const std::shared_ptr<RecordingSink>& self) {
    return [self](Frame f) { self->Add(std::move(f)); };
  }
  // Returns a copy made under the lock, so frames that arrive later do not change what a test is
  // looking at.
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits for the frame that ends the call (end, or an error without end).
  bool WaitEnded() const { return ended_.WaitFor(kLongWait); }

 private:
  void Add(Frame f) {
    // The end frame is what wakes WaitEnded. A call answered by a lone error frame, such as an
    // undecodable request, does not, so its test reads Frames directly once Run has returned.
    const bool ends = f.Kind == FrameKind::kEnd;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    }
    // Comes after the frame is stored, so a test woken here sees the complete answer.
    if (ends) ended_.Notify();
  }
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  concurrency::Signal ended_;
};

// A cell-side fixture: a table over a schema set, the application codec and
// a recording sink.
class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    auto set = schema::New("run");
    // Fatal, since the next line dereferences the result; a fatal failure in SetUp also keeps the
    // test body from running.
    ASSERT_TRUE(set);
    set_ = *set;
    // Table and codec share one set: the ids a registration assigns must be ids the codec can look
    // up when it decodes a request or encodes a reply.
    table_ = NewTableWithSchema(NewSetRegistrar(set_));
    codec_ = codec::NewMulti(set_);
  }

  InvokerPtr Register(std::string_view call_id, Handler fn, const actor::RegisterOptions& options = {}) {
    Status st = table_->Register(call_id, std::move(fn), options);
    EXPECT_TRUE(st) << st.error().Text();
    return table_->Lookup(call_id);
  }

  // Turns `call` into a call of `inv`. The caller chooses body, encoding, schema id and headers;
  // kind, correlation id and call id are overwritten whatever they were. Payload, Context and
  // Caller stay empty, and a test that needs one sets it on the returned environment.
  InvokeEnv Env(const InvokerPtr& inv, Frame call = {}) {
    call.Kind = FrameKind::kCall;
    call.CorID = kCor;
    call.CallID = inv->CallID;
    InvokeEnv env;
    env.Frame = std::move(call);
    // Binds the sink of this moment; replacing sink_ afterwards does not redirect this call.
    env.Hooks = std::make_shared<FuncHooks>(sink_->Func(sink_));
    env.Codec = codec_;
    env.ReturnSchemaID = inv->ReturnSchemaID;
    env.ChunkSchemaID = inv->ChunkSchemaID;
    return env;
  }

  // A frame the codec has to decode. Its encoding is also the one the answer is wanted in, so
  // calls made from it are answered in JSON.
  Frame RawJSON(std::uint64_t schema_id, std::string body) {
    Frame f;
    f.PayloadMode = PayloadMode::kRaw;
    f.Encoding = Encoding::kJSON;
    f.SchemaID = schema_id;
    f.Body = std::move(body);
    return f;
  }

  std::shared_ptr<schema::Set> set_;
  TablePtr table_;
  std::shared_ptr<codec::EncodingAwareCodec> codec_;
  std::shared_ptr<RecordingSink> sink_ = RecordingSink::New();
};

// All other fields keep their defaults, so equality also demands that an end or error frame
// carries no schema id, sequence number or encoding of its own.
Frame Expected(FrameKind kind, std::string body = {}) {
  Frame f;
  f.Kind = kind;
  f.CorID = kCor;
  f.Body = std::move(body);
  return f;
}

TEST_F(RunTest, UnaryRequestAndReplyTravelEncoded) {
  auto inv = Register("svc.greet", Handler([](PureContextPtr, TestReq req) { return TestResp{"hi " + req.name}; }));
  // Guards the checks below: with both ids zero, comparing the reply's schema id would prove
  // nothing.
  ASSERT_NE(inv->RequestSchemaID, 0u);
  ASSERT_NE(inv->ReturnSchemaID, 0u);

  inv->Run(Env(inv, RawJSON(inv->RequestSchemaID, R"({"name":"ana"})")));
  // No wait is needed: a unary handler runs on this thread, and its frames are in the sink when
  // Run returns.
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kReply);
  EXPECT_EQ(frames[0].CorID, kCor);
  EXPECT_EQ(frames[0].Seq, 0u);
  EXPECT_EQ(frames[0].SchemaID, inv->ReturnSchemaID);
  EXPECT_EQ(frames[0].PayloadMode, PayloadMode::kRaw);
  EXPECT_EQ(frames[0].Encoding, Encoding::kJSON);
  TestResp resp;
  // Decoded by the id and encoding the frame itself names, as a receiver would, so the test does
  // not depend on the exact JSON text.
  ASSERT_TRUE(codec_->DecodeByIDInto(frames[0].SchemaID, frames[0].Encoding, frames[0].Body, codec::Into(resp)));
  EXPECT_EQ(resp.text, "hi ana");
  EXPECT_EQ(frames[1], Expected(FrameKind::kEnd));
}

// A JSON argument is read by the classic rules: members match fields
// ignoring case, an exact match preferred.
TEST_F(RunTest, JSONArgumentsMatchMembersIgnoringCase) {
  auto inv = Register("svc.greet", Handler([](PureContextPtr, TestReq req) { return TestResp{"hi " + req.name}; }));
  // The second body has both spellings. The exact member `name` must win and give "hi ana"; a
  // reader that settled for the first matching member would give "hi bo".
  for (std::string_view body : {R"({"NAME":"ana"})", R"({"Name":"bo","name":"ana"})"}) {
    // A new sink per body, so that the count of two frames is that of this run alone.
    sink_ = RecordingSink::New();
    inv->Run(Env(inv, RawJSON(inv->RequestSchemaID, std::string(body))));
    auto frames = sink_->Frames();
    ASSERT_EQ(frames.size(), 2u) << body;
    TestResp resp;
    ASSERT_TRUE(codec_->DecodeByIDInto(frames[0].SchemaID, frames[0].Encoding, frames[0].Body, codec::Into(resp)));
    EXPECT_EQ(resp.text, "hi ana") << body;
  }
}

TEST_F(RunTest, UndecodableRequestGetsOneErrorFrameAndNoCall) {
  auto called = std::make_shared<bool>(false);
  auto inv = Register("svc.greet", Handler([called](PureContextPtr, TestReq) { *called = true; }));
  inv->Run(Env(inv, RawJSON(inv->RequestSchemaID, "{not json")));
  auto frames = sink_->Frames();
  // The error frame stands alone: a request that fails to decode gets no end frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kError);
  EXPECT_EQ(frames[0].CorID, kCor);
  // Only the start is compared; the detail that follows the type name is left open.
  EXPECT_TRUE(frames[0].Body.starts_with("wendrel.handler.decode: binary decode TestReq: ")) << frames[0].Body;
  // The handler takes a request, so it must not run with a half-read or default one.
  EXPECT_FALSE(*called);
}

TEST_F(RunTest, HandlerResultsBecomeFrames) {
  struct Case {
    std::string label;
    Handler fn;
    std::vector<Frame> want;
  };
  // None of these outcomes carries a value, which is why a table without a schema set and
  // whole-frame comparison are enough.
  const std::vector<Case> cases = {
      {"no result", Handler([](PureContextPtr) {}), {Expected(FrameKind::kEnd)}},
      {"status ok", Handler([](PureContextPtr) -> Status { return {}; }), {Expected(FrameKind::kEnd)}},
      {"status error",
       Handler([](PureContextPtr) -> Status { return zarvo::base::Fail(Error("boom")); }),
       {Expected(FrameKind::kError, "wendrel.handler.error: boom"), Expected(FrameKind::kEnd)}},
      {"result error",
       Handler([](ContextPtr) -> Result<TestResp> { return zarvo::base::Fail(Error("no luck")); }),
       {Expected(FrameKind::kError, "wendrel.handler.error: no luck"), Expected(FrameKind::kEnd)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_ = RecordingSink::New();
    // Every case registers under the same id, so each gets a table of its own.
    table_ = NewTable();
    auto inv = Register("svc.call", c.fn);
    inv->Run(Env(inv));
    EXPECT_EQ(sink_->Frames(), c.want);
  }
}

TEST_F(RunTest, ByteResultsTravelAsRawValuesWithoutCodec) {
  // The bytes include 0x00 and 0xff, so treating them as text anywhere on the way would show.
  auto inv = Register("svc.blob", Handler([](PureContextPtr) { return zs::Bytes{0x00, 0xff, 0x10}; }));
  EXPECT_EQ(inv->ReturnSchemaID, schema::kIDBytes);
  InvokeEnv env = Env(inv);
  // Byte strings must be answered without a codec; a run that asked for one here would end in an
  // encode error instead of a reply.
  env.Codec = nullptr;
  inv->Run(std::move(env));
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kReply);
  EXPECT_EQ(frames[0].PayloadMode, PayloadMode::kValue);
  EXPECT_EQ(frames[0].Encoding, Encoding::kNone);
  EXPECT_EQ(frames[0].SchemaID, schema::kIDBytes);
  // The length is given because the literal begins with a zero byte: without it the string would
  // be built up to that byte and be empty.
  EXPECT_EQ(frames[0].Body, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(frames[1], Expected(FrameKind::kEnd));
}

TEST_F(RunTest, OtherResultsWithoutCodecFailToEncode) {
  // A record, unlike a byte string, cannot travel without a codec. The handler still runs; it is
  // its result that fails, so an end frame follows the error.
  auto inv = Register("svc.greet", Handler([](PureContextPtr) { return TestResp{"x"}; }));
  InvokeEnv env = Env(inv);
  env.Codec = nullptr;
  inv->Run(std::move(env));
  EXPECT_EQ(
      sink_->Frames(),
      (std::vector<Frame>{Expected(FrameKind::kError,
                                   "wendrel.handler.codec_encode: no codec configured for handlertest.TestResp (App "
                                   "lacks WithCodec and no default codec is wired)"),
                          Expected(FrameKind::kEnd)}));
}

TEST_F(RunTest, ReplyEncodingFollowsTheCall) {
  struct Case {
    std::string label;
    Encoding frame_encoding;
    std::string header;  // "wendrel.reply_encoding"
    Encoding want;
  };
  // Covers the order of choice: the call frame's own encoding, then the header if it is exactly
  // "binary", then the codec's own, which is JSON here.
  const std::vector<Case> cases = {
      {"codec's own", Encoding::kNone, "", Encoding::kJSON},
      {"header binary", Encoding::kNone, "binary", Encoding::kBinary},
      {"header in capitals is not recognised", Encoding::kNone, "BINARY", Encoding::kJSON},
      {"frame encoding wins", Encoding::kJSON, "binary", Encoding::kJSON},
  };
  // The handler takes no request, so the encoding set on the call frame below steers the answer
  // only and no body has to match it.
  auto inv = Register("svc.greet", Handler([](PureContextPtr) { return TestResp{"x"}; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_ = RecordingSink::New();
    Frame call;
    call.Encoding = c.frame_encoding;
    // An empty string in the table stands for no header at all, not for a header with an empty
    // value.
    if (!c.header.empty()) call.Headers.emplace(message::kHeaderReplyEncoding, c.header);
    inv->Run(Env(inv, call));
    auto frames = sink_->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Encoding, c.want);
    // Looks at the body itself, so a frame labelled binary but holding JSON, or the reverse, does
    // not pass.
    EXPECT_EQ(codec::IsTBCData(frames[0].Body), c.want == Encoding::kBinary);
    TestResp resp;
    ASSERT_TRUE(codec_->DecodeByIDInto(frames[0].SchemaID, frames[0].Encoding, frames[0].Body, codec::Into(resp)));
    EXPECT_EQ(resp.text, "x");
  }
}

TEST_F(RunTest, ArgumentsFromInProcessPayloadsAndBodies) {
  // Each handler writes a tag and what it received, which shows both that it ran and which
  // argument it was given.
  auto seen = std::make_shared<std::string>();
  auto req = Register("svc.req", Handler([seen](PureContextPtr, TestReq r) { *seen = "req:" + r.name; }));
  auto text = Register("svc.text", Handler([seen](PureContextPtr, std::string s) { *seen = "text:" + s; }));
  auto bytes = Register("svc.bytes", Handler([seen](PureContextPtr, zs::Bytes b) { *seen = "bytes:" + b.str(); }));
  testing::internal::CaptureStderr();  // the top-level-any warning
  auto any =
      Register("svc.any", Handler([seen](PureContextPtr, zs::Any v) { *seen = "any:" + std::string(v.TypeName()); }));
  testing::internal::GetCapturedStderr();

  struct Case {
    std::string label;
    InvokerPtr inv;
    zs::Any payload;
    Frame call;
    std::string want;
  };
  Frame body;
  body.Body = "plain";
  // A want of "req:" with nothing after the colon means the handler did run, with an empty name: a
  // payload of the wrong type, an empty raw body and a plain body are no decode errors for a
  // record parameter.
  const std::vector<Case> cases = {
      {"payload of the parameter's type", req, TestReq{"ana"}, {}, "req:ana"},
      {"json bytes, keys matched ignoring case", req, zs::Bytes(std::string(R"({"NAME":"bo"})")), {}, "req:bo"},
      {"raw json text, keys matched ignoring case", req, zs::RawJSON(R"({"Name":"cy"})"), {}, "req:cy"},
      {"payload of another type", req, std::string("x"), {}, "req:"},
      {"raw frame with empty body", req, {}, RawJSON(req->RequestSchemaID, ""), "req:"},
      {"text parameter takes the body", text, {}, body, "text:plain"},
      {"byte parameter takes the body", bytes, {}, body, "bytes:plain"},
      {"record parameter ignores the body", req, {}, body, "req:"},
      {"any parameter takes any payload", any, TestReq{"ana"}, {}, "any:handlertest.TestReq"},
      {"any parameter from a raw frame", any, {}, RawJSON(schema::kIDString, R"("hi")"), "any:string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a case whose handler is never called could pass on the text left by the one
    // before.
    seen->clear();
    InvokeEnv env = Env(c.inv, c.call);
    env.Payload = c.payload;
    c.inv->Run(std::move(env));
    EXPECT_EQ(*seen, c.want);
  }

  // The cases above all answered into the old sink; the count of one frame below needs an empty
  // one.
  sink_ = RecordingSink::New();
  InvokeEnv bad = Env(req);
  // Bytes given to a record parameter are read as JSON, so broken text is a decode error here too.
  // The body then says "json decode", where a broken raw frame says "binary decode".
  bad.Payload = zs::Bytes(std::string("{oops"));
  req->Run(std::move(bad));
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kError);
  EXPECT_TRUE(frames[0].Body.starts_with("wendrel.handler.decode: json decode TestReq: ")) << frames[0].Body;
}

// The payload is handed over rather than copied where it can be; every
// parameter that reads it must still see the whole value.
TEST_F(RunTest, EveryParameterReadingThePayloadSeesAllOfIt) {
  auto seen = std::make_shared<std::string>();
  // Two parameters by value: if the first took the payload by move, the second would see an empty
  // name.
  auto two =
      Register("svc.two", Handler([seen](PureContextPtr, TestReq a, TestReq b) { *seen = a.name + "|" + b.name; }));
  // The first parameter may refer to the payload itself, so moving it into the second would empty
  // what the first still refers to.
  auto ref_then_value = Register(
      "svc.ref", Handler([seen](PureContextPtr, const TestReq& a, TestReq b) { *seen = a.name + "|" + b.name; }));
  testing::internal::CaptureStderr();  // the top-level-any warnings
  auto typed_then_any = Register("svc.typed_any", Handler([seen](PureContextPtr, TestReq a, zs::Any b) {
                                   // Get gives null when the Any holds another type; the type name
                                   // is written instead, so a failure shows what arrived.
                                   const TestReq* r = b.Get<TestReq>();
                                   *seen = a.name + "|" + (r != nullptr ? r->name : std::string(b.TypeName()));
                                 }));
  // The same pair in the other order, so that neither position depends on being the last reader.
  auto any_then_typed = Register("svc.any_typed", Handler([seen](PureContextPtr, zs::Any a, TestReq b) {
                                   const TestReq* r = a.Get<TestReq>();
                                   *seen = (r != nullptr ? r->name : std::string(a.TypeName())) + "|" + b.name;
                                 }));
  testing::internal::GetCapturedStderr();
  // The emitter stands between the two readers and comes from the run, not from the payload; the
  // arguments are also handed to another task here.
  auto streaming =
      Register("svc.stream_two",
               Handler([seen](PureContextPtr, TestReq a, EmitterPtr, TestReq b) { *seen = a.name + "|" + b.name; }),
               {actor::Streaming<TestChunk>()});

  // Long enough that the text lives on the heap, so a moved-from copy shows.
  const std::string name(64, 'n');
  const std::string want = name + "|" + name;
  for (const InvokerPtr& inv : {two, ref_then_value, typed_then_any, any_then_typed, streaming}) {
    SCOPED_TRACE(inv->CallID);
    seen->clear();
    sink_ = RecordingSink::New();
    InvokeEnv env = Env(inv);
    env.Payload = TestReq{name};
    inv->Run(std::move(env));
    // A unary call has ended already. For the streaming one, the wait makes sure the handler on
    // its own task has written `seen` before it is read.
    ASSERT_TRUE(sink_->WaitEnded());
    EXPECT_EQ(*seen, want);
  }
}

TEST_F(RunTest, ContextIsTheFirstArgument) {
  auto seen = std::make_shared<PureContextPtr>();
  auto stateful = Register("svc.a", Handler([seen](ContextPtr ctx) { *seen = ctx; }));
  auto stateless = Register("svc.b", Handler([seen](PureContextPtr ctx) { *seen = ctx; }));
  // The environment carries the context as a PureContextPtr. The handler that takes a ContextPtr
  // must be given this same object, as the pointer comparison below shows.
  PureContextPtr ctx = actor::testing::NewNiceMockContext();
  for (const InvokerPtr& inv : {stateful, stateless}) {
    // Drops the pointer kept from the previous handler, which would otherwise make the comparison
    // succeed by itself.
    seen->reset();
    InvokeEnv env = Env(inv);
    env.Context = ctx;
    inv->Run(std::move(env));
    EXPECT_EQ(*seen, ctx);
  }
}

TEST_F(RunTest, UnaryFaultLeavesRunAfterOffCancel) {
  auto inv = Register("svc.bad", Handler([](PureContextPtr) { throw std::runtime_error("kaboom"); }));
  // A plain vector captured by reference is enough: the unary handler and the hook run on this
  // thread, before Run is left.
  std::vector<id::CorID> off;
  InvokeEnv env = Env(inv);
  // The second function would receive cancel targets, the third is told when a call's cancel
  // registration ends.
  env.Hooks = std::make_shared<FuncHooks>(sink_->Func(sink_), nullptr, [&off](id::CorID cor) { off.push_back(cor); });
  EXPECT_THROW(inv->Run(std::move(env)), std::runtime_error);
  // Exactly one entry: the registration must be taken back although the handler threw, and not
  // twice.
  EXPECT_EQ(off, std::vector<id::CorID>{kCor});
  // Run itself sends nothing for a unary fault; answering it is left to the cell's panic guard.
  EXPECT_TRUE(sink_->Frames().empty());
}

TEST_F(RunTest, StreamedChunksAreNumberedFromZeroThenEnd) {
  // Captured by copy, yet Notify below must reach the waiting handler: copies of a Signal share
  // their state.
  concurrency::Signal release;
  auto inv = Register("svc.watch", Handler([release](PureContextPtr, TestReq req, EmitterPtr out) -> Status {
                        // A bounded wait, so a lost signal shows up as an error frame and a failed
                        // test, not as a hang.
                        if (!release.WaitFor(kLongWait)) return zarvo::base::Fail(Error("not released"));
                        if (auto st = out->Send(TestChunk{1}); !st) return st;
                        // Checked after Run has returned and its environment is gone: the request
                        // has to live on with the stream's own task.
                        EXPECT_EQ(req.name, "ana");
                        return out->Send(TestChunk{2});
                      }),
                      {actor::Streaming<TestChunk>()});
  ASSERT_NE(inv->ChunkSchemaID, 0u);

  inv->Run(Env(inv, RawJSON(inv->RequestSchemaID, R"({"name":"ana"})")));
  // Run has returned while the handler still waits on its own task.
  EXPECT_TRUE(sink_->Frames().empty());
  release.Notify();
  ASSERT_TRUE(sink_->WaitEnded());

  auto frames = sink_->Frames();
  // Two chunks and the end frame.
  ASSERT_EQ(frames.size(), 3u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].Kind, FrameKind::kReply);
    EXPECT_EQ(frames[i].Seq, i);
    EXPECT_EQ(frames[i].SchemaID, inv->ChunkSchemaID);
    TestChunk chunk;
    ASSERT_TRUE(codec_->DecodeByIDInto(frames[i].SchemaID, frames[i].Encoding, frames[i].Body, codec::Into(chunk)));
    // Frame 0 carries the chunk sent as 1, frame 1 the one sent as 2.
    EXPECT_EQ(chunk.n, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(frames[2], Expected(FrameKind::kEnd));
}

TEST_F(RunTest, ChunkThatFailsToEncodeUsesNoSequenceNumber) {
  auto failure = std::make_shared<std::string>();
  testing::internal::CaptureStderr();  // the top-level-any warning of the registration
  // No chunk type is declared, so chunks of different types may be offered, and they are sent
  // under the id for any value, as checked below.
  auto inv = Register("svc.watch", Handler([failure](PureContextPtr, EmitterPtr out) {
                        (void)out->Send(TestChunk{1});
                        // A complex number cannot be encoded. Send reports that to the handler and
                        // the stream stays open, so the next chunk still goes out.
                        Status st = out->Send(std::complex<double>(1, 2));
                        if (!st) *failure = st.error().Text();
                        (void)out->Send(TestChunk{3});
                      }));
  inv->Run(Env(inv));
  ASSERT_TRUE(sink_->WaitEnded());
  testing::internal::GetCapturedStderr();

  // The failure comes back from Send under the emitter's own prefix, not as an error frame of the
  // call.
  EXPECT_TRUE(failure->starts_with("wendrel.emitter.codec_encode: ")) << *failure;
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Seq, 0u);
  EXPECT_EQ(frames[1].Kind, FrameKind::kReply);
  // Chunk 1 took number 0, the complex number took none and chunk 3 gets 1: a receiver sees no
  // gap.
  EXPECT_EQ(frames[1].Seq, 1u);
  EXPECT_EQ(frames[1].SchemaID, schema::kIDAny);
  EXPECT_EQ(frames[2].Kind, FrameKind::kEnd);
}

TEST_F(RunTest, StreamingPanicAnswersAndClosesTheStream) {
  // Keeps the emitter past the handler, to check that a throw closes the stream as a normal return
  // does.
  auto emitter = std::make_shared<EmitterPtr>();
  testing::internal::CaptureStderr();
  auto inv = Register("svc.watch", Handler([emitter](PureContextPtr, EmitterPtr out) {
                        *emitter = out;
                        throw std::runtime_error("kaboom");
                      }));
  // Shared and locked, unlike in the unary test, because the hook may run on the stream's task
  // while this thread goes on.
  auto off = std::make_shared<std::vector<id::CorID>>();
  auto off_mu = std::make_shared<std::mutex>();
  InvokeEnv env = Env(inv);
  env.Hooks = std::make_shared<FuncHooks>(sink_->Func(sink_), nullptr, [off, off_mu](id::CorID cor) {
    std::lock_guard lock(*off_mu);
    off->push_back(cor);
  });
  inv->Run(std::move(env));
  ASSERT_TRUE(sink_->WaitEnded());
  // The handler stored the emitter before it threw, so the pointer is set once the call has ended.
  // The end frame alone does not show that the stream is closed, hence this second wait before
  // `off` is read.
  ASSERT_TRUE((*emitter)->Done().WaitFor(kLongWait));
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(sink_->Frames(),
            (std::vector<Frame>{Expected(FrameKind::kError, "actor panic: kaboom"), Expected(FrameKind::kEnd)}));
  std::lock_guard lock(*off_mu);
  // Once and only once, as for a unary fault.
  EXPECT_EQ(*off, std::vector<id::CorID>{kCor});
}

// A handler may keep its emitter in state its own function owns; the
// emitter must not own that function in turn, or neither is ever freed.
TEST_F(RunTest, AHandlerKeepingItsEmitterDoesNotKeepItselfAlive) {
  auto kept = std::make_shared<EmitterPtr>();
  const std::weak_ptr<EmitterPtr> watch = kept;
  {
    auto inv = Register("svc.keep", Handler([kept](PureContextPtr, EmitterPtr out) { *kept = out; }));
    // From here on only the copies captured by the handler own the slot, so `watch` expires when
    // the last copy of the handler is gone.
    kept.reset();
    inv->Run(Env(inv));
    ASSERT_TRUE(sink_->WaitEnded());
  }
  // The table holds the registered handler. If the emitter lying in the slot owned the handler as
  // well, the two would keep each other alive and `watch` would never expire.
  table_.reset();
  // The streaming task lets go of the emitter just after the end frame.
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return watch.expired(); }));
}

TEST_F(RunTest, CancellingAStreamSetsDoneAndStopsSends) {
  auto send_error = std::make_shared<std::string>();
  auto inv = Register("svc.watch", Handler([send_error](PureContextPtr, EmitterPtr out) {
                        // If the cancel never comes, the handler returns without setting the error
                        // text, and the comparison below fails instead of the test hanging.
                        if (!out->Done().WaitFor(kLongWait)) return;
                        Status st = out->Send(TestChunk{1});
                        // The text is kept only for the closed-stream error; another failure
                        // leaves it empty and the test fails.
                        if (!st && st.error().Is(kErrStreamClosed)) *send_error = st.error().Text();
                      }),
                      {actor::Streaming<TestChunk>()});
  // Guards `cancel`, which the hook writes and this thread reads.
  std::mutex mu;
  CancellableRef cancel;
  InvokeEnv env = Env(inv);
  env.Hooks = std::make_shared<FuncHooks>(sink_->Func(sink_), [&](id::CorID cor, CancellableRef target) {
    EXPECT_EQ(cor, kCor);
    std::lock_guard lock(mu);
    cancel = std::move(target);
  });
  // The cancel target must be registered by the time this returns, since it is used right below.
  inv->Run(std::move(env));
  {
    std::lock_guard lock(mu);
    auto live = cancel.lock();  // the stream runs, so its target is alive
    ASSERT_TRUE(live);
    live->Cancel();
  }
  ASSERT_TRUE(sink_->WaitEnded());
  EXPECT_EQ(*send_error, "wendrel.emitter.closed: stream is closed");
  // The refused chunk leaves no frame, and a cancel is no failure by itself: the handler returned
  // nothing, so the call just ends.
  EXPECT_EQ(sink_->Frames(), std::vector<Frame>{Expected(FrameKind::kEnd)});
}

// Hooks as a cell's: answers to the sink, the cancel targets of each call
// kept (weakly), the calls that go on past their run counted.
class CellLikeHooks final : public CallHooks {
 public:
  // reply_ is built from sink_, which works because sink_ is declared first and members are
  // initialised in that order.
  explicit CellLikeHooks(std::shared_ptr<RecordingSink> sink) : sink_(std::move(sink)), reply_(sink_->Func(sink_)) {}

  void Reply(const actor::RefPtr&, id::CorID, std::string_view, Frame&& frame) override { reply_(std::move(frame)); }
  // Keeps the target for a later Cancel or, when the caller's cancel has come already, cancels it
  // at once; without that second way, a cancel that overtook the registration would be lost.
  void OnCancel(const InvokeEnv& env, CancellableRef target) override {
    bool cancelled = false;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.contains(env.Frame.CorID)) {
        cancelled = true;
      } else {
        targets_[env.Frame.CorID].push_back(std::move(target));
      }
    }
    // Done without mu_: Cancel may end the call, which comes back into these hooks and takes mu_
    // again. `target` is moved from only when the call was not cancelled, and then nothing is to
    // be done here.
    if (auto live = target.lock(); cancelled && live) live->Cancel();
  }
  // Drops every target of the call in one go; the count lets tests demand exactly one OffCancel
  // per call.
  void OffCancel(const InvokeEnv& env) override {
    std::lock_guard lock(mu_);
    targets_.erase(env.Frame.CorID);
    ++off_;
  }
  void StreamBegan() override {
    std::lock_guard lock(mu_);
    ++open_;
  }
  void StreamEnded() override {
    std::lock_guard lock(mu_);
    --open_;
  }
  void GoesOn(const InvokeEnv&) override {
    std::lock_guard lock(mu_);
    ++goes_on_;
  }

  // The caller's cancel of `cor` (before its call registered, too); with no
  // id, every call's, as a stopping cell cancels what it still serves.
  void Cancel(std::optional<id::CorID> cor = std::nullopt) {
    // Targets are gathered under the lock and cancelled after it is released, for the same reason
    // as in OnCancel.
    std::vector<CancellableRef> targets;
    {
      std::lock_guard lock(mu_);
      for (auto it = targets_.begin(); it != targets_.end();) {
        if (cor && it->first != *cor) {
          ++it;
          continue;
        }
        for (CancellableRef& t : it->second) targets.push_back(std::move(t));
        // erase gives the entry after the removed one, so the loop goes on without stepping over a
        // call.
        it = targets_.erase(it);
      }
      // Remembered even when targets were found, so one added later for this call is cancelled as
      // well. A cancel of every call leaves nothing behind.
      if (cor) cancelled_.insert(*cor);
    }
    for (const CancellableRef& t : targets) {
      // The targets are weak: a call that has finished in the meantime is skipped.
      if (auto live = t.lock()) live->Cancel();
    }
  }
  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  int Off() const {
    std::lock_guard lock(mu_);
    return off_;
  }
  int GoneOn() const {
    std::lock_guard lock(mu_);
    return goes_on_;
  }

 private:
  // Has to stay above reply_, whose initialiser reads it.
  const std::shared_ptr<RecordingSink> sink_;
  const ReplyFunc reply_;
  mutable std::mutex mu_;
  std::map<id::CorID, std::vector<CancellableRef>> targets_;  // guarded by mu_
  std::set<id::CorID> cancelled_;                             // guarded by mu_
  // Streams begun less streams ended; zero when no call is still open.
  int open_ = 0;                                              // guarded by mu_
  int off_ = 0;                                               // guarded by mu_
  int goes_on_ = 0;                                           // guarded by mu_
};

// A unary handler that answers later: it hands its answer function out and
// returns `returned`.
struct LaterFixture {
  std::mutex mu;
  std::function<void(Result<TestResp>)> answer;  // guarded by mu

  // The handler refers to this fixture, which therefore has to outlive the calls that run it.
  Handler Fn(Result<TestResp> returned) {
    return Handler([this, returned](PureContextPtr, TestReq) -> Result<TestResp> {
      // Taken inside the handler, since outside a unary handler there is no answer function to be
      // had.
      auto later = actor::AnswerLaterAs<TestResp>();
      EXPECT_TRUE(later);
      {
        std::lock_guard lock(mu);
        // Each call overwrites the function of the one before. A test with several open calls must
        // take a copy after each run.
        answer = std::move(later);
      }
      // A value returned here is ignored, because the answer was taken; a failure ends the call at
      // once.
      return returned;
    });
  }
  // Returns a copy, so the answer is called without `mu` held. While such a copy lives, the answer
  // function does not count as dropped.
  std::function<void(Result<TestResp>)> Answer() {
    std::lock_guard lock(mu);
    return answer;
  }
};

TestResp DecodeResp(const codec::Codec& codec, const Frame& f) {
  TestResp resp;
  // Does not stop the test: after a failed decode the caller compares an empty record and fails
  // there too.
  EXPECT_TRUE(codec.DecodeByIDInto(f.SchemaID, f.Encoding, f.Body, codec::Into(resp)));
  return resp;
}

TEST_F(RunTest, UnaryHandlerAnswersLaterFromAnotherTask) {
  LaterFixture later;
  auto inv = Register("svc.ask", later.Fn(TestResp{"ignored"}));
  auto hooks = std::make_shared<CellLikeHooks>(sink_);
  InvokeEnv env = Env(inv);
  env.Hooks = hooks;
  // True tells the cell that the answer is still to come, even though the handler returned a
  // value.
  EXPECT_TRUE(inv->Run(std::move(env))) << "the call goes on past its run";
  EXPECT_TRUE(sink_->Frames().empty());
  EXPECT_EQ(hooks->Open(), 1);
  EXPECT_EQ(hooks->GoneOn(), 1);
  EXPECT_EQ(hooks->Off(), 0) << "the call is still cancellable";

  auto answer = later.Answer();
  // Answers from another task, where nothing of the handler's own run is left.
  concurrency::Go([answer] {
    answer(TestResp{"later"});
    answer(TestResp{"twice"});  // only the first answer counts
  });
  ASSERT_TRUE(sink_->WaitEnded());
  // Comes after the end frame and must add nothing, so two frames are expected below.
  answer(TestResp{"thrice"});
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kReply);
  EXPECT_EQ(frames[0].SchemaID, inv->ReturnSchemaID);
  EXPECT_EQ(DecodeResp(*codec_, frames[0]).text, "later");
  EXPECT_EQ(frames[1], Expected(FrameKind::kEnd));
  // The end frame is sent before the call stops being counted, so the count may reach zero only a
  // moment after WaitEnded.
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return hooks->Open() == 0; }));
  EXPECT_EQ(hooks->Off(), 1);
}

TEST_F(RunTest, LaterAnswerOutcomes) {
  struct Case {
    std::string label;
    Result<TestResp> returned;
    std::function<void(LaterFixture&)> then;  // after the run
    bool goes_on;
    std::vector<Frame> want;
  };
  // In each case a late or second answer, or the loss of the function, must leave exactly one
  // error and one end frame.
  const std::vector<Case> cases = {
      {"a failure returned ends the call at once",
       zarvo::base::Fail(Error("no unit")),
       [](LaterFixture& l) { l.Answer()(TestResp{"late"}); },
       false,
       {Expected(FrameKind::kError, "wendrel.handler.error: no unit"), Expected(FrameKind::kEnd)}},
      {"a failure answered later",
       TestResp{},
       [](LaterFixture& l) {
         // The first answer decides, even when it is a failure; the value that follows is ignored.
         l.Answer()(zarvo::base::Fail(Error("provider gone")));
         l.Answer()(TestResp{"late"});
       },
       true,
       {Expected(FrameKind::kError, "wendrel.handler.error: provider gone"), Expected(FrameKind::kEnd)}},
      {"a dropped answer function ends the call",
       TestResp{},
       [](LaterFixture& l) {
         // The fixture holds the only copy, since this case never calls Answer; clearing it
         // destroys the function, which has to answer the call itself.
         std::lock_guard lock(l.mu);
         l.answer = nullptr;
       },
       true,
       {Expected(FrameKind::kError, "wendrel.handler.error: wendrel.handler.answer_dropped: answer function dropped"),
        Expected(FrameKind::kEnd)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_ = RecordingSink::New();
    // The cases share one call id, so each needs a new table.
    table_ = NewTable();
    LaterFixture later;
    auto inv = Register("svc.ask", later.Fn(c.returned));
    auto hooks = std::make_shared<CellLikeHooks>(sink_);
    InvokeEnv env = Env(inv);
    env.Hooks = hooks;
    EXPECT_EQ(inv->Run(std::move(env)), c.goes_on);
    c.then(later);
    ASSERT_TRUE(sink_->WaitEnded());
    EXPECT_EQ(sink_->Frames(), c.want);
    // No waiting here: the answers are given on this thread, and the count is settled when `then`
    // returns.
    EXPECT_EQ(hooks->Open(), 0);
    // Once in each case, whether the call ended with its run or afterwards.
    EXPECT_EQ(hooks->Off(), 1);
  }
}

TEST_F(RunTest, LaterAnswerOfAnotherTypeFailsToEncode) {
  auto inv = Register("svc.ask", Handler([](PureContextPtr) -> Result<TestResp> {
                        // The untyped form accepts any value, so a mismatch with the declared
                        // TestResp shows only when the answer is given.
                        actor::AnswerFunc answer = actor::AnswerLater();
                        EXPECT_TRUE(answer);
                        // May run before or after the handler returns; the outcome has to be the
                        // same.
                        concurrency::Go([answer] { answer(zs::Any(std::string("text"))); });
                        return TestResp{};
                      }));
  inv->Run(Env(inv));
  ASSERT_TRUE(sink_->WaitEnded());
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Kind, FrameKind::kError);
  EXPECT_TRUE(frames[0].Body.starts_with("wendrel.handler.codec_encode: answer of type ")) << frames[0].Body;
}

TEST_F(RunTest, CancelEndsACallWaitingForItsAnswer) {
  struct Case {
    std::string label;
    bool cancel_before_run;  // the cancel came while the handler ran
  };
  for (const Case& c : {Case{"cancel after the run", false}, Case{"cancel before the call registered", true}}) {
    SCOPED_TRACE(c.label);
    sink_ = RecordingSink::New();
    table_ = NewTable();
    LaterFixture later;
    auto inv = Register("svc.ask", later.Fn(TestResp{}));
    auto hooks = std::make_shared<CellLikeHooks>(sink_);
    // No call is registered yet, so the hooks only note the id; the target is then cancelled the
    // moment the run registers it.
    if (c.cancel_before_run) hooks->Cancel(kCor);
    InvokeEnv env = Env(inv);
    env.Hooks = hooks;
    // True in both cases: even a call cancelled while it registers counts as one that went on past
    // its run.
    EXPECT_TRUE(inv->Run(std::move(env)));
    if (!c.cancel_before_run) hooks->Cancel(kCor);
    ASSERT_TRUE(sink_->WaitEnded());
    // The cancel has answered already, so this must not add a reply to the two frames.
    later.Answer()(TestResp{"too late"});
    EXPECT_EQ(sink_->Frames(),
              (std::vector<Frame>{Expected(FrameKind::kError, "wendrel.handler.error: context canceled"),
                                  Expected(FrameKind::kEnd)}));
    EXPECT_EQ(hooks->Open(), 0);
  }
}

// A stopping cell cancels the calls it still serves and waits until the
// streams it counts have ended: answers still pending must not hold it.
TEST_F(RunTest, StopEndsEveryCallWaitingForItsAnswer) {
  constexpr int kCalls = 8;
  LaterFixture later;
  auto inv = Register("svc.ask", later.Fn(TestResp{}));
  auto hooks = std::make_shared<CellLikeHooks>(sink_);
  // Keeps every answer function alive. Otherwise each new run would drop the one before, ending
  // that call as dropped instead of leaving it for the stop to cancel.
  std::vector<std::function<void(Result<TestResp>)>> answers;
  for (int i = 0; i < kCalls; ++i) {
    InvokeEnv env = Env(inv);
    // Ids 100 to 107: the hooks file cancel targets by id, so calls sharing one would be mixed up.
    env.Frame.CorID = static_cast<id::CorID>(100 + i);
    env.Hooks = hooks;
    EXPECT_TRUE(inv->Run(std::move(env)));
    answers.push_back(later.Answer());
  }
  EXPECT_EQ(hooks->Open(), kCalls);
  // Cancels from another task, as a stopping cell may, while this thread waits for the count to
  // fall to zero.
  concurrency::Go([hooks] { hooks->Cancel(); });
  EXPECT_TRUE(concurrency::testing::Eventually([&] { return hooks->Open() == 0; }));
  // Every call is over by now, so these answers must leave no trace.
  for (auto& answer : answers) answer(TestResp{"after the stop"});
  auto frames = sink_->Frames();
  // An error and an end frame for each of the 8 calls, 16 in all; their order between calls is not
  // checked.
  ASSERT_EQ(frames.size(), 2u * kCalls);
  for (const Frame& f : frames) {
    if (f.Kind == FrameKind::kError) {
      EXPECT_EQ(f.Body, "wendrel.handler.error: context canceled");
    }
    EXPECT_NE(f.Kind, FrameKind::kReply);
  }
}

TEST_F(RunTest, AnswerLaterIsNullOutsideAUnaryHandler) {
  // No handler is running on this thread, so there is no call to answer.
  EXPECT_FALSE(actor::AnswerLater());
  // Empty until the handler runs, which tells "never ran" from "ran and got no answer function".
  auto seen = std::make_shared<std::optional<bool>>();
  auto inv = Register("svc.watch",
                      Handler([seen](PureContextPtr, EmitterPtr) { *seen = static_cast<bool>(actor::AnswerLater()); }),
                      {actor::Streaming<TestChunk>()});
  inv->Run(Env(inv));
  ASSERT_TRUE(sink_->WaitEnded());
  EXPECT_EQ(*seen, std::optional<bool>(false));
}

// A fault thrown after taking the answer leaves the call to the cell's
// panic guard: the answer function then does nothing.
TEST_F(RunTest, ALaterAnswerAfterAThrowIsIgnored) {
  // Outlives the handler's throw, so that the function can be tried after the call has failed.
  auto answer = std::make_shared<actor::AnswerFunc>();
  auto inv = Register("svc.ask", Handler([answer](PureContextPtr) -> Result<TestResp> {
                        *answer = actor::AnswerLater();
                        throw std::runtime_error("kaboom");
                      }));
  EXPECT_THROW(inv->Run(Env(inv)), std::runtime_error);
  // The function itself is still there; it is the call behind it that no longer takes an answer.
  ASSERT_TRUE(*answer);
  (*answer)(zs::Any(TestResp{"late"}));
  // Neither the throw nor the late answer has sent a frame, so the cell's panic guard remains the
  // only one to answer.
  EXPECT_TRUE(sink_->Frames().empty());
  EXPECT_FALSE(actor::AnswerLater()) << "the slot was put back";
}

TEST(EncodeReflectValueTest, TextWithoutDescriptorIsDescribedAsText) {
  // No schema set is behind this codec, so the text has to be described without any registered
  // type.
  auto codec = codec::NewMulti(nullptr);
  auto encoded = EncodeReflectValue(zs::Any(std::string("hi")), codec.get(), Encoding::kNone, {});
  ASSERT_TRUE(encoded) << encoded.error().Text();
  // The quotes show that the text was encoded as JSON; a byte string would have travelled as it
  // is, in value mode with no encoding.
  EXPECT_EQ(encoded->body, R"("hi")");
  EXPECT_EQ(encoded->mode, PayloadMode::kRaw);
  EXPECT_EQ(encoded->encoding, Encoding::kJSON);
}

}  // namespace
}  // namespace wendrel::internal::handler
