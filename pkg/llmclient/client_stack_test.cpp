// The protocol registry, the retrying and slot-holding client wrappers, the
// retry decision, proxy clients and the per-provider gate.
#include "pkg/llmclient/client_stack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::llmclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wendrel::concurrency::Background;
using wendrel::concurrency::testing::FakeClock;
using zarvo::base::Error;

class NullStream final : public Stream {
 public:
  explicit NullStream(int* closes) : closes_(closes) {}
  Status Close() override {
    ++*closes_;
    return {};
  }
  EventQueue& Events() override { return queue_; }
  RequestTelemetry Telemetry() override { return {}; }

 private:
  int* closes_;
  EventQueue queue_;
};

// Answers each Stream call with the next scripted error, then a stream.
class ScriptedClient final : public Client {
 public:
  explicit ScriptedClient(std::vector<Error> failures) : failures_(failures.begin(), failures.end()) {}
  Result<StreamPtr> Stream(const ContextPtr&, Request) override {
    ++calls;
    if (!failures_.empty()) {
      Error e = failures_.front();
      failures_.pop_front();
      return std::unexpected(e);
    }
    return StreamPtr(std::make_unique<NullStream>(&closes));
  }
  std::atomic<int> calls{0};
  int closes = 0;

 private:
  std::deque<Error> failures_;
};

// One open through a retrying client: on a thread of its own (Stream), or
// by callback (StreamAsync), whose waits hold no thread.
class Opening {
 public:
  Opening(RetryClient& retry, const ContextPtr& ctx, bool by_callback) {
    if (by_callback) {
      retry.StreamAsync(ctx, Request{}, [this](Result<StreamPtr> s) { Set(std::move(s)); });
    } else {
      caller_ = std::thread([this, &retry, ctx] { Set(retry.Stream(ctx, Request{})); });
    }
  }
  ~Opening() {
    if (caller_.joinable()) caller_.join();
  }
  Result<StreamPtr>& Wait() {
    if (caller_.joinable()) caller_.join();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  void Set(Result<StreamPtr> s) {
    std::lock_guard<std::mutex> lk(mu_);
    result_.emplace(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<StreamPtr>> result_;
  std::thread caller_;
};

TEST(RetryClient, WaitsHalfASecondDoublingToFiveSeconds) {
  const Error e503 = HTTPError{503, "busy"}.ToError();
  struct Case {
    int failures;
    bool ok;
    std::vector<milliseconds> waits;
  } cases[] = {
      {4, true, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}},
      {6, false, {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(5000)}},
  };
  for (const bool by_callback : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(by_callback ? "by callback" : "on its own thread");
      FakeClock clock;
      auto inner = std::make_shared<ScriptedClient>(std::vector<Error>(static_cast<std::size_t>(c.failures), e503));
      RetryClient retry(inner, 5, milliseconds(500), seconds(5), clock);
      Opening opening(retry, Background(), by_callback);
      for (std::size_t i = 0; i < c.waits.size(); ++i) {
        ASSERT_TRUE(clock.WaitForTimers(1));
        EXPECT_EQ(inner->calls.load(), static_cast<int>(i) + 1);
        clock.Advance(c.waits[i] - milliseconds(1));
        EXPECT_EQ(inner->calls.load(), static_cast<int>(i) + 1) << "retried early";
        clock.Advance(milliseconds(1));
        // Wait for the attempt to be made before looking for the next timer.
        while (inner->calls.load() != static_cast<int>(i) + 2) std::this_thread::yield();
      }
      Result<StreamPtr>& result = opening.Wait();
      EXPECT_EQ(inner->calls.load(), 1 + static_cast<int>(c.waits.size()));
      EXPECT_EQ(result.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_TRUE(result.error().SameAs(e503));
      }
    }
  }
}

TEST(RetryClient, StopsAtOnceOnAnErrorNotWorthRetrying) {
  auto inner = std::make_shared<ScriptedClient>(std::vector<Error>{HTTPError{400, "bad"}.ToError()});
  RetryClient retry(inner, 5, milliseconds(500), seconds(5));
  EXPECT_FALSE(retry.Stream(Background(), Request{}));
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST(RetryClient, CancelledContextEndsTheWait) {
  for (const bool by_callback : {false, true}) {
    SCOPED_TRACE(by_callback ? "by callback" : "on its own thread");
    FakeClock clock;
    auto inner = std::make_shared<ScriptedClient>(std::vector<Error>{HTTPError{503, ""}.ToError()});
    RetryClient retry(inner, 5, milliseconds(500), seconds(5), clock);
    auto [ctx, cancel] = wendrel::concurrency::WithCancel(Background());
    Opening opening(retry, ctx, by_callback);
    ASSERT_TRUE(clock.WaitForTimers(1));
    cancel();
    Result<StreamPtr>& result = opening.Wait();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(wendrel::concurrency::kCanceled));
    EXPECT_EQ(inner->calls.load(), 1);
  }
}

// Opens by callback from the shared request it is handed, failing first
// with a retryable error; notes which request each try was handed.
class SharedRequestClient final : public Client {
 public:
  Result<StreamPtr> Stream(const ContextPtr&, Request) override { return std::unexpected(Error("not by callback")); }
  void StreamAsyncShared(const ContextPtr&, std::shared_ptr<const Request> request, OpenFunc done) override {
    bool first = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      seen.push_back(request.get());
      first = seen.size() == 1;
    }
    if (first) return done(std::unexpected(HTTPError{503, "busy"}.ToError()));
    done(StreamPtr(std::make_unique<NullStream>(&closes)));
  }
  std::vector<const Request*> Seen() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<const Request*> seen;  // guarded by mu
  int closes = 0;
};

