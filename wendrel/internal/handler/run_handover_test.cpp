// Answers handed over in-process: the frames a run makes for hooks that take
// values hold the value, and give exactly the bytes of an encoded run when
// their bytes are asked for.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wendrel/actor/testing/records.h"
#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/internal/handler/run.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/message/held_value.h"
#include "wendrel/schema/set.h"

namespace wendrel::internal::handler {
namespace {

namespace zs = zarvo::schema;
using actor::EmitterPtr;
using actor::Handler;
using actor::PureContextPtr;
using actor::testing::TestChunk;
using actor::testing::TestReq;
using actor::testing::TestResp;
using message::Encoding;
using message::Frame;
using message::FrameKind;
using message::PayloadMode;

constexpr id::CorID kHandoverCor = 7;

// Hooks as a cell's: every frame recorded, values taken when asked to.
class TakingHooks final : public CallHooks {
 public:
  explicit TakingHooks(bool takes_values) : takes_values_(takes_values) {}

  // Stores the frame before it signals, so whoever the signal wakes finds the end frame already in
  // frames_.
  void Reply(const actor::RefPtr&, id::CorID, std::string_view, Frame&& frame) override {
    // Read before the frame is moved into the record; its fields are not to be relied on
    // afterwards.
    const bool ends = frame.Kind == FrameKind::kEnd;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(frame));
    }
    if (ends) ended_.Notify();
  }
  void OnCancel(const InvokeEnv&, CancellableRef) override {}
  void OffCancel(const InvokeEnv&) override {}
  bool TakesValues() const override { return takes_values_; }

  // The frames so far; with `wait`, once the end frame has come.
  std::vector<Frame> Frames(bool wait) {
    if (wait) {
      // A fatal assertion cannot be used in a function that returns a value; after a timeout the
      // test is marked failed and goes on with the frames it has.
      EXPECT_TRUE(ended_.WaitFor(std::chrono::seconds(30)));
    }
    std::lock_guard lock(mu_);
    // Moves the record out, so this serves one call per hooks object; Run makes new hooks for each
    // run.
    return std::move(frames_);
  }

 private:
  // Const, so TakesValues may read it without mu_ on whatever task runs the call.
  const bool takes_values_;
  std::mutex mu_;
  std::vector<Frame> frames_;  // guarded by mu_
  concurrency::Signal ended_;
};

// The table registers its types in the same schema set the codec reads, so the ids a registration
// yields are ids the codec can decode and encode.
class HandoverRunTest : public testing::Test {
 protected:
  void SetUp() override {
    auto set = schema::New("handover");
    ASSERT_TRUE(set);
    table_ = NewTableWithSchema(NewSetRegistrar(*set));
    codec_ = codec::NewMulti(*set);
  }

  InvokerPtr Register(std::string_view call_id, Handler fn, const actor::RegisterOptions& options = {}) {
    zarvo::base::Status st = table_->Register(call_id, std::move(fn), options);
    EXPECT_TRUE(st) << st.error().Text();
    return table_->Lookup(call_id);
  }

  // The frames of one run of `inv` with a JSON request `body`, for hooks
  // that take values or not.
  std::vector<Frame> Run(const InvokerPtr& inv, bool takes_values, std::string body = R"({"name":"ana"})") {
    // A share stays here because the environment, with its own share, is moved into the run.
    auto hooks = std::make_shared<TakingHooks>(takes_values);
    InvokeEnv env;
    env.Frame.Kind = FrameKind::kCall;
    env.Frame.CorID = kHandoverCor;
    env.Frame.CallID = inv->CallID;
    // Raw mode, the encoding and the request's schema id together have the body decoded into the
    // handler's argument.
    env.Frame.PayloadMode = PayloadMode::kRaw;
    env.Frame.Encoding = Encoding::kJSON;
    env.Frame.SchemaID = inv->RequestSchemaID;
    env.Frame.Body = std::move(body);
    env.Hooks = hooks;
    env.Codec = codec_;
    // A unary run has answered when it returns; a stream answers from its
    // own task.
    const bool goes_on = inv->Run(std::move(env));
    // Waits only for a stream. An undecodable request is answered by an error frame without an end
    // frame, so waiting after every run would sit out the 30 seconds and fail.
    return hooks->Frames(goes_on);
  }

  TablePtr table_;
  std::shared_ptr<codec::EncodingAwareCodec> codec_;
};

// Every frame given its bytes: what a reader of the body sees.
std::vector<Frame> Materialized(std::vector<Frame> frames) {
  for (Frame& f : frames) message::MaterializeBody(f);
  return frames;
}

