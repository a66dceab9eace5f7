/*
 * Runs the Ark image and video calls against a local HTTP server whose handlers play the provider,
 * then compares the recorded requests and the returned data or error text. Image tests make one
 * synchronous call. Video tests go through WithPolls, which puts the job on a second thread while
 * the test thread drives a fake clock, so the waits between polls take no real time. A handler
 * that captures test variables by reference needs them set before the first request.
 */
#include "pkg/actor/media/ark/ark.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/actor/media/testing/fixtures.h"
#include "zarvo/base/text.h"

namespace quillnest::media::ark {
namespace {

namespace json = boost::json;
namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST(ArkImageTest, SizesFollowThePresetAndTheRatio) {
  struct Case {
    std::string size, ratio, want;
  };
  // The preset is trimmed and its case folded, so " 4k " means a side of 4096, and 3:4 makes the
  // width 3 * 4096 / 4 = 3072. The ratio is matched as it stands: " 16:9" with its space fits none
  // and leaves a square. "8K" is no known preset, so the given ratio works on 1024, and 9:16
  // yields 576x1024.
  const Case cases[] = {
      {"", "", ""},
      {"", "16:9", "1024x576"},
      {" 4k ", "3:4", "3072x4096"},
      {"", " 16:9", "1024x1024"},
      {"8K", "9:16", "576x1024"},
      {"2K", "", "2048x2048"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageSize(c.size, c.ratio), c.want) << c.size << "|" << c.ratio;
}

TEST(ArkImageTest, SendsTheFirstReferenceAndPrefersBase64) {
  const std::string png = testing::PNG(3, 3);
  // The entry carries both forms. Its url points at a port where the test runs no server, so a
  // result equal to `png` shows that the base64 data was used.
  HttpServer server([&](const Received&) {
    return JSON(R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode(png) + R"(","url":"http://127.0.0.1:1/x"}]})");
  });
  core::ImageParams p;
  // A blank prompt is accepted here because references are present, and it goes out untrimmed.
  p.Prompt = "   ";
  p.BaseURL = server.URL() + "/api/v3//";
  p.APIKey = "sk-ark";
  p.AspectRatio = "16:9";
  p.ReferenceImages = {"QUJD", "https://x/second.png"};
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, png);
  EXPECT_EQ(got->MimeType, "image/png");
  const auto reqs = server.Requests();
  // A single recorded request also shows that no download followed the generation call.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v3/images/generations");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-ark");
  // The comparison is on exact text, so it pins the order in which the body's keys are inserted as
  // well as their values. The bare base64 reference becomes a PNG data URL, and the second
  // reference is not sent.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"doubao-seedream-3.0-t2i","prompt":"   ","size":"1024x576","response_format":"url",)"
            R"("watermark":false,"image":"data:image/png;base64,QUJD"})");
}

TEST(ArkImageTest, BlankPromptWithoutReferencesFailsBeforeAnyRequest) {
  int requests = 0;
  HttpServer server([&](const Received&) {
    ++requests;
    return JSON("{}");
  });
  core::ImageParams p;
  p.Prompt = "  ";
  p.BaseURL = server.URL();
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "imagegen/doubao: model \"doubao-seedream-3.0-t2i\": prompt is required");
  EXPECT_EQ(requests, 0);
}

TEST(ArkImageTest, ApiErrorWinsOverTheStatus) {
  // The body holds an error object and the status is 400; the message must come from the object,
  // with no "http 400" in it.
  HttpServer server(
      [](const Received&) { return JSON(R"({"error":{"code":"InvalidParameter","message":"bad size"}})", 400); });
  core::ImageParams p;
  p.Prompt = "x";
  p.BaseURL = server.URL();
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "imagegen/doubao: model \"doubao-seedream-3.0-t2i\" via " + server.URL() +
                                    ": api error InvalidParameter: bad size");
}