TEST(RetryClient, EveryTryByCallbackOpensFromTheOneRequest) {
  FakeClock clock;
  auto inner = std::make_shared<SharedRequestClient>();
  RetryClient retry(inner, 5, milliseconds(500), seconds(5), clock);
  Opening opening(retry, Background(), true);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(opening.Wait());
  const std::vector<const Request*> seen = inner->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "a try was handed a copy of the request";
}

TEST(IsRetryableError, Table) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error("http 429: please try again later"), true},
      {Error("http 429: Too Many Requests"), false},
      {Error("http 400: bad"), false},
      {Error("http 502: gateway"), true},
      {Error("read tcp: connection reset by peer"), true},
      {Error("Post \"x\": unexpected EOF"), true},
      {Error("x").WithDetail(std::make_shared<NetError>(true, false, false)), true},
      {Error::Wrap("Post \"x\": context canceled", wendrel::concurrency::kCanceled), false},
      {wendrel::concurrency::kDeadlineExceeded, false},
      {Error("operation failed: context deadline exceeded"), false},
      {Error("something else"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableError(&c.err), c.want) << c.err.Text();
  EXPECT_FALSE(IsRetryableError(nullptr));
}

TEST(Registry, RegistersLooksUpAndBuildsClients) {
  Registry r;
  EXPECT_EQ(Register(nullptr, {}).error().Text(), "llmclient: register into nil registry");
  EXPECT_EQ(r.Register({}).error().Text(), "llmclient: descriptor missing Protocol");
  EXPECT_EQ(r.Register({"x", nullptr, nullptr}).error().Text(), "llmclient: descriptor \"x\" missing Factory");
  auto factory = [](std::string_view, std::string_view) -> ClientPtr {
    return std::make_shared<ScriptedClient>(std::vector<Error>{});
  };
  for (const char* p : {"responses", "anthropic", "openai", "endpoint"}) ASSERT_TRUE(r.Register({p, factory, nullptr}));
  ASSERT_TRUE(r.Register({"openai", factory, [](std::string_view model) -> std::optional<JSONMembers> {
                            return JSONMembers{{"model_hint", "\"" + std::string(model) + "\""}};
                          }}));
  EXPECT_EQ(r.Protocols(), (std::vector<std::string>{"anthropic", "endpoint", "openai", "responses"}));
  EXPECT_FALSE(r.Supported(""));
  EXPECT_EQ(r.ExtraBody("openai", "m")->at("model_hint"), "\"m\"");
  EXPECT_FALSE(r.ExtraBody("anthropic", "m"));
  EXPECT_FALSE(r.ExtraBody("nope", "m"));

  EXPECT_EQ(NewClient(&r, "nope", "u", "k", "", 0).error().Text(), "unsupported protocol \"nope\"");
  EXPECT_EQ(NewClient(nullptr, "openai", "u", "k", "", 0).error().Text(), "unsupported protocol \"openai\"");
  auto plain = NewClient(&r, "openai", "u", "k", "", 0);
  ASSERT_TRUE(plain);
  EXPECT_NE(dynamic_cast<RetryClient*>(plain->get()), nullptr);
  auto limited = NewClient(&r, "openai", "u", "k", "", 2);
  ASSERT_TRUE(limited);
  EXPECT_NE(dynamic_cast<ConcurrencyClient*>(limited->get()), nullptr);
  auto bad_proxy = NewClient(&r, "openai", "u", "k", "ftp://proxy:21", 0);
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(
      bad_proxy.error().Text(),
      "llmclient: proxy for protocol \"openai\": llmclient: unsupported proxy scheme \"ftp\" in \"ftp://proxy:21\"");
}

