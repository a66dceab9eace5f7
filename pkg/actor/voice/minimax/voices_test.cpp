#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/voice/minimax/minimax.h"
#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/testing/multipart.h"

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice::minimax {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

Reply Answer(const Received& r) {
  if (r.target.ends_with("/files/upload")) {
    return Reply{.body = R"({"file":{"file_id":4242},"base_resp":{"status_code":0,"status_msg":"ok"}})"};
  }
  if (r.target.ends_with("/voice_clone"))
    return Reply{.body = R"({"demo_audio":"http://demo","base_resp":{"status_code":0}})"};
  if (r.target.ends_with("/voice_design")) return Reply{.body = R"({"voice_id":"v1","trial_audio":"414243"})"};
  return Reply{.status = 404, .body = "no"};
}

TEST(MinimaxClone, GeneratesAnIdAndReachesTheSamePathFromEveryBase) {
  HttpServer server(Answer);
  const net::Hosts hosts{.minimax = server.URL()};
  for (const std::string& base : {server.URL() + "/v1", server.URL() + "/v1/", server.URL(), std::string()}) {
    const std::size_t before = server.Requests().size();
    const domain::VoiceAccount account{.Provider = "MiniMax", .APIKey = "k", .BaseURL = base};
    auto got = Clone(domain::VoiceCloneReq{.AudioData = zarvo::schema::Bytes("SAMPLE"),
                                           .AudioName = "/a/b/me.wav",
                                           .PromptText = "ignored without prompt audio"},
                     account, hosts);
    ASSERT_TRUE(got) << base << ": " << got.error().Text();
    EXPECT_EQ(got->VoiceID.size(), 21u);
    EXPECT_TRUE(got->VoiceID.starts_with("voice"));
    EXPECT_EQ(got->DemoAudioURL, "http://demo");
    const std::vector<Received> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 2) << base;
    EXPECT_EQ(reqs[before].target, "/v1/files/upload");
    testing::Form form = testing::ParseForm(reqs[before].Header("Content-Type"), reqs[before].body);
    EXPECT_EQ(form.fields["purpose"], "voice_clone");
    EXPECT_EQ(form.file_name, "me.wav");
    EXPECT_EQ(reqs[before + 1].target, "/v1/voice_clone");
    EXPECT_EQ(reqs[before + 1].Header("Authorization"), "Bearer k");
    EXPECT_EQ(boost::json::parse(reqs[before + 1].body),
              boost::json::parse(R"({"file_id":4242,"voice_id":")" + got->VoiceID +
                                 R"(","need_noise_reduction":false,"need_volume_normalization":false})"));
  }
}

TEST(MinimaxClone, PromptAudioAndPreview) {
  HttpServer server(Answer);
  const net::Hosts hosts{.minimax = server.URL()};
  const domain::VoiceAccount account{.Provider = "minimax", .APIKey = "k"};
  auto got = Clone(domain::VoiceCloneReq{.AudioData = zarvo::schema::Bytes("S"),
                                         .VoiceID = "mine",
                                         .PromptAudioData = zarvo::schema::Bytes("P"),
                                         .PromptText = "words",
                                         .PreviewText = "hello",
                                         .NeedNoiseReduction = true},
                   account, hosts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->VoiceID, "mine");
  const std::vector<Received> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(testing::ParseForm(reqs[0].Header("Content-Type"), reqs[0].body).file_name, "voice_clone.mp3");
  EXPECT_EQ(testing::ParseForm(reqs[1].Header("Content-Type"), reqs[1].body).file_name, "prompt_audio.mp3");
  EXPECT_EQ(
      boost::json::parse(reqs[2].body),
      boost::json::parse(
          R"({"file_id":4242,"voice_id":"mine","clone_prompt":{"prompt_audio":4242,"prompt_text":"words"},)"
          R"("text":"hello","model":"speech-02-hd","need_noise_reduction":true,"need_volume_normalization":false})"));
}

TEST(MinimaxVoices, Refusals) {
  HttpServer server([](const Received& r) {
    if (r.target.ends_with("/files/upload")) return Reply{.body = R"({"file":{"file_id":0}})"};
    if (r.target.ends_with("/voice_design")) return Reply{.body = R"({"voice_id":"v","trial_audio":"abc"})"};
    return Reply{.body = R"({"base_resp":{"status_code":1004,"status_msg":"bad key"}})"};
  });
  const net::Hosts hosts{.minimax = server.URL()};
  const domain::VoiceAccount mm{.Provider = "minimax", .APIKey = "k"};
  const domain::VoiceAccount other{.Provider = "openai", .APIKey = "k"};
  EXPECT_EQ(Clone(domain::VoiceCloneReq{.AudioData = zarvo::schema::Bytes("S")}, other, hosts).error().Text(),
            "voice: clone requires a minimax tts account, got \"openai\"");
  EXPECT_EQ(Design(domain::VoiceDesignReq{.Prompt = "p", .PreviewText = "t"}, other, hosts).error().Text(),
            "voice: design requires a minimax tts account, got \"openai\"");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Clone(domain::VoiceCloneReq{}, mm, hosts).error().Text(), "voice: clone: audio data is empty");
  EXPECT_EQ(Design(domain::VoiceDesignReq{.Prompt = "   ", .PreviewText = "t"}, mm, hosts).error().Text(),
            "voice: design: prompt and preview text are required");
  EXPECT_EQ(Clone(domain::VoiceCloneReq{.AudioData = zarvo::schema::Bytes("S")}, mm, hosts).error().Text(),
            "voice: minimax upload: no file_id in response");
  EXPECT_EQ(Design(domain::VoiceDesignReq{.Prompt = "p", .PreviewText = "t"}, mm, hosts).error().Text(),
            "voice: design: decode hex trial audio: encoding/hex: odd length hex string");
  EXPECT_EQ(CheckBase("minimax tts", R"({"base_resp":{"status_code":1004,"status_msg":"bad key"}})").error().Text(),
            "minimax tts: api error 1004: bad key");
}

TEST(MinimaxDesign, ReturnsTheTrialAudio) {
  HttpServer server(Answer);
  const net::Hosts hosts{.minimax = server.URL()};
  auto got = Design(domain::VoiceDesignReq{.Prompt = "warm", .PreviewText = "hi"},
                    domain::VoiceAccount{.Provider = "minimax", .APIKey = "k"}, hosts);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->VoiceID, "v1");
  EXPECT_EQ(got->TrialAudio.str(), "ABC");
  EXPECT_EQ(boost::json::parse(server.Requests().back().body),
            boost::json::parse(R"({"prompt":"warm","preview_text":"hi"})"));
}

}  // namespace
}  // namespace quillnest::voice::minimax
