// The video call over a planner that answers from a table, video clients
// that record what they are asked, and a real temporary project root.
#include "pkg/actor/agent/media/video.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/actor/agent/config/config_wing.h"
#include "pkg/actor/agent/media/media_wing.h"
#include "pkg/actor/agent/testing/file_agent.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/media_fixture.h"
#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {
// Named: the folder's tests are compiled together in one unit.
namespace video_test {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using session::testing::RecordingRef;
using testing::kPNGBytes;

// Which back end was asked, with what.
class RecordingVideoClients final : public VideoGenerator {
 public:
  // Checks which back end a video request reaches, with what parameters, and where the result is
  // saved. Fixture installs RecordingVideoClients as the host's generator and scripts the
  // planner's replies through Account and Unit; the tests then call HandleVideoGenerate and
  // compare the recorded calls, the requests sent and the saved path. The recorder returns the
  // same bytes whichever back end is asked, so the tests turn on routing and naming, not on
  // content. The last test takes its host from a real agent, to cover how project roots are looked
  // up.
  zb::Result<GeneratedVideo> Generate(const wc::ContextPtr&, const VideoGenParams& p) override {
    return Record("generate", p);
  }
  zb::Result<GeneratedVideo> GenerateGemini(const wc::ContextPtr&, const VideoGenParams& p) override {
    return Record("gemini", p);
  }
  zb::Result<GeneratedVideo> GenerateArk(const wc::ContextPtr&, const VideoGenParams& p) override {
    return Record("ark", p);
  }
  zb::Result<GeneratedVideo> GenerateQwen(const wc::ContextPtr&, const VideoGenParams& p) override {
    return Record("qwen", p);
  }
  // Has a request type of its own and so a list of its own: after this call `params` has not
  // grown, and tests must read `media`.
  zb::Result<GeneratedVideo> GenerateMedia(const wc::ContextPtr&, const GenericMediaRequest& r) override {
    backends.push_back("media");
    media.push_back(r);
    return GeneratedVideo{"movie", mime};
  }
  // Entries of `backends` and `params` line up by index only as long as GenerateMedia has not been
  // called.
  zb::Result<GeneratedVideo> Record(std::string backend, const VideoGenParams& p) {
    backends.push_back(std::move(backend));
    params.push_back(p);
    return GeneratedVideo{"movie", mime};
  }
  // Tests change this to steer the extension of the saved file.
  std::string mime = "video/mp4";
  std::vector<std::string> backends;
  std::vector<VideoGenParams> params;
  std::vector<GenericMediaRequest> media;
};

struct Fixture : testing::MediaFixture<VideoCallHost> {
  // `clients` is declared further down, but its initializer has run before this body does.
  Fixture() { host.generator = clients; }
  void Account(std::string provider, std::string model = "acct-model") {
    domain::MediaActiveAccountResp resp;
    // The non-empty Kind is what sends HandleVideoGenerate down the account route.
    resp.Account.Kind = "video";
    resp.Account.Provider = std::move(provider);
    resp.Account.Model = std::move(model);
    resp.Account.BaseURL = "https://video.example";
    resp.Account.APIKey = "acct-key";
    resp.Account.Proxy = "http://proxy";
    planner->Reply(kCallMediaActiveAccount, zs::Any(resp));
  }
  // Scripts the aggregator's answer. An empty model stands for no usable unit.
  void Unit(std::string model) {
    domain::AIAggregatorVideoResolveResp unit;
    unit.Model = std::move(model);
    unit.Endpoint = "https://unit.example";
    unit.ProviderName = "unit-provider";
    unit.Protocol = "ark";
    unit.AuthToken = "unit-key";
    unit.UserAgent = "agent/1";
    unit.Proxy = "http://unit-proxy";
    planner->Reply(kCallAggregatorVideoResolve, zs::Any(unit));
  }
  // The path expected for a video saved at `ms`: 1000 gives assets/generated/video_1000.mp4 under
  // the root.
  std::string Saved(std::int64_t ms, std::string_view ext = "mp4") const {
    return (fs::path(Root()) / "assets/generated" / fmt::format("video_{}.{}", ms, ext)).string();
  }

