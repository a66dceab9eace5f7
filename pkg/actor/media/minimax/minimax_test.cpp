/*
 * Runs GenerateImage against a local HTTP server that plays both the image API and the host of the
 * finished picture. A table of cases compares the exact request path and JSON body for different
 * bases, sizes, ratios and references. A second test checks that an error code in the answer beats
 * the image URLs sent with it.
 */
#include "pkg/actor/media/minimax/minimax.h"

#include <gtest/gtest.h>

#include "pkg/actor/media/testing/fixtures.h"

namespace quillnest::media::minimax {
namespace {

namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(MiniMaxImageTest, BodiesAndBases) {
  struct Case {
    std::string base_suffix, size, ratio;
    std::vector<std::string> refs;
    std::string want_target, want_body;
  };
  // The first case sets both size and ratio to show that the ratio wins. The last has an unknown
  // size, so no dimensions are sent, and its third reference is dropped.
  const Case cases[] = {
      {"",
       "2K",
       "16:9",
       {},
       "/v1/image_generation",
       R"({"model":"image-01","prompt":"p","aspect_ratio":"16:9","response_format":"url"})"},
      {"/v1/",
       "4K",
       "",
       {},
       "/v1/image_generation",
       R"({"model":"image-01","prompt":"p","width":2048,"height":2048,"response_format":"url"})"},
      {"/V1",
       "8K",
       "",
       {"data:image/jpeg;base64,QUJD", "https://r/x.png", "data:image/png"},
       "/V1/v1/image_generation",
       R"({"model":"image-01","prompt":"p","response_format":"url","subject_reference":[{"type":"character",)"
       R"("image_file":"QUJD"},{"type":"character","image_file":"https://r/x.png"}]})"},
  };
  for (const Case& c : cases) {
    // The handler captures this by reference because the server's address is known only once the
    // server exists. It must be filled before GenerateImage sends the first request.
    std::string base;
    HttpServer server([&](const Received& r) {
      if (r.target == "/img.png") return Reply{.headers = {{"Content-Type", "image/png"}}, .body = testing::PNG(1, 1)};
      return Reply{.body = R"({"data":{"image_urls":[")" + base + R"(/img.png"]},"base_resp":{"status_code":0}})"};
    });
    base = server.URL();
    core::ImageParams p;
    p.Prompt = "p";
    p.BaseURL = base + c.base_suffix;
    p.Size = c.size;
    p.AspectRatio = c.ratio;
    p.ReferenceImages = c.refs;
    auto got = GenerateImage(wc::Background(), p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MimeType, "image/png");
    const auto reqs = server.Requests();
    // One request posts the prompt and the second downloads the picture. Bodies are compared as
    // text, so the order in which keys are inserted matters.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, c.want_target);
    EXPECT_EQ(reqs[0].body, c.want_body);
  }
}

TEST(MiniMaxImageTest, StatusCodeFailsEvenWithURLs) {
  HttpServer server([](const Received&) {
    return Reply{
        .body =
            R"({"data":{"image_urls":["http://x/y.png"]},"base_resp":{"status_code":1008,"status_msg":"insufficient balance"}})"};
  });
  // Model stays empty, so the default name appears in the expected error, as does the "/v1" added
  // to the base.
  core::ImageParams p;
  p.BaseURL = server.URL();
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "imagegen/minimax: model \"image-01\" via " + server.URL() + "/v1: api error 1008: insufficient balance");
}

}  // namespace
}  // namespace quillnest::media::minimax
