// The services wing through the plug-in host in the whole actor set: the
// transports it builds (a first-party library in process, a third-party
// one refused) and the host services plug-ins reach through their bridge
// with what they were granted: settings, the running tree's services,
// files, the web, media, app events and a real browser's cookies.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/browser/chromium/chromium.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/pluginhost/digest.h"
#include "pkg/pluginloader/library.h"
#include "pkg/runtime/actorset/media_generators.h"
#include "pkg/util/testing/http_server.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::AsObject;
using testing::PluginHostTest;

// A first-party shared library runs inside the host; a third-party one is
// refused, since its crash would take the host down.
TEST_F(PluginHostTest, RunsAFirstPartyLibraryInProcessAndRefusesAThirdPartyOne) {
  PluginHostDocument doc;
  for (const char* id : {"inlib", "foreign"}) {
    domain::PluginArtifactLoadReq req = Stored(id);
    const fs::path artifact = dir_ / "artifacts" / (std::string(id) + ".so");
    fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
    req.ArtifactPath = artifact.string();
    req.Abi.Isolation = "inprocess";
    req.Abi.TrustClass = std::string(id) == "inlib" ? "first_party" : "third_party";
    doc.ArtifactLoads[id] = req;
  }
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();

  EXPECT_EQ(Listed()["inlib"], "active");
  EXPECT_EQ(Listed()["foreign"], "error");
  // The test library answers with the envelope it was sent.
  const std::string reply = Reply(Invoke("inlib", "echo", R"({"a":1})"));
  EXPECT_NE(reply.find(R"("echo")"), std::string::npos) << reply;
}

// A library plug-in's reverse calls reach the host's services through
// its bridge: what it was granted answers, what it was not is refused.
TEST_F(PluginHostTest, ALibraryReadsHostSettingsThroughItsBridge) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("cfglib");
  const fs::path artifact = dir_ / "artifacts" / "cfglib.so";
  fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  req.Abi.Isolation = "inprocess";
  req.Manifest.Permissions = {"config.read", "provider.read", "app.state"};
  doc.ArtifactLoads["cfglib"] = req;
  StartWith(doc);
  opener_.reset();
  Stop();
  ::setenv("QUILLNEST_GATEWAY_ADDR", "127.0.0.1:4321", 1);
  Start();

  zb::Result<pluginloader::Library> lib = pluginloader::Library::Open(artifact.string());
  ASSERT_TRUE(lib);
  std::int32_t (*call_host)(const char*, const char*, char*, std::int32_t) = nullptr;
  ASSERT_TRUE(lib->Symbol("TestCallHost", call_host));
  const auto call = [&](const char* id, const char* body) {
    char buf[512] = {};
    const std::int32_t n = call_host(id, body, buf, sizeof buf);
    return n < 0 ? std::string("<") + std::to_string(n) + ">" : std::string(buf);
  };
  EXPECT_EQ(call("config.get", R"({"scope":"host","key":"gateway_addr"})"), R"("127.0.0.1:4321")");
  EXPECT_EQ(call("config.get", R"({"scope":"host","key":"nothing"})"), "null");
  // The AI manager of the tree answers the provider calls.
  EXPECT_EQ(call("provider.get", R"({"id":"nobody"})"), "null");
  EXPECT_TRUE(json::parse(call("provider.list", "{}")).as_object().contains("Items"));
  EXPECT_EQ(json::parse(call("db.profile_list", "{}")).at("__host_error__"),
            R"(pluginhost: capability not granted ("db.profile.read") for callID "db.profile_list")");
  EXPECT_EQ(json::parse(call("state.nosuch", "{}")).at("__host_error__"),
            R"(pluginhost: unknown state callID "state.nosuch")");
  ::unsetenv("QUILLNEST_GATEWAY_ADDR");
}

