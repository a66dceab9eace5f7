#include "pkg/actor/pluginhost/transport/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "pkg/actor/pluginhost/transport/pipes.h"
#include "pkg/pluginhost/envelope.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

// A reverse handler whose calls the test holds and releases, and which
// records the caller context of each.
class HeldHandler final : public bridge::StreamReverseHandler {
 public:
  zb::Result<std::string> Dispatch(std::string_view id, std::string_view req) override {
    return DispatchContext({}, id, req);
  }
  zb::Result<std::string> DispatchContext(const bridge::DispatchContext& caller, std::string_view id,
                                          std::string_view req) override {
    {
      std::lock_guard lk(mu);
      callers.push_back(caller);
    }
    ++entered;
    if (id == "hold") {
      // Held until released, whatever its budget: the session must answer
      // a call whose dispatch does not return.
      release.Wait();
    }
    if (id == "empty") return std::string();
    if (id == "panic") throw std::runtime_error("kaboom");
    return "{\"echo\":" + std::string(req) + "}";
  }
  zb::Result<std::string> DispatchContextStream(const bridge::DispatchContext& caller, std::string_view id,
                                                std::string_view req, const bridge::ChunkSink& sink) override {
    if (auto st = sink("{\"n\":1}"); !st) return zb::Fail(st.error());
    return DispatchContext(caller, id, req);
  }

  std::mutex mu;
  std::vector<bridge::DispatchContext> callers;  // guarded by mu
  std::atomic<int> entered{0};
  wc::Signal release;
};

// The session's writer, running a hook of the test once, inside the first
// write and after its bytes are out.
class HookedWriter final : public ByteWriter {
 public:
  HookedWriter(exec::FdPtr fd, std::function<void()> hook) : out_(std::move(fd)), hook_(std::move(hook)) {}
  zb::Status Write(std::string_view data) override {
    auto st = out_.Write(data);
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return st;
  }

 private:
  FdWriter out_;
  std::function<void()> hook_;  // touched under the session's write lock
};

// The plug-in side of a session, driven by the test.
struct Harness {
  explicit Harness(std::shared_ptr<bridge::ReverseHandler> reverse = nullptr, std::chrono::nanoseconds grace = 0s,
                   std::function<void()> in_first_write = nullptr) {
    auto a = MakePipe();
    auto b = MakePipe();
    plugin_in = std::make_unique<FdReader>(a->read);
    plugin_out = std::make_unique<FdWriter>(b->write);
    SessionOptions o;
    o.plugin_id = "p1";
    o.read = std::make_shared<FdReader>(b->read);
    o.write = std::make_shared<HookedWriter>(a->write, std::move(in_first_write));
    o.reverse = std::move(reverse);
    o.settle_grace = grace;
    o.host = told;
    session = FrameSession::New(std::move(o));
    session->Start();
  }
  // The read loop may still be handling a frame after Close, and its
  // callbacks use this harness: it is gone only once the loop has let go of
  // the session.
  ~Harness() {
    session->Close();
    plugin_out.reset();  // the read loop sees the end of the stream
    const std::weak_ptr<FrameSession> left = std::exchange(session, nullptr);
    if (!wc::testing::Eventually([&] { return left.expired(); }, 10s)) {
      ADD_FAILURE() << "the session's read loop did not end";
    }
  }
  Frame Next() {
    auto f = ReadTransportFrame(*plugin_in);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : Frame{};
  }
  void Send(std::uint8_t type, std::string_view id, std::string_view payload) {
    ASSERT_TRUE(WriteTransportFrame(*plugin_out, type, id, payload));
  }
  std::vector<std::string> Fatal() {
    std::lock_guard lk(told->mu);
    return told->fatal;
  }

  std::unique_ptr<FdReader> plugin_in;
  std::unique_ptr<FdWriter> plugin_out;
  std::shared_ptr<FrameSession> session;
  // What the session told its owner: logs and ends; failed reverse calls
  // are left to the plug-in's answers.
  struct Told final : SessionHost {
    void SessionLog(std::string_view p) override {
      std::lock_guard lk(mu);
      logs.emplace_back(p);
      logged.Notify();
    }
    void SessionFailed(const zb::Error& e) override {
      std::lock_guard lk(mu);
      fatal.push_back(e.Text());
      fataled.Notify();
    }
    void ReverseFailed(std::string_view, const zb::Error&) override {}
    std::mutex mu;
    std::vector<std::string> logs;   // guarded by mu
    std::vector<std::string> fatal;  // guarded by mu
    wc::Signal logged;
    wc::Signal fataled;
  };
  const std::shared_ptr<Told> told = std::make_shared<Told>();
};

