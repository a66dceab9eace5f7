#include <gtest/gtest.h>

#include <string>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/params.h"
#include "pkg/actor/media/testing/fixtures.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::media::core {
namespace {

using testing::HttpServer;
using testing::Received;
using testing::Reply;
namespace wc = wendrel::concurrency;

TEST(ReferenceImagesTest, InputImageComesFirst) {
  ImageParams p;
  p.ReferenceImages = {"B", "C"};
  EXPECT_EQ(p.referenceImages(), (std::vector<std::string>{"B", "C"}));
  p.InputImage = "A";
  EXPECT_EQ(p.referenceImages(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(SplitReferenceImageTest, TellsTheThreeFormsApart) {
  struct Case {
    std::string image, payload, mime;
    bool inlinable;
  };
  const Case cases[] = {
      {"data:image/webp;base64,QUJD", "QUJD", "image/webp", true},
      {"data:;base64,QUJD", "QUJD", "image/png", true},
      {"data:,QUJD", "QUJD", "image/png", true},
      {"data:image/png;base64,", "", "", false},
      {"data:image/png", "", "", false},
      {"https://example.com/a.png", "", "", false},
      {"http://example.com/a.png", "", "", false},
      {"HTTPS://example.com/a.png", "HTTPS://example.com/a.png", "image/png", true},
      {"QUJD", "QUJD", "image/png", true},
  };
  for (const Case& c : cases) {
    const SplitImage s = SplitReferenceImage(c.image);
    EXPECT_EQ(s.payload, c.payload) << c.image;
    EXPECT_EQ(s.mime, c.mime) << c.image;
    EXPECT_EQ(s.inlinable, c.inlinable) << c.image;
  }
}

TEST(TruncateTest, CutsAfter512Bytes) {
  EXPECT_EQ(Truncate(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(Truncate(std::string(600, 'b')), std::string(512, 'b') + "...");
}

TEST(DecodeAnyBase64Test, TriesTheFourAlphabets) {
  EXPECT_EQ(*DecodeAnyBase64(" QUJD\n"), "ABC");
  EXPECT_EQ(*DecodeAnyBase64("QUI="), "AB");
  EXPECT_EQ(*DecodeAnyBase64("QUI"), "AB");
  EXPECT_EQ(*DecodeAnyBase64("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(*DecodeAnyBase64("+/8="), std::string("\xfb\xff"));
  const auto bad = DecodeAnyBase64("@@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid base64 payload");
}

TEST(HostTest, ComparesHostNamesWithoutPorts) {
  EXPECT_TRUE(SameHost("http://127.0.0.1:1/a", "https://127.0.0.1:9/v1"));
  EXPECT_FALSE(SameHost("http://127.0.0.1/a", "http://localhost/a"));
  EXPECT_FALSE(SameHost("not a url", "not a url"));
  EXPECT_EQ(HostOf(" https://Ark.example.com:8443/api "), "Ark.example.com");
}

TEST(DownloadImageTest, TypeComesFromTheAnswerOrDefaultsToJPEG) {
  struct Case {
    std::string content_type, want;
  };
  const Case cases[] = {{"text/html", "image/jpeg"}, {"", "image/jpeg"}, {"image/webp; q=1", "image/webp; q=1"}};
  for (const Case& c : cases) {
    HttpServer server([&](const Received&) {
      Reply r{.body = testing::PNG(2, 2)};
      if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
      return r;
    });
    auto got = DownloadImage(wc::Background(), *llmclient::DefaultHttpClient(), server.URL() + "/i.png", "label");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MimeType, c.want) << c.content_type;
    EXPECT_EQ(got->Data, testing::PNG(2, 2));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "");
  }
}

TEST(DownloadImageTest, NonOKStatusFails) {
  HttpServer server([](const Received&) { return Reply{.status = 404, .body = "gone"}; });
  auto got = DownloadImage(wc::Background(), *llmclient::DefaultHttpClient(), server.URL() + "/i.png", "label");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "download image: http 404");
}

TEST(SendTest, AnswerPastTheCapFailsWithTheLabel) {
  HttpServer server([](const Received&) { return Reply{.body = std::string(101, 'x')}; });
  auto got = Send(wc::Background(), *llmclient::DefaultHttpClient(), Request{.method = "GET", .url = server.URL()},
                  100, "imagegen/qwen: model \"m\" via b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "imagegen/qwen: model \"m\" via b: response exceeds 100 bytes");
  EXPECT_TRUE(IsTooLarge(got.error()));
  auto fits = Send(wc::Background(), *llmclient::DefaultHttpClient(), Request{.method = "GET", .url = server.URL()},
                   101, "l");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), 101u);
}

TEST(SendTest, FollowsRedirectsAndKeepsTheKeyOnItsHost) {
  std::string other;
  HttpServer server([&](const Received& r) {
    if (r.target == "/start") return Reply{.status = 302, .headers = {{"Location", "/same"}}};
    if (r.target == "/same") return Reply{.status = 307, .headers = {{"Location", other + "/far"}}};
    if (r.target == "/loop") return Reply{.status = 301, .headers = {{"Location", "/loop"}}};
    return Reply{.body = "arrived"};
  });
  other = "http://localhost:" + std::to_string(server.Port());
  Request req{.method = "POST", .url = server.URL() + "/start", .headers = {{"Authorization", "Bearer k"}}, .body = "{}"};
  auto got = Send(wc::Background(), *llmclient::DefaultHttpClient(), req, 100, "l");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "arrived");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 fetches the target
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[2].target, "/far");
  EXPECT_EQ(reqs[2].Header("Authorization"), "");  // another host
  auto loop = Send(wc::Background(), *llmclient::DefaultHttpClient(),
                   Request{.method = "GET", .url = server.URL() + "/loop"}, 100, "l");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "stopped after 10 redirects");
}

TEST(WaitPollTest, EndsWithTheContextsError) {
  wc::testing::FakeClock clock;
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  cancel();
  const auto err = WaitPoll(ctx, clock);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(wc::kCanceled));
}

}  // namespace
}  // namespace quillnest::media::core
