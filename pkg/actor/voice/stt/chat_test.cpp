/*
 * Runs the Qwen, MiMo and MiniMax recognizers against a local HTTP server whose handler plays the
 * provider. Each test points the matching net::Hosts entry at that server, calls a recognizer and
 * checks the returned text or error. The request is then read back from the server's record, so
 * the path, headers and body are checked as they were sent. Input keeps references to the account,
 * hosts and hotwords, which is why the tests hold these in named variables that outlive the call.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/voice/stt/recognize.h"
#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/testing/multipart.h"

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice::stt {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

// The padded "  ni hao  " in the reply shows that the transcript is trimmed. Each case gives a
// language and hotwords with the exact "parameters" object they must produce.
TEST(RecognizeQwen, HintsVocabularyAndDataURI) {
  HttpServer server([](const Received&) { return Reply{.body = R"({"output":{"text":"  ni hao  "}})"}; });
  const net::Hosts hosts{.dashscope = server.URL()};
  struct Case {
    std::string language;
    std::vector<std::string> hotwords;
    std::string parameters;
  } cases[] = {
      {"zh-CN",
       {"alpha", " alpha ", "  ", "beta"},
       R"({"format":"m4a","language_hints":["zh"],"vocabulary":{"alpha":5,"beta":5}})"},
      {"   ", {"  "}, R"({"format":"m4a"})"},
      {"EN_us", {}, R"({"format":"m4a","language_hints":["en"]})"},
  };
  for (const Case& c : cases) {
    const domain::VoiceAccount account{.APIKey = "k", .Language = c.language};
    auto got = RecognizeQwen(
        Input{.audio = "ABC", .format = "m4a", .hotwords = c.hotwords, .account = account, .hosts = hosts});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "ni hao");
    // The server keeps its requests across the loop, so the last one belongs to the current case.
    const Received r = server.Requests().back();
    EXPECT_EQ(r.target, "/api/v1/services/aigc/multimodal-generation/generation");
    EXPECT_EQ(r.Header("X-DashScope-SSE"), "disable");
    const boost::json::value body = boost::json::parse(r.body);
    EXPECT_EQ(body.at("model"), "qwen-audio-3.0-asr-flash");
    // JSON objects compare without regard to key order, so the expected text need not follow the
    // order in which the recognizer adds its keys.
    EXPECT_EQ(body.at("parameters"), boost::json::parse(c.parameters)) << c.language;
    EXPECT_EQ(body.at("input").at("messages").at(0).at("content").at(0).at("input_audio").at("data"),
              "data:audio/mp4;base64,QUJD");
  }
}

// The account names the model "other", yet the request must carry the fixed one.
TEST(RecognizeMiMo, AlwaysItsOwnModel) {
  HttpServer server([](const Received& r) {
    // The reply depends on the request: a body with a "language" key gets an empty choices array.
    // The second call therefore proves both that the language is sent and that empty choices are
    // an error.
    if (r.body.find("\"language\"") != std::string::npos) return Reply{.body = R"({"choices":[]})"};
    return Reply{.body = R"({"choices":[{"message":{"content":"  hello "}}]})"};
  });
  const net::Hosts hosts{.mimo = server.URL()};
  const std::vector<std::string> none;
  const domain::VoiceAccount plain{.APIKey = "k", .Model = "other"};
  auto got = RecognizeMiMo(Input{.audio = "ABC", .format = "wav", .hotwords = none, .account = plain, .hosts = hosts});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  const Received r = server.Requests().back();
  EXPECT_EQ(r.target, "/v1/chat/completions");
  const boost::json::value body = boost::json::parse(r.body);
  EXPECT_EQ(body.at("model"), "mimo-v2.5-asr");
  // With no language set, the options must be present and empty rather than left out.
  EXPECT_EQ(body.at("asr_options"), boost::json::object{});
  EXPECT_EQ(body.at("messages").at(0).at("content").at(0).at("input_audio").at("data"), "data:audio/wav;base64,QUJD");
  const domain::VoiceAccount with_language{.APIKey = "k", .Language = "en"};
  EXPECT_EQ(
      RecognizeMiMo(Input{.audio = "A", .format = "wav", .hotwords = none, .account = with_language, .hosts = hosts})
          .error()
          .Text(),
      "mimo asr: response missing choices");
}

// Both replies contain the text "hi" and differ in status_code, so the failure for the key "bad"
// can come only from the status record. Choosing the reply by the Authorization header also shows
// that the key reaches the server.
TEST(RecognizeMinimax, StatusRecordWinsOverText) {
  HttpServer server([](const Received& r) {
    if (r.Header("Authorization") == "Bearer bad") {
      return Reply{.body = R"({"text":"hi","base_resp":{"status_code":2013,"status_msg":"invalid"}})"};
    }
    return Reply{.body = R"({"text":"hi","base_resp":{"status_code":0}})"};
  });
  const net::Hosts hosts{.minimax = server.URL()};
  const std::vector<std::string> none;
  const domain::VoiceAccount good{.APIKey = "k"};
  auto got = RecognizeMinimax(Input{.audio = "A", .format = "wav", .hotwords = none, .account = good, .hosts = hosts});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hi");
  const Received r = server.Requests().back();
  EXPECT_EQ(r.target, "/v1/speech_to_text");
  testing::Form form = testing::ParseForm(r.Header("Content-Type"), r.body);
  // The whole map is compared, so an additional form field would fail the test as well.
  EXPECT_EQ(form.fields, (std::map<std::string, std::string>{
                             {"model", "asr-1.0"}, {"response_format", "json"}, {"stream", "false"}}));
  const domain::VoiceAccount bad{.APIKey = "bad"};
  EXPECT_EQ(RecognizeMinimax(Input{.audio = "A", .format = "wav", .hotwords = none, .account = bad, .hosts = hosts})
                .error()
                .Text(),
            "minimax stt: api error 2013: invalid");
}

// Covers the checks the three recognizers have in common: a missing key and an HTTP error with a
// long body.
TEST(RecognizeJSON, NoKeyAndLongErrors) {
  const std::string long_body(2000, 'e');
  HttpServer server([&](const Received&) { return Reply{.status = 400, .body = long_body}; });
  const net::Hosts hosts{.mimo = server.URL(), .minimax = server.URL(), .dashscope = server.URL()};
  const std::vector<std::string> none;
  const domain::VoiceAccount nokey{};
  const Input empty{.audio = "A", .format = "wav", .hotwords = none, .account = nokey, .hosts = hosts};
  EXPECT_EQ(RecognizeQwen(empty).error().Text(), "qwen asr: api_key not configured");
  EXPECT_EQ(RecognizeMiMo(empty).error().Text(), "mimo asr: api_key not configured");
  EXPECT_EQ(RecognizeMinimax(empty).error().Text(), "minimax stt: api_key not configured");
  // No request may have arrived by now, which shows that the key is checked before any network
  // use.
  EXPECT_TRUE(server.Requests().empty());
  const domain::VoiceAccount key{.APIKey = "k"};
  const Input in{.audio = "A", .format = "wav", .hotwords = none, .account = key, .hosts = hosts};
  // The 2000-byte body must be cut to 512 characters plus "..." in the error.
  EXPECT_EQ(RecognizeQwen(in).error().Text(), "qwen asr: http 400: " + std::string(512, 'e') + "...");
  EXPECT_EQ(RecognizeMinimax(in).error().Text(), "minimax stt: http 400: " + std::string(512, 'e') + "...");
}

}  // namespace
}  // namespace quillnest::voice::stt
