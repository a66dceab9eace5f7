/*
 * Runs Generate once per case against a fresh loopback server that answers 429 to whatever it is
 * sent. A routed protocol shows itself by the path of the one request the server saw, a refused
 * one by its error text and by the server having seen none.
 */
#include "pkg/actor/media/video/video.h"

#include <gtest/gtest.h>

#include "pkg/actor/media/testing/fixtures.h"

namespace quillnest::media::video {
namespace {

namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(VideoFrontTest, RoutesByExactProtocol) {
  struct Case {
    std::string protocol, want_path, want_error;
  };
  const Case cases[] = {
      {"ark", "/contents/generations/tasks", ""},
      {"qwen", "/services/aigc/video-generation/video-synthesis", ""},
      {"gemini", "/v1beta/models/m:predictLongRunning", ""},
      {"Ark", "", "videogen: unsupported protocol \"Ark\""},
      {"", "", "videogen: unsupported protocol \"\""},
      {"openai", "",
       "videogen: protocol \"openai\" has no dedicated backend; use a provider with Kind ark, gemini, or qwen"},
  };
  for (const Case& c : cases) {
    // The 429 ends a job at its submit, so no case reaches a poll and the real clock costs no
    // waiting.
    HttpServer server([](const Received&) { return Reply{.status = 429, .body = "busy"}; });
    core::VideoParams p;
    p.Protocol = c.protocol;
    p.Model = "m";
    p.Prompt = "x";
    // A path of its own keeps the DashScope endpoint as it is given.
    p.BaseURL = server.URL() + (c.protocol == "qwen" ? "/gw" : "");
    auto got = Generate(wc::Background(), p);
    ASSERT_FALSE(got);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error().Text(), c.want_error);
      EXPECT_TRUE(server.Requests().empty());
      continue;
    }
    // This has to be an ASSERT, since the next check indexes the first request.
    ASSERT_EQ(server.Requests().size(), 1u) << c.protocol;
    EXPECT_TRUE(server.Requests()[0].target.ends_with(c.want_path)) << server.Requests()[0].target;
    EXPECT_TRUE(got.error().Text().ends_with(": submit http 429: busy")) << got.error().Text();
  }
}

}  // namespace
}  // namespace quillnest::media::video
