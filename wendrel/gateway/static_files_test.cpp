// Tests of the static file handler over a small embedded tree.
#include "wendrel/gateway/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrel/gateway/compression.h"

namespace wendrel::gateway {
namespace {

const std::string kIndex = "<!doctype html><title>index</title>";
// 2006 bytes, above the gzip limit, and served under a fingerprinted name.
const std::string kBigJS = std::string(2000, 'a') + "// end";
// One byte short of the 1024 at which a gzip form is made.
const std::string kSmallJS(1023, 'b');
// Each digit equals its own offset, so the expected bodies of the range tests can be read straight
// off the range.
const std::string kDigits = "0123456789";

// Holds views of the strings above, which must therefore be defined first. "other/secret.txt" lies
// outside "dist" so that a path escaping the served tree would show up as a wrong body.
const EmbeddedFile kFiles[] = {
    {"dist/index.html", kIndex},       {"dist/assets/app-Ab12_x-9.js", kBigJS}, {"dist/assets/small.js", kSmallJS},
    {"dist/docs/digits.txt", kDigits}, {"other/secret.txt", "outside dist"},
};

class StaticFilesTest : public ::testing::Test {
 protected:
  // The temporary tree is gone after this line; the handler keeps its own subtree, whose views
  // point at the constants above.
  StaticFilesTest() : files_(StaticFiles::Make(FileTree(kFiles))) {}

  // Calls Serve directly, with no listener in between, so a HEAD response still carries its body
  // here.
  HttpResponse Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    // Both forms are filled in, because the handler looks for escapes in the raw path and for
    // files under the decoded one.
    r.raw_path = path;
    PercentDecode(path, r.path);
    r.headers.items = std::move(headers);
    return files_->Serve(r);
  }

  std::shared_ptr<StaticFiles> files_;
};

TEST_F(StaticFilesTest, UnknownPathsAndFoldersGetTheIndexPage) {
  // Covers the ways to reach the index page: unknown routes, folders with and without a slash, and
  // paths that climb out. "/docs/../../other/secret.txt" cleans to "../other/secret.txt", which
  // must not be read.
  for (const char* path : {"/", "/projects/42/chat", "/docs", "/docs/", "/assets/", "/../../other/secret.txt",
                           "/docs/../../other/secret.txt", "//index.html", "/./docs/./"}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      HttpResponse r = Get(path, {}, method);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kIndex);
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");
    }
  }
  // Shows that a real file in one of those folders is still served as itself.
  EXPECT_EQ(Get("/docs/digits.txt").body, kDigits);
}

