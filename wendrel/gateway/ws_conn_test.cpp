// Tests of the WebSocket frame connection over an in-memory socket and a
// fake clock: the overflow budget, frame order, text mode, close codes,
// keep-alive and the orderly close.
#include "wendrel/gateway/ws_conn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/gateway/testing/recording_logger.h"
#include "wendrel/gateway/text_frame.h"

namespace wendrel::gateway {
namespace {

using testing::RecordingLogger;

using concurrency::testing::FakeClock;
using std::chrono::seconds;
using zarvo::base::Error;

// A socket whose reads are fed by the test and whose writes complete at
// once, or only when released while `hold_writes` is set.
class FakeSocket : public WsSocket {
 public:
  // Either messages wait in incoming_ or a reader waits in reader_, depending on which came first.
  // Completions run on the calling thread with mu_ released, because they may call back into the
  // socket.
  void AsyncRead(std::function<void(ReadResult)> done) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      done(ClosedRead());
      return;
    }
    if (!incoming_.empty()) {
      ReadResult r = std::move(incoming_.front());
      incoming_.pop_front();
      lock.unlock();
      done(std::move(r));
      return;
    }
    reader_ = std::move(done);
  }
  // An unheld write completes before this returns, so the connection's chain of writes runs on the
  // sender's own stack and a test can look at Written() right after Send.
  void AsyncWrite(std::string data, bool text, std::function<void(std::optional<Error>)> done) override {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      done(Error("closed"));
      return;
    }
    if (hold_writes_) {
      held_.push_back({std::move(data), text, std::move(done)});
      return;
    }
    written_.push_back({std::move(data), text});
    lock.unlock();
    done(std::nullopt);
  }
  void AsyncPing(std::function<void(std::optional<Error>)> done) override {
    std::unique_lock lock(mu_);
    ++pings_;
    bool closed = closed_;
    lock.unlock();
    done(closed ? std::optional<Error>(Error("closed")) : std::nullopt);
  }
  // Takes no lock: Make installs the handler before the connection is handed to the test.
  void SetPongHandler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }
  void Close() override {
    std::unique_lock lock(mu_);
    closed_ = true;
    // The callbacks are taken out under the lock and run after it. A moved-from function has an
    // unspecified value, so reader_ is reset explicitly; a second Close then finds nothing to
    // fail.
    auto reader = std::move(reader_);
    reader_ = nullptr;
    auto held = std::move(held_);
    held_.clear();
    lock.unlock();
    if (reader) reader(ClosedRead());
    for (auto& h : held) h.done(Error("closed"));
  }

  void Feed(ReadResult r) {
    std::unique_lock lock(mu_);
    if (reader_) {
      auto reader = std::move(reader_);
      reader_ = nullptr;
      lock.unlock();
      reader(std::move(r));
      return;
    }
    incoming_.push_back(std::move(r));
  }
  void FeedText(std::string text) { Feed({std::nullopt, 0, true, std::move(text)}); }
  // Sets both an error and the close code, as Decode looks at the code only when the read failed.
  void FeedClose(int code) { Feed({Error("websocket: closed"), code, false, {}}); }
  void Pong() { on_pong_(); }
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_writes_ = hold;
  }
  // Completes the held writes in order.
  void Release() {
    // Takes just the writes held at this moment. While hold_writes_ is still set, the next frame
    // that a completion starts is held again, so the tests turn holding off first to let the whole
    // queue run out inside this call.
    std::unique_lock lock(mu_);
    auto held = std::move(held_);
    held_.clear();
    // Recorded before any completion runs, since a completion appends the following frame and
    // would otherwise get ahead.
    for (auto& h : held) written_.push_back({h.data, h.text});
    lock.unlock();
    for (auto& h : held) h.done(std::nullopt);
  }
  std::vector<std::pair<std::string, bool>> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  // Close code 0 stands for a connection that ended without a close from the peer, so Decode goes
  // past its close code branches.
  static ReadResult ClosedRead() { return {Error("use of closed network connection"), 0, false, {}}; }
  struct HeldWrite {
    std::string data;
    bool text;
    std::function<void(std::optional<Error>)> done;
  };
  std::mutex mu_;
  bool closed_ = false;
  bool hold_writes_ = false;
  int pings_ = 0;
  std::deque<ReadResult> incoming_;
  std::function<void(ReadResult)> reader_;
  std::vector<HeldWrite> held_;
  std::vector<std::pair<std::string, bool>> written_;
  std::function<void()> on_pong_;
};

