// Finding the SDK: development checkouts, the cache and its fingerprint,
// and extraction of the archive.
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/archive/zip.h"
#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/sdk_workspace/embedded_archive.h"

namespace quillnest::codegen::sdk {
namespace {

namespace fs = std::filesystem;
using internal::ReadFile;
using internal::WriteFile;

std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  archive::ZipWriter w;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(w.Add(name, bytes).has_value());
  return w.Finish().value();
}

class SDKWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qn-sdk-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    archive_ = Zip({{"go.mod", "module example/sdk\n\ngo 1.19\n"}, {"gen/app.gen.go", "package gen\n"}});
    env_.archive = archive_;
    env_.home = [this]() -> zarvo::base::Result<std::string> { return root_ + "/home"; };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Mkdir(const std::string& rel) {
    fs::create_directories(root_ + "/" + rel);
    return root_ + "/" + rel;
  }
  std::string Cache() const { return root_ + "/home/.cache/quillnest/sdk"; }

  std::string root_;
  std::string archive_;
  SDKWorkspaceEnv env_;
};

TEST_F(SDKWorkspaceTest, ACheckoutNineLevelsUpIsFoundTenIsNot) {
  const std::string deep = Mkdir("a/b/c/d/e/f/g/h/i/j/start");  // "start" and ten ancestors below root_
  // Beside the ninth ancestor of "start" (root_/a/b): found.
  Mkdir("a/b/quillnest-plugin-sdk");
  ASSERT_TRUE(WriteFile(root_ + "/a/b/quillnest-plugin-sdk/go.mod", "module x\n").has_value());
  EXPECT_EQ(WalkUpForSDK(deep), root_ + "/a/b/quillnest-plugin-sdk");
  fs::remove_all(root_ + "/a/b/quillnest-plugin-sdk");
  // Beside the tenth (root_/a): not.
  Mkdir("a/quillnest-plugin-sdk");
  ASSERT_TRUE(WriteFile(root_ + "/a/quillnest-plugin-sdk/go.mod", "module x\n").has_value());
  EXPECT_EQ(WalkUpForSDK(deep), "");
}

TEST_F(SDKWorkspaceTest, ACheckoutWithoutGoModIsPassedOver) {
  const std::string start = Mkdir("p/q/app");
  Mkdir("p/q/quillnest-plugin-sdk");
  Mkdir("p/quillnest-plugin-sdk");
  ASSERT_TRUE(WriteFile(root_ + "/p/quillnest-plugin-sdk/go.mod", "module x\n").has_value());
  EXPECT_EQ(WalkUpForSDK(start), root_ + "/p/quillnest-plugin-sdk");
}

TEST_F(SDKWorkspaceTest, ACheckoutBesideTheWorkingFolderWinsOverAFreshCache) {
  ASSERT_TRUE(EnsureDevSDKWorkspace(Mkdir("proj"), env_).has_value());  // fills the cache
  Mkdir("work/quillnest-plugin-sdk");
  ASSERT_TRUE(WriteFile(root_ + "/work/quillnest-plugin-sdk/go.mod", "module x\n").has_value());
  env_.cwd = Mkdir("work/here");
  EXPECT_EQ(EnsureDevSDKWorkspace(root_ + "/proj", env_).value(), root_ + "/work/quillnest-plugin-sdk");
}