// A child plug-in's reverse calls go through its bridge and the host's
// tables to the services of the running tree.
TEST_F(PluginHostTest, AChildPluginReachesTheHostServicesThroughItsBridge) {
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("reverse");
  AddCallables(req, {"ask_with"});
  req.Manifest.Permissions = {"config.read", "db.profile.read", "db.dial",       "registry.read",
                              "wiki.read",   "app.emit",        "clipboard.read"};
  const fs::path artifact = dir_ / "artifacts" / "reverse";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/reverse", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  doc.ArtifactLoads["reverse"] = req;
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();
  ASSERT_EQ(Listed()["reverse"], "active");
  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  const auto host_error = [](std::string text) {
    return R"({"hostError":)" + json::serialize(json::value(text)) + "}";
  };
  struct Case {
    std::string call, req, want;
  };
  const std::vector<Case> cases = {
      {"config.get", R"({"scope":"Host","key":"data_dir"})", "null"},
      {"db.profile_list", "{}", R"({"Items":[]})"},
      {"db.profile_dial", R"({"id":""})", host_error("pluginhost: db.profile_dial: id is required")},
      {"db.profile_dial", R"({"id":"nope"})",
       host_error(R"(pluginhost: db.profile_dial: dbmanager.profile_lookup: connection profile "nope" not found)")},
      {"registry.query", R"({"cursor":"999999"})", R"({"Items":null})"},
      {"project.wiki_list_cards", "{}",
       host_error(
           R"(pluginhost: project.wiki_list_cards: plugin "reverse" is not bound to a project (project-registered apps only))")},
      {"app.emit", R"({"event":" "})", host_error("pluginhost: app.emit: event is required")},
      {"clipboard.read", "{}", host_error("pluginhost: clipboard.read: 当前运行环境没有原生剪贴板（仅桌面端可用）")},
      {"browser_instances_list", "{}",
       host_error(
           R"(pluginhost: capability not granted ("browser.instances.list") for callID "browser_instances_list")")},
  };
  for (const Case& c : cases) {
    const std::string got = ask(c.call, c.req);
    boost::system::error_code ec;
    const json::value v = json::parse(got, ec);
    EXPECT_EQ(ec ? json::value(got) : v, json::parse(c.want)) << c.call << " " << c.req << " -> " << got;
  }
  // A page of the registry lists the running services' callables.
  const json::value page = json::parse(ask("registry.query", R"({"service":"pluginhost","limit":1})"));
  ASSERT_TRUE(page.at("Items").is_array()) << page;
  EXPECT_EQ(page.at("Items").as_array().size(), 1u) << page;
  EXPECT_EQ(page.at("Items").at(0).at("Service"), "pluginhost") << page;
  EXPECT_EQ(page.at("NextCursor"), "1") << page;
}

// A child plug-in's file calls reach its bound project's folder and its app
// folder under its own identity, and nothing else: not through "..", a link
// or an absolute path elsewhere, not the data folder, not with "Confirm".
TEST_F(PluginHostTest, AChildPluginsFileCallsStayInItsFolders) {
  // The app lives outside the data folder (dir_), as installed apps do.
  const persist::testing::TempDir apps;
  const fs::path outer = apps.path();
  const fs::path app = outer / "notes";
  const fs::path other = outer / "other";
  fs::create_directories(app);
  fs::create_directories(other);
  std::ofstream(app / "notes.md") << "hello\n";
  std::ofstream(other / "secret.txt") << "secret\n";
  std::ofstream(dir_ / "secret.key") << "key\n";
  fs::create_directory_symlink(other, app / "out");
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"fs.read", "fs.write"}, R"({"projectId":" notes-project "})"));
  // The project the plug-in is bound to, outside the data folder too.
  const fs::path project = outer / "notes-project";
  const json::value made_project =
      Ask("workspace.create", {{"Path", outer.string()}, {"Name", "notes-project"}}, admin_);
  ASSERT_TRUE(made_project.is_object() && made_project.as_object().contains("Path")) << made_project;
  ASSERT_EQ(made_project.at("Path"), json::value(project.string())) << made_project;
  std::ofstream(project / "plan.md") << "plan\n";
  const auto ask = [&](std::string_view call, const json::object& body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + json::serialize(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  const auto refused = [](std::string_view call, std::string_view path, std::string_view why) {
    return fmt::format("pluginhost: host invoke \"{}\": {}: path {} {}", call, call, zb::Quote(path), why);
  };
  constexpr std::string_view kOutside = "is outside the plug-in's folders";
  constexpr std::string_view kData = "is inside the program's data folder";
  struct Case {
    std::string path;
    std::string want;  // the text read, or the error after "!"
  };
  const std::vector<Case> reads = {
      {(app / "notes.md").string(), "hello\n"},
      {(project / "plan.md").string(), "plan\n"},
      // Relative paths resolve against the project's folder first.
      {"plan.md", "plan\n"},
      {"../notes/notes.md", "hello\n"},
      {"../other/secret.txt", "!" + refused("filesystem.read", "../other/secret.txt", kOutside)},
      {(app / "out" / "secret.txt").string(),
       "!" + refused("filesystem.read", (app / "out" / "secret.txt").string(), kOutside)},
      {(other / "secret.txt").string(), "!" + refused("filesystem.read", (other / "secret.txt").string(), kOutside)},
      {(dir_ / "secret.key").string(), "!" + refused("filesystem.read", (dir_ / "secret.key").string(), kData)},
  };
  for (const Case& c : reads) {
    const json::value got = ask("project.read_file", {{"Path", c.path}, {"Confirm", true}});
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got, json::value({{"hostError", c.want.substr(1)}})) << c.path;
    } else {
      EXPECT_EQ(got.is_object() && got.as_object().contains("Content") ? got.at("Content") : got, json::value(c.want))
          << c.path;
    }
  }
  // A write lands inside; Confirm takes none of them outside.
  EXPECT_EQ(ask("project.write_file", {{"Path", (app / "made.txt").string()}, {"Content", "made"}}), json::parse("{}"));
  std::ifstream made(app / "made.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "made");
  const std::string planted = (app / "out" / "planted.txt").string();
  EXPECT_EQ(ask("project.write_file", {{"Path", planted}, {"Content", "x"}, {"confirm", true}}),
            json::value({{"hostError", refused("filesystem.write", planted, kOutside)}}));
  EXPECT_FALSE(fs::exists(other / "planted.txt"));
}

