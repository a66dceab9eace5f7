// The image calls over a planner that answers from a table, a generator
// that records what it is asked, and a real temporary project root.
#include "pkg/actor/agent/media/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/actor/agent/testing/media_fixture.h"
#include "pkg/actor/agent/tools/outside_content.h"
#include "pkg/actor/agent/tools/screenshot_observation.h"
#include "pkg/domain/gen/media.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using testing::kPNGBytes;

// Both methods succeed with the same PNG, so a test cannot tell the routes apart by the result. It
// looks at which vector grew: `params` for a provider protocol, `media` for the generic endpoint.
class RecordingGenerator final : public ImageGenerator {
 public:
  zb::Result<GeneratedImage> Generate(const wc::ContextPtr&, const ImageGenParams& p) override {
    params.push_back(p);
    return GeneratedImage{kPNGBytes, "image/png"};
  }
  zb::Result<GeneratedImage> GenerateMedia(const wc::ContextPtr&, const GenericMediaRequest& r) override {
    media.push_back(r);
    return GeneratedImage{kPNGBytes, "image/png"};
  }
  std::vector<ImageGenParams> params;
  std::vector<GenericMediaRequest> media;
};

struct Fixture : testing::MediaFixture<ImageCallHost> {
  // The member initialiser of `generator` runs before this body, so the host gets a live pointer.
  // Host and test share the one object, which lets a test read what the handler passed.
  Fixture() { host.generator = generator; }
  void Account(std::string provider, std::string model = "acct-model") {
    // The strings are captured by value because the lambda stays in the planner's table after this
    // call has returned.
    planner->answers[std::string(kCallMediaActiveAccount)] = [provider, model](const zs::Any&) {
      domain::MediaActiveAccountResp resp;
      resp.Account.Kind = "image";
      resp.Account.Provider = provider;
      resp.Account.Model = model;
      resp.Account.BaseURL = "https://img.example";
      resp.Account.APIKey = "key";
      return zb::Result<zs::Any>(zs::Any(resp));
    };
  }

  std::shared_ptr<RecordingGenerator> generator = std::make_shared<RecordingGenerator>();
};

TEST(ImageGenerate, AnAccountOfAProtocolFamilyUsesItsProtocolAndModel) {
  Fixture f;
  // The padding and capitals are deliberate: the provider must still match the "gemini" protocol
  // expected below.
  f.Account("  GEMINI ");
  domain::ImageGenerateReq req;
  req.Prompt = "a cat";
  // On the account route the quality does not reach the generator: "hd" goes in here and an empty
  // string is expected in `params[0]`. The resolve route, tested further down, keeps it.
  req.Quality = "hd";
  zb::Result<std::string> path = HandleImageGenerate(f.host, req);
  ASSERT_TRUE(path) << path.error().Text();
  ASSERT_EQ(f.generator->params.size(), 1u);
  EXPECT_EQ(f.generator->params[0].protocol, "gemini");
  EXPECT_EQ(f.generator->params[0].model, "acct-model");
  EXPECT_EQ(f.generator->params[0].quality, "");
  EXPECT_EQ(f.generator->params[0].endpoint, "https://img.example");
  // A model named in the request wins over the account's "acct-model"; the account still supplies
  // the rest.
  req.Model = "own-model";
  ASSERT_TRUE(HandleImageGenerate(f.host, req));
  EXPECT_EQ(f.generator->params[1].model, "own-model");
  // The file: the generated folder, "img_", Unix milliseconds, extension.
  const std::string want =
      (fs::path(f.root.path()) / "assets/generated" / fmt::format("img_{}.png", f.clock->Now().UnixMilli())).string();
  // `path` is still the result of the first call. The match needs the clock to read the same here
  // as it did then, and the plain number to have been free; a second save in the same millisecond
  // takes a higher one.
  EXPECT_EQ(*path, want);
}

TEST(ImageGenerate, AnUnlistedProviderGoesToTheGenericEndpointWithAPixelSize) {
  Fixture f;
  // "acme" belongs to no protocol family, so `ImageProtocolOf` gives an empty string and the
  // request goes through `GenerateMedia`.
  f.Account("acme");
  domain::ImageGenerateReq req;
  req.Prompt = "a cat";
  // 4:5 is taller than wide and maps to the portrait size 1024x1536.
  req.AspectRatio = "4:5";
  ASSERT_TRUE(HandleImageGenerate(f.host, req));
  ASSERT_EQ(f.generator->media.size(), 1u);
  EXPECT_EQ(f.generator->media[0].size, "1024x1536");
  EXPECT_EQ(f.generator->media[0].kind, "image");
  EXPECT_EQ(f.generator->media[0].api_key, "key");
  // 16:10 is wider than tall and yet gets the square, as does an empty ratio, so the orientation
  // of a ratio alone does not choose the size.
  for (std::string_view ratio : {"1:1", "16:10", ""}) EXPECT_EQ(GenericImageSize(ratio), "1024x1024") << ratio;
  EXPECT_EQ(GenericImageSize("16:9"), "1536x1024");
}

