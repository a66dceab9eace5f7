// The Telegram provider against telegram-test-api on loopback, and against
// a loopback socket for the answers that server never gives.
#include "pkg/actor/im/telegram/telegram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "pkg/actor/im/testing/telegram_server.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::im::telegram {
namespace {

namespace wc = wendrel::concurrency;
using provider::Account;
using provider::InboundMessage;
using provider::InboundQueue;
using testing::TelegramServer;

// The tests search error texts for the "SECRET" part, so even a fragment of the token that
// contains it is caught.
constexpr char kToken[] = "123456:SECRET-bot-token";

// Runs the provider against a real test server process, with a fake clock that stands still unless
// a test moves it, so rate limiting does not depend on how fast the test runs.
class TelegramProviderTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so a machine without the server reports a skip
  // and not a failure.
  void SetUp() override {
    if (!server_.Ok()) GTEST_SKIP() << "telegram-test-api is not installed (run scripts/setup.sh)";
  }
  Account MakeAccount(std::vector<std::string> allow) const {
    return Account{.ID = "acc-1", .Token = kToken, .AllowUsers = std::move(allow), .ApiBase = server_.URL()};
  }
  // Options that poll the stand-in briskly; its getUpdates never waits.
  Options Fast() {
    Options o;
    // Zero makes Run leave the field out of the request.
    o.poll_timeout = std::chrono::seconds(0);
    o.clock = &clock_;
    return o;
  }
  // Runs the provider until `until` holds of what it queued (or 10 s).
  std::vector<InboundMessage> RunUntil(
      TelegramProvider& p, const Account& account,
      const std::function<bool(const std::vector<InboundMessage>&, const std::vector<std::string>&)>& until,
      std::int64_t chat_id, std::vector<std::string>* sent) {
    auto [ctx, cancel] = wc::WithCancel(wc::Background());
    InboundQueue queue(16);
    zarvo::base::Status result;
    // Run blocks until it is cancelled, so it needs its own thread. `ctx` is copied into the
    // lambda, while `result` is shared and may be read only after the join.
    std::thread runner([&, ctx = ctx] { result = p.Run(ctx, account, queue); });
    std::vector<InboundMessage> got;
    // 200 rounds of up to 50 ms give the 10 s limit. `until` is asked before each round, so it
    // sees what the previous round collected.
    for (int i = 0; i < 200 && !until(got, *sent); ++i) {
      if (auto m = queue.PopFor(std::chrono::milliseconds(50))) got.push_back(std::move(*m));
      // Gathered in every round, so `until` can also wait for messages the bot sent to the one
      // chat given.
      for (std::string& t : server_.BotMessages(kToken, chat_id)) sent->push_back(std::move(t));
    }
    // Run has no successful end, so cancelling has to come before the join or the join would not
    // return.
    cancel();
    runner.join();
    // A run that stopped earlier for another reason, such as a failed notice, shows up here
    // through its different error text.
    EXPECT_FALSE(result.has_value());
    if (!result) {
      EXPECT_EQ(result.error().Text(), "context canceled");
    }
    return got;
  }

  TelegramServer server_;
  wc::testing::FakeClock clock_;
};

TEST_F(TelegramProviderTest, ProbeLearnsTheBotNameWithOrWithoutTrailingSlash) {
  // Each base gets a new provider, so the name checked after the probe cannot be left over from
  // the other one.
  for (const std::string& base : {server_.URL(), server_.URL() + "/"}) {
    TelegramProvider p(Fast());
    EXPECT_EQ(p.BotUsername(), "");
    Account a = MakeAccount({});
    a.ApiBase = base;
    ASSERT_TRUE(p.Probe(wc::Background(), a)) << base;
    EXPECT_EQ(p.BotUsername(), "TestNameBot") << base;
  }
}

