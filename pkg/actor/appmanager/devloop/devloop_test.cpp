// The developer calls in a booted container with the real project actor
// over a temporary project folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/appmanager/devloop/devloop.h"
#include "pkg/actor/appmanager/impl.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/appmanager/testing/harness.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/codegen/vendor/vendor.h"
#include "pkg/domain/gen/appmanager_dev.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager {
namespace {

using namespace harness;

constexpr std::string_view kProjectID = "0000000000000000000000000000d0d0";

std::function<wa::ActorPtr()> RealProject(const persist::testing::TempDir& dir, std::string project_dir) {
  const quillnest::project::Options o =
      quillnest::project::boot::FolderOptions(std::filesystem::path(std::string(dir / "pstore")));
  return [o, project_dir]() -> wa::ActorPtr {
    auto a = std::make_shared<wt::ScriptedActor>("holder", std::make_shared<wt::Journal>());
    auto made = std::make_shared<std::weak_ptr<quillnest::project::Actor>>();
    a->on_init = [o, project_dir, made](const wa::ContextPtr& ctx) {
      return quillnest::project::boot::SpawnProject(ctx, project_dir, o, kProjectID, made);
    };
    return a;
  };
}

Registry::Setup WithProject(const persist::testing::TempDir& dir) {
  Registry::Setup s;
  s.planner = true;
  s.services.emplace_back("projects", RealProject(dir, dir / "project"));
  return s;
}

domain::AppManagerSdkVendorResp Vendor(Registry& r, std::string project, std::string app_dir) {
  domain::AppManagerSdkVendorReq req;
  req.ProjectID = std::move(project);
  req.AppDir = std::move(app_dir);
  auto [got, err] = r.Call<domain::AppManagerSdkVendorResp>(devloop::kCallSdkVendor, req);
  EXPECT_EQ(err, "");  // failures travel in the reply
  return got;
}

domain::AppManagerDevGenerateResp Generate(Registry& r, std::string app_dir, bool tmpl) {
  domain::AppManagerDevGenerateReq req;
  req.ProjectID = std::string(kProjectID);
  req.AppDir = std::move(app_dir);
  req.Template = tmpl;
  auto [got, err] = r.Call<domain::AppManagerDevGenerateResp>(devloop::kCallDevGenerate, req);
  EXPECT_EQ(err, "");
  return got;
}

TEST(SdkVendorTest, CopiesIntoTheAppFolderAgainAndAgain) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/x");
  Registry r(dir, WithProject(dir));

  const domain::AppManagerSdkVendorResp first = Vendor(r, std::string(kProjectID), "apps/x");
  ASSERT_TRUE(first.Vendored) << first.Error;
  EXPECT_EQ(first.Path, "apps/x/vendor-sdk");
  const std::string stamp = codegen::vendor::ReadVendorStamp(dir / "project/apps/x");
  EXPECT_EQ(stamp.size(), 64u);
  persist::testing::WriteFile(dir / "project/apps/x/vendor-sdk/stray.txt", "left from an older copy");
  const domain::AppManagerSdkVendorResp second = Vendor(r, std::string(kProjectID), "apps/x");
  ASSERT_TRUE(second.Vendored) << second.Error;
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_FALSE(fs::exists(dir / "project/apps/x/vendor-sdk/stray.txt"));  // a fresh copy
}

