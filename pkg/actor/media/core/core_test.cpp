/*
 * Covers the helpers that the media clients share, from reference images and base64 to downloads,
 * redirects and poll waits. The text helpers are checked with plain values, while the network
 * tests use local servers that record or count what reaches them. A refused address is checked
 * twice over, by the error text and by the server having seen no request. Several handlers read
 * variables by reference that can be set only once the server has its port.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/params.h"
#include "pkg/actor/media/testing/fixtures.h"
#include "pkg/netguard/netguard.h"
#include "pkg/netguard/testing/address_server.h"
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
  // Exactly 512 bytes pass unchanged. 600 bytes are cut to 512 and the dots come on top, giving
  // 515.
  EXPECT_EQ(Truncate(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(Truncate(std::string(600, 'b')), std::string(512, 'b') + "...");
}

TEST(DecodeAnyBase64Test, TriesTheFourAlphabets) {
  EXPECT_EQ(*DecodeAnyBase64(" QUJD\n"), "ABC");
  EXPECT_EQ(*DecodeAnyBase64("QUI="), "AB");
  EXPECT_EQ(*DecodeAnyBase64("QUI"), "AB");
  // In the URL alphabet "-", "_" and "8" are 62, 63 and 60. Their 18 bits make the bytes FB and FF
  // with two zero bits left over. "+/8=" is the same data in the standard alphabet with padding.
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
  // The body is a PNG each time, yet the first two cases expect JPEG: the type is taken from an
  // image Content-Type header or falls back, and the bytes are not sniffed. A header that is used
  // keeps its parameters.
  const Case cases[] = {{"text/html", "image/jpeg"}, {"", "image/jpeg"}, {"image/webp; q=1", "image/webp; q=1"}};
  for (const Case& c : cases) {
    HttpServer server([&](const Received&) {
      Reply r{.body = testing::PNG(2, 2)};
      if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
      return r;
    });
    auto got = DownloadImage(wc::Background(), *llmclient::DefaultHttpClient(), server.URL() + "/i.png", server.URL(),
                             "label");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->MimeType, c.want) << c.content_type;
    EXPECT_EQ(got->Data, testing::PNG(2, 2));
    ASSERT_EQ(server.Requests().size(), 1u);
    // DownloadImage is handed no key, so even the provider's own host gets no Authorization
    // header.
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "");
  }
}

TEST(DownloadImageTest, NonOKStatusFails) {
  HttpServer server([](const Received&) { return Reply{.status = 404, .body = "gone"}; });
  auto got =
      DownloadImage(wc::Background(), *llmclient::DefaultHttpClient(), server.URL() + "/i.png", server.URL(), "label");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "download image: http 404");
}

// An address a provider's answer names reaches nothing local off the
// provider's own origin (which an administrator configured): not directly,
// not through a redirect, not another port of the provider's host.
TEST(DownloadImageTest, ReachesNoLocalAddressButTheProvidersOwnOrigin) {
  netguard::testing::AddressServer hidden("127.0.0.2", "secret");
  // If this server were not listening, its request count of zero at the end would prove nothing.
  ASSERT_TRUE(hidden.Listening());
  HttpServer elsewhere([](const Received&) { return Reply{.body = "secret"}; });
  HttpServer provider([&](const Received& r) {
    // The first hop is on the provider's own origin and passes; the refusal has to come from
    // checking the redirect's target.
    if (r.target == "/bounce") return Reply{.status = 302, .headers = {{"Location", hidden.URL() + "/i.png"}}};
    return Reply{.headers = {{"Content-Type", "image/png"}}, .body = testing::PNG(2, 2)};
  });
  struct Case {
    std::string url, error;  // error empty: downloaded
  };
  // `elsewhere` shares the provider's IP address but has another port, which makes it another
  // origin, so it is refused like the second loopback address.
  const Case cases[] = {
      {provider.URL() + "/i.png", ""},
      {hidden.URL() + "/i.png", "download image: refused to reach local address 127.0.0.2"},
      {provider.URL() + "/bounce", "download image: refused to reach local address 127.0.0.2"},
      {elsewhere.URL() + "/i.png", "download image: refused to reach local address 127.0.0.1"},
  };
  for (const Case& c : cases) {
    auto got = DownloadImage(wc::Background(), *llmclient::DefaultHttpClient(), c.url, provider.URL() + "/v1", "label");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      EXPECT_EQ(got->Data, testing::PNG(2, 2));
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Text(), c.error) << c.url;
    }
  }
  // The error text alone would not show whether a connection was made before the refusal; the
  // counts do.
  EXPECT_EQ(hidden.Requests(), 0);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(DownloadVideoTest, ReachesNoLocalAddressButTheProvidersOwnOriginOrAnAllowedOne) {
  netguard::testing::AddressServer hidden("127.0.0.2", "video");
  ASSERT_TRUE(hidden.Listening());
  HttpServer provider([](const Received&) { return Reply{.body = "video"}; });
  const VideoDialect d{.prefix = "videogen/test", .key_header = "Authorization", .bearer = true, .post_headers = {}};
  VideoParams p;
  auto own = DownloadVideo(wc::Background(), p, d, provider.URL() + "/v.mp4", provider.URL());
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->Data, "video");
  auto refused = DownloadVideo(wc::Background(), p, d, hidden.URL() + "/v.mp4", provider.URL());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "videogen/test: download: refused to reach local address 127.0.0.2");
  EXPECT_EQ(hidden.Requests(), 0);
  // The same URL that was just refused now works, so the list of allowed addresses alone makes the
  // difference.
  p.AllowedAddresses = {"127.0.0.2"};
  EXPECT_TRUE(DownloadVideo(wc::Background(), p, d, hidden.URL() + "/v.mp4", provider.URL()));
}

TEST(SendTest, AnswerPastTheCapFailsWithTheLabel) {
  // One byte over the first cap of 100 and exactly the second cap of 101, so the two calls pin
  // both sides of the limit.
  HttpServer server([](const Received&) { return Reply{.body = std::string(101, 'x')}; });
  auto got = Send(wc::Background(), *llmclient::DefaultHttpClient(), Request{.method = "GET", .url = server.URL()}, 100,
                  "imagegen/qwen: model \"m\" via b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "imagegen/qwen: model \"m\" via b: response exceeds 100 bytes");
  // The error is recognized by its code, which lets callers see that the label is already in the
  // text.
  EXPECT_TRUE(IsTooLarge(got.error()));
  auto fits =
      Send(wc::Background(), *llmclient::DefaultHttpClient(), Request{.method = "GET", .url = server.URL()}, 101, "l");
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
  // The same server under another host name, so the hop to /far changes the host while its request
  // is still recorded here.
  other = "http://localhost:" + std::to_string(server.Port());
  Request req{
      .method = "POST", .url = server.URL() + "/start", .headers = {{"Authorization", "Bearer k"}}, .body = "{}"};
  auto got = Send(wc::Background(), *llmclient::DefaultHttpClient(), req, 100, "l");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->body, "arrived");
  // The chain is POST /start, GET /same, GET /far. The 307 repeats the request as it then stands,
  // which is already a GET.
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 fetches the target
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[2].target, "/far");
  EXPECT_EQ(reqs[2].Header("Authorization"), "");  // another host
  // Each answer points back at itself: ten redirects are followed and the eleventh answer ends the
  // call.
  auto loop = Send(wc::Background(), *llmclient::DefaultHttpClient(),
                   Request{.method = "GET", .url = server.URL() + "/loop"}, 100, "l");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "stopped after 10 redirects");
}

// The address checked is the one connected to. This machine's resolver may
// give "localhost" only 127.0.0.1 (allowed here) while the HTTP client
// reaches "localhost" on ::1 too: that connection is refused, so the
// server listening there is never reached.
TEST(SendTest, AGuardedHopIsCheckedAtTheAddressItConnectsTo) {
  netguard::testing::AddressServer v6("::1", "secret");
  if (!v6.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  if (!netguard::CheckHost("localhost", netguard::AddressGuard({"127.0.0.1"}))) {
    GTEST_SKIP() << "this machine's resolver gives localhost an address besides 127.0.0.1";
  }
  const std::string url = "http://localhost:" + std::to_string(v6.Port()) + "/i.png";
  auto got = Send(wc::Background(), *llmclient::DefaultHttpClient(),
                  Request{.method = "GET", .url = url, .guarded = true, .allowed = {"127.0.0.1"}}, 100, "l");
  ASSERT_FALSE(got) << got->body;
  EXPECT_EQ(got.error().Text(), "refused to reach local address ::1");
  EXPECT_EQ(v6.Requests(), 0);
}

TEST(WaitPollTest, EndsWithTheContextsError) {
  wc::testing::FakeClock clock;
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  // Cancelled before the wait because nothing here advances the fake clock; only the ended context
  // can release it.
  cancel();
  const auto err = WaitPoll(ctx, clock);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(wc::kCanceled));
}

}  // namespace
}  // namespace quillnest::media::core
