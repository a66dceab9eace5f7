#include "pkg/actor/websearch/providers/provider.h"

#include <gtest/gtest.h>

#include "pkg/actor/websearch/net/http_client.h"
#include "pkg/actor/websearch/testing/http_server.h"

namespace quillnest::websearch::providers {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

std::shared_ptr<const net::Client> Http() { return std::make_shared<net::Client>(std::chrono::seconds(10)); }

SearchOpts Opts(const HttpServer& server, std::string path, int max_results = 10) {
  return SearchOpts{.MaxResults = max_results, .ApiKey = "sk-test", .Endpoint = server.URL() + path};
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ZhipuTest, SendsTheDefaultsToTheAccountEndpointAndMapsTheResults) {
  HttpServer server([](const Received&) {
    return Reply{.body = R"({"id":"x","created":1,"search_result":[{"title":"T","link":"https://a","content":"C",
      "media":"M","icon":"I","refer":"R","publish_date":"2026-01-02"}]})"};
  });
  auto zhipu = NewZhipu(Http());
  auto got = zhipu->Search(nullptr, "query", Opts(server, "/custom/path?x=1", 7));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "T");
  EXPECT_EQ((*got)[0].URL, "https://a");
  EXPECT_EQ((*got)[0].Snippet, "C");
  EXPECT_EQ((*got)[0].Source, "M");
  EXPECT_EQ((*got)[0].Icon, "I");
  EXPECT_EQ((*got)[0].PublishedDate, "2026-01-02");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/custom/path?x=1");  // the endpoint is the whole URL
  EXPECT_EQ(reqs[0].body, R"({"search_query":"query","search_engine":"search_std","search_intent":false,"count":7,)"
                          R"("search_recency_filter":"noLimit","content_size":"medium"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_TRUE(reqs[0].Header("User-Agent").starts_with("QuillNest/"));
}

TEST(ZhipuTest, FailuresCarryTheirFixedTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::string query;
    std::string want;
  };
  const std::string valid = R"({"search_result":[{"title":"T"}]})";
  const Case cases[] = {
      {"status 201 is a failure", Reply{.status = 201, .body = valid}, "q", "zhipu: HTTP 201: " + valid},
      {"long bodies are cut at 200 bytes", Reply{.status = 500, .body = std::string(300, 'e')}, "q",
       "zhipu: HTTP 500: " + std::string(200, 'e') + "..."},
      {"an error object wins over results",
       Reply{.body = R"({"error":{"code":"1214","message":"bad"},"search_result":[{"title":"T"}]})"}, "q",
       "zhipu: error 1214: bad"},
      {"71 characters are refused", Reply{}, std::string(71, 'a'), "zhipu: query exceeds 70 characters"},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received&) { return c.reply; });
    auto got = NewZhipu(Http())->Search(nullptr, c.query, Opts(server, "/"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(ZhipuTest, QueryLengthCountsCharactersNotBytes) {
  HttpServer server([](const Received&) { return Reply{.body = R"({"search_result":[]})"}; });
  auto zhipu = NewZhipu(Http());
  EXPECT_TRUE(zhipu->Search(nullptr, std::string(70, 'a'), Opts(server, "/")));
  EXPECT_TRUE(zhipu->Search(nullptr, Repeat("搜", 30), Opts(server, "/")));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ProvidersTest, AnAnswerOverTheCapFails) {
  HttpServer server([](const Received&) { return Reply{.body = "x", .repeat_size = kMaxAnswerBytes + 1}; });
  auto z = NewZhipu(Http())->Search(nullptr, "q", Opts(server, "/"));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "zhipu: response exceeds 33554432 bytes");
  auto d = NewDeepSeek(Http())->Search(nullptr, "q", Opts(server, "/"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "deepseek: response exceeds 33554432 bytes");
}

TEST(DeepSeekTest, SendsTheToolRequestAndReadsTheToolResults) {
  HttpServer server([](const Received&) {
    return Reply{.body = R"({"content":[
      {"type":"text","text":"a","citations":[{"url":"https://one","cited_text":"first"},{"url":"https://one","cited_text":"second"}]},
      {"type":"web_search_tool_result","content":[{"url":"https://one","title":"One","page_age":"1 day"},{"url":"","title":"none"}]},
      {"type":"web_search_tool_result","content":[{"url":"https://one","title":"Again"},{"url":"https://two","title":"Two"}]}]})"};
  });
  auto got = NewDeepSeek(Http())->Search(nullptr, "cats", Opts(server, "/base/"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "One");
  EXPECT_EQ((*got)[0].Snippet, "first");
  EXPECT_EQ((*got)[0].PublishedDate, "1 day");
  EXPECT_EQ((*got)[1].URL, "https://two");
  EXPECT_EQ((*got)[1].Snippet, "");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/base/messages");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"deepseek-v4-flash","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text",)"
            R"("text":"Perform a web search for the query: cats"}]}],"tools":[{"type":"web_search_20250305",)"
            R"("name":"web_search","max_uses":5}]})");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
}

TEST(DeepSeekTest, EndpointLosesOneTrailingSlash) {
  HttpServer server(
      [](const Received&) { return Reply{.body = R"({"content":[{"type":"web_search_tool_result"}]})"}; });
  ASSERT_TRUE(NewDeepSeek(Http())->Search(nullptr, "q", Opts(server, "/v1//")));
  EXPECT_EQ(server.Requests().at(0).target, "/v1//messages");
}

TEST(DeepSeekTest, CutsToMaxResults) {
  std::string results;
  for (int i = 0; i < 8; ++i)
    results += (i ? "," : "") + std::string(R"({"url":"https://r)") + std::to_string(i) + R"("})";
  HttpServer server([&](const Received&) {
    return Reply{.body = R"({"content":[{"type":"web_search_tool_result","content":[)" + results + "]}]}"};
  });
  auto got = NewDeepSeek(Http())->Search(nullptr, "q", Opts(server, "", 3));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].URL, "https://r2");
}

TEST(DeepSeekTest, FailuresCarryTheirFixedTexts) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want;
  };
  const Case cases[] = {
      {"no tool result", Reply{.body = R"({"content":[{"type":"text","text":"hi"}]})"},
       "deepseek: no web_search_tool_result blocks"},
      {"error message", Reply{.status = 401, .body = R"({"error":{"message":"bad key"}})"},
       "deepseek: HTTP 401: bad key"},
      {"empty body", Reply{.status = 500}, "deepseek: HTTP 500"},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received&) { return c.reply; });
    auto got = NewDeepSeek(Http())->Search(nullptr, "q", Opts(server, ""));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(DeepSeekErrorMessage(R"({"message":"top"})"), "top");
  EXPECT_EQ(DeepSeekErrorMessage("not json"), "");
}

}  // namespace
}  // namespace quillnest::websearch::providers