TEST(ImageGenerate, WithoutAnAccountTheBindingResolvesTheUnit) {
  struct Case {
    std::string req_provider, req_model, want_provider, want_model;
  } cases[] = {{"", "", "bound-p", "bound-m"}, {"own-p", "own-m", "own-p", "own-m"}};
  // Each case has its own fixture, so the counts of one request and one generation hold per case.
  for (const Case& c : cases) {
    Fixture f;
    // The account is left at its defaults and only the binding is filled in. That sends the
    // handler on to the aggregator, with the bound pair standing in for whatever the request
    // leaves empty.
    f.planner->answers[std::string(kCallMediaActiveAccount)] = [](const zs::Any&) {
      domain::MediaActiveAccountResp resp;
      resp.BoundProvider = "bound-p";
      resp.BoundModel = "bound-m";
      return zb::Result<zs::Any>(zs::Any(resp));
    };
    f.planner->answers[std::string(kCallAggregatorImageResolve)] = [](const zs::Any&) {
      domain::AIAggregatorImageResolveResp resp;
      resp.Model = "gpt-image-2";
      resp.Protocol = "openai";
      resp.ProviderName = "p";
      return zb::Result<zs::Any>(zs::Any(resp));
    };
    domain::ImageGenerateReq req;
    req.Prompt = "a cat";
    req.Provider = c.req_provider;
    req.Model = c.req_model;
    req.Quality = "hd";
    ASSERT_TRUE(HandleImageGenerate(f.host, req));
    const auto sent = f.planner->Sent<domain::AIAggregatorImageResolveReq>(kCallAggregatorImageResolve);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Provider, c.want_provider);
    EXPECT_EQ(sent[0].Model, c.want_model);
    ASSERT_EQ(f.generator->params.size(), 1u);
    // The generator gets the model the aggregator resolved, not the one asked for: "own-m" and
    // "bound-m" both end as "gpt-image-2".
    EXPECT_EQ(f.generator->params[0].model, "gpt-image-2");
    EXPECT_EQ(f.generator->params[0].quality, "hd");
  }
}

TEST(ImageGenerate, AnEmptyResolvedModelFails) {
  Fixture f;
  // The call itself succeeds but its answer has an empty model, which must count as having no
  // image model configured.
  f.planner->answers[std::string(kCallAggregatorImageResolve)] = [](const zs::Any&) {
    return zb::Result<zs::Any>(zs::Any(domain::AIAggregatorImageResolveResp{}));
  };
  domain::ImageGenerateReq req;
  req.Prompt = "a cat";
  zb::Result<std::string> r = HandleImageGenerate(f.host, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrGenNoModel);
  // With no pools the host has no aggregator to offer, so the same request now fails before
  // anything can be resolved.
  f.pools.clear();
  r = HandleImageGenerate(f.host, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrGenNoAggregator);
}

TEST(ImageGenerate, ReferenceImagesKeepAddressesAndReadFilesInsideTheProject) {
  Fixture f;
  domain::ImageGenerateReq req;
  req.InputImage = "https://example.com/a.png";
  // Two files as well as the address show the order: `InputImage` comes first, then the list as
  // given. The files become bare base64 without a "data:" prefix.
  req.ReferenceImages = {f.Write("one.png", kPNGBytes), f.Write("two.png", kPNGBytes)};
  zb::Result<std::vector<std::string>> refs = ReferenceImagesFor(req, f.host.LocalRules());
  ASSERT_TRUE(refs) << refs.error().Text();
  EXPECT_EQ(*refs, (std::vector<std::string>{"https://example.com/a.png", zb::Base64Encode(kPNGBytes),
                                             zb::Base64Encode(kPNGBytes)}));
}