std::future<zb::Result<std::string>> CallAsync(Harness& h, wc::ContextPtr ctx, std::string env) {
  return std::async(std::launch::async, [&h, ctx, env] { return h.session->Call(ctx, env); });
}

TEST(FrameSessionTest, QueuedCallWhoseBudgetEndsWritesNothing) {
  Harness h;
  auto first = CallAsync(h, wc::Background(), "first");
  EXPECT_EQ(h.Next().Payload(), "first");

  auto [ctx, cancel] = wc::WithCancel(nullptr);
  auto second = CallAsync(h, ctx, "second");
  cancel();
  auto got = second.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrInvokeQueued));
  EXPECT_EQ(got.error().Text(),
            "invoke queued behind a running invoke; budget exhausted while waiting: context canceled");

  h.Send(kMsgInvokeResp, "", "one");
  EXPECT_EQ(*first.get(), "one");
  // The next frame on the stream is the third call's: the second wrote
  // nothing.
  auto third = CallAsync(h, wc::Background(), "third");
  EXPECT_EQ(h.Next().Payload(), "third");
  h.Send(kMsgInvokeResp, "", "three");
  EXPECT_EQ(*third.get(), "three");
}

TEST(FrameSessionTest, LateReplyWithinTheGraceIsDiscarded) {
  Harness h;
  auto [ctx, cancel] = wc::WithCancel(nullptr);
  auto late = CallAsync(h, ctx, "slow");
  EXPECT_EQ(h.Next().Payload(), "slow");
  cancel();
  // A chunk and the late reply arrive while the call is settled.
  h.Send(kMsgForwardChunk, "", "ignored");
  h.Send(kMsgInvokeResp, "", "late");
  auto got = late.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrInvokeOverran));
  EXPECT_EQ(got.error().Text(), "invoke overran caller budget (settled late): context canceled");

  auto next = CallAsync(h, wc::Background(), "next");
  EXPECT_EQ(h.Next().Payload(), "next");
  h.Send(kMsgInvokeResp, "", "fine");
  EXPECT_EQ(*next.get(), "fine");
  EXPECT_TRUE(h.Fatal().empty());
}

// The reply may be read by the session's loop before the caller, its
// request just written, starts to read the stream itself: it must still
// reach the caller.
TEST(FrameSessionTest, ReplyReadBeforeTheCallerReadsReachesIt) {
  Harness* plugin = nullptr;
  Harness h(nullptr, 0s, [&plugin] {
    plugin->Send(kMsgInvokeResp, "", "early");
    // The log frame behind the reply shows that the loop has taken both.
    plugin->Send(kMsgLog, "", "behind");
    plugin->told->logged.Wait();
    // Time for the loop to go back to waiting for input.
    std::this_thread::sleep_for(20ms);
  });
  plugin = &h;
  auto [ctx, cancel] = wc::WithTimeout(nullptr, 5s);
  auto got = h.session->Call(ctx, "call");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "early");
  EXPECT_EQ(h.Next().Payload(), "call");
  cancel();
}

// A frame right behind a reply the caller read itself is left to the loop,
// whether it lies in the reader's buffer (behind a small reply) or still in
// the pipe (behind one the reader takes straight into its body).
TEST(FrameSessionTest, FrameBehindTheCallersReplyReachesTheLoop) {
  for (const std::size_t reply_size : {std::size_t{10}, std::size_t{100000}}) {
    Harness h;
    auto call = CallAsync(h, wc::Background(), "call");
    EXPECT_EQ(h.Next().Payload(), "call");
    const std::string reply(reply_size, 'r');
    auto both = *EncodeTransportFrame(kMsgInvokeResp, "", reply) + *EncodeTransportFrame(kMsgLog, "", "behind");
    ASSERT_TRUE(h.plugin_out->Write(both));
    EXPECT_EQ(*call.get(), reply);
    ASSERT_TRUE(h.told->logged.WaitFor(5s)) << reply_size;
    std::lock_guard lk(h.told->mu);
    EXPECT_EQ(h.told->logs, std::vector<std::string>{"behind"});
  }
}