WireFrame Reply(std::uint64_t cor_id, std::string payload = "") {
  WireFrame f;
  f.type = FrameType::kReply;
  f.cor_id = cor_id;
  f.payload = std::move(payload);
  return f;
}

// Measures the real encoding, so tests can set byte budgets without knowing the frame layout.
std::size_t WireSize(const WireFrame& f) {
  std::string out;
  MarshalWireFrameTo(out, f);
  return out.size();
}

class WsConnTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsFrameConn> Open(WSTimeouts t = {}, bool binary_only = false) {
    conn_ = WsFrameConn::Make(socket_, logger_, binary_only, WsConnTuning::From(t), clock_);
    return conn_;
  }
  void TearDown() override {
    if (conn_) {
      // Closing the socket also fails a read still pending. Its callback holds the connection
      // strongly and sits in the socket that the connection owns, so leaving it there would keep
      // both alive.
      socket_->HoldWrites(false);
      socket_->Release();
      socket_->Close();
    }
  }

  // Returns once Close has refused new frames and armed its drain wait
  // beside the held write's deadline and stall timers (the ping timer is
  // stopped by then).
  void WaitUntilDraining() {
    // A refused Send is the visible sign that Close has set its flag. Probes sent before that are
    // queued like other frames and will be written, so they are counted.
    while (conn_->Send(Reply(99))) {
      ++probes_sent_;
      std::this_thread::yield();
    }
    ASSERT_TRUE(clock_.WaitForTimers(3));
  }

  std::size_t probes_sent_ = 0;  // frames WaitUntilDraining got in before Close
  // Declared before conn_ and so destroyed after it: the connection keeps a reference to this
  // clock and stops its timers when it goes.
  FakeClock clock_;
  std::shared_ptr<FakeSocket> socket_ = std::make_shared<FakeSocket>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<WsFrameConn> conn_;
};

TEST(WsTuningTest, ZeroAndNegativeFieldsTakeDefaults) {
  // Values follow the field order of WSTimeouts: six durations, then the byte budget (-5) and the
  // queue capacity (-1).
  WSTimeouts negative{seconds(-1), seconds(-1), seconds(-1), seconds(-1), seconds(-1), seconds(-1), -5, -1};
  for (const WSTimeouts& t : {WSTimeouts{}, negative}) {
    WsConnTuning r = WsConnTuning::From(t).Resolve();
    EXPECT_EQ(r.ping_interval, seconds(30));
    EXPECT_EQ(r.read_idle, seconds(65));
    EXPECT_EQ(r.write_timeout, seconds(30));
    EXPECT_EQ(r.ping_write_timeout, seconds(5));
    EXPECT_EQ(r.stall_force_close, seconds(600));
    EXPECT_EQ(r.close_drain_wait, seconds(5));
    // 32 << 20, which is 32 times 1048576.
    EXPECT_EQ(r.overflow_budget, 33554432);
    EXPECT_EQ(r.out_ch_capacity, 64);
  }
  // The smallest positive capacity is kept and not taken for unset.
  WSTimeouts one;
  one.OutChCapacity = 1;
  EXPECT_EQ(WsConnTuning::From(one).Resolve().out_ch_capacity, 1);
}

TEST_F(WsConnTest, OverflowBudgetTakesExactlyTheBudgetAndClosesOneByteBeyond) {
  // The budget is two encoded frames, measured here. It relies on ids 3 and 4 encoding no longer
  // than id 1.
  const std::size_t size = WireSize(Reply(1, "0123456789"));
  WSTimeouts t;
  t.OutChCapacity = 1;
  t.OverflowBudgetBytes = static_cast<std::int64_t>(2 * size);
  Open(t);
  socket_->HoldWrites(true);
  ASSERT_TRUE(conn_->Send(Reply(1, "0123456789")));  // in the socket
  ASSERT_TRUE(conn_->Send(Reply(2, "0123456789")));  // in the queue
  ASSERT_TRUE(conn_->Send(Reply(3, "0123456789")));  // overflow: size
  ASSERT_TRUE(conn_->Send(Reply(4, "0123456789")));  // overflow: exactly the budget
  EXPECT_FALSE(socket_->Closed());
  // Even with an empty payload the encoded frame has some bytes, and the overflow is already at
  // its limit, so any addition passes it.
  auto over = conn_->Send(Reply(5, ""));  // one frame more, however small
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(zarvo::base::kEOF));
  EXPECT_TRUE(socket_->Closed());
  EXPECT_FALSE(conn_->Send(Reply(6)));
  // One line only: the held write that fails in the force-close and the later refused Send add no
  // warnings.
  EXPECT_EQ(logger_->Lines(), std::vector<std::string>{"gateway: ws overflow budget exceeded; force-closing"});
}

