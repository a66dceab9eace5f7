/*
 * Sends recordings through RecognizeGLM and RecognizeOpenAI to a local server that answers with a
 * fixed transcript, then compares the recorded requests with what each case expects. A shared
 * fixture supplies the server and the host addresses. One test walks a table of accounts and
 * hotwords, the other makes sure that an account without a key causes no traffic.
 */
#include <gtest/gtest.h>

// Records name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pkg/actor/voice/stt/recognize.h"
#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/testing/multipart.h"

namespace quillnest::voice::stt {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;

// The member order matters: hosts is initialized from server.URL(), so the server has to be
// declared, and thus started, first. The "/openai" suffix makes the default OpenAI base
// distinguishable from the other hosts in the checked path.
struct Fixture {
  HttpServer server{[](const Received&) { return Reply{.body = R"({"text":"hi"})"}; }};
  net::Hosts hosts{.glm = server.URL(), .openai = server.URL() + "/openai", .mimo = server.URL()};
};

// The GLM case sets a BaseURL that must have no effect. The last OpenAI case ends its base with
// "//" to show that trailing slashes are removed before the path is added.
TEST(Recognize, GLMAndOpenAIFields) {
  Fixture f;
  const std::vector<std::string> two{"alpha", "beta"};
  const std::vector<std::string> none;
  struct Case {
    std::string name;
    bool glm;
    domain::VoiceAccount account;
    const std::vector<std::string>* hotwords;
    std::string target;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"glm with hotwords",
       true,
       {.APIKey = "k", .BaseURL = "http://ignored"},
       &two,
       "/api/paas/v4/audio/transcriptions",
       {{"stream", "false"}, {"model", "glm-asr-2512"}, {"hotwords", "alpha,beta"}}},
      {"openai default", false, {.APIKey = "k"}, &none, "/openai/v1/audio/transcriptions", {{"model", "whisper-1"}}},
      {"openai with hotwords and language",
       false,
       {.APIKey = "k", .Model = "m", .Language = "en", .BaseURL = f.server.URL() + "/custom//"},
       &two,
       "/custom/audio/transcriptions",
       {{"model", "m"}, {"language", "en"}, {"prompt", "alpha beta"}}},
  };
  for (const Case& c : cases) {
    // Requests pile up in the shared server, so the count is taken before the call to prove that
    // each case sends exactly one.
    const std::size_t before = f.server.Requests().size();
    Input in{.audio = "AUDIO", .format = "m4a", .hotwords = *c.hotwords, .account = c.account, .hosts = f.hosts};
    zarvo::base::Result<std::string> got = c.glm ? RecognizeGLM(in) : RecognizeOpenAI(in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, "hi");
    const std::vector<Received> reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    const Received& r = reqs.back();
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.Header("Authorization"), "Bearer k") << c.name;
    // The user agent is expected from the OpenAI recognizer and must be absent for GLM, hence the
    // comparison with !c.glm.
    EXPECT_EQ(r.Header("User-Agent").starts_with("QuillNest/"), !c.glm) << c.name;
    testing::Form form = testing::ParseForm(r.Header("Content-Type"), r.body);
    EXPECT_EQ(form.fields, c.fields) << c.name;
    EXPECT_EQ(form.file_name, "recording.m4a") << c.name;
    EXPECT_EQ(form.file, "AUDIO") << c.name;
  }
}

// The error alone would not show when the key is checked; the empty request list does.
TEST(Recognize, NoKeySendsNothing) {
  Fixture f;
  const std::vector<std::string> none;
  const domain::VoiceAccount account{};
  Input in{.audio = "A", .format = "wav", .hotwords = none, .account = account, .hosts = f.hosts};
  EXPECT_EQ(RecognizeGLM(in).error().Text(), "glm: api_key not configured");
  EXPECT_EQ(RecognizeOpenAI(in).error().Text(), "openai: api_key not configured");
  EXPECT_TRUE(f.server.Requests().empty());
}

}  // namespace
}  // namespace quillnest::voice::stt
