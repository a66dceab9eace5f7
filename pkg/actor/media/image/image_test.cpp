/*
 * Runs the image front against a local HTTP server to check where each protocol is sent, without
 * judging any provider's image handling. One test counts requests to show that a refused protocol
 * sends none. The other has the server fail at once and compares the path of the single request
 * with the one expected.
 */
#include "pkg/actor/media/image/image.h"

#include <gtest/gtest.h>

#include "pkg/actor/media/testing/fixtures.h"
#include "zarvo/base/text.h"

namespace quillnest::media::image {
namespace {

namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(ImageFrontTest, UnknownProtocolsFailBeforeAnyRequest) {
  int requests = 0;
  HttpServer server([&](const Received&) {
    ++requests;
    return Reply{};
  });
  // Near misses of a known name: wrong case, a leading space and nothing at all.
  for (const char* protocol : {"Qwen", " qwen", ""}) {
    core::ImageParams p;
    p.Protocol = protocol;
    p.BaseURL = server.URL();
    auto got = Generate(wc::Background(), p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "imagegen: unsupported protocol " + zarvo::base::Quote(protocol));
  }
  EXPECT_EQ(requests, 0);
}

TEST(ImageFrontTest, EachProtocolReachesItsProvidersPath) {
  struct Case {
    std::string protocol, model, path;
  };
  const Case cases[] = {
      {"qwen", "qwen-image-edit", "/api/v1/services/aigc/multimodal-generation/generation"},
      {"dashscope", "qwen-image-edit", "/api/v1/services/aigc/multimodal-generation/generation"},
      {"doubao", "", "/images/generations"},
      {"imagex", "", "/images/generations"},
      {"openai", "gpt-image-1", "/images/generations"},
      {"endpoint", "gpt-image-1", "/images/generations"},
      {"gemini", "gemini-2.5-flash-image", "/v1beta/models/gemini-2.5-flash-image:generateContent"},
      {"minimax", "", "/v1/image_generation"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps its request list to that case, and the 500 ends the call
    // after the first request.
    HttpServer server([](const Received&) { return Reply{.status = 500, .body = "stop"}; });
    core::ImageParams p;
    p.Protocol = c.protocol;
    p.Model = c.model;
    p.Prompt = "x";
    p.BaseURL = server.URL();
    auto got = Generate(wc::Background(), p);
    ASSERT_FALSE(got);
    ASSERT_EQ(server.Requests().size(), 1u) << c.protocol;
    EXPECT_EQ(server.Requests()[0].target, c.path) << c.protocol;
  }
}

}  // namespace
}  // namespace quillnest::media::image