  std::shared_ptr<RecordingVideoClients> clients = std::make_shared<RecordingVideoClients>();
};

TEST(VideoGenerate, ProviderNamesDurationsAndExtensions) {
  EXPECT_TRUE(IsQwenProvider(" DashScope "));
  EXPECT_TRUE(IsArkProvider("BytePlus"));
  EXPECT_TRUE(IsGeminiProvider("gemini\t"));
  EXPECT_TRUE(IsMiniMaxProvider("MiniMax"));
  EXPECT_TRUE(IsDoubaoImageProvider("imagex"));
  // "imagex" counts for images only, and the next check shows that a longer name is no match for
  // its prefix.
  EXPECT_FALSE(IsArkProvider("imagex"));
  EXPECT_FALSE(IsQwenProvider("qwen-max"));
  const struct {
    std::string text;
    std::int32_t want;
  } durations[] = {{"5s", 5}, {"5 s", 5}, {"12", 12}, {" 7 ", 7}, {"0", 0}, {"-3", 0}, {"x", 0}, {"", 0}, {"5ss", 0}};
  for (const auto& d : durations) EXPECT_EQ(ParseDurationSeconds(d.text), d.want) << d.text;
  // An unknown subtype falls back by kind, mp4 for "video" and png for "img". Parameters after the
  // semicolon, letter case and outer blanks do not matter.
  EXPECT_EQ(MediaExtension("video/x-unknown-kind", "video"), "mp4");
  EXPECT_EQ(MediaExtension("image/x-unknown-kind", "img"), "png");
  EXPECT_EQ(MediaExtension("image/png", "img"), "png");
  EXPECT_EQ(MediaExtension("video/mp4; codecs=avc1", "video"), "mp4");
  EXPECT_EQ(MediaExtension(" Image/JPEG ", "img"), "jpg");
}

TEST(VideoGenerate, TheAccountsProviderPicksTheBackEndAndWhatReachesIt) {
  const struct {
    std::string provider;
    std::string backend;
    bool audio_flag;
    bool images, videos, audios;  // which reference lists reach it
    bool base64;                  // local images as their bytes, else as given
  } cases[] = {
      {" DashScope ", "qwen", false, true, false, true, true},
      {"GEMINI", "gemini", false, false, false, false, false},
      {"volcengine", "ark", true, true, true, true, true},
      {"openai", "media", false, true, false, true, false},
  };
  // A new fixture for each row, so the recorded lists hold one call and index 0 is the row's own.
  for (const auto& c : cases) {
    Fixture f;
    f.Account(c.provider);
    const std::string local = f.Write("ref.png", kPNGBytes);
    domain::VideoGenerateReq req;
    req.Prompt = "a boat";
    req.Duration = "5s";
    req.AspectRatio = "16:9";
    // One web address and one local file together show that each image is handled on its own: the
    // address stays as it is while the file may become base64.
    req.ReferenceImages = {"https://example.com/a.png", local};
    req.ReferenceVideos = {"https://example.com/v.mp4"};
    req.ReferenceAudios = {"https://example.com/a.mp3"};
    zb::Result<std::string> saved = HandleVideoGenerate(f.host, req);
    ASSERT_TRUE(saved) << c.provider << ": " << saved.error().Text();
    // The clock is read again after the call, so this relies on it standing still meanwhile.
    EXPECT_EQ(*saved, f.Saved(f.clock->Now().UnixMilli())) << c.provider;
    ASSERT_EQ(f.clients->backends, std::vector<std::string>{c.backend}) << c.provider;
    // For the generic endpoint the expected second image is the local path itself, since nothing
    // is read for it.
    const std::vector<std::string> images =
        c.images ? std::vector<std::string>{"https://example.com/a.png", c.base64 ? zb::Base64Encode(kPNGBytes) : local}
                 : std::vector<std::string>{};
    const std::vector<std::string> audios =
        c.audios ? std::vector<std::string>{"https://example.com/a.mp3"} : std::vector<std::string>{};
    // This row must leave the loop early: `params` is empty for it, so params[0] below would be
    // out of range.
    if (c.backend == "media") {
      const GenericMediaRequest& m = f.clients->media[0];
      EXPECT_EQ(m.kind, "video");
      EXPECT_EQ(m.model, "acct-model");
      EXPECT_EQ(m.endpoint, "https://video.example");
      EXPECT_EQ(m.api_key, "acct-key");
      EXPECT_EQ(m.duration_seconds, 5);
      EXPECT_EQ(m.proxy, "http://proxy");
      EXPECT_EQ(m.reference_images, images);
      EXPECT_EQ(m.reference_audios, audios);
      continue;
    }
    const VideoGenParams& p = f.clients->params[0];
    EXPECT_EQ(p.prompt, "a boat") << c.provider;
    EXPECT_EQ(p.model, "acct-model") << c.provider;
    EXPECT_EQ(p.endpoint, "https://video.example") << c.provider;
    EXPECT_EQ(p.api_key, "acct-key") << c.provider;
    EXPECT_EQ(p.duration_seconds, 5) << c.provider;
    EXPECT_EQ(p.aspect_ratio, "16:9") << c.provider;
    EXPECT_EQ(p.proxy, "http://proxy") << c.provider;
    EXPECT_EQ(p.generate_audio, c.audio_flag) << c.provider;
    EXPECT_FALSE(p.watermark) << c.provider;
    EXPECT_EQ(p.reference_images, images) << c.provider;
    EXPECT_EQ(p.reference_videos, c.videos ? req.ReferenceVideos : std::vector<std::string>{}) << c.provider;
    EXPECT_EQ(p.reference_audios, audios) << c.provider;
    // With an account the aggregator is not asked at all, not even for a model.
    EXPECT_TRUE(f.planner->Sent<domain::AIAggregatorVideoResolveReq>(kCallAggregatorVideoResolve).empty());
  }
}

TEST(VideoGenerate, WithoutAnAccountTheRequestsModelWinsOverTheUnitsWhileItsEndpointAndKeyAreUsed) {
  Fixture f;
  // Account.Kind stays empty, so this reply carries only the bound names and the call goes on to
  // the aggregator.
  domain::MediaActiveAccountResp bound;
  bound.BoundProvider = "bound-provider";
  bound.BoundModel = "bound-model";
  f.planner->Reply(kCallMediaActiveAccount, zs::Any(bound));
  f.Unit("unit-model");
  f.clients->mime = "video/x-never-registered";
  domain::VideoGenerateReq req;
  req.Prompt = "rain";
  req.Model = "asked-model";
  // Parses to 0, which the back end receives as no duration given.
  req.Duration = "0";
  zb::Result<std::string> saved = HandleVideoGenerate(f.host, req);
  ASSERT_TRUE(saved) << saved.error().Text();
  // An unknown type saves as mp4.
  EXPECT_EQ(*saved, f.Saved(f.clock->Now().UnixMilli()));
  const auto resolves = f.planner->Sent<domain::AIAggregatorVideoResolveReq>(kCallAggregatorVideoResolve);
  ASSERT_EQ(resolves.size(), 1u);
  // The request names no provider, so the bound one fills in; its model is set and beats
  // "bound-model" in the next check.
  EXPECT_EQ(resolves[0].Provider, "bound-provider");
  EXPECT_EQ(resolves[0].Model, "asked-model");
  ASSERT_EQ(f.clients->backends, std::vector<std::string>{"generate"});
  const VideoGenParams& p = f.clients->params[0];
  // "unit-model" only proves that a unit exists; the asked model is the one that reaches the
  // client.
  EXPECT_EQ(p.model, "asked-model");
  EXPECT_EQ(p.endpoint, "https://unit.example");
  EXPECT_EQ(p.api_key, "unit-key");
  EXPECT_EQ(p.protocol, "ark");
  EXPECT_EQ(p.user_agent, "agent/1");
  EXPECT_EQ(p.proxy, "http://unit-proxy");
  EXPECT_EQ(p.duration_seconds, 0);
  // The flag follows the account route's Ark branch, not the protocol: it stays false although
  // this unit's protocol is "ark".
  EXPECT_FALSE(p.generate_audio);
  const auto accounts = f.planner->Sent<domain::MediaActiveAccountReq>(kCallMediaActiveAccount);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].Kind, "video");
}

