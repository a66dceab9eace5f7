/*
 * Checks the four synthesizers of the OpenAI style against a loopback server. The first test walks
 * a table of requests and compares the path, key and JSON body sent, and the audio and format
 * returned. The second provokes failures, from a missing key to answers without audio, and
 * compares the whole error text with its label. Where a test looks at the server's list of
 * requests, the order of steps matters, because the list grows with each call.
 */
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/tts/synthesize.h"

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice::tts {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

// "QUJD" is "ABC" in base64.
constexpr std::string_view kChatAnswer = R"({"choices":[{"message":{"audio":{"data":"QUJD"}}}]})";

// The server must be declared before hosts, whose initializers ask for its URL. Each provider gets
// a path prefix of its own, so the recorded target shows which host entry was used.
struct Fixture {
  HttpServer server{[](const Received& r) {
    // Chat requests get base64 inside JSON, while the others get the raw bytes "AUDIO", so a
    // synthesizer that decoded the wrong way would return other data.
    if (r.target.ends_with("/chat/completions")) return Reply{.body = std::string(kChatAnswer)};
    return Reply{.body = "AUDIO"};
  }};
  net::Hosts hosts{.glm = server.URL() + "/glm", .openai = server.URL() + "/openai", .mimo = server.URL() + "/mimo"};
};

// One row per provider, plus rows for what changes the request: a base of the account's own, which
// replaces the host for OpenAI and is ignored by GLM, an instruction, and a format in capitals
// that must come back unchanged. The base "/x/v1//" must lose both of its trailing slashes.
TEST(Synthesize, SendsTheDefaultsAndReturnsTheFormatAsked) {
  Fixture f;
  struct Case {
    std::string name;
    Result (*fn)(const domain::VoiceSynthesizeReq&, const domain::VoiceAccount&, const net::Hosts&);
    domain::VoiceSynthesizeReq req;
    domain::VoiceAccount account;
    // What the server must receive (target, body) and what the caller must get back (data,
    // format).
    std::string target, body, data, format;
  } cases[] = {
      {"glm ignores the base",
       SynthesizeGLM,
       {.Input = "hi"},
       {.APIKey = "k", .BaseURL = "http://ignored"},
       "/glm/api/paas/v4/audio/speech",
       R"({"model":"glm-tts","input":"hi","voice":"tongtong","response_format":"mp3"})",
       "AUDIO",
       "mp3"},
      {"openai default",
       SynthesizeOpenAI,
       {.Input = "hi"},
       {.APIKey = "k"},
       "/openai/v1/audio/speech",
       R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3"})",
       "AUDIO",
       "mp3"},
      {"openai custom base, capital format",
       SynthesizeOpenAI,
       {.Input = "hi", .Model = "m", .Voice = "v", .Format = "WAV"},
       {.APIKey = "k", .BaseURL = f.server.URL() + "/x/v1//"},
       "/x/v1/audio/speech",
       R"({"model":"m","input":"hi","voice":"v","response_format":"WAV"})",
       "AUDIO",
       "WAV"},
      {"chat audio without instruction",
       SynthesizeOpenAIChat,
       {.Input = "hi"},
       {.APIKey = "k"},
       "/openai/v1/chat/completions",
       R"({"model":"gpt-4o-audio-preview","modalities":["text","audio"],"audio":{"format":"mp3","voice":"alloy"},)"
       R"("messages":[{"role":"user","content":"Read aloud exactly:\n\nhi"}]})",
       "ABC",
       "mp3"},
      {"chat audio with instruction",
       SynthesizeOpenAIChat,
       {.Input = "hi", .Format = "wav", .Instruction = "slowly"},
       {.APIKey = "k"},
       "/openai/v1/chat/completions",
       R"({"model":"gpt-4o-audio-preview","modalities":["text","audio"],"audio":{"format":"wav","voice":"alloy"},)"
       R"("messages":[{"role":"user","content":"slowly"},{"role":"assistant","content":"hi"}]})",
       "ABC",
       "wav"},
      {"mimo defaults",
       SynthesizeMiMo,
       {.Input = "hi"},
       {.APIKey = "k"},
       "/mimo/v1/chat/completions",
       R"({"model":"mimo-v2.5-tts","modalities":["text","audio"],"audio":{"format":"mp3","voice":"Chloe"},)"
       R"("messages":[{"role":"user","content":"Read aloud exactly:\n\nhi"}]})",
       "ABC",
       "mp3"},
  };
  for (const Case& c : cases) {
    // The server is shared by all rows, so the requests are counted from here. Exactly one more
    // must appear, which makes reqs.back() this row's request.
    const std::size_t before = f.server.Requests().size();
    Result got = c.fn(c.req, c.account, f.hosts);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->data, c.data) << c.name;
    EXPECT_EQ(got->format, c.format) << c.name;
    const std::vector<Received> reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back().target, c.target) << c.name;
    EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer k") << c.name;
    // Compared as parsed JSON, so key order does not matter; the raw body is printed only on a
    // mismatch.
    EXPECT_EQ(boost::json::parse(reqs.back().body), boost::json::parse(c.body)) << c.name << ": " << reqs.back().body;
  }
}

TEST(Synthesize, FailuresCarryTheLabel) {
  // Longer than the part of a body that an error quotes: of the 2000 characters, 512 are expected,
  // followed by "...".
  const std::string long_body(2000, 'e');
  HttpServer server([&](const Received& r) {
    // Two well-formed 200 answers that lack the audio at different depths, one with no choice at
    // all and one with a message but no audio. Any other path answers 500.
    if (r.target == "/empty/chat/completions") return Reply{.body = R"({"choices":[]})"};
    if (r.target == "/nodata/chat/completions") return Reply{.body = R"({"choices":[{"message":{}}]})"};
    return Reply{.status = 500, .body = long_body};
  });
  const net::Hosts hosts{.glm = server.URL(), .openai = server.URL(), .mimo = server.URL()};
  const domain::VoiceSynthesizeReq req{.Input = "hi"};
  EXPECT_EQ(SynthesizeOpenAI(req, {}, hosts).error().Text(), "openai tts: api_key not configured");
  EXPECT_EQ(SynthesizeMiMo(req, {}, hosts).error().Text(), "mimo tts: api_key not configured");
  // Proves that a missing key is refused without a request, so it must stand before the calls
  // below, which do reach the server.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(SynthesizeGLM(req, {.APIKey = "k"}, hosts).error().Text(),
            "glm tts: http 500: " + std::string(512, 'e') + "...");
  EXPECT_EQ(SynthesizeOpenAIChat(req, {.APIKey = "k", .BaseURL = server.URL() + "/empty"}, hosts).error().Text(),
            "openai chat tts: response missing audio data");
  // MiMo goes through the shared chat code, so its own label comes in front of that code's label.
  EXPECT_EQ(SynthesizeMiMo(req, {.APIKey = "k", .BaseURL = server.URL() + "/nodata"}, hosts).error().Text(),
            "mimo tts: openai chat tts: response missing audio data");
}

}  // namespace
}  // namespace quillnest::voice::tts