TEST(ImageGenerate, ATakenNameMovesToTheNextFreeOne) {
  Fixture f;
  zb::Result<std::string> first = SaveGeneratedMedia(fs::path(f.root.path()).string(), "img", "one", "image/png", 42);
  // The same kind, extension and time ask for "img_42.png" again, which the first save has taken,
  // so this one must settle on a higher number.
  zb::Result<std::string> second = SaveGeneratedMedia(fs::path(f.root.path()).string(), "img", "two", "image/png", 42);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Different paths alone would not prove that the first file survived, so its content is read
  // back.
  std::ifstream in(*first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  // An empty root is refused, and the kind is worked into the message: "img" gives "generate_img".
  EXPECT_EQ(SaveGeneratedMedia("", "img", "x", "image/png", 1).error().Text(),
            "generate_img: project root not available");
}

TEST(LocalImage, OnlyImagesInsideTheRootsWithinTheCapAreRead) {
  Fixture f;
  persist::testing::TempDir outside;
  const fs::path out_png = fs::path(outside.path()) / "secret.png";
  std::ofstream(out_png, std::ios::binary) << kPNGBytes;
  const fs::path link = fs::path(f.root.path()) / "link.png";
  // The link lies inside the root but its target does not. Only a check on the resolved path
  // catches this, while the error still names the link as the caller wrote it.
  fs::create_symlink(out_png, link);
  struct Case {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {f.Write("ok.png", kPNGBytes), ""},
      {out_png.string(), "image file " + zb::Quote(out_png.string()) + " is outside the project"},
      {link.string(), "image file " + zb::Quote(link.string()) + " is outside the project"},
      {f.Write("notes.txt", "just text"),
       "image file " + zb::Quote((fs::path(f.root.path()) / "notes.txt").string()) + " is not an image"},
      {f.Write("big.png", kPNGBytes + std::string(100, 'x')),
       "image file " + zb::Quote((fs::path(f.root.path()) / "big.png").string()) + " is larger than 64 bytes"},
      {fs::path(f.root.path()).string(),
       "image file " + zb::Quote(fs::path(f.root.path()).string()) + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // The result has two layers: an empty optional means the text names no existing file, and an
    // error inside it means the file exists but is refused. Each case here exists, so the outer
    // layer must be set. "big.png" starts with real PNG bytes, so size is the only ground for
    // refusing it.
    std::optional<zb::Result<std::string>> r = ReadLocalImage(c.path, f.host.LocalRules());
    ASSERT_TRUE(r) << c.path;
    if (c.error.empty()) {
      EXPECT_TRUE(*r) << c.path;
    } else {
      ASSERT_FALSE(*r) << c.path;
      EXPECT_EQ(r->error().Text(), c.error);
    }
  }
  // A missing file is not an error: the caller may then treat the text as something other than a
  // local path.
  EXPECT_FALSE(ReadLocalImage((fs::path(f.root.path()) / "missing.png").string(), f.host.LocalRules()));
}

domain::ContentBlock Block(std::string type, std::string url = {}) {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.ImageURL = std::move(url);
  // This reads `b.Type` because `type` has already been moved from.
  b.Text = b.Type == "text" ? "words" : "";
  return b;
}

TEST(ImageRecognize, ReferencesOfTheConversation) {
  Fixture f;
  domain::Step step;
  step.ID = "turn:a";  // a step id with a colon of its own
  // Positions count from zero over all blocks, not just images, so "turn:a:3" is the last one.
  // Block 0 has no URL, which is why the bare "turn:a" yields block 1, the first image that has
  // one.
  step.Content = {Block("image"), Block("image", "data:image/png;base64,AAA"), Block("text"),
                  Block("image", "data:image/png;base64,BBB")};
  f.steps.push_back(step);
  struct Case {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"turn:a:3", "data:image/png;base64,BBB"},
      {"turn:a", "data:image/png;base64,AAA"},
      {"turn:a:2", std::nullopt},  // a text block
      {"turn:a:0", std::nullopt},  // an image without a URL
      {"turn:a:9", std::nullopt},
      {"other", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageFromMessage(c.ref, [&f](std::string_view id) { return f.host.FindStep(id); }), c.want) << c.ref;

  f.planner->answers[std::string(kCallAggregatorImageRecognize)] = [](const zs::Any&) {
    domain::AIAggregatorImageRecognizeResp resp;
    resp.Text = "a cat";
    return zb::Result<zs::Any>(zs::Any(resp));
  };
  domain::ImageRecognizeReq req;
  // Block 2 is text, so the reference finds nothing, and the error quotes it with its "msg:"
  // prefix.
  req.Image = "msg:turn:a:2";
  zb::Result<std::string> r = HandleImageRecognize(f.host, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "recognize_image: no image found for reference \"msg:turn:a:2\"");
  req.Image = "msg:turn:a";
  r = HandleImageRecognize(f.host, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "a cat");
  const auto sent = f.planner->Sent<domain::AIAggregatorImageRecognizeReq>(kCallAggregatorImageRecognize);
  // One request in total: the failed reference above never reached the aggregator.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Image, "data:image/png;base64,AAA");
  // The fixture has no pool of this name, so the call fails although its image reference is good.
  req.Aggregator = "vision";
  r = HandleImageRecognize(f.host, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "recognize_image: aggregator \"vision\" not available");
}

TEST(ImageRecognize, ImageTextsBecomeDataURLs) {
  Fixture f;
  const std::string b64 = zb::Base64Encode(kPNGBytes);
  const std::string file = f.Write("shot.png", kPNGBytes);
  struct Case {
    std::string image, want;
  } cases[] = {
      {b64, "data:image/png;base64," + b64},
      {file, "data:image/png;base64," + b64},
      {"https://example.com/x.jpg", "https://example.com/x.jpg"},
      {"data:image/gif;base64,R0lG", "data:image/gif;base64,R0lG"},
      {"not base64 at all!", "not base64 at all!"},
  };
  // Bare base64 and a local file end as the same data URL, its type sniffed from the bytes.
  // Addresses, ready data URLs and text that is not base64 pass through unchanged.
  for (const Case& c : cases) {
    zb::Result<std::string> r = RecognizeImageRef(c.image, f.host.LocalRules());
    ASSERT_TRUE(r) << c.image;
    EXPECT_EQ(*r, c.want);
  }
  // A path outside the project fails the call and is never sent on.
  persist::testing::TempDir outside;
  const std::string secret = (fs::path(outside.path()) / "s.png").string();
  std::ofstream(secret, std::ios::binary) << kPNGBytes;
  domain::ImageRecognizeReq req;
  req.Image = secret;
  zb::Result<std::string> r = HandleImageRecognize(f.host, req);
  ASSERT_FALSE(r);
  // The handler puts "recognize_image: " before the message that `ReadLocalImage` gives for the
  // path.
  EXPECT_EQ(r.error().Text(), "recognize_image: image file " + zb::Quote(secret) + " is outside the project");
  EXPECT_TRUE(f.planner->Sent<domain::AIAggregatorImageRecognizeReq>(kCallAggregatorImageRecognize).empty());
  req.Image = "";
  EXPECT_EQ(HandleImageRecognize(f.host, req).error().Text(), kErrRecImageRequired);
}

TEST(ScreenshotObservation, ShowsTheCaptureAsAnImageMessage) {
  domain::ComputerUseScreenshotResp shot;
  shot.ImageBytes = zs::Bytes(kPNGBytes);
  // The trailing space and capitals survive in the observation text and the label, but the MIME
  // type must still come out as "image/png".
  shot.Format = "PNG ";
  shot.Width = 10;
  shot.Height = 20;
  tools::ScreenshotObservationResult obs = tools::ScreenshotObservation(shot);
  ASSERT_TRUE(obs.message);
  EXPECT_EQ(obs.text,
            R"({"Format":"PNG ","Width":10,"Height":20,"Note":")" + std::string(tools::kScreenshotNote) + R"("})");
  // Block 0 is the label, marked as outside content, and block 1 carries the picture as a data
  // URL.
  ASSERT_EQ(obs.message->Content.size(), 2u);
  EXPECT_EQ(obs.message->Role, "user");
  EXPECT_EQ(obs.message->Content[0].Text,
            tools::MarkOutsideContent("computeruse.screenshot", "[computeruse.screenshot 10x20 PNG ]"));
  EXPECT_EQ(obs.message->Content[1].MimeType, "image/png");
  EXPECT_EQ(obs.message->Content[1].ImageURL, "data:image/png;base64," + zb::Base64Encode(kPNGBytes));
  EXPECT_EQ(tools::ScreenshotMime("webp"), "image/webp");
  EXPECT_EQ(tools::ScreenshotMime("jpg"), "image/jpeg");
  // The image bytes are still set, yet an unchanged screen must produce neither a message nor any
  // text.
  shot.Unchanged = true;
  obs = tools::ScreenshotObservation(shot);
  EXPECT_FALSE(obs.message);
  EXPECT_EQ(obs.text, "");
}

}  // namespace
}  // namespace quillnest::agent