TEST(VideoGenerate, FailuresOfTheAggregatorRouteAndOfTheReferenceImages) {
  {
    Fixture f;
    // Without pools there is no aggregator to find. No account reply is scripted either, and that
    // failed lookup alone ends nothing.
    f.pools.clear();
    zb::Result<std::string> got = HandleVideoGenerate(f.host, domain::VideoGenerateReq{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kErrVideoNoAggregator);
  }
  {
    Fixture f;
    f.Unit("");
    zb::Result<std::string> got = HandleVideoGenerate(f.host, domain::VideoGenerateReq{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), kErrVideoNoModel);
  }
  {
    Fixture f;
    // No reply is scripted for the resolve call, so the planner's own error shows up behind the
    // resolve prefix.
    zb::Result<std::string> got = HandleVideoGenerate(f.host, domain::VideoGenerateReq{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "generate_video: resolve video unit: no such call");
  }
  // A local file outside the project is never read or passed on; nothing
  // is generated.
  persist::testing::TempDir outside;
  const std::string secret = (fs::path(outside.path()) / "secret.png").string();
  std::ofstream(secret, std::ios::binary) << kPNGBytes;
  // Runs the refusal through both routes: true goes through the qwen account, false through the
  // unit. Both wrap the cause alike, so one expected text serves for both.
  for (bool account : {true, false}) {
    Fixture f;
    if (account) f.Account("qwen");
    f.Unit("unit-model");
    domain::VideoGenerateReq req;
    // The web address alone would pass; the refused second image must fail the whole call.
    req.ReferenceImages = {"https://example.com/a.png", secret};
    zb::Result<std::string> got = HandleVideoGenerate(f.host, req);
    ASSERT_FALSE(got) << account;
    EXPECT_EQ(got.error().Text(), "generate_video: image file " + zb::Quote(secret) + " is outside the project");
    EXPECT_TRUE(f.clients->backends.empty());
  }
}

TEST(VideoGenerate, ResultsOfOneMillisecondNeverOverwriteEachOther) {
  Fixture f;
  f.Account("qwen");
  // Taken before the first call, as both saves are meant to fall on this same millisecond.
  const std::int64_t ms = f.clock->Now().UnixMilli();
  ASSERT_TRUE(HandleVideoGenerate(f.host, domain::VideoGenerateReq{}));
  f.clients->mime = "video/mp4";
  zb::Result<std::string> second = HandleVideoGenerate(f.host, domain::VideoGenerateReq{});
  ASSERT_TRUE(second) << second.error().Text();
  // The name for `ms` is taken, so the second file moves on by one: video_1000.mp4 is followed by
  // video_1001.mp4.
  EXPECT_EQ(*second, f.Saved(ms + 1));
  EXPECT_TRUE(fs::exists(f.Saved(ms)));
}

TEST(VideoGenerate, AProjectWithoutRootsFailsTheSaveUntilTheAgentIsConfigured) {
  Fixture f;
  f.Account("qwen");
  f.ctx->parent = std::make_shared<RecordingRef>();
  // Answers the project query with no roots at all, which is a successful reply and not a failed
  // call.
  f.planner->Reply("project.info", zs::Any(domain::ProjectInfoResp{}));
  Actor::Config cfg;
  cfg.identity = session::Identity{"", "Scout", "coder", false};
  cfg.clock = f.clock;
  Actor agent(std::move(cfg));
  // The host is declared after the agent it came from and so is destroyed before it.
  std::unique_ptr<VideoCallHost> host = agent.Media().VideoHost(f.ctx);
  // Put in by hand, so the test does not depend on what SetVideoGenerator installed.
  host->generator = f.clients;
  zb::Result<std::string> got = HandleVideoGenerate(*host, domain::VideoGenerateReq{});
  ASSERT_FALSE(got);
  // The clients have already made the video by now; the root is first needed at the save. The
  // prefix comes from the save itself, as HandleVideoGenerate does not wrap that error.
  EXPECT_EQ(got.error().Text(), "generate_video: project root not available");

  // The empty answer stays until the configuration drops it.
  domain::ProjectInfoResp info;
  info.Roots = {domain::ProjectInfoRoot{"main", f.Root()}};
  f.planner->Reply("project.info", zs::Any(info));
  // The planner would now answer with a root, yet the call still fails, which shows that the agent
  // kept the earlier empty answer.
  got = HandleVideoGenerate(*host, domain::VideoGenerateReq{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "generate_video: project root not available");
  // An empty configure request is enough to drop the kept answer, so the same host finds the root
  // on its next call.
  agent.Configuration().HandleConfigure(f.ctx, domain::AgentConfigureReq{});
  got = HandleVideoGenerate(*host, domain::VideoGenerateReq{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, f.Saved(f.clock->Now().UnixMilli()));
}

}  // namespace video_test
}  // namespace quillnest::agent