TEST_F(StaticFilesTest, GzipFormOnlyForPlainGETsThatAcceptIt) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gz;
    // Vary follows whether the file has a gzip form at all, not whether this response uses it;
    // hence the cases with gz false and vary true.
    bool vary;
  };
  // The first file has a gzip form, which is withheld when the client doesn't name gzip, for HEAD
  // and for ranges. "x-gzip" is accepted because the handler searches for the text "gzip" anywhere
  // in the header. The last two files are below the size limit.
  const std::vector<Case> cases = {
      {"GET", "/assets/app-Ab12_x-9.js", {{"Accept-Encoding", "br, gzip;q=0.9"}}, true, true},
      {"GET", "/assets/app-Ab12_x-9.js", {{"Accept-Encoding", "x-gzip"}}, true, true},
      {"GET", "/assets/app-Ab12_x-9.js", {}, false, true},
      {"HEAD", "/assets/app-Ab12_x-9.js", {{"Accept-Encoding", "gzip"}}, false, true},
      {"GET", "/assets/app-Ab12_x-9.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}}, false, true},
      {"GET", "/assets/small.js", {{"Accept-Encoding", "gzip"}}, false, false},
      {"GET", "/docs/digits.txt", {{"Accept-Encoding", "gzip"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpResponse r = Get(c.path, c.headers, c.method);
    std::string etag(r.headers.Get("ETag"));
    // 16 hex digits and two quotes make 18; "-gz" adds three more.
    ASSERT_EQ(etag.size(), c.gz ? 21u : 18u) << etag;
    EXPECT_EQ(etag.ends_with("-gz\""), c.gz);
    EXPECT_EQ(r.headers.Has("Content-Encoding"), c.gz);
    EXPECT_EQ(r.headers.Get("Vary"), c.vary ? "Accept-Encoding" : "");
    if (c.gz) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
      auto plain = Decompress(r.body, 1);
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, kBigJS);
    }
  }
}

TEST_F(StaticFilesTest, IfNoneMatchAnswers304ForTheSameForm) {
  // Copied into a string because the response it is read from is a temporary.
  std::string plain_etag(Get("/assets/app-Ab12_x-9.js").headers.Get("ETag"));
  std::string gz_etag(Get("/assets/app-Ab12_x-9.js", {{"Accept-Encoding", "gzip"}}).headers.Get("ETag"));
  ASSERT_NE(plain_etag, gz_etag);
  struct Case {
    std::string if_none_match;
    bool gzip;
    int status;
  };
  // A tag matches only when the request would now get the same form: the gzip tag without
  // Accept-Encoding, or the plain tag with it, brings the full body. An empty header counts as
  // absent.
  const std::vector<Case> cases = {
      {plain_etag, false, 304},
      {"W/" + plain_etag, false, 304},
      {"\"x\", " + plain_etag, false, 304},
      {"*", false, 304},
      {gz_etag, true, 304},
      {gz_etag, false, 200},
      {plain_etag, true, 200},
      {"", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match + (c.gzip ? " gzip" : ""));
    std::vector<std::pair<std::string, std::string>> h = {{"If-None-Match", c.if_none_match}};
    if (c.gzip) h.emplace_back("Accept-Encoding", "gzip");
    HttpResponse r = Get("/assets/app-Ab12_x-9.js", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(StaticFilesTest, SingleByteRanges) {
  struct Case {
    const char* range;
    const char* if_range;
    int status;
    // Null where the body is an error text, which isn't compared.
    const char* body;
    const char* content_range;
  };
  // The file has 10 bytes. "8-100" is cut to its end, while "10-" starts just past it and "-0"
  // asks for nothing, so both give 416. Several ranges, another unit or a stale If-Range tag make
  // the handler ignore the range and send everything with 200.
  const Case cases[] = {
      {"bytes=0-3", "", 206, "0123", "bytes 0-3/10"},    {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", "", 206, "89", "bytes 8-9/10"},       {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", "", 416, nullptr, "bytes */10"},     {"bytes=-0", "", 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", "", 200, "0123456789", ""},      {"items=0-1", "", 200, "0123456789", ""},
      {"bytes=0-3", "\"stale\"", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> h = {{"Range", c.range}};
    // An empty string in the table means the header isn't sent at all.
    if (*c.if_range) h.emplace_back("If-Range", c.if_range);
    HttpResponse r = Get("/docs/digits.txt", h);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // For the 200 cases this checks that the header is absent, which reads as "".
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
  }
}

TEST_F(StaticFilesTest, RefusesOtherMethodsAndDisguisedPaths) {
  EXPECT_EQ(Get("/", {}, "POST").status, 405);
  EXPECT_EQ(Get("/docs/digits.txt", {}, "DELETE").headers.Get("Allow"), "GET, HEAD");
  // These must give 400 rather than the index page, even "/docs%2fdigits.txt", which would decode
  // to the path of a real file. The literal backslash is found in the decoded path, since it has
  // no escape to spot.
  for (const char* path : {"/docs/%2e%2e/%2E%2E/other/secret.txt", "/docs%2fdigits.txt", "/docs%5cdigits.txt",
                           "/docs\\digits.txt", "/index.html%00.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path).status, 400);
  }
}

TEST(StaticFilesRulesTest, NoHandlerWithoutDistIndex) {
  // The folder exists but lacks its index page; in the next tree the page exists but not below
  // "dist".
  const EmbeddedFile no_index[] = {{"dist/app.js", "x"}};
  const EmbeddedFile no_dist[] = {{"index.html", "x"}};
  EXPECT_EQ(StaticFiles::Make(FileTree(no_index)), nullptr);
  EXPECT_EQ(StaticFiles::Make(FileTree(no_dist)), nullptr);
  EXPECT_EQ(StaticFiles::Make(FileTree()), nullptr);
}

TEST(StaticFilesRulesTest, CacheControlOfFingerprintedNames) {
  // The dash must stand exactly nine places before the last dot: with seven characters that place
  // holds 'p', with nine it holds '1'. Further dashes among the eight are fine, as in "DkX9_a-Z",
  // and a trailing slash is ignored. The last two names fail on their extension, one empty and one
  // containing a dash.
  const std::pair<const char*, bool> cases[] = {
      {"assets/index-DkX9_a-Z.js", true},
      {"assets/chunk-abcdefgh.woff2", true},
      {"x-12345678.css/", true},
      {"index.html", false},
      {"assets/index.js", false},
      {"assets/app-1234567.js", false},
      {"assets/app-123456789.js", false},
      {"assets/app-1234567$.js", false},
      {"a-12345678.", false},
      {"a-12345678.j-s", false},
  };
  for (auto [name, immutable] : cases) {
    EXPECT_EQ(StaticCacheControl(name), immutable ? "public, max-age=31536000, immutable" : "no-cache") << name;
  }
}

TEST(StaticFilesRulesTest, CompressibleExtensionsAndTypes) {
  // The last name checks that case is ignored and that the folder's dot isn't taken for the
  // extension.
  for (const char* name : {"a.js", "a.mjs", "a.cjs", "a.css", "a.html", "a.htm", "a.json", "a.map", "a.svg", "a.txt",
                           "a.xml", "a.wasm", "dir.d/A.JS"}) {
    EXPECT_TRUE(StaticCompressible(name)) << name;
  }
  // "js" has no dot, "a.js/b" has its dot in a folder, and "a.jsx" shows that extensions match
  // whole and not by prefix.
  for (const char* name : {"a.png", "a.woff2", "js", "a.js/b", "a.jsx"}) EXPECT_FALSE(StaticCompressible(name)) << name;
  EXPECT_EQ(StaticContentType("a.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(StaticContentType("a.wasm"), "application/wasm");
  EXPECT_EQ(StaticContentType("a.unknown"), "application/octet-stream");
  // The start of the well-known SHA-256 of "abc", which pins both the digest and its cut to 16
  // digits.
  EXPECT_EQ(BuildStaticEntry("x.txt", "abc").etag_base, "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace wendrel::gateway