TEST_F(TelegramProviderTest, EmptyTokenAndMissingFieldsFailBeforeAnyRequest) {
  TelegramProvider p(Fast());
  Account a = MakeAccount({"alice"});
  a.Token.clear();
  InboundQueue queue(1);
  struct Case {
    zarvo::base::Status status;
    const char* text;
  };
  // The calls are made while this list is built; the loop below only compares their results. Run
  // can be called directly here because an empty token makes it return before its first poll.
  const std::vector<Case> cases = {
      {p.Probe(wc::Background(), a), "telegram: probe: account token is required"},
      {p.Send(wc::Background(), a, "1", "hi"), "telegram: send: account token is required"},
      {p.Run(wc::Background(), a, queue), "telegram: run: account token is required"},
      {p.Send(wc::Background(), MakeAccount({}), "", "hi"), "telegram: send: chat id and text are required"},
      {p.Send(wc::Background(), MakeAccount({}), "1", ""), "telegram: send: chat id and text are required"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.text;
    EXPECT_EQ(c.status.error().Text(), c.text);
  }
}

TEST_F(TelegramProviderTest, SendDeliversPlainTextToTheChat) {
  TelegramProvider p(Fast());
  // No parse mode is sent with the text, so the asterisks and tags have to arrive unchanged.
  ASSERT_TRUE(p.Send(wc::Background(), MakeAccount({}), "7", "**hello** <b>there</b>"));
  EXPECT_EQ(server_.BotMessages(kToken, 7), (std::vector<std::string>{"**hello** <b>there</b>"}));
}

TEST_F(TelegramProviderTest, AllowListMatchesUserNameOrElseDecimalIdAndRejectsTheRest) {
  // alice by name; the nameless sender 42 by id; "Alice" and "@bob" are not
  // matched (case matters, the at sign is not stripped).
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 1, .username = "alice", .chat_id = 11}, "from alice"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 42, .username = "", .chat_id = 12}, "from 42"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 3, .username = "Alice", .chat_id = 13}, "from Alice"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 4, .username = "bob", .chat_id = 14}, "from bob"));
  TelegramProvider p(Fast());
  // RunUntil collects the notices of one chat only, so those of chat 14 are gathered by the
  // condition itself.
  std::vector<std::string> sent13, sent14;
  std::vector<InboundMessage> got = RunUntil(
      p, MakeAccount({"alice", "42", "@bob"}),
      [&](const std::vector<InboundMessage>& g, const std::vector<std::string>&) {
        for (std::string& t : server_.BotMessages(kToken, 14)) sent14.push_back(std::move(t));
        // Chat 14 was written to last, so its notice shows that the run has worked through all
        // four updates.
        return g.size() >= 2 && !sent14.empty();
      },
      13, &sent13);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AccountID, "acc-1");
  EXPECT_EQ(got[0].ChatID, "11");
  EXPECT_EQ(got[0].FromUser, "alice");
  EXPECT_EQ(got[0].Text, "from alice");
  EXPECT_EQ(got[0].ContextToken, "");
  // Sender 42 has no user name, so the allow-list entry "42" matches the id, and the same text
  // becomes `FromUser`.
  EXPECT_EQ(got[1].ChatID, "12");
  EXPECT_EQ(got[1].FromUser, "42");
  EXPECT_EQ(sent13, (std::vector<std::string>{std::string(kRejectNotice)}));
  EXPECT_EQ(sent14, (std::vector<std::string>{std::string(kRejectNotice)}));
}

TEST_F(TelegramProviderTest, AChatFasterThanItsRateIsDroppedSilentlyBeforeTheAllowList) {
  // The fake clock stands still, so only each chat's first message passes.
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 1, .username = "alice", .chat_id = 21}, "one"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 1, .username = "alice", .chat_id = 21}, "two"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 5, .username = "eve", .chat_id = 22}, "first"));
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 5, .username = "eve", .chat_id = 22}, "second"));
  // A third chat with its own full bucket. Updates are handled in order, so once "marker" is
  // queued the four before it have been dealt with, and a missing message was dropped, not late.
  ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 1, .username = "alice", .chat_id = 23}, "marker"));
  TelegramProvider p(Fast());
  std::vector<std::string> sent22;
  std::vector<InboundMessage> got = RunUntil(
      p, MakeAccount({"alice"}),
      [](const std::vector<InboundMessage>& g, const std::vector<std::string>&) {
        return !g.empty() && g.back().Text == "marker";
      },
      22, &sent22);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "one");
  EXPECT_EQ(got[1].Text, "marker");
  // Exactly one notice: "first" spent eve's only token and was refused by the allow-list, while
  // "second" stopped at the limiter and got no answer.
  EXPECT_EQ(sent22, (std::vector<std::string>{std::string(kRejectNotice)}));
}

