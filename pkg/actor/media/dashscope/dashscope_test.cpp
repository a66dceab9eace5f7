/*
 * Runs the DashScope image and video calls against a local HTTP server that plays both the
 * provider and the host of the finished media, then checks the recorded requests and the result or
 * error text. Handlers choose a reply by target or method, and `reqs` holds the requests in order
 * of arrival: submit, polls, download. Calls that must poll go through WithPolls, whose fake clock
 * lets minutes pass without waiting; calls that end at the submit or earlier use the real clock.
 * Small tables cover the model, size and endpoint rules without a server.
 */
#include "pkg/actor/media/dashscope/dashscope.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/actor/media/testing/fixtures.h"

namespace quillnest::media::dashscope {
namespace {

namespace json = boost::json;
namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Runs `run` on a task of its own under a deadline of `limit` on a fake
// clock, moving the clock through every poll.
template <class Run>
auto WithPolls(Run run, std::chrono::seconds limit = std::chrono::seconds(600)) {
  // The deadline and the polls share this one clock, so they keep their order however slowly the
  // machine runs.
  wc::testing::FakeClock clock;
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), limit, clock);
  // The task refers to `run` and `clock` on this stack frame, so it has to finish before the
  // function returns; `done.get()` below sees to that. The context is captured as a copy.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return run(ctx, clock); });
  // EXPECT, not ASSERT: an ASSERT returns nothing from the function, which does not compile where
  // a value is returned.
  EXPECT_TRUE(testing::Drive(clock, done));
  auto out = done.get();
  // Cancelled only after the result is in; earlier, it would end the run with a cancellation
  // error.
  cancel();
  return out;
}

TEST(DashScopeImageTest, DefaultModelRunsTheImageGenerationTaskAndDownloads) {
  const std::string png = testing::PNG(4, 4);
  int polls = 0;
  // Filled in once the server has its address. The handler holds it by reference and reads it only
  // when a request arrives, after the assignment.
  std::string base;
  HttpServer server([&](const Received& r) {
    if (r.target == "/api/v1/services/aigc/image-generation/generation") {
      return JSON(R"({"output":{"task_id":"t1","task_status":"PENDING"},"request_id":"r"})");
    }
    if (r.target == "/api/v1/tasks/t1") {
      // The first poll counts 1 and hears RUNNING, the second counts 2 and hears SUCCEEDED, so the
      // call must go round its loop once more.
      if (++polls < 2) return JSON(R"({"output":{"task_id":"t1","task_status":"RUNNING"}})");
      return JSON(R"({"output":{"task_status":"SUCCEEDED","results":[{"url":")" + base + R"(/out.png"}]}})");
    }
    if (r.target == "/out.png") return Reply{.headers = {{"Content-Type", "image/png"}}, .body = png};
    return Reply{.status = 404};
  });
  base = server.URL();
  core::ImageParams p;
  p.Prompt = "a cat";
  // The suffix has to be cut: left in place, the submit would match no target above and get the
  // 404.
  p.BaseURL = base + "/compatible-mode/v1/";
  p.APIKey = "sk-q";
  // Lower case and the spaces around the ratio are deliberate input: they must still give the
  // "2048*1152" expected below.
  p.Size = "2k";
  p.AspectRatio = " 16:9 ";
  auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateImage(ctx, p, clock); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, png);
  // Taken from the "Content-Type" of the download; without an image type there it would be
  // "image/jpeg".
  EXPECT_EQ(got->MimeType, "image/png");
  const auto reqs = server.Requests();
  // One submit, two polls and one download.
  ASSERT_EQ(reqs.size(), 4u);
  const json::value body = json::parse(reqs[0].body);
  EXPECT_EQ(body.at("model").as_string(), "qwen-image-3.0-pro");
  EXPECT_EQ(body.at("parameters").at("size").as_string(), "2048*1152");
  EXPECT_EQ(json::serialize(body.at("input")), R"({"messages":[{"role":"user","content":[{"text":"a cat"}]}]})");
  EXPECT_EQ(reqs[0].Header("X-DashScope-Async"), "enable");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-q");
  EXPECT_EQ(reqs[1].method, "GET");
  // The header that asks for a task belongs to the submit alone.
  EXPECT_EQ(reqs[1].Header("X-DashScope-Async"), "");
}