TEST_F(SDKWorkspaceTest, ACacheIsExtractedAgainUnlessItsFingerprintMatchesExactly) {
  const std::string fp = SDKCacheFingerprint(archive_);
  ASSERT_EQ(fp.size(), 64u);
  struct Case {
    const char* name;
    bool write_fingerprint;
    std::string fingerprint;
    bool extracted;
  };
  const std::vector<Case> cases = {
      {"missing", false, "", true},
      {"different", true, std::string(64, '0'), true},
      {"trailing newline", true, fp + "\n", true},
      {"exact", true, fp, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(Cache());
    fs::create_directories(Cache());
    ASSERT_TRUE(WriteFile(Cache() + "/go.mod", "stale\n").has_value());
    if (c.write_fingerprint) {
      ASSERT_TRUE(WriteFile(Cache() + "/sdk-zip.sha256", c.fingerprint).has_value());
    }
    ASSERT_TRUE(WriteFile(Cache() + "/extra.txt", "kept").has_value());
    auto got = EnsureDevSDKWorkspace(Mkdir("proj"), env_);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, Cache());
    EXPECT_EQ(ReadFile(Cache() + "/go.mod").value() != "stale\n", c.extracted) << c.name;
    EXPECT_EQ(ReadFile(Cache() + "/sdk-zip.sha256").value(), fp) << c.name;
    EXPECT_EQ(ReadFile(Cache() + "/extra.txt").value(), "kept") << c.name;
    EXPECT_EQ(fs::exists(Cache() + "/gen/app.gen.go"), c.extracted) << c.name;
  }
}

TEST_F(SDKWorkspaceTest, WithoutAnArchiveACacheIsUsedAsItIsOrNothingIsFound) {
  env_.archive = {};
  auto none = EnsureDevSDKWorkspace(Mkdir("proj"), env_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kErrSDKNotFound);
  fs::create_directories(Cache());
  ASSERT_TRUE(WriteFile(Cache() + "/go.mod", "module x\n").has_value());
  EXPECT_EQ(EnsureDevSDKWorkspace(root_ + "/proj", env_).value(), Cache());
}

TEST_F(SDKWorkspaceTest, TheCacheFolderFollowsXDGAndTheHomeLookupComesFirst) {
  EXPECT_EQ(UserSDKCacheDir(env_).value(), root_ + "/home/.cache/quillnest/sdk");
  env_.xdg_cache_home = root_ + "/xdg";
  EXPECT_EQ(UserSDKCacheDir(env_).value(), root_ + "/xdg/quillnest/sdk");
  env_.home = []() -> zarvo::base::Result<std::string> { return zarvo::base::Fail(std::string("no home")); };
  auto failed = EnsureDevSDKWorkspace(Mkdir("proj"), env_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "resolve SDK cache dir: no home");
}

TEST_F(SDKWorkspaceTest, AnEntryLeavingTheDestinationStopsTheExtraction) {
  const std::string evil = Zip({{"ok.txt", "1"}, {"../escaped.txt", "2"}, {"late.txt", "3"}});
  const std::string dest = Mkdir("dest");
  auto got = ExtractEmbeddedSDKBytes(evil, dest);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "illegal file path in SDK zip: ../escaped.txt");
  EXPECT_TRUE(fs::exists(dest + "/ok.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/escaped.txt"));
  EXPECT_FALSE(fs::exists(dest + "/late.txt"));
  // The failure leaves the fingerprint unwritten, so the next run retries.
  env_.archive = evil;
  EXPECT_FALSE(EnsureDevSDKWorkspace(Mkdir("proj"), env_).has_value());
  EXPECT_FALSE(fs::exists(Cache() + "/sdk-zip.sha256"));
}

TEST(EmbeddedSDKArchiveTest, HoldsTheSDKModuleAtItsRoot) {
  auto zip = archive::ZipReader::Open(EmbeddedSDKArchive());
  ASSERT_TRUE(zip.has_value());
  std::vector<std::string> names;
  std::string go_mod;
  for (const auto& e : zip->Entries()) {
    EXPECT_FALSE(e.IsDir()) << e.Name;
    EXPECT_FALSE(e.Name.starts_with(".")) << e.Name;
    names.push_back(e.Name);
    if (e.Name == "go.mod") go_mod = zip->Read(e).value();
  }
  for (const char* want :
       {"go.mod", "sdk_gen_deps.json", "gen/app.gen.go", "gen/plugin.gen.go", "LICENSE", "README.md"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(go_mod, "module " + std::string(kSDKModulePath) + "\n\ngo 1.19\n");
}

}  // namespace
}  // namespace quillnest::codegen::sdk
