// Panel bundles: paths, methods, and where the bootstrap goes.
#include "pkg/pluginhost/assets.h"

#include <gtest/gtest.h>

namespace quillnest::pluginhost {
namespace {

namespace gw = wendrel::gateway;

gw::HttpResponse Serve(const gw::HttpHandler& h, std::string method, std::string path) {
  gw::HttpRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  gw::HttpResponse got;
  got.status = 0;
  h(req, [&](gw::HttpResponse r) { got = std::move(r); });
  return got;
}

TEST(AssetsTest, NormalizesPaths) {
  EXPECT_EQ(NormalizeAssetPath("index.html"), "/index.html");
  EXPECT_EQ(NormalizeAssetPath("css/../app.css"), "/app.css");
  EXPECT_EQ(NormalizeAssetPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(NormalizeAssetPath(""), "/");
  EXPECT_EQ(NormalizeAssetPath("/../../x"), "/x");
}

TEST(AssetsTest, InjectsBeforeTheFirstRealMarker) {
  const std::string s(BridgeBootstrapScript());
  struct Case {
    std::string page, want;
  };
  const std::vector<Case> cases = {
      {"<html><head></head><body></body></html>", "<html><head>" + s + "</head><body></body></html>"},
      {"<HTML><HEAD></HEAD></HTML>", "<HTML><HEAD>" + s + "</HEAD></HTML>"},
      // Markers inside a comment or a script do not count.
      {"<!-- </head> --><script>'</head>'</script><body></body>",
       "<!-- </head> --><script>'</head>'</script><body>" + s + "</body>"},
      // A space inside the marker makes it no marker.
      {"<head></head ><p>x</p>", "<head></head ><p>x</p>" + s},
      // A line break after "<script" is not a script element.
      {"<script\n></head>", "<script\n>" + s + "</head>"},
      // An unclosed comment ends the search.
      {"<p><!-- </body>", "<p><!-- </body>" + s},
  };
  for (const auto& c : cases) EXPECT_EQ(InjectBridgeBootstrap(c.page), c.want) << c.page;
}

TEST(AssetsTest, ServesTheBundle) {
  const auto h = AssetsHandler({{"index.html", "<head></head>root"},
                                {"docs/index.html", "<body></body>docs"},
                                {"app.css", "body{}"},
                                {"data.bin", std::string("\x89PNG\r\n\x1a\n", 8)},
                                {"", "dropped"}});
  auto r = Serve(h, "GET", "");
  EXPECT_EQ(r.status, 200);
  // Once, before the marker, on every request alike.
  EXPECT_EQ(r.body, "<head>" + std::string(BridgeBootstrapScript()) + "</head>root");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve(h, "GET", "/").body, r.body);
  EXPECT_TRUE(Serve(h, "GET", "/docs").body.ends_with("</body>docs"));

  auto head = Serve(h, "HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(r.body.size()));

  auto css = Serve(h, "GET", "/app.css");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Serve(h, "GET", "/data.bin").headers.Get("Content-Type"), "image/png");

  auto post = Serve(h, "POST", "/index.html");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Serve(h, "get", "/").status, 405);
  EXPECT_EQ(Serve(h, "GET", "/missing").status, 404);
}

}  // namespace
}  // namespace quillnest::pluginhost