template <class Run>
auto WithPolls(Run run) {
  wc::testing::FakeClock clock;
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(600), clock);
  // The job blocks between polls, so it needs its own thread while this one moves the clock. `ctx
  // = ctx` gives the lambda its own copy of the structured binding.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return run(ctx, clock); });
  EXPECT_TRUE(testing::Drive(clock, done));
  auto out = done.get();
  cancel();
  return out;
}

TEST(ArkVideoTest, RunsTheTaskAndSendsTheKeyOnlyToTheEndpointsHost) {
  for (const bool same_host : {true, false}) {
    const std::string mp4 = testing::MP4();
    // Filled in below, once the server has a port. The handler reads it by reference, and only
    // after GenerateVideo has started.
    std::string video_base;
    int polls = 0;
    HttpServer server([&](const Received& r) {
      if (r.target == "/api/v3/contents/generations/tasks" && r.method == "POST") return JSON(R"({"id":"cgt-1"})");
      if (r.target == "/api/v3/contents/generations/tasks/cgt-1") {
        if (++polls == 1) return JSON(R"({"id":"cgt-1","status":"running"})");
        return JSON(R"({"id":"cgt-1","status":"succeeded","content":{"video_url":")" + video_base + R"(/v.mp4"}})");
      }
      return Reply{.body = mp4};
    });
    video_base = same_host ? server.URL() : "http://localhost:" + std::to_string(server.Port());
    core::VideoParams p;
    p.Model = "seedance-1";
    p.BaseURL = server.URL() + "/api/v3";
    p.APIKey = "sk-v";
    p.ReferenceAudios = {"https://a/track.mp3"};
    // The other host is "localhost", on this machine as the endpoint is.
    p.AllowedAddresses = {"127.0.0.1", "::1"};
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateVideo(ctx, p, clock); });
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Data, mp4);
    EXPECT_EQ(got->MimeType, "video/mp4");
    const auto reqs = server.Requests();
    // The four are the submit, a poll answering "running", a poll answering "succeeded" and the
    // download, which is why the clip's request is at index 3.
    ASSERT_EQ(reqs.size(), 4u);
    // With no prompt there is no text part, and the unset ratio and duration are left out of the
    // body altogether.
    EXPECT_EQ(reqs[0].body,
              R"({"model":"seedance-1","generate_audio":false,"watermark":false,"content":[{"type":"audio_url",)"
              R"("audio_url":{"url":"https://a/track.mp3"},"role":"reference_audio"}]})");
    EXPECT_EQ(reqs[3].Header("Authorization"), same_host ? "Bearer sk-v" : "");
    EXPECT_NE(reqs[3].Header("User-Agent"), "");
  }
}

TEST(ArkVideoTest, ChecksAndStatusesEndTheJob) {
  core::VideoParams p;
  p.Prompt = "x";
  // This fails on the missing model before any request or wait, so the real clock costs no time.
  auto no_model = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().Text(), "videogen/ark: model is required");
  struct Case {
    std::string poll;
    int status;
    std::string want;
  };
  // "expired" is neither a waiting nor a known final status, so it is reported by name. A failure
  // without an error object still gets a message. The 429 body is not JSON, and the status has to
  // be reported without trying to decode it.
  const Case cases[] = {
      {R"({"status":"expired"})", 200, "videogen/ark: task t unexpected status \"expired\""},
      {R"({"status":"failed","error":{"code":"E1","message":"blocked"}})", 200,
       "videogen/ark: task t failed: [E1] blocked"},
      {R"({"status":"failed"})", 200, "videogen/ark: task t failed: unknown error"},
      {R"(slow down)", 429, "videogen/ark: poll http 429: slow down"},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(R"({"id":"t"})");
      return JSON(c.poll, c.status);
    });
    p.Model = "m";
    p.BaseURL = server.URL() + "///";
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateVideo(ctx, p, clock); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(server.Requests()[0].target, "/contents/generations/tasks");
  }
}

}  // namespace
}  // namespace quillnest::media::ark