TEST(HTTPClientForProxy, CachesBySchemeCheckedURL) {
  auto a = HTTPClientForProxy("http://127.0.0.1:3128");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *HTTPClientForProxy("http://127.0.0.1:3128"));
  EXPECT_EQ((*a)->Options().response_header_timeout.count(), 0);
  EXPECT_TRUE(HTTPClientForProxy("socks5h://127.0.0.1:1080"));
  EXPECT_EQ(HTTPClientForProxy("").error().Text(), "llmclient: empty proxy url");
  EXPECT_EQ(HTTPClientForProxy("ftp://x").error().Text(), "llmclient: unsupported proxy scheme \"ftp\" in \"ftp://x\"");
  EXPECT_EQ(DefaultHttpClient()->Options().proxy_url, "");
}

TEST(ConcurrencyClient, HoldsItsSlotUntilTheFirstClose) {
  auto inner = std::make_shared<ScriptedClient>(std::vector<Error>{});
  RegisterConcurrency("http://slots.test", "key", 1);
  ConcurrencyClient client(inner, "http://slots.test", "key");
  auto first = client.Stream(Background(), Request{});
  ASSERT_TRUE(first);
  (*first)->Events().Close();  // the queue's end does not give the slot back
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(Background(), milliseconds(50));
  auto blocked = client.Stream(ctx, Request{});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(wendrel::concurrency::kDeadlineExceeded));
  ASSERT_TRUE((*first)->Close());
  ASSERT_TRUE((*first)->Close());
  auto second = client.Stream(Background(), Request{});
  ASSERT_TRUE(second);
  auto third_ctx = wendrel::concurrency::WithTimeout(Background(), milliseconds(50));
  EXPECT_FALSE(client.Stream(third_ctx.first, Request{}));  // one slot: released once only
  cancel();
  third_ctx.second();
}

TEST(ProviderGate, CountsSlotsAndKeepsRunningEntryForTheSameMaximum) {
  ProviderGate gate;
  auto none = gate.Acquire(Background(), "unknown");
  ASSERT_TRUE(none);  // no gate: never waits
  (*none)();
  gate.Register("p", 2);
  auto a = gate.Acquire(Background(), "p");
  ASSERT_TRUE(a);
  EXPECT_EQ(gate.Snapshot().at("p").inflight, 1);
  gate.Register("p", 2);
  EXPECT_EQ(gate.Snapshot().at("p").inflight, 1);
  gate.Register("p", 3);
  EXPECT_EQ(gate.Snapshot().at("p").inflight, 0);
  EXPECT_EQ(gate.Snapshot().at("p").max, 3);
  (*a)();  // goes back to the replaced entry
  EXPECT_EQ(gate.Snapshot().at("p").inflight, 0);
  gate.Register("q", 1);
  auto q = gate.Acquire(Background(), "q");
  auto [ctx, cancel] = wendrel::concurrency::WithCancel(Background());
  cancel();
  EXPECT_TRUE(gate.Acquire(ctx, "q").error().Is(wendrel::concurrency::kCanceled));
  (*q)();
  gate.Register("q", 0);
  EXPECT_EQ(gate.Snapshot().count("q"), 0u);
}

}  // namespace
}  // namespace quillnest::llmclient
