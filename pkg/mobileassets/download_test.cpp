// The companion package route: the package with its headers, or 404.
#include "pkg/mobileassets/download.h"

#include <gtest/gtest.h>

namespace quillnest::mobileassets {
namespace {

namespace gw = wendrel::gateway;

// Returns what the handler gives its responder. The responder writes to a local by reference, so
// this suits only a handler that answers before it returns, as DownloadHandler's does.
gw::HttpResponse Serve(const gw::HttpHandler& handler, std::string method) {
  gw::HttpRequest req;
  req.method = std::move(method);
  req.path = std::string(kRouteDownload);
  gw::HttpResponse got;
  handler(req, [&](gw::HttpResponse r) { got = std::move(r); });
  return got;
}

TEST(Download, ServesThePackageToEveryMethod) {
  // 4 signature bytes and 3378651 of filler make the 3378655 expected as Content-Length. Filler is
  // enough, since IsAPK looks no further than the signature.
  const std::string apk = std::string("PK\x03\x04", 4) + std::string(3378651, 'z');
  gw::HttpHandler handler = DownloadHandler([&] { return std::string_view(apk); }, "dev");
  for (std::string method : {"GET", "POST"}) {
    gw::HttpResponse r = Serve(handler, method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/vnd.android.package-archive");
    EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"quillnest-vdev.apk\"");
    EXPECT_EQ(r.headers.Get("Content-Length"), "3378655");
    EXPECT_EQ(r.body, apk);
  }
  gw::HttpResponse quoted = Serve(DownloadHandler([&] { return std::string_view(apk); }, "1.2 \"b\""), "GET");
  EXPECT_EQ(quoted.headers.Get("Content-Disposition"), R"(attachment; filename="quillnest-v1.2 \"b\".apk")");
}

TEST(Download, AnythingButAPackageIs404) {
  // In turn: no bytes, a signature cut one byte short, a longer text without it, and four bytes
  // that begin with PK but differ after it.
  for (std::string bytes :
       {std::string(), std::string("PK\x03", 3), std::string("not a zip at all"), std::string("PK\x05\x06", 4)}) {
    gw::HttpResponse r = Serve(DownloadHandler([&] { return std::string_view(bytes); }, "dev"), "GET");
    EXPECT_EQ(r.status, 404) << bytes.size();
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The expected status follows the build, so the test holds with and without an embedded package.
  EXPECT_EQ(Serve(DownloadHandler(EmbeddedPackage, "dev"), "GET").status, EmbeddedPackage().empty() ? 404 : 200)
      << "a build without a package answers 404";
}

}  // namespace
}  // namespace quillnest::mobileassets
