// The transfer loop against the loopback fake provider: many transfers at
// once on one loop, each delivered whole and in order; cancellation of an
// open stream (by its owner and by its context); a stalled service cut by
// the response-header deadline and by the context's deadline; a paused body
// that flows again; a loop whose job ends when it has nothing to carry; and a
// shutdown with transfers in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/internal/transfer_loop.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::llmclient::internal {
namespace {

namespace wc = wendrel::concurrency;
using testing::FakeProvider;

// A guard against a hang, not a speed target.
constexpr auto kPatience = std::chrono::seconds(20);

FakeProvider& Fake() {
  FakeProvider& f = FakeProvider::Shared();
  return f;
}

HttpRequest Post() {
  HttpRequest r;
  r.url = Fake().BaseURL() + "/v1/chat/completions";
  r.body = "{}";
  return r;
}

// What one transfer delivered, and whether the callbacks kept their order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  int headers_calls = 0;
  std::string body;
  std::optional<zarvo::base::Status> done;
  int done_calls = 0;
  bool out_of_order = false;

  TransferHandlers Handlers() {
    return {
        [this](int code, Headers) {
          std::lock_guard<std::mutex> lk(mu);
          ++headers_calls;
          if (done || !body.empty()) out_of_order = true;
          status = code;
          cv.notify_all();
        },
        [this](std::string piece) {
          std::lock_guard<std::mutex> lk(mu);
          if (headers_calls != 1 || done) out_of_order = true;
          body += piece;
          cv.notify_all();
        },
        [this](zarvo::base::Status st) {
          std::lock_guard<std::mutex> lk(mu);
          ++done_calls;
          done = std::move(st);
          cv.notify_all();
        },
    };
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return pred(*this); });
  }
  bool WaitDone() {
    return WaitFor([](const Seen& s) { return s.done.has_value(); });
  }
};

TEST(TransferLoop, CarriesManyStreamsAtOnceEachWholeAndInOrder) {
  Fake().Reset();
  constexpr int kOpen = 48;
  constexpr int kWhole = 24;
  // First streams that stay open: all of them are under way at once, in
  // one loop, before any ends.
  for (int i = 0; i < kOpen; ++i) Fake().Script(R"({"body": "first", "hold_ms": 30000})");
  TransferLoop loop;
  std::vector<std::unique_ptr<Seen>> open(kOpen);
  std::vector<TransferPtr> open_transfers;
  for (auto& s : open) {
    s = std::make_unique<Seen>();
    open_transfers.push_back(loop.Start(wc::Background(), *DefaultHttpClient(), Post(), s->Handlers()));
  }
  for (auto& s : open) ASSERT_TRUE(s->WaitFor([](const Seen& x) { return x.body == "first"; }));
  EXPECT_EQ(loop.Active(), static_cast<std::size_t>(kOpen));
  EXPECT_TRUE(loop.Running());

  // Then bodies cut in small pieces with pauses between them, beside the
  // open ones.
  std::string body;
  for (int i = 0; i < 200; ++i) body += std::to_string(i) + ",";
  for (int i = 0; i < kWhole; ++i) {
    Fake().Script(R"({"body": ")" + body + R"(", "split": [37], "delay_ms": 2})");
  }
  std::vector<std::unique_ptr<Seen>> whole(kWhole);
  for (auto& s : whole) {
    s = std::make_unique<Seen>();
    (void)loop.Start(wc::Background(), *DefaultHttpClient(), Post(), s->Handlers());
  }
  for (auto& s : whole) {
    ASSERT_TRUE(s->WaitDone());
    std::lock_guard<std::mutex> lk(s->mu);
    EXPECT_TRUE(*s->done) << s->done->error().Text();
    EXPECT_EQ(s->status, 200);
    EXPECT_EQ(s->body, body);
    EXPECT_EQ(s->headers_calls, 1);
    EXPECT_EQ(s->done_calls, 1);
    EXPECT_FALSE(s->out_of_order);
  }
  for (auto& t : open_transfers) t->Cancel();
  for (auto& s : open) {
    ASSERT_TRUE(s->WaitDone());
    std::lock_guard<std::mutex> lk(s->mu);
    ASSERT_FALSE(*s->done);
    EXPECT_TRUE(s->done->error().Is(kTransferCanceled)) << s->done->error().Text();
    EXPECT_FALSE(s->out_of_order);
  }
  EXPECT_EQ(loop.Active(), 0u);
}

TEST(TransferLoop, CancellingAnOpenStreamEndsItAtOnce) {
  struct Case {
    const char* name;
    bool by_context;
  };
  for (const Case c : {Case{"owner", false}, Case{"context", true}}) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    Fake().Script(R"({"body": "first", "hold_ms": 30000})");
    TransferLoop loop;
    auto [ctx, cancel] = wc::WithCancel(wc::Background());
    Seen seen;
    TransferPtr t = loop.Start(ctx, *DefaultHttpClient(), Post(), seen.Handlers());
    ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return s.body == "first"; }));
    if (c.by_context) {
      cancel();
    } else {
      t->Cancel(zarvo::base::Error("client gone"));
    }
    ASSERT_TRUE(seen.WaitDone());
    std::lock_guard<std::mutex> lk(seen.mu);
    ASSERT_FALSE(*seen.done);
    const zarvo::base::Error& err = seen.done->error();
    if (c.by_context) {
      EXPECT_TRUE(err.Is(wc::kCanceled)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "client gone");
    }
    EXPECT_EQ(seen.done_calls, 1);
    EXPECT_TRUE(t->Ended());
    EXPECT_EQ(loop.Active(), 0u);
    // With no transfer left the loop's job ends: an idle loop holds no thread.
    EXPECT_TRUE(wc::testing::Eventually([&] { return !loop.Running(); }));
  }
}

