// Plug-in panel requests reach the handler of the plug-in their path names.
#include "pkg/pluginhost/router.h"

#include <gtest/gtest.h>

namespace quillnest::pluginhost {
namespace {

namespace gw = wendrel::gateway;

gw::HttpHandler Answer(std::string tag) {
  return [tag](gw::HttpRequest& req, gw::Responder respond) {
    gw::HttpResponse r;
    r.body = tag + " " + req.path + " " + req.raw_path;
    respond(std::move(r));
  };
}

gw::HttpResponse Get(const Router& router, std::string path) {
  gw::HttpRequest req;
  req.method = "GET";
  req.path = path;
  req.raw_path = std::move(path);
  gw::HttpResponse got;
  got.status = 0;
  router.Serve(req, [&](gw::HttpResponse r) { got = std::move(r); });
  return got;
}

TEST(Router, DispatchesByThePluginIDInThePath) {
  Router router;
  EXPECT_EQ(Get(router, "/plugin/a/").status, 404) << "created empty";
  router.Register("a", Answer("A"));
  router.Register("ab", Answer("AB"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // The handler sees the path below its plug-in's root.
      {"/plugin/a/", 200, "A / /"},
      {"/plugin/a/panel/index.html", 200, "A /panel/index.html /panel/index.html"},
      {"/plugin/a", 200, "A  "},
      {"/plugin/ab/x", 200, "AB /x /x"},
      {"/plugin/abc/x", 404, "404 page not found\n"},
      {"/plugin/", 404, "404 page not found\n"},
      {"/plugin//a/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    gw::HttpResponse r = Get(router, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(Router, ReplacesAndRemovesHandlers) {
  Router router;
  router.Register("a", Answer("old"));
  router.Register("a", Answer("new"));
  EXPECT_EQ(Get(router, "/plugin/a/x").body, "new /x /x");
  EXPECT_EQ(router.IDs(), std::vector<std::string>{"a"});
  EXPECT_NE(router.Handler("a"), nullptr);
  EXPECT_EQ(router.Handler("b"), nullptr);
  EXPECT_TRUE(router.Unregister("a"));
  EXPECT_FALSE(router.Unregister("a"));
  EXPECT_EQ(Get(router, "/plugin/a/x").status, 404);
  EXPECT_TRUE(router.IDs().empty());
}

}  // namespace
}  // namespace quillnest::pluginhost