// Answers the connections on loopback with `replies` (whole HTTP
// responses) in turn, the last one again once all were given, and keeps the
// requests it got.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : CannedServer(std::vector<std::string>{std::move(reply)}) {}
  // `replies` must not be empty, since the last index is computed as its size minus one. The
  // socket listens before the constructor returns, so a client may connect at once.
  explicit CannedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port is left at 0, which makes the system pick a free one; getsockname then reads it
    // back for URL().
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and port are ready. It serves one connection at a time, so the
    // recorded requests keep the order in which they were accepted.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor wakes this accept either with an error or with a connection of its own,
        // so both cases have to end the thread.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string got;
        char buf[4096];
        // A single read may return only part of the head, so reading goes on until the blank line
        // that ends it.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t head = got.find("\r\n\r\n");
        const std::size_t length_at = got.find("Content-Length: ");
        if (head != std::string::npos && length_at != std::string::npos && length_at < head) {
          // 16 is the length of "Content-Length: " and 4 that of the blank line's bytes. With the
          // head ending at 120 and a length of 30, reading goes on until 154 bytes are there.
          const std::size_t want = head + 4 + std::stoul(got.substr(length_at + 16));
          // The body has to be read in full: the tests look for the offset in it, and closing a
          // socket with unread data can reset the connection before the client has the reply.
          while (got.size() < want) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
          }
        }
        std::string reply;
        {
          std::lock_guard lk(mu_);
          // The number of requests recorded so far picks the reply, so this must run before the
          // push. With two replies, requests one, two and three get indexes 0, 1 and 1.
          reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
          requests_.push_back(std::move(got));
        }
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    // Set before the thread is woken; otherwise it could take the wake-up connection for a request
    // and go back to waiting.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A blocked accept is not woken by shutdown on every system, so a throwaway connection is made
    // as well.
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(c);
    // Joined before the listening socket is closed, so the thread never calls accept on a
    // descriptor that has been closed or reused.
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests so far, each its head and body.
  std::vector<std::string> Requests() {
    // Returns a copy, because the server thread may still be adding requests.
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  const std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it without the mutex.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The exact length tells the client where the body ends, and the close header matches the server,
// which serves one request per connection and hangs up.
std::string Response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(TelegramCallTest, RefusalsNameTheirStatusOrTheApiCodeAndNeverTheToken) {
  // Longer than the 200 bytes an error may quote, so both the HTTP and the API path have to
  // shorten it and add the dots.
  const std::string long_text(300, 'x');
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Response(400, R"({"ok":false,"error_code":400,"description":"Bad Request"})"),
       R"(telegram: probe: HTTP 400: {"ok":false,"error_code":400,"description":"Bad Request"})"},
      {Response(502, long_text), "telegram: probe: HTTP 502: " + std::string(200, 'x') + "..."},
      {Response(200, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"),
       "telegram: probe: API 401: Unauthorized"},
      {Response(200, R"({"ok":false,"error_code":409,"description":")" + long_text + R"("})"),
       "telegram: probe: API 409: " + std::string(200, 'x') + "..."},
      {Response(200, "not json"), ""},  // starts "telegram: probe: parse response: "
      {Response(404, std::string("no bot ") + kToken), "telegram: probe: HTTP 404: no bot "},
  };
  for (const Case& c : cases) {
    CannedServer server(c.reply);
    TelegramProvider p;
    Account a{.ID = "a", .Token = kToken, .ApiBase = server.URL()};
    zarvo::base::Status st = p.Probe(wc::Background(), a);
    ASSERT_FALSE(st.has_value());
    // An empty expectation stands for a parse failure. Only its start is checked, since the rest
    // is Boost.JSON's own wording.
    if (c.error.empty()) {
      EXPECT_TRUE(st.error().Text().starts_with("telegram: probe: parse response: ")) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(st.error().Text().find("SECRET"), std::string::npos);
  }
}

TEST(TelegramCallTest, TransportFailureKeepsTheTokenOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port was just free and is closed again, so connecting to it is refused at once and no
  // timeout has to pass.
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // nothing listens there now
  TelegramProvider p;
  Account a{.ID = "a", .Token = kToken, .ApiBase = "http://127.0.0.1:" + std::to_string(port)};
  zarvo::base::Status st = p.Send(wc::Background(), a, "1", "hi");
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, because the detail after it comes from libcurl and the system.
  EXPECT_TRUE(st.error().Text().starts_with("telegram: send: request failed: ")) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("SECRET"), std::string::npos);
}