// The same model takes two shapes: text2image without references, multimodal with one. Both
// replies carry the image address at once, so neither call polls, and each makes two requests:
// submits at 0 and 2, downloads at 1 and 3.
TEST(DashScopeImageTest, PlusModelPicksText2ImageOrMultimodalByReferences) {
  const std::string png = testing::PNG(2, 2);
  std::string base;
  HttpServer server([&](const Received& r) {
    if (r.target == "/api/v1/services/aigc/multimodal-generation/generation") {
      return JSON(R"({"output":{"choices":[{"message":{"role":"assistant","content":[{"image":")" + base +
                  R"(/m.png"}]}}]}})");
    }
    if (r.target == "/api/v1/services/aigc/text2image/image-synthesis") {
      return JSON(R"({"output":{"results":[{"url":")" + base + R"(/m.png"}]}})");
    }
    return Reply{.headers = {{"Content-Type", "image/png"}}, .body = png};
  });
  base = server.URL();
  core::ImageParams p;
  p.Prompt = "a dog";
  p.Model = "qwen-image-plus";
  p.BaseURL = base;
  auto plain = GenerateImage(wc::Background(), p, wc::RealClock());
  ASSERT_TRUE(plain) << plain.error().Text();
  p.ReferenceImages = {"QUJD"};
  auto edited = GenerateImage(wc::Background(), p, wc::RealClock());
  ASSERT_TRUE(edited) << edited.error().Text();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const json::value t2i = json::parse(reqs[0].body);
  EXPECT_EQ(json::serialize(t2i.at("input")), R"({"prompt":"a dog"})");
  // No ratio was given, so this is the default size of the older shapes.
  EXPECT_EQ(t2i.at("parameters").at("size").as_string(), "1664*928");
  // Text2image is submitted as a task, yet results already in the submit's reply are accepted.
  EXPECT_EQ(reqs[0].Header("X-DashScope-Async"), "enable");
  EXPECT_EQ(reqs[2].target, "/api/v1/services/aigc/multimodal-generation/generation");
  EXPECT_EQ(reqs[2].Header("X-DashScope-Async"), "");
  // The bare base64 reference becomes a PNG data URL and stands before the prompt in the content
  // list.
  EXPECT_EQ(json::serialize(json::parse(reqs[2].body).at("input")),
            R"({"messages":[{"role":"user","content":[{"image":"data:image/png;base64,QUJD"},{"text":"a dog"}]}]})");
}

TEST(DashScopeImageTest, PollStatusesEndTheTaskAsTheyShould) {
  struct Case {
    std::string status, want;
  };
  // A status the poll does not know ends the task at once, and the reply's code and message are
  // not quoted. "Failed" shows that letter case is ignored, and there both are quoted.
  const Case cases[] = {
      {"SUSPENDED", "task t9 unexpected status \"SUSPENDED\""},
      {"Failed", "task t9 failed: [Quota] too many"},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received& r) {
      if (r.method == "POST") return JSON(R"({"output":{"task_id":"t9"}})");
      return JSON(R"({"output":{"task_status":")" + c.status + R"(","code":"Quota","message":"too many"}})");
    });
    core::ImageParams p;
    p.Prompt = "x";
    p.BaseURL = server.URL();
    auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateImage(ctx, p, clock); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "imagegen/qwen: model \"qwen-image-3.0-pro\" via " + server.URL() + ": " + c.want);
  }
}

TEST(DashScopeImageTest, TaskWithoutStatusPollsUntilTheDeadline) {
  HttpServer server([&](const Received& r) {
    // A submit reply with a task id but no status counts as a task still running.
    if (r.method == "POST") return JSON(R"({"output":{"task_id":"t2"}})");
    return JSON(R"({"output":{}})");
  });
  core::ImageParams p;
  p.Prompt = "x";
  p.BaseURL = server.URL();
  // Nine seconds falls between the polls due at 8 and 10, so the deadline ends a wait and never
  // coincides with a poll, which keeps the request count exact.
  auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateImage(ctx, p, clock); },
                       std::chrono::seconds(9));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find(": task t2 timed out: context deadline exceeded"), std::string::npos)
      << got.error().Text();
  // The added text must not hide the cause: callers can still tell a deadline from other failures.
  EXPECT_TRUE(got.error().Is(wc::kDeadlineExceeded));
  EXPECT_EQ(server.Requests().size(), 5u);  // the submit and a poll at 2, 4, 6 and 8 s
}

TEST(DashScopeImageTest, SubmitErrorAndShapes) {
  // The HTTP status is 200, so the failure has to be read from the code in the body. With no task
  // id there is nothing to poll.
  HttpServer server([](const Received&) { return JSON(R"({"output":{"code":"Bad","message":"nope"}})"); });
  core::ImageParams p;
  p.BaseURL = server.URL();
  auto got = GenerateImage(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "imagegen/qwen: model \"qwen-image-3.0-pro\" via " + server.URL() + ": submit failed: [Bad] nope");
  // The model name is matched without regard to letter case.
  EXPECT_EQ(SubmitShapeFor("Wan2.7-T2I", false), Shape::kImageGeneration);
  // The edit and max models are multimodal even with no references, unlike the plus model above.
  EXPECT_EQ(SubmitShapeFor("qwen-image-edit", false), Shape::kMultimodal);
  EXPECT_EQ(SubmitShapeFor("qwen-image-max-x", false), Shape::kMultimodal);
  EXPECT_EQ(NormalizeImageEndpoint(""), kDefaultHost);
  // Outer spaces, the final slash and the capitals of the suffix must not keep it from being cut.
  EXPECT_EQ(NormalizeImageEndpoint(" https://h.example/API/V1/ "), "https://h.example");
  // A portrait ratio puts the longer side second: 1536 to 2048 is 3 to 4.
  EXPECT_EQ(CustomSize("4K", "3:4"), "1536*2048");
  EXPECT_EQ(LegacySize("9:16"), "928*1664");
}