// A child plug-in granted only the web capability fetches and saves as
// itself: it reaches no page on this machine and writes no file outside
// its own folders, whatever the request says.
TEST_F(PluginHostTest, AChildPluginsWebCallsReachNoLocalPageAndNoOuterFile) {
  const persist::testing::TempDir apps;
  const fs::path app = fs::path(apps.path()) / "fetcher";
  const fs::path home = fs::path(apps.path()) / "home";
  fs::create_directories(app);
  fs::create_directories(home);
  util::testing::HttpServer page([](const util::testing::Received&) {
    return util::testing::Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<p>secret</p>"};
  });
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"web.search"}));
  const auto ask = [&](std::string_view call, const json::object& body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + json::serialize(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  const std::string refused = "refused to reach local address 127.0.0.1";
  const std::string fetched = ask("websearch.fetch", {{"URL", page.URL() + "/"}});
  EXPECT_NE(fetched.find(refused), std::string::npos) << fetched;
  EXPECT_EQ(fetched.find("secret"), std::string::npos) << fetched;
  const fs::path profile = home / ".profile";
  const std::string saved = ask("websearch.download", {{"URL", page.URL() + "/"}, {"SavePath", profile.string()}});
  EXPECT_NE(saved.find("is outside the project"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(page.Requests().empty());
}

// A child plug-in generates an image through the active media account, a
// loopback provider standing in; the file lands in its app's media folder,
// a second one beside it, and the key never reaches the plug-in.
TEST_F(PluginHostTest, AChildPluginGeneratesMediaIntoItsAppFolder) {
  actorset::InstallMediaGenerators();
  const std::string image_bytes = "\x89PNG\r\n\x1a\nfake-image";
  util::testing::HttpServer provider([&](const util::testing::Received& r) {
    if (r.target == "/images/generations") {
      return util::testing::Reply{.body = R"({"data":[{"b64_json":")" + zb::Base64Encode(image_bytes) + R"("}]})"};
    }
    return util::testing::Reply{.status = 404, .body = "{}"};
  });
  const persist::testing::TempDir apps;
  const fs::path app = fs::path(apps.path()) / "painter";
  ASSERT_NO_FATAL_FAILURE(RunReverseAppIn(app, {"image.gen", "video.gen"}));
  const json::value account = Ask("media.create_account",
                                  {{"Kind", "image"},
                                   {"Name", "loopback"},
                                   {"Provider", "acme"},
                                   {"APIKey", "sk-secret"},
                                   {"BaseURL", provider.URL()}},
                                  admin_);
  ASSERT_TRUE(account.is_object() && account.as_object().contains("Account")) << account;
  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return Reply(Invoke("reverse", "ask_with", payload));
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    const std::string got = ask("image.generate", R"({"Prompt":"a cat","AspectRatio":"16:9","Size":"64x64"})");
    EXPECT_EQ(got.find("sk-secret"), std::string::npos) << got;
    boost::system::error_code ec;
    const json::value v = json::parse(got, ec);
    ASSERT_FALSE(ec) << got;
    ASSERT_TRUE(v.is_object() && v.as_object().contains("Path")) << got;
    EXPECT_EQ(v.at("Provider"), "acme") << got;
    EXPECT_EQ(v.at("SizeBytes"), static_cast<std::int64_t>(image_bytes.size())) << got;
    const std::string path(v.at("Path").as_string());
    EXPECT_TRUE(path.starts_with("media/image-")) << path;
    std::ifstream in(app / path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image_bytes) << path;
    paths.push_back(path);
  }
  EXPECT_NE(paths[0], paths[1]);
  ASSERT_EQ(provider.Requests().size(), 2u);
  EXPECT_EQ(provider.Requests()[0].Header("Authorization"), "Bearer sk-secret");
  // The generic endpoint gets the size of the aspect ratio, not the request's.
  EXPECT_NE(provider.Requests()[0].body.find("1536x1024"), std::string::npos) << provider.Requests()[0].body;
  const auto host_error = [](std::string text) {
    return R"({"hostError":)" + json::serialize(json::value(text)) + "}";
  };
  EXPECT_EQ(json::parse(ask("image.generate", R"({"Prompt":" "})")),
            json::parse(host_error("pluginhost: image.generate: Prompt is required")));
  EXPECT_EQ(
      json::parse(ask("video.generate", R"({"Prompt":"waves","ReferenceVideos":["aGVsbG8="]})")),
      json::parse(host_error("pluginhost: video.generate: ReferenceVideos: \"aGVsbG8=\" must be an http(s) URL")));
  EXPECT_EQ(provider.Requests().size(), 2u);
}

// A child plug-in registered as an app emits through the real app manager:
// a declared event is audited and comes back to the plug-ins listening for
// app events (the sender itself here) with the plug-in as its sender; an
// undeclared one is refused with the app manager's reason.
TEST_F(PluginHostTest, AChildPluginsEventGoesThroughTheAppManagerToItsListeners) {
  opener_.reset();
  Start();
  domain::PluginArtifactLoadReq req = Stored("reverse");
  AddCallables(req, {"ask_with", "heard"});
  req.Manifest.Permissions = {"app.emit"};
  req.Manifest.Listens = {"app_event"};
  domain::AppEventDescriptor tick;
  tick.ID = "tick";
  tick.PayloadSchema = "Tick";
  req.Manifest.Events = {tick};
  const fs::path artifact = dir_ / "artifacts" / "reverse";
  fs::copy_file(std::string(QN_TEST_PLUGIN_DIR) + "/reverse", artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  std::ifstream in(artifact, std::ios::binary);
  req.ArtifactHash = Sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
  const json::object load = AsObject(req);
  ASSERT_EQ(Ask(kCallArtifactLoad, load, admin_).at("Status").at("State"), "active");
  // As a local install does: the registry registers the app over the
  // artifact the host already runs.
  const json::value registered = Ask("appmanager.register",
                                     {{"Manifest", load.at("Manifest")},
                                      {"Abi", load.at("Abi")},
                                      {"ArtifactPath", artifact.string()},
                                      {"ArtifactHash", req.ArtifactHash},
                                      {"EntryModule", "main.gen.go"},
                                      {"Modules", json::object{{"main.gen.go", "package main"}}}},
                                     admin_);
  ASSERT_TRUE(registered.is_object() && registered.as_object().contains("State")) << registered;
  ASSERT_EQ(registered.at("State"), "running") << registered;

  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  EXPECT_EQ(ask("app.emit", R"({"event":"tick","payload":{"n":1}})"), json::parse(R"({"Accepted":true})"));
  EXPECT_EQ(
      ask("app.emit", R"({"event":"tock"})"),
      json::value({{"hostError", R"(pluginhost: app.emit: appmanager: event "tock" not declared by app "reverse")"}}));

  // The event comes back as the app manager published it, once.
  json::value heard;
  for (int i = 0; i < 1000; ++i) {
    heard = json::parse(Reply(Invoke("reverse", "heard", "null")));
    if (heard.is_array() && !heard.as_array().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(heard.is_array() && heard.as_array().size() == 1) << heard;
  const json::value& msg = heard.at(0);
  EXPECT_EQ(msg.at("Id"), "reverse") << msg;
  EXPECT_EQ(msg.at("Event"), "tick") << msg;
  EXPECT_EQ(msg.at("Sender"), "reverse") << msg;
  EXPECT_EQ(*zb::Base64Decode(std::string(msg.at("Payload").as_string())), R"({"n":1})") << msg;

  // Both attempts are in the app's audit, newest first, after its
  // registration.
  const json::value audit = Ask("appmanager.audit", {{"AppId", "reverse"}}, admin_);
  ASSERT_TRUE(audit.is_object() && audit.at("Records").is_array()) << audit;
  std::vector<std::pair<std::string, bool>> seen;
  for (const json::value& r : audit.at("Records").as_array()) {
    seen.emplace_back(std::string(r.at("Callable").as_string()), r.at("Allowed").as_bool());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"plugin_emit:tock", false}, {"plugin_emit:tick", true}, {"register", true}}));
}

// A child plug-in reads the cookies of an independent browser of the real
// browser manager, run by Chromium as the program runs it without a window:
// the instance is offered, its cookies come back for a domain named in any
// case and with or without the dot, and the shared and app profiles stay
// closed.
TEST_F(PluginHostTest, AChildPluginReadsTheCookiesOfARealIndependentBrowser) {
  chromium::Options browsers;
  browsers.data_dir = dir_.string();
  browsers.force_headless = true;
  browserinstance::SetWindowOperator(std::make_shared<chromium::Operator>(std::move(browsers)));
  struct OperatorReset {
    ~OperatorReset() { browserinstance::SetWindowOperator(nullptr); }
  } reset;
  util::testing::HttpServer site([](const util::testing::Received&) {
    return util::testing::Reply{.headers = {{"Content-Type", "text/html"}},
                                .body = "<html><head><title>Shop</title></head><body>shop</body></html>"};
  });
  const persist::testing::TempDir apps;
  ASSERT_NO_FATAL_FAILURE(
      RunReverseAppIn(fs::path(apps.path()) / "cookies", {"browser.instances.list", "browser.cookies.read"}));
  const json::value created = Ask("browsermanager.create", {{"Name", "shop"}, {"URL", site.URL()}}, admin_);
  ASSERT_TRUE(created.is_object() && created.as_object().contains("Instance")) << created;
  const std::string id(created.at("Instance").at("Config").at("Id").as_string());
  const auto cookie = [](std::string name, std::string domain) {
    return json::object{
        {"Name", name}, {"Value", "v-" + name}, {"Domain", domain}, {"Path", "/"}, {"Expires", 4102444800}};
  };
  // The browser starts in the background after the answer; the import
  // waits for it.
  json::value imported;
  for (int i = 0; i < 300; ++i) {
    runtime::testing::gwt::RawResponse r =
        Call("browsermanager.import_cookies",
             json::serialize(
                 json::object{{"Id", id},
                              {"Cookies", json::object{{".example.com", json::array{cookie("sid", ".example.com")}},
                                                       {"other.org", json::array{cookie("tok", "other.org")}}}}}),
             admin_);
    imported = json::parse(r.body);
    if (r.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(imported.is_object() && !imported.as_object().contains("error")) << imported;

  const auto ask = [&](std::string_view call, std::string_view body) {
    const std::string payload = R"({"call":")" + std::string(call) + R"(","req":)" + std::string(body) + "}";
    return json::parse(Reply(Invoke("reverse", "ask_with", payload)));
  };
  const json::value listed = ask("browser_instances_list", "{}");
  ASSERT_TRUE(listed.is_object() && listed.at("Items").is_array()) << listed;
  ASSERT_EQ(listed.at("Items").as_array().size(), 1u) << listed;
  EXPECT_EQ(listed.at("Items").at(0).at("Id"), json::value(id)) << listed;
  EXPECT_EQ(listed.at("Items").at(0).at("Name"), "shop") << listed;

  for (const char* domain : {" .Example.COM ", "example.com"}) {
    const json::value got =
        ask("browser.cookies_export", json::serialize(json::object{{"Id", id}, {"Domain", domain}}));
    ASSERT_TRUE(got.is_object() && got.as_object().contains("Cookies")) << domain << ": " << got;
    std::vector<std::string> names;
    for (const auto& [host, list] : got.at("Cookies").as_object()) {
      for (const json::value& c : list.as_array()) names.push_back(std::string(c.at("Name").as_string()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"sid"}) << domain << ": " << got;
  }
  EXPECT_EQ(
      ask("browser.cookies_export", R"({"Id":"global"})"),
      json::value({{"hostError", R"(pluginhost: browser.cookies_export: "global" is the shared host browser profile; )"
                                 R"(only independent instances are readable via browser.cookies.read)"}}));
  EXPECT_EQ(ask("browser.cookies_export", R"({"Id":"app-notes"})"),
            json::value({{"hostError", R"(pluginhost: browser.cookies_export: "app-notes" is an app panel profile; )"
                                       R"(only independent instances are readable via browser.cookies.read)"}}));
}

}  // namespace
}  // namespace quillnest::pluginhost