TEST(TelegramCallTest, FailedPollsWaitDoublingUpToThirtySecondsUntilTheContextEnds) {
  // A single canned reply is repeated for every request, so no poll of this run succeeds and the
  // wait is never reset.
  CannedServer server(Response(500, "down"));
  wc::testing::FakeClock clock;
  Options o;
  o.clock = &clock;
  TelegramProvider p(o);
  // Every failed poll is told to the observer, without the token.
  std::mutex mu;
  std::vector<std::string> told;
  p.SetPollObserver([&](const zarvo::base::Status& st) {
    // The observer is called on the run's thread, while the test reads the list on its own.
    std::lock_guard lk(mu);
    told.push_back(st ? "ok" : st.error().Text());
  });
  Account a{.ID = "a", .Token = kToken, .ApiBase = server.URL()};
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  InboundQueue queue(1);
  zarvo::base::Status result;
  std::thread runner([&, ctx = ctx] { result = p.Run(ctx, a, queue); });
  // Each failure arms one wait, which a millisecond less leaves armed: one
  // second first, doubled after every failure, at most thirty.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // An armed timer shows that the poll has failed and the run is waiting, so time is moved only
    // then.
    ASSERT_TRUE(clock.WaitForTimers(1)) << "failure " << i + 1;
    clock.Advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
    // One millisecond before the end the timer must still be pending, which catches a wait that is
    // shorter than expected.
    EXPECT_EQ(clock.PendingTimers(), 1u) << "failure " << i + 1;
    // The last wait is left unfinished, so an eighth poll never starts and the count of seven
    // reports below is exact.
    if (i + 1 < waits.size()) clock.Advance(std::chrono::milliseconds(1));
  }
  // Cancelled in the middle of a 30 s wait: Run has to return although the fake clock does not
  // move any more.
  cancel();
  runner.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  std::lock_guard lk(mu);
  // One report for each of the seven failed polls; the cancelled wait adds none.
  ASSERT_EQ(told.size(), waits.size());
  for (const std::string& t : told) {
    EXPECT_EQ(t, "HTTP 500: down");
  }
}

// Keeps the message of every warning.
class WarnLog final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  // Called from the run's thread, hence the lock. The message is copied into a string, since the
  // view is only good during the call.
  void Warn(std::string_view m, const wendrel::actor::LogArgs&, std::source_location) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(m);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

