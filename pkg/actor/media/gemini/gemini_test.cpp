#include "pkg/actor/media/gemini/gemini.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/actor/media/testing/fixtures.h"
#include "zarvo/base/text.h"

namespace quillnest::media::gemini {
namespace {

namespace json = boost::json;
namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

std::string B64(std::string_view s) { return zarvo::base::Base64Encode(s); }

TEST(GeminiImageTest, SendsInlineReferencesAndTakesTheLastFinalImage) {
  HttpServer server([&](const Received&) {
    return JSON(R"({"candidates":[{"content":{"parts":[{"text":"thinking"},{"thought":true,"inlineData":{"data":")" +
                B64("draft") + R"(","mimeType":"image/png"}},{"inlineData":{"data":")" + B64("final") + R"("}}]}}]})");
  });
  core::ImageParams p;
  p.Prompt = "a moon";
  p.Model = "gemini-2.5-flash-image";
  p.BaseURL = server.URL() + "/V1BETA/";
  p.APIKey = "g-key";
  p.Size = "2k";
  p.ReferenceImages = {"https://remote/x.png", "QUJD"};
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, "final");
  EXPECT_EQ(got->MimeType, "image/png");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1beta/models/gemini-2.5-flash-image:generateContent");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "g-key");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].body,
            R"({"contents":[{"parts":[{"inlineData":{"data":"QUJD","mimeType":"image/png"}},{"text":"a moon"}]}],)"
            R"("generationConfig":{"responseModalities":["TEXT","IMAGE"],"imageConfig":{"imageSize":"1K"}}})");
}

TEST(GeminiImageTest, BlankModelFailsBeforeAnyRequest) {
  core::ImageParams p;
  p.Model = "  ";
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("imagegen/gemini: no image model configured"));
  EXPECT_EQ(NormalizeEndpoint(""), kDefaultHost);
  EXPECT_EQ(NormalizeEndpoint(" https://g.example/v1 "), "https://g.example");
  EXPECT_EQ(MapImageSize(""), "");
  EXPECT_EQ(MapImageSize("4K"), "4K");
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

TEST(GeminiVideoTest, PollsTheOperationAndFindsTheVideo) {
  struct Case {
    std::string response;  // the "response" of the finished operation
    std::string want_data, want_mime, want_url, want_error;
  };
  const std::string mp4 = testing::MP4();
  std::string base;
  const std::vector<Case> cases = {
      {R"({"videos":[{"bytesBase64Encoded":")" + B64("webm!") + R"(","mimeType":"video/webm"}]})", "webm!",
       "video/webm", "", ""},
      {R"({"generateVideoResponse":{"generatedSamples":[{"video":{"uri":"@/clip.mp4"}}]}})", mp4, "video/mp4",
       "@/clip.mp4", ""},
      {R"({"videos":["@/clip.mp4"]})", mp4, "video/mp4", "@/clip.mp4", ""},
      {R"({"videos":[{"gcsUri":"gs://bucket/v.mp4"}]})", "", "", "",
       "videogen/gemini: operation returned a gs:// URI (gs://bucket/v.mp4) which requires GCS credentials; configure "
       "Veo to return base64 or an HTTP URL"},
      {R"({"clip":{"uri":"@/clip.mp4"}})", "", "", "", "videogen/gemini: no video in operation response: "},
      {R"({"data":{"data":{"data":{"data":{"data":{"data":{"uri":"@/clip.mp4"}}}}}}})", mp4, "video/mp4", "@/clip.mp4",
       ""},
      {R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"uri":"@/clip.mp4"}}}}}}}})", "", "", "",
       "videogen/gemini: no video in operation response: "},
  };
  for (const Case& c : cases) {
    auto fill = [&](std::string s) {
      for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, base);
      return s;
    };
    int polls = 0;
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(R"({"name":"operations/op-1"})");
      if (r.target == "/v1beta/operations/op-1") {
        if (++polls == 1) return JSON(R"({"name":"operations/op-1","error":{"code":0,"message":""}})");
        return JSON(R"({"name":"operations/op-1","done":true,"response":)" + fill(c.response) + "}");
      }
      return Reply{.body = mp4};
    });
    base = server.URL();
    core::VideoParams p;
    p.Prompt = "sea";
    p.Model = "veo-3";
    p.BaseURL = base + "/v1beta/";
    p.APIKey = "g";
    p.Duration = 8;
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateVideo(ctx, p, clock); });
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.response;
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Data, c.want_data);
    EXPECT_EQ(got->MimeType, c.want_mime);
    EXPECT_EQ(got->URL, fill(c.want_url));
    const auto reqs = server.Requests();
    EXPECT_EQ(reqs[0].target, "/v1beta/models/veo-3:predictLongRunning");
    EXPECT_EQ(reqs[0].body,
              R"({"instances":[{"prompt":"sea"}],"parameters":{"durationSeconds":8,"personGeneration":"dont_allow"}})");
    if (!c.want_url.empty()) {
      EXPECT_EQ(reqs.back().Header("x-goog-api-key"), "g");
    }
  }
}

TEST(GeminiVideoTest, DoneAtSubmitNeedsNoPollAndANameIsRequired) {
  HttpServer server(
      [&](const Received&) { return JSON(R"({"done":true,"response":{"videos":[{"b64":")" + B64("v") + R"("}]}})"); });
  core::VideoParams p;
  p.Model = "veo";
  p.BaseURL = server.URL();
  auto got = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, "v");
  EXPECT_EQ(server.Requests().size(), 1u);
  HttpServer nameless([](const Received&) { return JSON("{}"); });
  p.BaseURL = nameless.URL();
  auto none = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "videogen/gemini: submit returned no operation name");
  p.Model = "";
  EXPECT_EQ(GenerateVideo(wc::Background(), p, wc::RealClock()).error().Text(), "videogen/gemini: model is required");
}

}  // namespace
}  // namespace quillnest::media::gemini
