// The build wing's call through the plug-in host in the whole actor set:
// the template app of a mounted project built with the Go toolchain in both
// modes, and its shared library run inside the host.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "pkg/persist/testing/test_support.h"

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

// Builds the template app of a mounted project with the Go toolchain, in
// both modes, and runs the shared library inside the host.
TEST_F(PluginHostTest, BuildsANativeAppFromItsProjectAndRunsTheLibraryInProcess) {
  // The toolchain works offline in the build folder's caches.
  ::setenv("GOCACHE", QN_GO_CACHE, 1);
  ::setenv("GOPATH", QN_GO_PATH, 1);
  ::setenv("GOPROXY", "off", 1);
  ::setenv("GOTOOLCHAIN", "local", 1);
  opener_.reset();
  Start();
  // Outside the data folder, which no project call reaches.
  const persist::testing::TempDir folder;
  const fs::path project = folder.path();
  const fs::path app = project / "apps" / "notes";
  fs::create_directories(app);
  for (const char* f : {"main.gen.go", "main_run.gen.go"}) {
    fs::copy_file(fs::path(QN_TEMPLATE_DIR) / f, app / f);
  }
  std::ofstream(app / "go.mod") << "module example.test/notes\n\ngo 1.19\n\n"
                                << "require github.com/quillnest/quillnest-plugin-sdk v0.0.0\n\n"
                                << "replace github.com/quillnest/quillnest-plugin-sdk => " << QN_SDK_DIR << "\n";
  domain::PluginArtifactLoadReq stored = Stored("notes");
  domain::AppCallableDescriptor hello;
  hello.ID = "hello";
  hello.RequestSchema = "Req";
  hello.ResponseSchema = "Resp";
  stored.Manifest.Callables.push_back(hello);
  std::ofstream(app / "app.manifest.json") << zarvo::transport::MarshalJSON(stored.Manifest).value();
  const std::string project_id = Mount(project, "proj", admin_);
  ASSERT_FALSE(project_id.empty());

  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"AppId", "notes"}}, admin_, 500)), "pluginhost: project id is required");
  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"ProjectId", "xyz"}, {"AppId", "notes"}}, admin_, 500)),
            "pluginhost: invalid project id: zarvo/identity: invalid canonical id format");
  EXPECT_EQ(ErrorText(Ask(kCallNativeBuild, {{"ProjectId", project_id}, {"AppId", "Notes"}, {"AppDir", "apps/notes"}},
                          admin_, 500)),
            R"(pluginhost: manifest id "notes" does not match requested app "Notes")");

  // A build runs the Go toolchain, which takes well over the usual wait
  // beside a sanitizer build on a loaded machine.
  constexpr int kBuildWait = 240;
  json::value exe = Ask(kCallNativeBuild, {{"ProjectId", project_id}, {"AppId", "notes"}, {"AppDir", "apps/notes"}},
                        admin_, 200, kBuildWait);
  ASSERT_EQ(exe.at("Result").at("Success"), true) << exe;
  const std::string exe_path(exe.at("Result").at("ArtifactPath").as_string());
  EXPECT_TRUE(exe_path.starts_with((app / ".vadaduvaz" / "build" / "plugin-plugin-notes-1.0.0-").string())) << exe_path;
  EXPECT_TRUE(exe_path.ends_with(".exe"));
  EXPECT_NE(fs::status(exe_path).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(exe.at("Abi"), json::parse(R"({"Name":"zarvo-plugin","Version":1,"Encoding":"binarycodec-v1",)"
                                       R"("InvokeSymbol":"PluginInvoke","ContractVersion":"1","Isolation":)"
                                       R"("subprocess","TrustClass":"first_party","Signer":"quillnest.first-party"})"));

  // The project's root given by the caller; a trailing slash is dropped.
  json::value lib = Ask(kCallNativeBuild,
                        {{"ProjectId", project_id},
                         {"AppId", "notes"},
                         {"AppDir", "apps/notes"},
                         {"SourceRoot", project.string() + "/"},
                         {"Mode", "inprocess"}},
                        admin_, 200, kBuildWait);
  ASSERT_EQ(lib.at("Result").at("Success"), true) << lib;
  EXPECT_EQ(lib.at("ManifestPath").as_string(), (app / "app.manifest.json").string());
  EXPECT_EQ(lib.at("Abi").at("Isolation"), "inprocess");
  const std::string so_path(lib.at("Result").at("ArtifactPath").as_string());
  EXPECT_TRUE(so_path.ends_with(".so"));

  // The library loads in process and answers its callables.
  domain::PluginArtifactLoadReq load = stored;
  load.ArtifactPath = so_path;
  load.ArtifactHash = std::string(lib.at("Result").at("ArtifactHash").as_string());
  json::object body = AsObject(load);
  body["Abi"] = lib.at("Abi");
  EXPECT_EQ(Ask(kCallArtifactLoad, body, admin_).at("Status").at("State"), "active");
  EXPECT_EQ(Reply(Invoke("notes", "hello", "null")), R"("hello from notes")");
  EXPECT_EQ(Reply(Invoke("notes", "echo", R"({"a":[1,2]})")), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace quillnest::pluginhost