TEST(FrameSessionTest, NoReplyWithinTheGraceEndsTheSession) {
  Harness h(nullptr, 50ms);
  auto [ctx, cancel] = wc::WithCancel(nullptr);
  auto late = CallAsync(h, ctx, "hang");
  EXPECT_EQ(h.Next().Payload(), "hang");
  cancel();
  ASSERT_FALSE(late.get());
  h.told->fataled.Wait();
  EXPECT_EQ(h.Fatal(), std::vector<std::string>{
                           "plugin p1: admitted invoke produced no response within the settle grace (desync)"});
  auto after = h.session->Call(wc::Background(), "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Text().starts_with("session closed: plugin p1: admitted invoke"));
}

TEST(FrameSessionTest, ProtocolViolationsEndTheSession) {
  struct Case {
    std::uint8_t type;
    std::string payload;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {kMsgInvokeResp, "stray", "plugin p1: invoke-resp with no invoke in flight"},
      {kMsgError, "it broke", "plugin p1: plugin fatal: it broke"},
      {kMsgInvokeReq, "", "plugin p1: unexpected message type 0x01"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Send(c.type, "", c.payload);
    h.told->fataled.Wait();
    EXPECT_EQ(h.Fatal(), std::vector<std::string>{c.fatal});
  }
}

TEST(FrameSessionTest, StreamedCallDeliversEveryChunkBeforeTheReply) {
  Harness h;
  std::vector<std::string> chunks;
  auto call = std::async(std::launch::async, [&] {
    return h.session->CallStream(wc::Background(), "s", [&](std::string_view c) -> zb::Status {
      chunks.emplace_back(c);
      return {};
    });
  });
  EXPECT_EQ(h.Next().Payload(), "s");
  for (int i = 0; i < 20; ++i) h.Send(kMsgForwardChunk, "", std::to_string(i));
  h.Send(kMsgInvokeResp, "", "end");
  EXPECT_EQ(*call.get(), "end");
  ASSERT_EQ(chunks.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(chunks[i], std::to_string(i));

  // A unary call of a callable that streams drops its chunks.
  auto unary = CallAsync(h, wc::Background(), "u");
  EXPECT_EQ(h.Next().Payload(), "u");
  h.Send(kMsgForwardChunk, "", "dropped");
  h.Send(kMsgInvokeResp, "", "only");
  EXPECT_EQ(*unary.get(), "only");
}

TEST(FrameSessionTest, ReverseCallsAreAnsweredByCorrelationID) {
  auto handler = std::make_shared<HeldHandler>();
  Harness h(handler);
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"callID":"config.get","payload":{"k":1}})", R"({"echo":{"k":1}})"},
      {R"({"callID":"empty","payload":null})", "{}"},
      {R"({"callID":"panic"})", R"({"__host_error__":"pluginhost: reverse call \"panic\" panicked: kaboom"})"},
      {"not json", ""},
      {R"({"payload":1})", R"({"__host_error__":"reverse-req without service callID"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    h.Send(kMsgReverseReq, id, c.body);
    auto f = h.Next();
    EXPECT_EQ(f.Type, kMsgReverseResp);
    EXPECT_EQ(f.CallID, id);
    if (c.reply.empty()) {
      EXPECT_TRUE(std::string(f.Payload()).starts_with(R"({"__host_error__":"decode reverse-req: )")) << f.Payload();
    } else {
      EXPECT_EQ(f.Payload(), c.reply);
    }
  }
  // A streamed reverse call gets its chunk before the final reply.
  h.Send(kMsgReverseReq, "r9", R"({"callID":"x","payload":2,"stream":true})");
  auto chunk = h.Next();
  EXPECT_EQ(chunk.Type, kMsgReverseChunk);
  EXPECT_EQ(chunk.CallID, "r9");
  EXPECT_EQ(chunk.Payload(), "{\"n\":1}");
  auto last = h.Next();
  EXPECT_EQ(last.Type, kMsgReverseResp);
  EXPECT_EQ(last.Payload(), R"({"echo":2})");
  // Without a forward call in flight the caller is unknown.
  std::lock_guard lk(handler->mu);
  EXPECT_EQ(handler->callers.front().AgentID, "");
  EXPECT_EQ(handler->callers.front().DeadlineAt, 0);
}

TEST(FrameSessionTest, FifthReverseCallWaitsForASlot) {
  auto handler = std::make_shared<HeldHandler>();
  Harness h(handler);
  for (int i = 1; i <= 5; ++i) h.Send(kMsgReverseReq, "r" + std::to_string(i), R"({"callID":"hold"})");
  h.Send(kMsgLog, "", "after");
  while (handler->entered.load() < 4) std::this_thread::yield();
  // The read loop waits for a slot, so the log frame behind the fifth
  // request is not read yet.
  EXPECT_FALSE(h.told->logged.WaitFor(100ms));
  EXPECT_EQ(handler->entered.load(), 4);
  handler->release.Notify();
  h.told->logged.Wait();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.Next().Type, kMsgReverseResp);
  EXPECT_EQ(handler->entered.load(), 5);
}