TEST_F(WsConnTest, FramesLeaveInSendOrderThroughQueueAndOverflow) {
  WSTimeouts t;
  t.OutChCapacity = 2;
  Open(t);
  socket_->HoldWrites(true);
  // Frame 1 is held in the socket, 2 and 3 fill the queue of two, and 4 to 6 go to the overflow,
  // so both lists take part.
  for (std::uint64_t i = 1; i <= 6; ++i) ASSERT_TRUE(conn_->Send(Reply(i)));
  socket_->HoldWrites(false);
  socket_->Release();
  // The release has already written frames 2 to 6, so these two find empty lists and go straight
  // to the socket.
  for (std::uint64_t i = 7; i <= 8; ++i) ASSERT_TRUE(conn_->Send(Reply(i)));
  auto written = socket_->Written();
  ASSERT_EQ(written.size(), 8u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto f = UnmarshalWireFrame(written[i].first);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cor_id, i + 1);
    EXPECT_FALSE(written[i].second);
  }
}

TEST_F(WsConnTest, FirstAcceptedJSONFrameSwitchesRepliesToText) {
  Open();
  ASSERT_TRUE(conn_->Send(Reply(1, "{}")));
  socket_->FeedText("not json");
  auto bad = conn_->Recv();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrInvalidFrame));
  ASSERT_TRUE(conn_->Send(Reply(2, "{}")));  // still binary
  socket_->FeedText(R"({"type":"invoke","reqId":7,"callID":"a.b","payload":{"x":1}})");
  auto f = conn_->Recv();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->type, FrameType::kInvoke);
  EXPECT_EQ(f->cor_id, 7u);
  std::string bin;
  MarshalWireFrameTo(bin, Reply(3));
  // A binary message after the switch is still read, and the reply below must nevertheless go out
  // as text.
  socket_->Feed({std::nullopt, 0, false, bin});
  ASSERT_TRUE(conn_->Recv());
  WireFrame reply = Reply(3, R"({"ok":true})");
  reply.seq = 4;
  reply.trans_id = 9;
  ASSERT_TRUE(conn_->Send(reply));
  auto written = socket_->Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_FALSE(written[0].second);
  EXPECT_FALSE(written[1].second);
  EXPECT_TRUE(written[2].second);
  // The ids keep their values under the JSON names: cor_id 3 is reqId, seq 4 is seqNo and trans_id
  // 9 is transId.
  EXPECT_EQ(written[2].first, R"({"type":"reply","reqId":3,"payload":{"ok":true},"seqNo":4,"transId":9})");
}

TEST_F(WsConnTest, BinaryOnlyRefusesTextAndAnswersInText) {
  Open({}, /*binary_only=*/true);
  socket_->FeedText(R"({"type":"ping"})");
  auto r = conn_->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrBinaryOnlyText));
  EXPECT_EQ(r.error().Text(), "binary-only: text frame not allowed");
  // The text was refused, yet the mode has changed, so the error answer can be read by a client
  // that speaks JSON.
  EXPECT_TRUE(conn_->TextMode());
}

