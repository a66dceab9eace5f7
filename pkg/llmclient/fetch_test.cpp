/*
 * Runs Fetch over loopback connections and checks what comes back, what the provider received, and
 * how a failed or refused connect is reported. The tests that use the shared fake provider reset
 * it first, since they count its requests. The order of exchanges matters: the first one uses up
 * the scripted reply, and in the last test an unchecked exchange comes before the checked ones to
 * give them a pooled connection to avoid.
 */
#include "pkg/llmclient/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/testing/fake_provider.h"

namespace quillnest::llmclient {
namespace {

using testing::FakeProvider;

TEST(HttpFetch, ReadsAnyStatusUpToTheLimitAndSendsTheRequestAsGiven) {
  FakeProvider& fake = FakeProvider::Shared();
  fake.Reset();
  fake.Script(R"({"status": 429, "body": "slow down, please"})");
  struct Case {
    FetchRequest req;
    std::size_t limit;
    int status;
    std::string body;  // the whole body, or its start when cut
  };
  // The scripted body "slow down, please" has 17 characters, so the limit of 10 leaves "slow
  // down,". The second limit is 1 MiB, far more than the catalogue needs.
  const Case cases[] = {
      {{.method = "POST", .url = fake.BaseURL() + "/anything", .headers = {{"X-Key", "k"}}, .body = "{}"},
       10,
       429,
       "slow down,"},
      // No script left: the catalogue route answers.
      {{.method = "GET", .url = fake.BaseURL() + "/v1/models", .headers = {}, .body = {}},
       1 << 20,
       200,
       R"({"object": "list")"},
  };
  for (const Case& c : cases) {
    auto got = Fetch(wendrel::concurrency::Background(), *DefaultHttpClient(), c.req, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, c.status) << c.req.url;
    // Together with the size check below, the prefix fixes the cut body exactly: it begins with 10
    // given characters and has at most 10.
    EXPECT_TRUE(got->body.starts_with(c.body)) << got->body;
    EXPECT_LE(got->body.size(), c.limit);
  }
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  ASSERT_NE(requests[0].Header("X-Key"), nullptr);
  EXPECT_EQ(*requests[0].Header("X-Key"), "k");
}

TEST(HttpFetch, ATransportFailureIsAnErrorWithItsNature) {
  auto got = Fetch(wendrel::concurrency::Background(), *DefaultHttpClient(),
                   FetchRequest{.method = "GET", .url = "http://127.0.0.1:1/models", .headers = {}, .body = {}}, 100);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().As<NetError>(), nullptr) << got.error().Text();
}

// A checked exchange judges the address it is about to connect to, and
// never rides a connection an earlier exchange left in the pool (that one
// was opened to whatever its name resolved to then).
TEST(HttpFetch, ACheckedExchangeJudgesTheAddressItConnectsTo) {
  FakeProvider& fake = FakeProvider::Shared();
  fake.Reset();
  // One client serves all three exchanges, so the checked ones could meet the connection the first
  // one left behind.
  const HttpClient client(HttpClientOptions{});
  const std::string url = fake.BaseURL() + "/v1/models";
  const wendrel::concurrency::ContextPtr ctx = wendrel::concurrency::Background();
  auto open = Fetch(ctx, client, FetchRequest{.method = "GET", .url = url, .headers = {}, .body = {}}, 1 << 20);
  ASSERT_TRUE(open) << open.error().Text();
  // Needed because the check runs on the transfer loop, not on the test's own thread.
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  const auto check = [&](bool allow) {
    // allow is captured by value, as the parameter is gone when the check runs; mu and seen are
    // references and outlive the calls, which return only when the exchange is over.
    return [&mu, &seen, allow](const sockaddr* a) -> zarvo::base::Status {
      // Zero-filled, so an address that is not IPv4 is recorded as an empty string.
      std::array<char, INET6_ADDRSTRLEN> text{};
      if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text.data(), text.size());
      }
      std::lock_guard lock(mu);
      seen.emplace_back(text.data());
      if (allow) return {};
      return zarvo::base::Fail("refused to reach local address " + seen.back());
    };
  };
  auto refused =
      Fetch(ctx, client,
            FetchRequest{.method = "GET", .url = url, .headers = {}, .body = {}, .check_connect = check(false)}, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused to reach local address 127.0.0.1");
  // Still only the opening exchange: the refusal came before the request reached the provider.
  EXPECT_EQ(fake.Requests().size(), 1u);
  auto allowed = Fetch(
      ctx, client, FetchRequest{.method = "GET", .url = url, .headers = {}, .body = {}, .check_connect = check(true)},
      1 << 20);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(fake.Requests().size(), 2u);
  std::lock_guard lock(mu);
  // One entry for each checked exchange. Riding a pooled connection would have opened none and
  // left an entry out.
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

}  // namespace
}  // namespace quillnest::llmclient