TEST(FrameSessionTest, ReverseCallUnderAForwardDeadlineEndsBeforeIt) {
  auto handler = std::make_shared<HeldHandler>();
  Harness h(handler);
  auto [timed, cancel] = wc::WithTimeout(nullptr, 10s);
  auto ctx = WithInvokeMeta(timed, InvokeMeta{"req", "", 0, "agent-1", "ws-1"});
  auto call = CallAsync(h, ctx, "fwd");
  EXPECT_EQ(h.Next().Payload(), "fwd");
  h.Send(kMsgReverseReq, "r1", R"({"callID":"config.get"})");
  EXPECT_EQ(h.Next().Type, kMsgReverseResp);
  {
    std::lock_guard lk(handler->mu);
    ASSERT_EQ(handler->callers.size(), 1u);
    const auto& c = handler->callers[0];
    EXPECT_EQ(c.AgentID, "agent-1");
    EXPECT_EQ(c.WorkspaceID, "ws-1");
    // The forward call's own deadline, in Unix milliseconds, about 10 s on.
    const auto now_ms = wc::RealClock().Now().UnixMilli();
    EXPECT_GT(c.DeadlineAt, now_ms + 5000);
    EXPECT_LE(c.DeadlineAt, now_ms + 10001);
    // The reverse call's budget ends 250 ms before that deadline.
    ASSERT_TRUE(c.Parent && c.Parent->Deadline());
    EXPECT_EQ(*ctx->Deadline() - *c.Parent->Deadline(), kReverseDeadlineMargin);
  }
  h.Send(kMsgInvokeResp, "", "done");
  EXPECT_EQ(*call.get(), "done");
  cancel();
}

TEST(FrameSessionTest, CancelledReverseCallStillGetsItsFinalReply) {
  auto handler = std::make_shared<HeldHandler>();
  Harness h(handler);
  h.Send(kMsgReverseReq, "r7", R"({"callID":"hold"})");
  while (handler->entered.load() < 1) std::this_thread::yield();
  h.Send(kMsgReverseCancel, "r404", "");  // unknown: changes nothing
  h.Send(kMsgReverseCancel, "r7", "");
  auto f = h.Next();
  EXPECT_EQ(f.Type, kMsgReverseResp);
  EXPECT_EQ(f.CallID, "r7");
  EXPECT_EQ(f.Payload(), R"({"__host_error__":"pluginhost: reverse call \"hold\": context canceled"})");
  handler->release.Notify();
}

TEST(FrameSessionTest, CloseIsQuietAndFinal) {
  Harness h;
  h.session->Close();
  auto got = h.session->Call(wc::Background(), "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "session closed: plugin p1: session closed by host");
  EXPECT_TRUE(got.error().Is(kErrSessionClosedByHost));
  h.plugin_out.reset();
  EXPECT_TRUE(h.Fatal().empty());
}

}  // namespace
}  // namespace quillnest::pluginhost::transport