std::string ReadTestdata(const std::string& name) {
  // The path is relative, so the test has to be started in the directory that holds `testdata`.
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An update with the largest id has no successor to name as the next
// poll's offset, so no poll can confirm it. It is dropped with one log line;
// the updates beside it are delivered and confirmed (the next poll asks
// from the largest id on), and a poll that brings nothing else waits, as
// after a failed one, before the next.
TEST(TelegramCallTest, AnUpdateWithoutSuccessorIsDroppedAndTheRestDelivered) {
  struct Case {
    std::string name;
    std::string file;                // the first poll's answer
    std::vector<std::string> texts;  // what it delivers
  };
  const std::vector<Case> cases = {
      {"alone", "chat_update_id_max.json", {}},
      {"in a batch", "chat_batch_with_max_id.json", {"first"}},
  };
  // The id is the largest signed 64-bit value, the one Run compares against. The sender is on the
  // allow-list below, so only the drop rule can keep "again" out of the queue.
  const std::string only_max =
      R"({"ok":true,"result":[{"update_id":9223372036854775807,"message":{"text":"again","chat":{"id":1},"from":{"id":2,"username":"u"}}}]})";
  for (const Case& c : cases) {
    // The first poll gets the file and every later one `only_max`, as from a service that cannot
    // get this update confirmed.
    CannedServer server({Response(200, ReadTestdata(c.file)), Response(200, only_max)});
    wc::testing::FakeClock clock;
    Options o;
    o.clock = &clock;
    TelegramProvider p(o);
    auto log = std::make_shared<WarnLog>();
    p.SetLogger(log);
    std::atomic<int> ok{0};
    p.SetPollObserver([&](const zarvo::base::Status& st) {
      if (st) ++ok;
    });
    Account a{.ID = "a", .Token = kToken, .AllowUsers = {"u"}, .ApiBase = server.URL()};
    auto [ctx, cancel] = wc::WithCancel(wc::Background());
    InboundQueue queue(4);
    zarvo::base::Status result;
    std::thread runner([&, ctx = ctx] { result = p.Run(ctx, a, queue); });
    // The run waits after the first poll that brings only the update, and
    // after the next, which brings it again.
    bool waiting = clock.WaitForTimers(1, std::chrono::seconds(10));
    // Moving one second ends the first wait. The second timer appears once another poll has
    // brought the same update; it is twice as long and is left to be cancelled.
    if (waiting) {
      clock.Advance(std::chrono::seconds(1));
      waiting = clock.WaitForTimers(1, std::chrono::seconds(10));
    }
    cancel();
    runner.join();
    EXPECT_TRUE(waiting) << c.name;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().Text(), "context canceled") << c.name;
    // Read after the join, so nothing is added any more and a wait of zero is enough to empty the
    // queue.
    std::vector<std::string> texts;
    while (std::optional<InboundMessage> m = queue.PopFor(std::chrono::milliseconds(0))) texts.push_back(m->Text);
    EXPECT_EQ(texts, c.texts) << c.name;
    const std::vector<std::string> requests = server.Requests();
    // Alone, the update makes the first poll wait: two requests in all. In the batch, "first" is
    // delivered, so the next poll follows without a wait and only the second and third wait: 1 + 2
    // = 3 requests.
    ASSERT_EQ(requests.size(), c.texts.size() + 2) << c.name;
    // A poll that brings only the dropped update still counts as a success for the observer,
    // although Run waits after it.
    EXPECT_EQ(ok.load(), static_cast<int>(requests.size())) << c.name;
    // The first poll has no offset to name; every later one must ask from the largest id itself
    // and not from an overflowed successor.
    EXPECT_EQ(requests[0].find(R"("offset")"), std::string::npos) << c.name << ": " << requests[0];
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].find(R"("offset":9223372036854775807)"), std::string::npos)
          << c.name << ": " << requests[i];
    }
    // The update came with every poll, yet the run logs it once.
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{"telegram: update without a successor id dropped"})) << c.name;
  }
}

TEST_F(TelegramProviderTest, SucceedingPollsAreToldToTheObserver) {
  TelegramProvider p(Fast());
  std::atomic<int> ok{0};
  p.SetPollObserver([&](const zarvo::base::Status& st) {
    if (st) ++ok;
  });
  std::vector<std::string> sent;
  // The condition ignores messages and counts good polls. Nobody has written to the bot, so this
  // also shows that empty answers are reported as successes.
  RunUntil(
      p, MakeAccount({}), [&](const auto&, const auto&) { return ok.load() >= 2; }, 1, &sent);
  // A lower bound, because polling goes on between the moment the condition holds and the cancel.
  EXPECT_GE(ok.load(), 2);
}

}  // namespace
}  // namespace quillnest::im::telegram