// The same call runs twice, and the run whose hooks take no values is the yardstick: the held
// reply must have the same ids, mode and encoding, an empty body, and equal bytes once they are
// asked for.
TEST_F(HandoverRunTest, AReplyHoldsItsValueAndEncodesAsItWouldHaveBeenSent) {
  auto inv = Register("svc.greet", Handler([](PureContextPtr, TestReq req) { return TestResp{"hi " + req.name}; }));
  const std::vector<Frame> encoded = Run(inv, false);
  std::vector<Frame> held = Run(inv, true);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(encoded.size(), 2u);
  EXPECT_EQ(encoded[0].Held, nullptr);

  const Frame& reply = held[0];
  ASSERT_NE(reply.Held, nullptr);
  EXPECT_TRUE(reply.Body.empty());
  EXPECT_EQ(reply.Kind, FrameKind::kReply);
  EXPECT_EQ(reply.CorID, kHandoverCor);
  EXPECT_EQ(reply.SchemaID, encoded[0].SchemaID);
  EXPECT_EQ(reply.PayloadMode, encoded[0].PayloadMode);
  EXPECT_EQ(reply.Encoding, encoded[0].Encoding);

  // A copy shares the value: taking it from one leaves the other whole.
  Frame copy = reply;
  // Works on the copy; `reply` still refers into `held`, which is needed whole for the last
  // comparison.
  const zs::Any taken = message::TakeHeldValue(copy);
  ASSERT_TRUE(taken.Is<TestResp>());
  EXPECT_EQ(taken.Get<TestResp>()->text, "hi ana");
  EXPECT_EQ(copy.Held, nullptr);
  ASSERT_NE(reply.Held, nullptr);
  EXPECT_EQ(reply.Held->Value().Get<TestResp>()->text, "hi ana");

  // Last, because it moves from `held`, into which `reply` refers.
  EXPECT_EQ(Materialized(std::move(held)), encoded);
}

TEST_F(HandoverRunTest, WhatCannotBeHandedOverIsEncodedAsBefore) {
  struct Case {
    const char* label;
    Handler fn;
    std::string body;
  };
  // The first two cases yield no value to hold; the others return something other than a plain
  // record: a shared pointer, text, bytes or an Any.
  const std::vector<Case> cases = {
      {"handler error", Handler([](PureContextPtr, TestReq) -> zarvo::base::Result<TestResp> {
         return zarvo::base::Fail(zarvo::base::Error("no luck"));
       }),
       R"({"name":"ana"})"},
      {"undecodable request", Handler([](PureContextPtr, TestReq req) { return TestResp{req.name}; }), "{"},
      {"a reference result (its callers read the record)",
       Handler([](PureContextPtr, TestReq req) { return std::make_shared<TestResp>(TestResp{req.name}); }),
       R"({"name":"ana"})"},
      {"text", Handler([](PureContextPtr, TestReq req) { return req.name; }), R"({"name":"ana"})"},
      {"bytes", Handler([](PureContextPtr, TestReq req) { return zs::Bytes(req.name); }), R"({"name":"ana"})"},
      {"a dynamic value", Handler([](PureContextPtr, TestReq req) { return zs::Any(TestResp{req.name}); }),
       R"({"name":"ana"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one table, so each registers under an id of its own, svc.case0 to svc.case5.
    auto inv = Register(fmt::format("svc.case{}", n++), c.fn);
    const std::vector<Frame> encoded = Run(inv, false, c.body);
    const std::vector<Frame> taking = Run(inv, true, c.body);
    for (const Frame& f : taking) EXPECT_EQ(f.Held, nullptr);
    EXPECT_EQ(taking, encoded);
  }
}

TEST_F(HandoverRunTest, StreamChunksHoldTheirValuesInOrder) {
  auto inv = Register("svc.count", Handler([](PureContextPtr, TestReq, EmitterPtr out) -> zarvo::base::Status {
                        for (int i = 1; i <= 3; ++i) {
                          // Passing a failed Send on as the handler's result would make it show as
                          // an error frame instead of a chunk silently missing.
                          if (auto st = out->Send(TestChunk{i}); !st) return st;
                        }
                        return {};
                      }),
                      {actor::Streaming<TestChunk>()});
  const std::vector<Frame> encoded = Run(inv, false);
  std::vector<Frame> held = Run(inv, true);
  ASSERT_EQ(held.size(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_NE(held[i].Held, nullptr);
    EXPECT_EQ(held[i].Seq, i);
    EXPECT_EQ(held[i].SchemaID, inv->ChunkSchemaID);
    // Chunk i, counted from 0, was sent as i + 1: the frame with Seq 0 holds 1, the one with Seq 2
    // holds 3.
    EXPECT_EQ(held[i].Held->Value().Get<TestChunk>()->n, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(held[3].Kind, FrameKind::kEnd);
  EXPECT_EQ(Materialized(std::move(held)), encoded);
}

}  // namespace
}  // namespace wendrel::internal::handler
