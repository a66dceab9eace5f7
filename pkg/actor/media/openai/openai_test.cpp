/*
 * Runs GenerateImage against a local HTTP server whose handlers stand in for the images and chat
 * endpoints. The tests follow the three routes a call can take: a multipart edit for inline
 * references, a JSON generation, and the chat fallback after a 404. Recorded requests show which
 * route was taken and what was sent, while a table of answers covers success and the error texts.
 * The size and quality mappings are checked directly at the end.
 */
#include "pkg/actor/media/openai/openai.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/actor/media/testing/fixtures.h"
#include "zarvo/base/text.h"

namespace quillnest::media::openai {
namespace {

namespace json = boost::json;
namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Each search resumes one character after the last match, so overlapping matches count too. An
// empty result from the first search gives 0.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OpenAIImageTest, InlineReferencesGoToEditsAsImageOrImageArray) {
  const std::string png = testing::PNG(2, 2);
  // Every request gets the same inline picture, so the test can focus on what was sent.
  HttpServer server(
      [&](const Received&) { return JSON(R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode(png) + R"("}]})"); });
  core::ImageParams p;
  p.Prompt = "edit me";
  p.Model = "gpt-image-1";
  p.BaseURL = server.URL() + "/v1/";
  p.Quality = "fast";
  // Plain base64 without a data URL prefix also counts as an inline image, which sends this call
  // to the edits endpoint.
  p.InputImage = zarvo::base::Base64Encode("one");
  auto one = GenerateImage(wc::Background(), p);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->Data, png);
  // InputImage is still set from the first call, so the second has two inline images, "one" and
  // "two". The remote URL is not uploaded, which is why two "image[]" parts are expected and not
  // three.
  p.ReferenceImages = {"data:image/jpeg;base64," + zarvo::base::Base64Encode("two"), "https://remote/x.png"};
  auto two = GenerateImage(wc::Background(), p);
  ASSERT_TRUE(two) << two.error().Text();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/images/edits");
  EXPECT_TRUE(reqs[0].Header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(Count(reqs[0].body, "name=\"image\"; filename=\"input.png\""), 1u);
  // Finding the plain text "one" between the blank line and the line break shows that the part
  // holds decoded bytes, not base64.
  EXPECT_NE(reqs[0].body.find("\r\n\r\none\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("name=\"quality\"\r\n\r\nlow\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("name=\"response_format\"\r\n\r\npng\r\n"), std::string::npos);
  EXPECT_EQ(Count(reqs[1].body, "name=\"image[]\"; filename=\"input.png\""), 2u);
}

// With only a remote reference the call starts at the generations endpoint, gets a 404, and must
// then deliver the reference through chat.
TEST(OpenAIImageTest, RemoteReferencesFallBackToChatAfterA404) {
  HttpServer server([&](const Received& r) {
    if (r.target == "/images/generations") return JSON(R"({"error":"no such route"})", 404);
    return JSON(
        R"({"choices":[{"message":{"content":[{"type":"image_url","image_url":{"url":"data:image/webp;base64,)" +
        zarvo::base::Base64Encode("webp!") + R"("}}]}}]})");
  });
  core::ImageParams p;
  p.Prompt = "a fox";
  p.Model = "gpt-image-2-mini";
  p.BaseURL = server.URL();
  // The capital letter is deliberate input: the mapping is case-sensitive, so the body below
  // carries "low".
  p.Quality = "Quality";
  p.ReferenceImages = {"https://remote/ref.png"};
  auto got = GenerateImage(wc::Background(), p);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, "webp!");
  EXPECT_EQ(got->MimeType, "image/webp");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The body has no size, because the model name contains "gpt-image-2", and no trace of the
  // remote reference.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"gpt-image-2-mini","prompt":"a fox","n":1,"quality":"low","output_format":"png"})");
  EXPECT_EQ(reqs[1].target, "/chat/completions");
  // Only the message content is compared, by parsing the body and serializing that part again.
  EXPECT_EQ(json::serialize(json::parse(reqs[1].body).at("messages").at(0).at("content")),
            R"([{"type":"text","text":"a fox"},{"type":"image_url","image_url":{"url":"https://remote/ref.png"}}])");
}

TEST(OpenAIImageTest, AnswersAndFailures) {
  struct Case {
    std::string images_answer;
    int images_status;
    std::string chat_answer;
    // A status of 0 marks the cases that never reach the chat endpoint.
    int chat_status;
    std::string want_error;  // empty: a JPEG-bytes image typed image/png
  };
  const std::string jpeg = "\xff\xd8\xff\xe0jpeg";
  // The third case puts an image in the second choice to show that only the first is read. The
  // last sends 600 characters and expects 512 followed by "...", the limit for echoed bodies.
  const Case cases[] = {
      {R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode(jpeg) + R"("}]})", 200, "", 0, ""},
      {"gone", 404, "gone too", 404, ": http 404 (images endpoint 404, chat/completions fallback): gone too"},
      {"gone", 404, R"({"choices":[{"message":{"content":"no"}},{"message":{"images":[{"image_url":{"url":"x"}}]}}]})",
       200, ": chat fallback returned no image: "},
      {R"({"data":[]})", 200, "", 0, ": no image data in response: {\"data\":[]}"},
      {std::string(600, 'e'), 500, "", 0, ": http 500: " + std::string(512, 'e') + "..."},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const Received& r) {
      if (r.target == "/images/generations") return JSON(c.images_answer, c.images_status);
      return JSON(c.chat_answer, c.chat_status);
    });
    core::ImageParams p;
    p.Prompt = "x";
    p.Model = "m";
    p.BaseURL = server.URL();
    auto got = GenerateImage(wc::Background(), p);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Data, jpeg);
      EXPECT_EQ(got->MimeType, "image/png");
      continue;
    }
    ASSERT_FALSE(got);
    // Only the start is compared, since the "returned no image" error goes on to quote the answer,
    // which the table leaves out.
    EXPECT_TRUE(got.error().Text().starts_with("imagegen/openai: model \"m\" via " + server.URL() + c.want_error))
        << got.error().Text();
  }
  EXPECT_EQ(MapSize("x", "4:3"), "1024x1024");
  EXPECT_EQ(MapSize("x", "16:9"), "1536x1024");
  EXPECT_EQ(MapQuality("balanced"), "medium");
  EXPECT_EQ(MapQuality(""), "low");
}

}  // namespace
}  // namespace quillnest::media::openai
