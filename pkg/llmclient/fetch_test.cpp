#include "pkg/llmclient/fetch.h"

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

}  // namespace
}  // namespace quillnest::llmclient
