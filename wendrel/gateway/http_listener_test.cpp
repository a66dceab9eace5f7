// Tests of the HTTP/WebSocket listener with real clients on loopback: raw
// HTTP/1.1 over a socket, and a WebSocket client process (Python's
// websockets) against an echo session over the frame connection.
#include "wendrel/gateway/http_listener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/testing/http_client.h"
#include "wendrel/gateway/testing/recording_logger.h"
#include "wendrel/gateway/ws_conn.h"

namespace wendrel::gateway {
namespace {

using testing::RecordingLogger;

using std::chrono::milliseconds;
using testing::Dial;
using testing::Exchange;
using testing::PortOf;
using testing::ReadAll;

// How many "/slow" requests reached the handler.
std::atomic<int> g_slow_started{0};

// Responders that "/never" keeps and never calls.
std::mutex g_kept_mu;
// Guarded by g_kept_mu. Entries are never removed, so the size only grows while the process runs;
// a test has to compare it with the size it read before sending its request.
std::vector<Responder> g_kept;

// The default routes of the fixture. Paths other than "/slow" and "/never" are answered at once
// with what the server parsed, so a test can read the parse back: "/a%20b?x=1" comes back as path
// "/a b" (decoded) and query "x=1" (raw).
HttpHandler TestRoutes() {
  return [](HttpRequest& req, Responder respond) {
    if (req.path == "/slow") {
      // Counted before the work moves to another task, so a test that sees the count rise knows
      // the handler has been entered and no answer has been sent yet.
      g_slow_started.fetch_add(1);
      // The handler runs on an I/O task and must not block it, so the sleep happens on a task of
      // its own, which takes the responder along.
      concurrency::Go([respond = std::move(respond)] {
        std::this_thread::sleep_for(milliseconds(300));
        respond(JSONResponse(200, "{\"slow\":true}\n"));
      });
      return;
    }
    if (req.path == "/never") {  // holds its responder and never answers
      std::lock_guard lock(g_kept_mu);
      g_kept.push_back(std::move(respond));
      return;
    }
    HttpResponse r = JSONResponse(200, "{\"path\":\"" + req.path + "\",\"len\":" + std::to_string(req.body.size()) +
                                           ",\"query\":\"" + req.raw_query + "\"}\n");
    respond(std::move(r));
  };
}

// A test calls Start once, then talks to port_ as a client. The server is closed in TearDown, so a
// test that fails halfway leaves no listener behind.
class ListenerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}, HttpHandler handler = TestRoutes()) {
    server_ = HttpServer::Make(std::move(handler), std::move(options));
    // Port 0 lets the system pick a free port, so tests can run side by side. The real port is
    // known only from the address Listen returns.
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().Text();
    port_ = PortOf(*addr);
    ASSERT_GT(port_, 0);
    server_->Serve();
  }
  void TearDown() override {
    // Also runs after tests that have already called Shutdown, so Close must accept a server that
    // has stopped. server_ is null if Start never got as far as Make.
    if (server_) server_->Close();
  }
  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(ListenerTest, ServesRequestsAndHonoursHeadAndKeepAlive) {
  Start();
  // Exchange returns all that arrives until the connection closes. "Connection: close" makes that
  // happen right after the answer instead of after the idle timeout, 120 s by default.
  std::string r = Exchange(port_, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("{\"path\":\"/a b\",\"len\":0,\"query\":\"x=1\"}\n")) << r;

  r = Exchange(port_, "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The length of what GET would send: {"path":"/x","len":0,"query":""} and a newline.
  EXPECT_NE(r.find("Content-Length: 33\r\n"), std::string::npos) << r;
  // The answer stops at the blank line after the head: HEAD announces the length but sends no
  // body.
  EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;

  // Two requests on one connection, the second answered from another task.
  r = Exchange(port_,
               "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
               "GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Both requests are sent in one go, so the server has to take exactly 3 bytes as the body and
  // keep the rest. Reading further would eat the start of the next request line.
  EXPECT_NE(r.find("\"len\":3"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("{\"slow\":true}\n")) << r;
}

// A request that names its host more than once is malformed, whichever
// Host comes first.
TEST_F(ListenerTest, MoreThanOneHostHeaderIsRefused) {
  Start();
  // The first pair differs in value. The second repeats the same value under a name in another
  // case, so neither equal values nor the spelling of the name get a duplicate through.
  for (std::string_view hosts : {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: a\r\nhost: a\r\n"}) {
    std::string r = Exchange(port_, "GET /x HTTP/1.1\r\n" + std::string(hosts) + "Connection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400")) << r;
    EXPECT_NE(r.find("more than one Host header"), std::string::npos) << r;
  }
  // The same request with a single Host passes, so the 400 above comes from the repetition alone.
  EXPECT_TRUE(Exchange(port_, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
}

TEST_F(ListenerTest, LimitsAndTimeouts) {
  HttpServerOptions o;
  // Each limit is set just low enough for one request below to pass it: a head with a 2000-byte
  // header against 1024, and a declared body of 1001 bytes against 1000.
  o.header_limit = 1024;
  o.body_limit = 1000;
  o.idle_timeout = milliseconds(200);
  o.header_timeout = milliseconds(200);
  Start(o);
  std::string big_header = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n";
  EXPECT_TRUE(Exchange(port_, big_header).starts_with("HTTP/1.1 431")) << Exchange(port_, big_header);
  // No body byte follows the head. The 413 has to come from the declared length alone; a server
  // that waited for the body first would sit there until body_timeout, 60 s by default.
  std::string big_body = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n";
  EXPECT_TRUE(Exchange(port_, big_body).starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(Exchange(port_, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));

  // A client that sends nothing, or half a head, is dropped.
  for (std::string_view sent : {std::string_view{}, std::string_view{"GET / HTTP/1.1\r\nHo"}}) {
    auto begin = std::chrono::steady_clock::now();
    // Sending nothing runs into idle_timeout, half a head into header_timeout. In both cases the
    // connection closes without any response bytes.
    EXPECT_EQ(Exchange(port_, sent), "");
    // Loose enough for a slow machine, yet below the default timeouts of 120 s and 10 s, so the
    // check fails if either of the 200 ms settings is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  }
}

TEST_F(ListenerTest, ShutdownFinishesBusyRequestsWithinTheGrace) {
  Start();
  std::string slow;
  // The counter is shared by all tests of the process and may already be above zero, so only a
  // change from this value means that this request has arrived.
  const int slow_before = g_slow_started.load();
  // The request does not ask for a close, so the "Connection: close" checked below can only be the
  // server's own doing while it stops.
  std::thread client([&] { slow = Exchange(port_, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"); });
  int idle = Dial(port_);  // kept alive, never sends
  // The slow request must be in its handler (busy) when the stop begins.
  for (int i = 0; i < 1000 && g_slow_started.load() == slow_before; ++i) std::this_thread::sleep_for(milliseconds(5));
  // The count rises before the handler has returned. These 20 ms let it finish handing over its
  // work, and are short against the 300 ms that "/slow" sleeps, so the request is still busy when
  // Shutdown begins.
  std::this_thread::sleep_for(milliseconds(20));
  auto begin = std::chrono::steady_clock::now();
  server_->Shutdown(std::chrono::seconds(5));
  // The slow answer is due after about 300 ms. Returning within 2 s shows that Shutdown ends when
  // the last connection is done and does not sit out the 5 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // The client thread writes `slow`, so it may be read only after the join.
  client.join();
  EXPECT_TRUE(slow.starts_with("HTTP/1.1 200")) << slow;
  EXPECT_NE(slow.find("Connection: close"), std::string::npos) << slow;
  // The idle connection is closed without a byte being sent on it.
  EXPECT_EQ(ReadAll(idle), "");
  ::close(idle);
  EXPECT_TRUE(server_->Stopped().IsSet());
  // The listener is gone as well: a new connection to the port is refused, which Dial reports as a
  // negative value.
  EXPECT_LT(Dial(port_), 0);
}

TEST_F(ListenerTest, ShutdownGivesUpOnRequestsThatNeverAnswer) {
  Start();
  std::string out;
  auto kept = [] {
    std::lock_guard lock(g_kept_mu);
    return g_kept.size();
  };
  // Taken before the client starts, because responders kept by earlier tests stay in the list.
  const std::size_t kept_before = kept();
  std::thread client([&] { out = Exchange(port_, "GET /never HTTP/1.1\r\nHost: h\r\n\r\n"); });
  // The request must be in its handler when the stop begins.
  for (int i = 0; i < 1000 && kept() == kept_before; ++i) std::this_thread::sleep_for(milliseconds(5));
  auto begin = std::chrono::steady_clock::now();
  server_->Shutdown(milliseconds(300));
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the busy request was given its grace of 300 ms, with 50 ms of slack
  // for timing; the upper one, that Shutdown then stopped waiting for it.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  client.join();
  // The connection was cut with its request unanswered, so the client gets no bytes at all, not
  // even an error status.
  EXPECT_EQ(out, "");
}

TEST_F(ListenerTest, ListenReportsBindFailures) {
  Start();
  // The port is still held by the fixture's own listener, so this bind has to fail, and the
  // failure comes back as an error value.
  auto again = server_->Listen("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("listen tcp"), std::string::npos);
  // An address without a port is refused too; port 0 has to be written out.
  EXPECT_FALSE(server_->Listen("127.0.0.1"));
  auto extra = server_->Listen("127.0.0.1:0");  // after Serve: served at once
  ASSERT_TRUE(extra);
  EXPECT_TRUE(
      Exchange(PortOf(*extra), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
}

// What the routes of the context and stream tests saw.
struct Seen {
  // Guards contexts, held and writes, which handler or producer tasks fill while the test reads
  // them. stream_ended is used without it.
  std::mutex mu;
  std::vector<concurrency::ContextPtr> contexts;  // of "/hold" requests, in order
  // Filled together with contexts under one lock, so held[i] answers the request whose context is
  // contexts[i].
  std::vector<Responder> held;
  std::vector<bool> writes;  // results of a stream's Write calls
  concurrency::Signal stream_ended;
};

HttpHandler ContextAndStreamRoutes(const std::shared_ptr<Seen>& seen) {
  // Every closure holds its own reference to `seen`, because a stream's producer runs after the
  // handler has returned.
  return [seen](HttpRequest& req, Responder respond) {
    if (req.path == "/hold") {  // answered by the test
      std::lock_guard lock(seen->mu);
      seen->contexts.push_back(req.ctx);
      seen->held.push_back(std::move(respond));
      return;
    }
    HttpResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    if (req.path == "/stream") {  // two pieces
      r.stream = [seen](BodyWriter& out) {
        bool a = out.Write("a");
        bool bc = out.Write("bc");
        std::lock_guard lock(seen->mu);
        // Stored in one step after both writes, so a reader holding the lock sees either the
        // previous stream's pair or this one's, never a half-filled list.
        seen->writes = {a, bc};
      };
    } else if (req.path == "/endless") {  // until the client goes
      // The context is copied out of the request: `req` is only a reference, and the producer runs
      // after the handler is done with it.
      r.stream = [seen, ctx = req.ctx](BodyWriter& out) {
        while (out.Write("tick\n")) std::this_thread::sleep_for(milliseconds(5));
        EXPECT_TRUE(ctx->Done().WaitFor(std::chrono::seconds(5))) << "the client's context ends with it";
        // Comes after the context check, so a test woken by this signal knows that the check has
        // already run.
        seen->stream_ended.Notify();
      };
    } else {
      r = JSONResponse(200, "{}\n");
    }
    // Answer from another task, as routes that wait on an actor do.
    concurrency::Go([r = std::move(r), respond = std::move(respond)]() mutable { respond(std::move(r)); });
  };
}

TEST_F(ListenerTest, AClientThatGoesAwayEndsItsRequestsContext) {
  auto seen = std::make_shared<Seen>();
  Start({}, ContextAndStreamRoutes(seen));
  auto held = [&] {
    std::lock_guard lock(seen->mu);
    return seen->contexts.size();
  };
  int leaving = Dial(port_);
  int staying = Dial(port_);
  testing::WriteAll(leaving, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  // The second request is sent only once the first is held. That fixes the order: index 0 is the
  // client that leaves, index 1 the one that stays.
  for (int i = 0; i < 1000 && held() < 1; ++i) std::this_thread::sleep_for(milliseconds(5));
  testing::WriteAll(staying, "GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  for (int i = 0; i < 1000 && held() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(held(), 2u);
  concurrency::ContextPtr gone, waiting;
  Responder answer;
  {
    std::lock_guard lock(seen->mu);
    gone = seen->contexts[0];
    waiting = seen->contexts[1];
    // A copy, so the answer can be given later without holding the lock.
    answer = seen->held[1];
  }
  ::close(leaving);
  // Nothing is being written to this client, so the server has to notice the close while the
  // request is still waiting for its answer.
  EXPECT_TRUE(gone->Done().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(gone->Err().has_value());
  // The client that stays keeps its context and gets its answer.
  EXPECT_FALSE(waiting->Done().IsSet());
  answer(JSONResponse(200, "{\"late\":true}\n"));
  std::string r = ReadAll(staying);
  ::close(staying);
  EXPECT_TRUE(r.ends_with("{\"late\":true}\n")) << r;
  EXPECT_TRUE(waiting->Done().WaitFor(std::chrono::seconds(5))) << "the connection closed after the answer";
}

TEST_F(ListenerTest, StreamedAnswers) {
  auto seen = std::make_shared<Seen>();
  Start({}, ContextAndStreamRoutes(seen));
  // Kept alive: chunked, and the connection serves the next request.
  std::string r = Exchange(port_,
                           "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"
                           "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Each Write becomes one chunk, with its size in hex before it: 1 for "a", 2 for "bc", then the
  // 0 that ends the body. The next status line follows directly, so the connection was left in
  // step for the second request.
  EXPECT_TRUE(
      r.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "1\r\na\r\n2\r\nbc\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << r;
  EXPECT_TRUE(r.ends_with("{}\n")) << r;
  // Closing: the body runs to the close.
  r = Exchange(port_, "GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Comparing the whole answer also shows that no chunk sizes and no Content-Length are sent here;
  // the close alone marks the end of "abc".
  EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\nabc");
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->writes, (std::vector<bool>{true, true}));
  }
  // HEAD: the head alone; the producer is told at its first piece.
  r = Exchange(port_, "HEAD /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.ends_with("Connection: close\r\n\r\n")) << r;
  bool told = false;
  for (int i = 0; i < 1000 && !told; ++i) {
    {
      std::lock_guard lock(seen->mu);
      // The list still holds {true, true} from the GETs above, so the loop cannot stop before the
      // HEAD request's own producer has stored its results. The client may have its full answer
      // earlier than that, hence the polling.
      told = seen->writes == std::vector<bool>{false, false};
    }
    if (!told) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(told);
  // A client that goes away mid-stream stops the producer and ends the
  // request's context.
  int fd = Dial(port_);
  testing::WriteAll(fd, "GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  char buf[256];
  // Waits for the first bytes, so the client leaves a stream that is really running and not a
  // request still being read.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  // Longer than the 5 s the producer may itself spend waiting for its context to end.
  EXPECT_TRUE(seen->stream_ended.WaitFor(std::chrono::seconds(10)));
}

// Sends a WebSocket handshake for "/ws" and returns how long the "101"
// answer took; an answer of any other kind fails the test.
std::chrono::steady_clock::duration TimeUpgrade(int port) {
  int fd = Dial(port);
  // Started after the connection is made, so only the handshake is timed.
  auto begin = std::chrono::steady_clock::now();
  testing::WriteAll(fd,
                    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string got;
  char buf[512];
  // The head may arrive in several pieces, so reading goes on until its closing blank line. A
  // close or an error ends the loop early, and the check for "101" then fails on what did arrive.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto took = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  return took;
}

TEST_F(ListenerTest, UpgradesBeyondTheBurstWaitTheirJitter) {
  // Replaces the random wait with a fixed one, long enough to tell an upgrade that waited from one
  // that did not.
  constexpr milliseconds kJitter{1500};
  auto throttle = std::make_shared<UpgradeThrottle>(kUpgradeBurst, [] { return kJitter; });
  HttpServerOptions o;
  // A throttle of the test's own: upgrades elsewhere in the process do not count here, and the
  // exact number in progress is known.
  o.upgrade_throttle = throttle;
  Start(o, [](HttpRequest&, Responder respond) {
    HttpResponse r;
    // The socket is closed as soon as it is handed over, as only the handshake matters here.
    r.on_upgrade = [](std::shared_ptr<WsSocket> socket) { socket->Close(); };
    respond(std::move(r));
  });
  // Seven upgrades in progress elsewhere: this one is the eighth, at once.
  std::vector<UpgradeThrottle::Pass> others;
  // A pass counts as an upgrade in progress while it is kept in `others`. With 7 held, the
  // client's own upgrade makes 8, which is still within the burst.
  for (int i = 0; i < kUpgradeBurst - 1; ++i) others.push_back(UpgradeThrottle::Enter(throttle));
  EXPECT_LT(TimeUpgrade(port_), kJitter);
  // Eight: this one is the ninth and waits.
  others.push_back(UpgradeThrottle::Enter(throttle));
  // 8 passes are held and the client's upgrade is the ninth, so its "101" comes no sooner than the
  // 1500 ms wait.
  EXPECT_GE(TimeUpgrade(port_), kJitter);
  // Each upgrade left the count when its handshake ended.
  for (int i = 0; i < 100 && throttle->InProgress() != kUpgradeBurst; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  // What remains are the 8 passes held here; the two real upgrades no longer count.
  EXPECT_EQ(throttle->InProgress(), kUpgradeBurst);
}

// ---------------------------------------------------------------------------
// WebSocket, from a client process

// Stands in for a gateway session: answers every invoke with a reply that
// echoes its payload, and "flood" with frames of 64 KiB until the
// connection refuses them (at most 20000, far more than the socket buffers
// and the overflow budget hold).
void EchoSession(const std::shared_ptr<WsFrameConn>& conn, std::atomic<int>& ended) {
  while (true) {
    auto f = conn->Recv();
    // Any receive error ends the session, a normal close included. Only text on a binary-only
    // connection is answered first, with one error frame that carries the error's text.
    if (!f) {
      if (f.error().Is(kErrBinaryOnlyText)) {
        WireFrame e;
        e.type = FrameType::kError;
        e.error_msg = f.error().Text();
        (void)conn->Send(e);
      }
      break;
    }
    // Frames of other types are skipped without a reply.
    if (f->type != FrameType::kInvoke) continue;
    if (f->call_id == "flood") {
      for (int i = 0; i < 20000; ++i) {
        WireFrame c;
        c.type = FrameType::kChunk;
        // The quotes make the payload a valid JSON string. Sixteen of these, at 65538 bytes each,
        // already exceed the test's overflow budget of 1 MiB.
        c.payload = "\"" + std::string(64 * 1024, 'z') + "\"";
        if (!conn->Send(c)) break;
      }
      // A flood gets no reply frame. The loop goes back to Recv, which fails once the connection
      // has been closed, and so the session ends.
      continue;
    }
    WireFrame reply;
    reply.type = FrameType::kReply;
    // The ids are copied from the request, since the client matches replies by them.
    reply.cor_id = f->cor_id;
    reply.call_id = f->call_id;
    reply.payload = f->payload;
    reply.flags = f->flags;
    (void)conn->Send(reply);
  }
  (void)conn->Close();
  // Counted after Close, so the number stands for sessions that are completely over.
  ended.fetch_add(1);
}

constexpr const char* kClientScript = R"PY(
import asyncio, json, struct, sys, time, urllib.error, urllib.request
import websockets

def uvarint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])

def field(b):
    return uvarint(len(b)) + b

def wire(ftype, cor, call=b"", payload=b""):
    return (b"WDX\x01" + bytes([2, 0, ftype]) + struct.pack(">QIQ", cor, 0, 0)
            + field(call) + field(b"") + field(b"") + field(b"") + field(payload)
            + uvarint(0) + field(b""))

def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)

async def main(base):
    # Binary until the first JSON frame, JSON text ever after.
    async with websockets.connect(base + "/ws", ping_interval=None, max_size=None) as ws:
        await ws.send(wire(1, 5, b"echo.x", b'{"a":1}'))
        r = await ws.recv()
        check(isinstance(r, bytes) and r[:4] == b"WDX\x01" and r[6] == 2, "binary reply")
        check(struct.unpack(">Q", r[7:15])[0] == 5, "binary reply cor id")
        await ws.send(json.dumps({"type": "invoke", "reqId": 6, "callID": "echo.x", "payload": {"b": 2}}))
        r = await ws.recv()
        check(isinstance(r, str), "text reply")
        j = json.loads(r)
        check(j["type"] == "reply" and j["reqId"] == 6 and j["payload"] == {"b": 2}, "text reply fields " + r)
        await ws.send(wire(1, 7, b"echo.x", b"[1]"))
        r = await ws.recv()
        check(isinstance(r, str) and json.loads(r)["reqId"] == 7, "text mode sticks")

    # A binary-only server refuses text with one JSON error frame, then ends.
    async with websockets.connect(base + "/ws-binary", ping_interval=None) as ws:
        await ws.send('{"type":"ping"}')
        j = json.loads(await ws.recv())
        check(j["type"] == "error" and j["message"] == "binary-only: text frame not allowed", "binary-only " + str(j))
        try:
            await asyncio.wait_for(ws.recv(), 5)
            check(False, "binary-only connection stays open")
        except websockets.ConnectionClosed:
            pass

    # Keep-alive: pings every 200 ms, read idle 1 s; a client that answers
    # pings survives three seconds of silence.
    async with websockets.connect(base + "/ws", ping_interval=None) as ws:
        await asyncio.sleep(3.0)
        await ws.send(wire(1, 8, b"echo.x", b"{}"))
        r = await asyncio.wait_for(ws.recv(), 5)
        check(struct.unpack(">Q", r[7:15])[0] == 8, "alive after idle")

    # A client that stops reading is dropped once the overflow budget is
    # passed. It reads nothing until the server reports the budget spent
    # (this blocks the event loop, so the client library reads nothing
    # either), however slowly the server produces the flood; then it reads
    # what was buffered up to the close.
    async with websockets.connect(base + "/ws-flood", ping_interval=None, max_size=None) as ws:
        await ws.send(wire(1, 9, b"flood", b""))
        tripped = False
        for _ in range(600):
            try:
                urllib.request.urlopen("http://" + base[len("ws://"):] + "/flood-tripped", timeout=5)
                tripped = True
                break
            except urllib.error.HTTPError:
                time.sleep(0.1)
        check(tripped, "overflow budget never spent")
        got = 0
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 30)
                got += 1
        except websockets.ConnectionClosed:
            pass
        check(got < 20000, "flood cut short, got %d" % got)

    # Orderly and unexpected close codes.
    async with websockets.connect(base + "/ws", ping_interval=None) as ws:
        await ws.close(code=1000)
    async with websockets.connect(base + "/ws", ping_interval=None) as ws:
        await ws.close(code=4001, reason="bye")
    print("ok")

asyncio.run(main(sys.argv[1]))
)PY";

TEST_F(ListenerTest, WebSocketClientProcess) {
  auto logger = std::make_shared<RecordingLogger>();
  std::atomic<int> ended{0};
  WSTimeouts t;
  t.PingInterval = milliseconds(200);
  // The client stays silent for 3 s, three times this limit, so the connection survives only if
  // the answers to the pings count as reading.
  t.ReadIdle = milliseconds(1000);
  t.OutChCapacity = 4;
  // 1 MiB, small enough for the flood to exceed it soon after the client stops reading.
  t.OverflowBudgetBytes = 1 << 20;
  // The flood connection stops reading for a while: only the overflow
  // budget may end it, not a missed pong or a ping stuck behind the flood.
  WSTimeouts patient = t;
  patient.ReadIdle = std::chrono::seconds(60);
  patient.PingInterval = std::chrono::seconds(60);
  // Builds the upgrade callback for one route. `ended` is captured by reference, so the test has
  // to outlast its sessions; the wait near its end sees to that.
  auto ws_route = [logger, &ended](bool binary_only, WSTimeouts timeouts) {
    return [logger, &ended, binary_only, timeouts](std::shared_ptr<WsSocket> socket) {
      auto conn = WsFrameConn::Make(std::move(socket), logger, binary_only, WsConnTuning::From(timeouts));
      // Blocks until the connection ends, which is allowed here because an upgraded socket has a
      // task of its own.
      EchoSession(conn, ended);
    };
  };
  Start({}, [&](HttpRequest& req, Responder respond) {
    HttpResponse r;
    if (req.path == "/ws" || req.path == "/ws-binary" || req.path == "/ws-flood") {
      r.on_upgrade = ws_route(req.path == "/ws-binary", req.path == "/ws-flood" ? patient : t);
    } else if (req.path == "/flood-tripped") {
      // Lets the client process see the server's log. It polls this route and gets 404 until the
      // message has appeared, so it starts reading again only after the budget was spent, however
      // long that takes.
      bool tripped = logger->Count("gateway: ws overflow budget exceeded; force-closing") > 0;
      r = tripped ? JSONResponse(200, "{}") : ErrorResponse(404, "not yet");
    } else {
      r = ErrorResponse(404, "not found");
    }
    respond(std::move(r));
  });
  ASSERT_TRUE(std::filesystem::exists(testing::kPython))
      << "the WebSocket client needs Debian's python3 and python3-websockets";
  auto [status, out] = testing::RunPython(kClientScript, "ws://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
  // The client can exit before the server has finished its last sessions, so they get up to 3 s to
  // end.
  for (int i = 0; i < 300 && ended.load() < 6; ++i) std::this_thread::sleep_for(milliseconds(10));
  // One for each connection the script opens: the mode switch, binary-only, keep-alive, the flood,
  // and the closes with 1000 and 4001.
  EXPECT_EQ(ended.load(), 6);
  // Only the close with code 4001 counts as unexpected. The orderly 1000 and the connection the
  // server cut itself must not add to it.
  EXPECT_EQ(logger->Count("gateway: ws unexpected close"), 1);
  EXPECT_EQ(logger->Count("gateway: ws overflow budget exceeded; force-closing"), 1);
}

}  // namespace
}  // namespace wendrel::gateway
