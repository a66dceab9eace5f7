/*
 * Checks the installed media generators end to end, through the agent's side in one test and the
 * plug-in host's side in the other. Each test installs them, starts a local HTTP server and puts
 * its URL into the requests as the endpoint. The server tells the two kinds apart by path alone:
 * "/images/generations" gets a PNG in base64, every other path gets a video answer. The results
 * must therefore come back decoded and with a MIME type, which the JSON answers do not contain.
 */
#include "pkg/runtime/actorset/media_generators.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/generators.h"
#include "pkg/actor/media/testing/fixtures.h"
#include "pkg/actor/pluginhost/generators.h"
#include "zarvo/base/text.h"

namespace quillnest::actorset {
namespace {

namespace wc = wendrel::concurrency;
using media::testing::HttpServer;
using media::testing::Received;
using media::testing::Reply;

TEST(MediaGeneratorsTest, AgentsGenerateThroughTheInstalledClients) {
  InstallMediaGenerators();
  const std::string png = media::testing::PNG(2, 2);
  HttpServer server([&](const Received& r) {
    if (r.target == "/images/generations") {
      return Reply{.body = R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode(png) + R"("}]})"};
    }
    return Reply{.body = R"({"videos":[{"b64_json":"dmlk"}]})"};
  });
  auto image = agent::CurrentImageGenerator();
  // Asserted rather than expected, since the generator is dereferenced below.
  ASSERT_TRUE(image);
  agent::ImageGenParams ip;
  ip.prompt = "p";
  ip.protocol = "doubao";
  ip.endpoint = server.URL();
  ip.auth_token = "sk";
  auto got = image->Generate(wc::Background(), ip);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->bytes, png);
  EXPECT_EQ(got->mime, "image/png");
  // The image request was the first one sent, so it is entry 0; its token "sk" has to arrive with
  // the "Bearer " prefix added.
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk");

  auto video = agent::CurrentVideoGenerator();
  ASSERT_TRUE(video);
  agent::GenericMediaRequest req;
  req.kind = "video";
  req.endpoint = server.URL();
  auto clip = video->GenerateMedia(wc::Background(), req);
  ASSERT_TRUE(clip) << clip.error().Text();
  EXPECT_EQ(clip->bytes, "vid");
  EXPECT_EQ(clip->mime, "video/mp4");
  agent::VideoGenParams vp;
  vp.protocol = "openai";
  // No endpoint is set here: the refusal has to come from the protocol name. Just the start of the
  // message is compared, so its tail may change freely.
  auto refused = video->Generate(wc::Background(), vp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("videogen: protocol \"openai\" has no dedicated backend"));
}

// A plug-in's request reaches the client its route names, with what the
// route passes.
TEST(MediaGeneratorsTest, PluginsGenerateThroughTheInstalledClients) {
  InstallMediaGenerators();
  const std::string png = media::testing::PNG(2, 2);
  HttpServer server([&](const Received& r) {
    if (r.target == "/images/generations") {
      return Reply{.body = R"({"data":[{"b64_json":")" + zarvo::base::Base64Encode(png) + R"("}]})"};
    }
    return Reply{.body = R"({"videos":[{"b64_json":"dmlk"}]})"};
  });
  pluginhost::MediaGenParams p;
  p.Kind = "image";
  p.Prompt = "a cat";
  p.Endpoint = server.URL();
  p.APIKey = "sk";
  p.Size = "1536x1024";
  auto got = pluginhost::GenerateMedia(wc::Background(), pluginhost::MediaRoute::kImageGeneric, p);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Bytes, png);
  EXPECT_EQ(got->MimeType, "image/png");
  EXPECT_NE(server.Requests()[0].body.find("1536x1024"), std::string::npos) << server.Requests()[0].body;
  // Only the kind and the route change for the second call; prompt, endpoint, key and size stay as
  // the image call left them.
  p.Kind = "video";
  auto clip = pluginhost::GenerateMedia(wc::Background(), pluginhost::MediaRoute::kVideoGeneric, p);
  ASSERT_TRUE(clip) << clip.error().Text();
  EXPECT_EQ(clip->Bytes, "vid");
  EXPECT_EQ(clip->MimeType, "video/mp4");
}

}  // namespace
}  // namespace quillnest::actorset
