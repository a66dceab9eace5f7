/*
 * Drives the DashScope, Volcengine and MiniMax synthesizers against HTTP servers on the loopback
 * interface that play the provider. A handler picks its canned answer by the request's path or
 * key, the server's URL goes in through net::Hosts or the account's BaseURL, and the test then
 * checks the returned audio or error text and, in several cases, the last request recorded. In the
 * passing cases inline audio decodes to ABC, so a check on the data also covers the decoding. The
 * tests with an AddressServer count its requests as well, which shows that a refused download
 * never reached it.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/tts/synthesize.h"
#include "pkg/netguard/netguard.h"
#include "pkg/netguard/testing/address_server.h"

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice::tts {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

TEST(SynthesizeQwen, PathsAndBodiesByModel) {
  HttpServer server([](const Received&) { return Reply{.body = R"({"output":{"audio":{"data":"QUJD"}}})"}; });
  const net::Hosts hosts{.dashscope = server.URL()};
  // The first row names no model and so pins the default model and voice as well. The second gives
  // a base address with spaces around it and a trailing slash, and the expected target still holds
  // /api/v1 once. Its zh-CN goes out as Chinese, while the plain model's row expects no
  // language_type at all.
  struct Case {
    std::string name;
    domain::VoiceSynthesizeReq req;
    domain::VoiceAccount account;
    std::string target, body, format;
  } cases[] = {
      {"default model",
       {.Input = "hi"},
       {.APIKey = "k"},
       "/api/v1/services/audio/tts/SpeechSynthesizer",
       R"({"model":"qwen-audio-3.0-tts-flash","input":{"text":"hi","voice":"longanfengyue","format":"wav","sample_rate":24000}})",
       "wav"},
      {"instruct model",
       {.Input = "hi", .Model = "qwen3-tts-instruct", .Instruction = "calm"},
       {.APIKey = "k", .Language = "zh-CN", .BaseURL = " " + server.URL() + "/api/v1/ "},
       "/api/v1/services/aigc/multimodal-generation/generation",
       R"({"model":"qwen3-tts-instruct","input":{"text":"hi","voice":"longanfengyue","language_type":"Chinese","instructions":"calm"}})",
       "wav"},
      {"plain model never sends the instruction",
       {.Input = "hi", .Model = "qwen3-tts", .Instruction = "calm"},
       {.APIKey = "k", .Language = "chinese"},
       "/api/v1/services/aigc/multimodal-generation/generation",
       R"({"model":"qwen3-tts","input":{"text":"hi","voice":"longanfengyue"}})",
       "wav"},
  };
  for (const Case& c : cases) {
    Result got = SynthesizeQwen(c.req, c.account, hosts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->data, "ABC");
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(server.Requests().back().target, c.target) << c.name;
    // Both sides are parsed, so neither key order nor spacing in the body matters.
    EXPECT_EQ(boost::json::parse(server.Requests().back().body), boost::json::parse(c.body)) << c.name;
  }
}

TEST(SynthesizeQwen, AddressAndErrors) {
  HttpServer server([](const Received& r) {
    // A path containing "empty" yields a body of no bytes, which the download has to report as an
    // error.
    if (r.target.starts_with("/file")) return Reply{.body = r.target.find("empty") != std::string::npos ? "" : "MP3"};
    if (r.Header("Authorization") == "Bearer api")
      return Reply{.body = R"({"status_code":400,"message":" bad voice "})"};
    return Reply{.body = R"({"output":{}})"};
  });
  // The audio is served on another loopback port than the answer's.
  const net::Hosts hosts{.dashscope = server.URL(), .allowed_addresses = {"127.0.0.1"}};
  HttpServer with_url([&](const Received&) {
    return Reply{.body = R"({"output":{"audio_url":")" + server.URL() + R"(/file/a.MP3?sig=1"}})"};
  });
  Result got = SynthesizeQwen({.Input = "hi"}, {.APIKey = "k", .BaseURL = with_url.URL()}, hosts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data, "MP3");
  // The format comes from the address: /file/a.MP3?sig=1 gives mp3, with the query left out and
  // the letters lowered.
  EXPECT_EQ(got->format, "mp3");
  // This answer names the address under output.audio.url, the one above under output.audio_url;
  // both forms are followed.
  HttpServer empty_url([&](const Received&) {
    return Reply{.body = R"({"output":{"audio":{"url":")" + server.URL() + R"(/file/empty.bin"}}})"};
  });
  EXPECT_EQ(SynthesizeQwen({.Input = "hi"}, {.APIKey = "k", .BaseURL = empty_url.URL()}, hosts).error().Text(),
            "qwen tts: download audio: empty body");
  EXPECT_EQ(SynthesizeQwen({.Input = "hi"}, {.APIKey = "api"}, hosts).error().Text(), "qwen tts: api 400: bad voice");
  EXPECT_EQ(SynthesizeQwen({.Input = "hi"}, {.APIKey = "k"}, hosts).error().Text(),
            R"(qwen tts: response missing audio: {"output":{}})");
}

// An audio address an answer names off the provider's own origin is
// fetched only when the address guard lets it through.
TEST(SynthesizeQwen, AnAnswersAudioAddressReachesNoLocalService) {
  netguard::testing::AddressServer hidden("127.0.0.2", "MP3");
  ASSERT_TRUE(hidden.Listening());
  // The handler reads this by reference, so assigning it between calls changes the next answer. It
  // is declared before the server and so outlives it.
  std::string audio;
  HttpServer provider([&](const Received& r) {
    if (r.target.starts_with("/own")) return Reply{.body = "OWN"};
    return Reply{.body = R"({"output":{"audio_url":")" + audio + R"("}})"};
  });
  const net::Hosts hosts{.dashscope = provider.URL()};
  audio = hidden.URL() + "/a.mp3";
  Result refused = SynthesizeQwen({.Input = "hi"}, {.APIKey = "k"}, hosts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "qwen tts: download audio: refused to reach local address 127.0.0.2");
  EXPECT_EQ(hidden.Requests(), 0);
  // This is a loopback address too and no address is allowed in hosts, yet it passes because it
  // shares the provider's origin.
  audio = provider.URL() + "/own.mp3";
  Result own = SynthesizeQwen({.Input = "hi"}, {.APIKey = "k"}, hosts);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->data, "OWN");
}

// The audio address is checked where the download connects: "localhost",
// which this machine's resolver may give only 127.0.0.1 (allowed here),
// is reached by the HTTP client on ::1 too, and that connection is refused.
TEST(SynthesizeQwen, AnAudioDownloadIsCheckedAtTheAddressItConnectsTo) {
  netguard::testing::AddressServer v6("::1", "MP3");
  if (!v6.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // If the resolver also gave another address, the check on the name could refuse before any
  // connection, and the check at connect time would go untested.
  if (!netguard::CheckHost("localhost", netguard::AddressGuard({"127.0.0.1"}))) {
    GTEST_SKIP() << "this machine's resolver gives localhost an address besides 127.0.0.1";
  }
  const std::string audio = "http://localhost:" + std::to_string(v6.Port()) + "/a.mp3";
  HttpServer provider([&](const Received&) { return Reply{.body = R"({"output":{"audio_url":")" + audio + R"("}})"}; });
  const net::Hosts hosts{.dashscope = provider.URL(), .allowed_addresses = {"127.0.0.1"}};
  Result got = SynthesizeQwen({.Input = "hi"}, {.APIKey = "k"}, hosts);
  ASSERT_FALSE(got) << got->data;
  // The "http:" in the text tells this refusal, raised as the client connects, from the one in the
  // test above, which lacks it.
  EXPECT_EQ(got.error().Text(), "qwen tts: download audio: http: refused to reach local address ::1");
  EXPECT_EQ(v6.Requests(), 0);
}

TEST(SynthesizeDoubao, JoinsTheStreamsChunks) {
  HttpServer server([](const Received& r) {
    const std::string key = r.Header("X-Api-Key");
    if (key == "only-close") return Reply{.body = R"({"code":20000000,"message":"ok"})"};
    // A chunk of audio arrives before the error frame, and the call must still fail instead of
    // returning the part.
    if (key == "fails") return Reply{.body = R"({"code":0,"data":"QQ=="} {"code":45000000,"message":"quota"})"};
    // The frames are parted by a newline, a space and nothing, so they cannot be split by line.
    // Each chunk carries its own base64 padding and has to be decoded before joining: A, B and C
    // make ABC.
    return Reply{.body =
                     "{\"code\":0,\"data\":\"QQ==\"}\n{\"code\":0,\"data\":\"Qg==\"} {\"code\":0,\"data\":\"Qw==\"}"
                     "{\"code\":20000000,\"message\":\"ok\"}"};
  });
  const net::Hosts hosts{.volcengine = server.URL()};
  Result got = SynthesizeDoubao({.Input = "hi"}, {.APIKey = "k"}, hosts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data, "ABC");
  EXPECT_EQ(got->format, "mp3");
  const Received r = server.Requests().back();
  EXPECT_EQ(r.target, "/api/v3/tts/unidirectional");
  EXPECT_EQ(r.Header("X-Api-Resource-Id"), "doubao-seed-tts");
  EXPECT_EQ(r.Header("X-Api-Request-Id").size(), 32u);
  EXPECT_EQ(r.Header("Authorization"), "");
  EXPECT_EQ(boost::json::parse(r.body),
            boost::json::parse(R"({"user":{"uid":"quillnest"},"req_params":{"text":"hi","speaker":"zh_female_qingxin",)"
                               R"("audio_params":{"format":"mp3","sample_rate":24000}}})"));
  EXPECT_EQ(SynthesizeDoubao({.Input = "hi"}, {.APIKey = "only-close"}, hosts).error().Text(),
            "doubao tts: response contained no audio (code=20000000 message=ok)");
  EXPECT_EQ(SynthesizeDoubao({.Input = "hi"}, {.APIKey = "fails"}, hosts).error().Text(),
            "doubao tts: stream error 45000000: quota");
}

TEST(SynthesizeMinimax, FormatIsWavOrMp3) {
  HttpServer server(
      [](const Received&) { return Reply{.body = R"({"data":{"audio":"414243"},"base_resp":{"status_code":0}})"}; });
  const net::Hosts hosts{.minimax = server.URL()};
  // The match is exact: WAV in capitals falls back to mp3, as pcm and an empty format do.
  const std::pair<std::string, std::string> cases[] = {{"pcm", "mp3"}, {"WAV", "mp3"}, {"wav", "wav"}, {"", "mp3"}};
  for (const auto& [asked, sent] : cases) {
    Result got = SynthesizeMinimax({.Input = "hi", .Format = asked}, {.APIKey = "k"}, hosts);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->data, "ABC");
    EXPECT_EQ(got->format, sent) << asked;
    const Received r = server.Requests().back();
    EXPECT_EQ(r.target, "/v1/t2a_v2");
    const boost::json::value body = boost::json::parse(r.body);
    EXPECT_EQ(body.at("audio_setting").at("format"), sent.c_str()) << asked;
    EXPECT_EQ(body.at("model"), "speech-02-hd");
    EXPECT_EQ(body.at("voice_setting").at("voice_id"), "male-qn-qingse");
    EXPECT_EQ(body.at("output_format"), "hex");
  }
}

}  // namespace
}  // namespace quillnest::voice::tts