TEST_F(WsConnTest, CloseCodes) {
  struct Case {
    int code;
    bool eof;
    bool logged;
  };
  for (const Case& c :
       {Case{1000, true, false}, Case{1001, true, false}, Case{1002, false, true}, Case{4000, false, true}}) {
    SCOPED_TRACE(c.code);
    auto socket = std::make_shared<FakeSocket>();
    auto logger = std::make_shared<RecordingLogger>();
    // The empty tuning is all zeros and works because Make resolves it to the defaults.
    auto conn = WsFrameConn::Make(socket, logger, false, {}, clock_);
    // Fed before Recv, so the read completes at once and the test needs no second thread.
    socket->FeedClose(c.code);
    auto r = conn->Recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(zarvo::base::kEOF), c.eof);
    EXPECT_EQ(logger->Lines().size(), c.logged ? 1u : 0u);
    socket->Close();
  }
}

TEST_F(WsConnTest, ReadIdleEndsRecvUnlessPongsArrive) {
  Open();
  auto recv = std::async(std::launch::async, [&] { return conn_->Recv(); });
  ASSERT_TRUE(clock_.WaitForTimers(2));  // ping and read idle
  clock_.Advance(seconds(60));
  socket_->Pong();  // read deadline now 65 s from here
  // Moves from 60 s to 120 s. Without the pong the read would have expired at 65 s, inside this
  // step; with it the limit is 125 s, which the last 5 s reach.
  clock_.Advance(seconds(60));
  EXPECT_EQ(recv.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(seconds(5));
  auto r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrWsReadIdle));
  EXPECT_TRUE(socket_->Closed());
  // This socket sends no pongs by itself, so the pings alone do not extend the read limit.
  EXPECT_EQ(socket_->Pings(), 4);  // at 30, 60, 90 and 120 s
}

TEST_F(WsConnTest, WriteDeadlineAndStallHorizonForceClose) {
  Open();
  socket_->HoldWrites(true);
  ASSERT_TRUE(conn_->Send(Reply(1)));
  clock_.Advance(seconds(29));
  EXPECT_FALSE(socket_->Closed());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(socket_->Closed());
  // The write deadline closes without logging. The ping due at the same 30 s adds nothing either:
  // it is put off while the write runs, or stops once the connection is closed.
  EXPECT_TRUE(logger_->Lines().empty());

  auto socket = std::make_shared<FakeSocket>();
  WSTimeouts t;
  // Raised far above the default 600 s stall horizon, so that the horizon is what closes this
  // connection. The long ping interval keeps pings out of the way.
  t.WriteTimeout = seconds(10000);
  t.PingInterval = seconds(10000);
  auto conn = WsFrameConn::Make(socket, logger_, false, WsConnTuning::From(t), clock_);
  socket->HoldWrites(true);
  ASSERT_TRUE(conn->Send(Reply(1)));
  clock_.Advance(seconds(600));
  EXPECT_TRUE(socket->Closed());
  EXPECT_EQ(logger_->Lines(),
            std::vector<std::string>{"gateway: ws write made no progress for the stall horizon; force-closing"});
}

TEST_F(WsConnTest, OrderlyCloseDrainsQueuedFramesFirst) {
  Open();
  socket_->HoldWrites(true);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(conn_->Send(Reply(i)));
  // Close blocks until the drain ends, so it runs on its own thread while the test releases the
  // writes.
  auto closed = std::async(std::launch::async, [&] { return conn_->Close(); });
  WaitUntilDraining();
  socket_->HoldWrites(false);
  socket_->Release();
  ASSERT_TRUE(closed.get());
  // Frames accepted before closing began must all be written: the three above and any probes that
  // got in.
  EXPECT_EQ(socket_->Written().size(), 3u + probes_sent_);
  EXPECT_TRUE(socket_->Closed());
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(WsConnTest, OrderlyCloseGivesUpOnAStuckWriter) {
  Open();
  socket_->HoldWrites(true);
  ASSERT_TRUE(conn_->Send(Reply(1)));
  auto closed = std::async(std::launch::async, [&] { return conn_->Close(); });
  WaitUntilDraining();
  // Exactly the default drain wait, and well short of the 30 s write deadline, so it is Close that
  // gives up here. It still reports success.
  clock_.Advance(seconds(5));
  ASSERT_TRUE(closed.get());
  EXPECT_TRUE(socket_->Closed());
  EXPECT_EQ(socket_->Held(), 0u);  // the stuck write failed on the closed socket
  EXPECT_EQ(logger_->Lines(), std::vector<std::string>{"gateway: ws close drain abandoned; writeLoop stalled"});
}

}  // namespace
}  // namespace wendrel::gateway
