#include "pkg/actor/voice/net/request.h"

#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/http_server.h"

namespace quillnest::voice::net {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(ExtractTextFromJSON, ReadsTheCommonShapes) {
  struct Case {
    std::string body, text, err;
  } cases[] = {
      {R"({"text":"  hello  "})", "  hello  ", ""},
      {R"({"text":"","data":{"text":"inner"}})", "inner", ""},
      {R"({"text":" # "})", "", "stt returned no text"},
      {R"({"text":"   ","data":{"text":"inner"}})", "", "stt returned no text"},
      {R"({"error":"quota"})", "", "stt error: quota"},
      {R"({"data":{"text":5}})", "", "stt returned no text"},
  };
  for (const Case& c : cases) {
    zarvo::base::Result<std::string> got = ExtractTextFromJSON(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
      EXPECT_EQ(*got, c.text) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().Text(), c.err) << c.body;
    }
  }
  EXPECT_FALSE(ExtractTextFromJSON("[1]"));
}

TEST(DoSTTRequest, OnlyStatus200CountsAndLongBodiesAreCut) {
  const std::string long_body(600, 'x');
  HttpServer server([&](const Received& r) {
    if (r.target == "/created") return Reply{.status = 201, .body = R"({"text":"hi"})"};
    return Reply{.status = 500, .body = long_body};
  });
  auto created = DoSTTRequest(Request{.url = server.URL() + "/created"}, "", "openai");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), R"(http 201: {"text":"hi"})");
  auto failed = DoSTTRequest(Request{.url = server.URL() + "/fail"}, "", "openai");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "http 500: " + std::string(512, 'x') + "...");
}

TEST(Post, RefusesAnAnswerPastTheCap) {
  HttpServer server([](const Received&) { return Reply{.body = "x", .repeat_size = 2048}; });
  auto r = Post(Request{.url = server.URL()}, "", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "response exceeds 1024 bytes");
  auto bad_proxy = Post(Request{.url = server.URL()}, "ftp://127.0.0.1:1", 1024);
  ASSERT_FALSE(bad_proxy);
  EXPECT_TRUE(bad_proxy.error().Text().starts_with("voice: llmclient: unsupported proxy scheme"))
      << bad_proxy.error().Text();
}

TEST(BuildMultipartBody, NamesTheFileAfterTheFormat) {
  const std::pair<std::string, std::string> cases[] = {
      {"aac", "recording.m4a"}, {"m4a", "recording.m4a"}, {"flac", "recording.wav"},
      {"wav", "recording.wav"}, {"mp3", "recording.mp3"}, {"webm", "recording.webm"},
  };
  for (const auto& [format, name] : cases) {
    Multipart m = BuildMultipartBody("AUDIO", format, {{"model", "whisper-1"}});
    EXPECT_NE(m.body.find("filename=\"" + name + "\""), std::string::npos) << format;
    const std::string boundary = m.content_type.substr(m.content_type.find('=') + 1);
    EXPECT_TRUE(m.content_type.starts_with("multipart/form-data; boundary=")) << m.content_type;
    EXPECT_NE(m.body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
    EXPECT_NE(m.body.find("\r\n\r\nAUDIO\r\n--" + boundary + "--"), std::string::npos);
  }
}

TEST(TrimBase, DropsEveryTrailingSlash) {
  EXPECT_EQ(TrimBase("http://h/v1//", "d"), "http://h/v1");
  EXPECT_EQ(TrimBase("///", "d"), "d");
  EXPECT_EQ(TrimBase("", "d"), "d");
}

}  // namespace
}  // namespace quillnest::voice::net
