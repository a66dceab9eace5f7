#include "pkg/actor/media/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/actor/media/testing/fixtures.h"
#include "zarvo/base/text.h"

namespace quillnest::media::endpoint {
namespace {

namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

template <class Run>
auto WithPolls(Run run) {
  wc::testing::FakeClock clock;
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(600), clock);
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return run(ctx, clock); });
  EXPECT_TRUE(testing::Drive(clock, done));
  auto out = done.get();
  cancel();
  return out;
}

TEST(MediaEndpointTest, ChecksBeforeAnyRequest) {
  Params p;
  p.Kind = "image";
  for (const char* base : {"", "///"}) {
    p.BaseURL = base;
    EXPECT_EQ(Generate(wc::Background(), p, wc::RealClock()).error().Text(), "mediagen: empty endpoint");
  }
  int requests = 0;
  HttpServer server([&](const Received&) {
    ++requests;
    return JSON("{}");
  });
  p.BaseURL = server.URL();
  for (const char* kind : {"", "Image"}) {
    p.Kind = kind;
    EXPECT_EQ(Generate(wc::Background(), p, wc::RealClock()).error().Text(),
              "mediagen: unsupported kind " + zarvo::base::Quote(kind));
  }
  p.Kind = "image";
  p.Proxy = "ftp://proxy:21";
  auto proxied = Generate(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().Text().starts_with("mediagen: llmclient: unsupported proxy scheme"))
      << proxied.error().Text();
  EXPECT_EQ(requests, 0);
}

TEST(MediaEndpointTest, InlineAnswersAndJobs) {
  HttpServer server([&](const Received& r) {
    if (r.target == "/images/generations") {
      return JSON(R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode("png-bytes") + R"("}]})");
    }
    return JSON(R"({"code":0,"data":{"videos":[{"base64":"dmlkZW8","url":"not-a-url"}]}})");
  });
  Params p;
  p.Kind = "image";
  p.BaseURL = server.URL() + "///";
  p.Model = "m";
  p.Resolution = "2k";
  p.ReferenceAudios = {"https://a/x.mp3"};
  auto image = Generate(wc::Background(), p, wc::RealClock());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->Data, "png-bytes");
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_EQ(image->URL, "");
  p.Kind = "video";
  p.ReferenceImages = {"https://a/f.png"};
  auto video = Generate(wc::Background(), p, wc::RealClock());
  ASSERT_TRUE(video) << video.error().Text();
  EXPECT_EQ(video->Data, "video");
  EXPECT_EQ(video->MimeType, "video/mp4");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"model":"m","prompt":"","n":1,"resolution":"2k"})");
  EXPECT_EQ(reqs[1].target, "/video/generations");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"m","prompt":"","referenceImages":["https://a/f.png"],"referenceAudios":["https://a/x.mp3"]})");
}

TEST(MediaEndpointTest, PollsTheTaskAndFetchesWithTheKeyOnlyOnItsOwnHost) {
  for (const bool same_host : {true, false}) {
    std::string media_base;
    int polls = 0;
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(R"({"code":0,"data":{"id":"a1","task_id":"b2","status":"queued"}})");
      if (r.target == "/tasks/a1") {
        if (++polls == 1) return JSON(R"({"status":"FAILED"})");
        return JSON(R"({"status":"succeeded","output":{"result":{"video_url":")" + media_base +
                    R"(/v.mp4","mime_type":"video/webm"}}})");
      }
      return Reply{.body = testing::MP4()};
    });
    media_base = same_host ? server.URL() : "http://localhost:" + std::to_string(server.Port());
    Params p;
    p.Kind = "video";
    p.BaseURL = server.URL();
    p.APIKey = "sk-e";
    // The other host is "localhost", on this machine as the endpoint is.
    p.AllowedAddresses = {"127.0.0.1", "::1"};
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return Generate(ctx, p, clock); });
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Data, testing::MP4());
    EXPECT_EQ(got->MimeType, "video/webm");
    EXPECT_EQ(got->URL, media_base + "/v.mp4");
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].target, "/tasks/a1");
    EXPECT_EQ(reqs[3].Header("Authorization"), same_host ? "Bearer sk-e" : "");
  }
}

TEST(MediaEndpointTest, FailuresQuoteWhatTheServerSaid) {
  struct Case {
    std::string poll;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {R"({"status":"failed","error_message":"nsfw","url":"https://x/y.png"})", 200, "mediagen: task t1 failed: nsfw"},
      {R"({"status":"cancelled"})", 200, R"(mediagen: task t1 failed: {"status":"cancelled"})"},
      {std::string(2000, 'z'), 500, "http 500: " + std::string(512, 'z') + "..."},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(R"({"task_id":"t1"})");
      return JSON(c.poll, c.status);
    });
    Params p;
    p.Kind = "image";
    p.Model = "m";
    p.BaseURL = server.URL();
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return Generate(ctx, p, clock); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().ends_with(c.want)) << got.error().Text();
  }
  HttpServer odd([](const Received&) { return JSON(R"({"hello":"world"})"); });
  Params p;
  p.Kind = "image";
  p.BaseURL = odd.URL();
  EXPECT_EQ(Generate(wc::Background(), p, wc::RealClock()).error().Text(),
            R"(mediagen: unrecognized submit response: {"hello":"world"})");
}

TEST(MediaEndpointTest, MediaDeeperThanFiveIsNotFound) {
  for (const int depth : {5, 6}) {
    std::string reply;
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(reply);
      return Reply{.body = "img"};
    });
    reply = R"({"url":")" + server.URL() + R"(/a.png"})";
    for (int i = 0; i < depth; ++i) reply = R"({"output":)" + reply + "}";
    Params p;
    p.Kind = "image";
    p.BaseURL = server.URL();
    auto got = Generate(wc::Background(), p, wc::RealClock());
    if (depth == 5) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Data, "img");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("mediagen: unrecognized submit response")) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace quillnest::media::endpoint