TEST(SdkVendorTest, FailuresTravelInTheReply) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps");
  fs::create_directories(dir / "outside");
  // A link inside the project that leads out of it.
  fs::create_directory_symlink(dir / "outside", dir / "project/apps/link");
  Registry r(dir, WithProject(dir));

  struct Case {
    std::string name, project, app_dir, error;
  };
  const std::vector<Case> cases = {
      {"backslash", std::string(kProjectID), "apps\\x", "invalid AppDir: "},
      {"climbing", std::string(kProjectID), "../x", "invalid AppDir: "},
      {"not an id", "not-an-id", "apps/x", "invalid project id: "},
      {"unknown project", "0000000000000000000000000000beef", "apps/x", "project \"0000000000000000000000000000beef\" not found"},
      {"through a link", std::string(kProjectID), "apps/link/x", "invalid AppDir: \"apps/link/x\" resolves outside the development root"},
  };
  for (const Case& c : cases) {
    const domain::AppManagerSdkVendorResp got = Vendor(r, c.project, c.app_dir);
    EXPECT_FALSE(got.Vendored) << c.name;
    EXPECT_EQ(got.Path, "") << c.name;
    EXPECT_TRUE(got.Error.starts_with(c.error)) << c.name << ": " << got.Error;
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(DevGenerateTest, TemplateIsRecordedUnderItsKeyAndSurvivesTheDocument) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project/apps/t");
  Registry r(dir, WithProject(dir));

  const domain::AppManagerDevGenerateResp got = Generate(r, "apps/t", true);
  ASSERT_EQ(got.Error, "");
  EXPECT_TRUE(got.Template);
  EXPECT_FALSE(got.FreshSDK);
  ASSERT_GE(got.Files.size(), 3u);
  EXPECT_EQ(got.Files[0].Path, "apps/t/app.appdef");
  EXPECT_EQ(got.Files[0].ContentHash, "");
  EXPECT_EQ(got.Files[1].Path, "apps/t/go.mod");
  EXPECT_EQ(got.Files[1].ContentHash, "");
  for (std::size_t i = 2; i < got.Files.size(); ++i) {
    EXPECT_TRUE(got.Files[i].Path.starts_with("apps/t/")) << got.Files[i].Path;
  }
  EXPECT_EQ(got.AppDefHash.size(), 64u);
  EXPECT_TRUE(fs::exists(dir / "project/apps/t/handlers.go"));

  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  const std::string key = std::string(kProjectID) + "::apps/t";
  ASSERT_EQ(doc.GeneratedManifests.count(key), 1u) << r.Document();
  EXPECT_EQ(doc.GeneratedManifests[key].AppDefHash, got.AppDefHash);

  // Without a definition and without Template the generator's own message
  // comes back behind the call's prefix.
  fs::create_directories(dir / "project/apps/empty");
  const domain::AppManagerDevGenerateResp none = Generate(r, "apps/empty", false);
  EXPECT_TRUE(none.Error.starts_with("codegen: codegen: no .appdef found in ")) << none.Error;
  EXPECT_TRUE(none.Files.empty());
}

TEST(DevGenerateTest, TheProjectRootIsKeptUnderTheBareID) {
  persist::testing::TempDir dir;
  fs::create_directories(dir / "project");
  Registry r(dir, WithProject(dir));
  const domain::AppManagerDevGenerateResp got = Generate(r, "", true);
  ASSERT_EQ(got.Error, "");
  ASSERT_FALSE(got.Files.empty());
  EXPECT_EQ(got.Files[0].Path, "app.appdef");
  for (const auto& f : got.Files) EXPECT_EQ(f.Path.find('/'), std::string::npos) << f.Path;
  state::Document doc;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(r.Document(), doc));
  EXPECT_EQ(doc.GeneratedManifests.count(std::string(kProjectID)), 1u);
}

TEST(DevGenerateTest, KeysSetWorktreesApart) {
  EXPECT_EQ(devloop::GeneratedManifestKey("P", "apps/x", ""), "P::apps/x");
  EXPECT_EQ(devloop::GeneratedManifestKey("P", "", ""), "P");
  const std::string wt = devloop::GeneratedManifestKey("P", "apps/x", "/w/tree");
  ASSERT_EQ(wt.size(), 2 + 16 + 2 + 9);
  EXPECT_TRUE(wt.starts_with("wt"));
  EXPECT_TRUE(wt.ends_with("::P::apps/x"));
  EXPECT_EQ(wt.substr(2, 16), packages::Sha256Hex("/w/tree").substr(0, 16));
}

}  // namespace
}  // namespace quillnest::appmanager
