// The app state wing's calls through the plug-in host in the whole actor
// set: the state calls, the data folders' usage and the purge, and a
// library plug-in reaching its own state.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/pluginloader/library.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::PluginHostTest;

// The app state calls on the store of the settings, the data folders'
// usage and the purge; and a library plug-in reaching its own state.
TEST_F(PluginHostTest, KeepsAppStateAndReportsAndPurgesAppData) {
  // The document is filled before the host starts, so the grants and the load entry are there from
  // the first call on.
  PluginHostDocument doc;
  domain::PluginArtifactLoadReq req = Stored("inlib");
  const fs::path artifact = dir_ / "artifacts" / "inlib.so";
  fs::copy_file(QN_TEST_INPROC_PLUGIN, artifact, fs::copy_options::overwrite_existing);
  req.ArtifactPath = artifact.string();
  req.Abi.Isolation = "inprocess";
  req.Manifest.Permissions = {"app.state"};
  doc.ArtifactLoads["inlib"] = req;
  const fs::path data = dir_ / "apps" / "inlib" / ".vadaduvaz" / "appdata";
  fs::create_directories(data / "sub");
  std::ofstream(data / "one") << "12345";
  // Five bytes here and three in the subfolder make the total of 8 in two files expected below,
  // which holds only if the walk goes into subfolders.
  std::ofstream(data / "sub" / "two") << "123";
  doc.AppDataGrants["inlib"] = data.string();
  // This grant has neither a folder on disk nor a load entry. It covers the zero-sized item, and
  // it is the one that must survive the purge of the other plug-in.
  doc.AppDataGrants["gone"] = (dir_ / "nowhere").string();
  StartWith(doc);
  opener_.reset();
  Stop();
  Start();

  // A missing key is not an error: the value is empty and the Found field is left out.
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "a"}}, admin_), json::parse(R"({"Value":""})"));
  // Values travel as Base64, so "hi" comes back as "aGk=".
  Ask(kCallStateSet, {{"Plugin", "notes"}, {"Key", "a"}, {"Value", zb::Base64Encode("hi")}}, admin_);
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "a"}}, admin_),
            json::parse(R"({"Value":"aGk=","Found":true})"));
  EXPECT_EQ(ErrorText(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "../x"}}, admin_, 500)),
            R"(pluginhost: state key "../x" escapes the app namespace)");

  // The library's reverse call lands in its own namespace.
  zb::Result<pluginloader::Library> lib = pluginloader::Library::Open(artifact.string());
  ASSERT_TRUE(lib);
  std::int32_t (*call_host)(const char*, const char*, char*, std::int32_t) = nullptr;
  ASSERT_TRUE(lib->Symbol("TestCallHost", call_host));
  char buf[256];
  // The request names "notes", yet the value must land under "inlib", because the host replaces
  // the plug-in id in reverse calls. The result 2 is the length of the answer "{}".
  ASSERT_EQ(call_host("state.set", R"({"Plugin":"notes","Key":"mine","Value":"eA=="})", buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "{}");
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "inlib"}, {"Key", "mine"}}, admin_),
            json::parse(R"({"Value":"eA==","Found":true})"));
  // The same key under the name the library asked for must still be empty.
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "notes"}, {"Key", "mine"}}, admin_), json::parse(R"({"Value":""})"));

  json::value usage = Ask(kCallAppDataUsage, {}, admin_);
  EXPECT_EQ(usage.at("TotalBytes"), 8);
  EXPECT_EQ(usage.at("SoftLimitBytes"), 1073741824);
  ASSERT_EQ(usage.at("Items").as_array().size(), 2u);
  // Items come in ascending id order, so "gone" stands before "inlib". Its Loaded field is false
  // and therefore missing from the JSON.
  EXPECT_EQ(usage.at("Items").at(0), json::parse(R"({"PluginId":"gone","DataDir":")" + (dir_ / "nowhere").string() +
                                                 R"(","Bytes":0,"Files":0})"));
  EXPECT_EQ(usage.at("Items").at(1).at("Files"), 2);
  EXPECT_EQ(usage.at("Items").at(1).at("Loaded"), true);
  // An id without a grant gives an empty list, not an error.
  EXPECT_EQ(Ask(kCallAppDataUsage, {{"PluginId", "nobody"}}, admin_),
            json::parse(R"({"Items":[],"TotalBytes":0,"SoftLimitBytes":1073741824})"));

  EXPECT_EQ(Ask(kCallStatePurge, {{"PluginId", "inlib"}}, admin_), json::parse(R"({"Removed":true})"));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(Ask(kCallStateGet, {{"Plugin", "inlib"}, {"Key", "mine"}}, admin_), json::parse(R"({"Value":""})"));
  // The plug-in's load entry is not touched by the purge, but without a grant it is no longer
  // listed.
  EXPECT_EQ(Ask(kCallAppDataUsage, {{"PluginId", "inlib"}}, admin_).at("Items").as_array().size(), 0u);
  // A malformed id is refused by the document purge, before any folder is looked up.
  EXPECT_EQ(ErrorText(Ask(kCallStatePurge, {{"PluginId", "a/b"}}, admin_, 500)),
            R"(pluginhost: state plugin id "a/b" is not a valid app id)");
  // The grant's removal was saved.
  Stop();
  Start();
  // Only "gone" is left after the restart.
  EXPECT_EQ(Ask(kCallAppDataUsage, {}, admin_).at("Items").as_array().size(), 1u);
}

}  // namespace
}  // namespace quillnest::pluginhost