TEST(TransferLoop, AStalledServiceIsCutByItsDeadlines) {
  HttpClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(100);
  quick.response_header_timeout = std::chrono::milliseconds(200);
  const auto quick_client = std::make_shared<HttpClient>(quick);
  struct Case {
    const char* name;
    const char* script;
    bool header_deadline;  // else the context's deadline
    const char* text;      // found in the error's text
  };
  const Case cases[] = {
      {"no headers", R"({"stall_headers_ms": 30000, "body": "late"})", true, "timeout awaiting response headers"},
      {"body stalls", R"({"body": "first", "hold_ms": 30000})", false, "deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().Reset();
    Fake().Script(c.script);
    TransferLoop loop;
    auto [ctx, cancel] = c.header_deadline ? wc::WithCancel(wc::Background())
                                           : wc::WithTimeout(wc::Background(), std::chrono::milliseconds(300));
    Seen seen;
    (void)loop.Start(ctx, c.header_deadline ? *quick_client : *DefaultHttpClient(), Post(), seen.Handlers());
    ASSERT_TRUE(seen.WaitDone());
    std::lock_guard<std::mutex> lk(seen.mu);
    ASSERT_FALSE(*seen.done);
    const zarvo::base::Error& err = seen.done->error();
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    if (c.header_deadline) {
      ASSERT_NE(err.As<NetError>(), nullptr);
      EXPECT_TRUE(err.As<NetError>()->timeout);
      EXPECT_EQ(seen.headers_calls, 0);
    } else {
      EXPECT_TRUE(err.Is(wc::kDeadlineExceeded));
      EXPECT_EQ(seen.body, "first");
    }
    cancel();
  }
}

TEST(TransferLoop, AHeldOrSlowConsumerPausesTheBodyAndGetsItWhole) {
  Fake().Reset();
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "abcdefghij";  // 200 kB
  Fake().Script(R"({"body": ")" + body + R"(", "split": [4096]})");
  // A lane may fall behind by one piece before the body pauses.
  TransferLoop loop(TransferLoopOptions{.max_pending_bytes = 1});
  Seen seen;
  TransferHandlers h = seen.Handlers();
  // Shared with the posted releases, which may still run after the body's
  // end has been seen and this test has returned.
  struct Held {
    std::mutex mu;
    TransferPtr t;  // guarded by mu
  };
  auto held = std::make_shared<Held>();
  int pieces = 0;
  auto inner = h.on_data;
  // Every tenth piece holds the body; the next piece cannot come before the
  // consumer lets it go, which it does from its own lane, later.
  h.on_data = [&pieces, held, inner](std::string piece) {
    inner(std::move(piece));
    if (++pieces % 10 == 0) {
      std::lock_guard<std::mutex> lk(held->mu);
      held->t->Hold();
      held->t->Post([held] {
        std::lock_guard<std::mutex> lk2(held->mu);
        if (held->t) held->t->Release();
      });
    }
  };
  {
    std::lock_guard<std::mutex> lk(held->mu);
    held->t = loop.Start(wc::Background(), *DefaultHttpClient(), Post(), std::move(h));
  }
  ASSERT_TRUE(seen.WaitDone());
  std::lock_guard<std::mutex> lk(seen.mu);
  EXPECT_TRUE(*seen.done);
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_EQ(seen.body, body);
  EXPECT_FALSE(seen.out_of_order);
  // The transfer keeps its handlers, which keep `held`: let go of it.
  std::lock_guard<std::mutex> lk_held(held->mu);
  held->t.reset();
}

TEST(TransferLoop, ShutdownEndsTransfersInFlightAndRefusesNewOnes) {
  Fake().Reset();
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i) Fake().Script(R"({"body": "first", "hold_ms": 30000})");
  Fake().Script(R"({"stall_headers_ms": 30000, "body": "late"})");
  auto loop = std::make_unique<TransferLoop>();
  std::vector<std::unique_ptr<Seen>> seen(kStreams + 1);
  for (auto& s : seen) s = std::make_unique<Seen>();
  for (int i = 0; i < kStreams; ++i) {
    (void)loop->Start(wc::Background(), *DefaultHttpClient(), Post(), seen[i]->Handlers());
    ASSERT_TRUE(seen[i]->WaitFor([](const Seen& x) { return x.body == "first"; }));
  }
  // And one that waits for its headers.
  (void)loop->Start(wc::Background(), *DefaultHttpClient(), Post(), seen[kStreams]->Handlers());
  loop->Shutdown();
  // Every end has been delivered by the time Shutdown returns.
  for (auto& s : seen) {
    std::lock_guard<std::mutex> lk(s->mu);
    ASSERT_TRUE(s->done.has_value());
    ASSERT_FALSE(*s->done);
    EXPECT_TRUE(s->done->error().Is(kTransferLoopStopped)) << s->done->error().Text();
    EXPECT_EQ(s->done_calls, 1);
  }
  EXPECT_FALSE(loop->Running());
  EXPECT_EQ(loop->Active(), 0u);
  Seen late;
  TransferPtr t = loop->Start(wc::Background(), *DefaultHttpClient(), Post(), late.Handlers());
  ASSERT_TRUE(late.WaitDone());
  {
    std::lock_guard<std::mutex> lk(late.mu);
    EXPECT_TRUE(late.done->error().Is(kTransferLoopStopped));
  }
  loop->Shutdown();  // again: nothing to do
  loop.reset();
}

}  // namespace
}  // namespace quillnest::llmclient::internal