TEST(DashScopeVideoTest, RunsTheWanTaskAndFetchesAStorageHostWithoutTheKey) {
  const std::string mp4 = testing::MP4();
  std::string other_host;
  HttpServer server([&](const Received& r) {
    if (r.target == "/api/v1/services/aigc/video-generation/video-synthesis") {
      return JSON(R"({"output":{"task_id":"v1","task_status":"PENDING"}})");
    }
    if (r.target == "/api/v1/tasks/v1") {
      // The spaces and lower case check that the status is trimmed and folded before it is
      // compared.
      return JSON(R"({"output":{"task_status":" succeeded ","video_url":")" + other_host + R"(/clip.mp4"}})");
    }
    return Reply{.headers = {{"Content-Type", "video/mp4"}}, .body = mp4};
  });
  // The same server under another name. SameHost compares host text and ignores ports, so
  // "localhost" counts as a foreign host and the download goes without the key.
  other_host = "http://localhost:" + std::to_string(server.Port());
  core::VideoParams p;
  p.Prompt = "waves";
  p.BaseURL = server.URL();
  p.APIKey = "sk-v";
  p.AspectRatio = " 16:9 ";
  p.ReferenceImages = {"https://a/1.png", "https://a/2.png"};
  // The storage host is "localhost", on this machine as the endpoint is.
  p.AllowedAddresses = {"127.0.0.1", "::1"};
  auto got = WithPolls([&](const wc::ContextPtr& ctx, wc::Clock& clock) { return GenerateVideo(ctx, p, clock); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, mp4);
  EXPECT_EQ(got->MimeType, "video/mp4");
  EXPECT_EQ(got->URL, other_host + "/clip.mp4");
  const auto reqs = server.Requests();
  // One submit, one poll and one download.
  ASSERT_EQ(reqs.size(), 3u);
  // Only the first of the two references is sent, the ratio turns into a frame size, and
  // `watermark` is written even when false.
  EXPECT_EQ(reqs[0].body, R"({"model":"wan-2.5-t2v-720p","input":{"prompt":"waves","img_url":"https://a/1.png"},)"
                          R"("parameters":{"size":"1280*720","watermark":false}})");
  EXPECT_EQ(reqs[0].Header("X-DashScope-Async"), "enable");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk-v");
  EXPECT_EQ(reqs[2].Header("Authorization"), "");
}

// Input is checked before anything is sent; the counter in the handler proves it for both calls.
TEST(DashScopeVideoTest, RefusesBeforeAnyRequest) {
  int requests = 0;
  HttpServer server([&](const Received&) {
    ++requests;
    return Reply{};
  });
  core::VideoParams p;
  p.BaseURL = server.URL();
  p.ReferenceAudios = {"https://a/x.mp3"};
  // Audio alone does not make a request: it counts neither as a prompt nor as a reference image.
  auto audio_only = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().Text(), "videogen/qwen: at least a prompt or one reference image is required");
  p.Prompt = "x";
  p.ReferenceVideos = {"https://a/x.mp4"};
  auto with_video = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(with_video);
  EXPECT_NE(with_video.error().Text().find("reference videos are not supported"), std::string::npos);
  EXPECT_EQ(requests, 0);
}

TEST(DashScopeVideoTest, EndpointsAndSizes) {
  struct Case {
    std::string in, want;
  };
  // A known suffix is replaced by "/api/v1" and a bare host gains it, while a path of its own
  // stays as given. Text without a scheme comes back unchanged.
  const Case cases[] = {
      {"", "https://dashscope.aliyuncs.com/api/v1"},
      {"https://h.example", "https://h.example/api/v1"},
      {"https://h.example/Compatible-Mode/V1/", "https://h.example/api/v1"},
      {"https://h.example/gateway", "https://h.example/gateway"},
      {"h.example", "h.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeVideoEndpoint(c.in), c.want) << c.in;
  // An unknown ratio gives an empty size, not a default one.
  EXPECT_EQ(VideoSize("21:9"), "");
  EXPECT_EQ(VideoSize("9:16"), "720*1280");
}

TEST(DashScopeVideoTest, SubmitFailureQuotesCodeAndMessage) {
  // The submit's own reply already says FAILED, so the call ends without a poll and the real clock
  // is never waited on.
  HttpServer server(
      [](const Received&) { return JSON(R"({"output":{"task_status":"FAILED","code":"C","message":"M"}})"); });
  core::VideoParams p;
  p.Prompt = "x";
  p.BaseURL = server.URL();
  auto got = GenerateVideo(wc::Background(), p, wc::RealClock());
  ASSERT_FALSE(got);
  // Unlike the image errors, this text names neither the model nor the endpoint.
  EXPECT_EQ(got.error().Text(), "videogen/qwen: submit failed: [C] M");
}

}  // namespace
}  // namespace quillnest::media::dashscope
