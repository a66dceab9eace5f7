// Tests of the native build with a stand-in for the toolchain: modes,
// staging, names, content-addressed publishing, output truncation and the
// contract check.
#include "pkg/pluginhost/native_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/pluginhost/validate.h"

namespace quillnest::pluginhost {
namespace {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

// Runs each build against a fresh temporary project, with a lambda in place of the Go toolchain.
// The lambda records the folder, environment and file list it was given, then writes `artifact_`
// to the requested output path. A test therefore sets `artifact_`, `output_` or `fail_` first,
// builds, and then reads the `seen_` members, which describe the latest build only. The lambda
// captures the fixture, so its options must not outlive the test. The last two tests need no
// project: they check the naming and go.mod functions on strings alone.
class NativeBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and `pattern` names
    // the real folder only after the call.
    std::string pattern = (fs::temp_directory_path() / "qn-native-build-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    src_ = root_ / "app";
    fs::create_directories(src_ / "sub");
    std::ofstream(src_ / "go.mod") << "module example/app\n\nreplace example/sdk => ./sdk\n";
    std::ofstream(src_ / "main.gen.go") << "package main\n";
    std::ofstream(src_ / "sub" / "x.go") << "package sub\n";
    // Bears the shim's file name on purpose, so that a build that wrote its shim into the project
    // would show as changed content here.
    std::ofstream(src_ / "main_cgo.gen.go") << "package main // the project's own\n";
    // Neither a module file nor a Go source, so a staged copy must leave it out.
    std::ofstream(src_ / "big.bin") << std::string(1000, 'b');
    std::ofstream(src_ / "app.manifest.json")
        << R"({"Id":"notes","Name":"Notes","Version":"1.0.0","Runtime":"native","Namespace":"notes"})";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Name, version, target and entry module stay empty, so a test that sets none of them runs on
  // the defaults; the empty `stage` selects the real staging step.
  NativeBuildOptions Options(std::string mode = "") {
    NativeBuildOptions o;
    o.id = "notes";
    o.source_root = src_.string();
    // Does not exist until a build makes it, which lets the refusal test see how far a build got.
    o.out_dir = (src_ / ".vadaduvaz" / "build").string();
    o.mode = std::move(mode);
    o.build = [this](const std::string& dir, const std::string& out, const std::vector<std::string>& env) {
      seen_dir_ = dir;
      seen_env_ = env;
      seen_files_.clear();
      // Listed while the build runs, because a staged folder is gone once the build returns.
      // Folders are entries too: "sub" appears beside "sub/x.go".
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        seen_files_.push_back(fs::relative(e.path(), dir).string());
      }
      // Written even when `fail_` is set, so a failed build has left output that must not end up
      // published. The temporary stream closes at the end of this statement, so the bytes are on
      // disk before the step returns.
      std::ofstream(out) << artifact_;
      return BuildRun{output_, fail_ ? zb::Status(zb::Fail(std::string("exit status 1"))) : zb::Status{}};
    };
    return o;
  }
  bool HasEnv(const std::string& kv) const {
    return std::find(seen_env_.begin(), seen_env_.end(), kv) != seen_env_.end();
  }
  std::vector<std::string> OutFiles() const {
    std::vector<std::string> out;
    // The iterator throws when the folder is missing, so call this only after a build that got
    // past the option checks. Its order is unspecified; callers look only at the count.
    for (const auto& e : fs::directory_iterator(src_ / ".vadaduvaz" / "build")) {
      // The toolchain's own output and its lock stay hidden beside them.
      if (!e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path root_;
  fs::path src_;
  std::string artifact_ = "ELF artifact";
  std::string output_;
  bool fail_ = false;
  std::string seen_dir_;
  std::vector<std::string> seen_env_;
  std::vector<std::string> seen_files_;
};

TEST_F(NativeBuildTest, AnEmptyModeBuildsAnExecutableInThePlaceWithCgoOff) {
  zb::Result<BuiltArtifact> built = BuildNativeArtifact(Options());
  ASSERT_TRUE(built) << built.error().Text();
  // An executable is built in the project folder itself, without a staged copy.
  EXPECT_EQ(seen_dir_, src_.string());
  EXPECT_TRUE(HasEnv("CGO_ENABLED=0"));
  EXPECT_TRUE(HasEnv("GOWORK=off"));
  EXPECT_TRUE(HasEnv("GOFLAGS=-mod=mod"));
  // The id stands in for the empty name, and no version appears because none was given and no
  // manifest is read here. The file name carries the first 16 of the digest's 64 characters.
  EXPECT_EQ(fs::path(built->path).filename().string(), "plugin-notes-" + built->digest.substr(0, 16) + ".exe");
  EXPECT_EQ(built->digest.size(), 64u);
}

TEST_F(NativeBuildTest, InProcessBuildsASharedLibraryFromAStagedCopyWithTheShim) {
  zb::Result<BuiltArtifact> built = BuildNativeArtifact(Options("inprocess"));
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_NE(seen_dir_, src_.string());
  EXPECT_TRUE(fs::path(seen_dir_).filename().string().starts_with("plugin-release-shim-"));
  // The staged copy existed during the build, as the recorded file list shows, and is removed
  // before the build returns.
  EXPECT_FALSE(fs::exists(seen_dir_));
  EXPECT_TRUE(HasEnv("CGO_ENABLED=1"));
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(seen_files_.begin(), seen_files_.end());
  EXPECT_EQ(seen_files_, (std::vector<std::string>{"go.mod", "main.gen.go", "main_cgo.gen.go", "sub", "sub/x.go"}));
  EXPECT_TRUE(built->path.ends_with(".so"));
  // The project's own files are untouched.
  std::ifstream own(src_ / "main_cgo.gen.go");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "package main // the project's own\n");
}

TEST_F(NativeBuildTest, IdenticalBuildsPublishOneFile) {
  zb::Result<BuiltArtifact> a = BuildNativeArtifact(Options());
  zb::Result<BuiltArtifact> b = BuildNativeArtifact(Options());
  ASSERT_TRUE(a && b);
  // Equal bytes give an equal digest and so an equal name; the second build adds no file.
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(OutFiles().size(), 1u);
  // New bytes with the same options give a new name, and the earlier artifact stays beside it.
  artifact_ = "another artifact";
  zb::Result<BuiltArtifact> c = BuildNativeArtifact(Options());
  ASSERT_TRUE(c);
  EXPECT_NE(c->path, a->path);
  EXPECT_EQ(OutFiles().size(), 2u);
}

TEST_F(NativeBuildTest, AFailedToolchainKeepsTheFirst512BytesOfItsOutput) {
  fail_ = true;
  // 602 bytes in all. The expected text has 512 e's and no newline, so the output is trimmed
  // before it is cut; cut first, the leading newline would use up one of the 512 bytes.
  output_ = "\n" + std::string(600, 'e') + "\n";
  zb::Result<BuiltArtifact> built = BuildNativeArtifact(Options());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "native build failed: " + std::string(512, 'e') + "...(truncated)");
  EXPECT_TRUE(OutFiles().empty());
  // Blank output trims to nothing, and the message falls back to the status text.
  output_ = "  ";
  EXPECT_EQ(BuildNativeArtifact(Options()).error().Text(), "native build failed: exit status 1");
}

TEST_F(NativeBuildTest, RefusesBadOptionsBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void(NativeBuildOptions&)> change;
    std::string want;
  };
  // Differs from the host whichever system runs the test.
  const std::string other_os = kHostOS == "windows" ? "linux" : "windows";
  const std::vector<Case> cases = {
      {"mode case", [](NativeBuildOptions& o) { o.mode = "InProcess"; },
       R"(native build mode "InProcess" must be "subprocess" or "inprocess")"},
      {"os", [&](NativeBuildOptions& o) { o.target_os = other_os; },
       fmt::format("native build target {}/{} cannot run on host {}/{}; cross-compilation is not supported", other_os,
                   kHostArch, kHostOS, kHostArch)},
      {"relative out", [](NativeBuildOptions& o) { o.out_dir = "build"; }, "native build out dir must be absolute"},
      {"relative root", [](NativeBuildOptions& o) { o.source_root = "app"; },
       "native build source root must be absolute"},
      {"missing root", [this](NativeBuildOptions& o) { o.source_root = (root_ / "nope").string(); },
       "native build source root not found: " + (root_ / "nope").string()},
      {"entry", [](NativeBuildOptions& o) { o.entry_module = "missing.go"; },
       "native build entry module \"missing.go\": stat " + (src_ / "missing.go").string() +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils one field of otherwise good options, so the error can come from that field
    // alone.
    NativeBuildOptions o = Options();
    c.change(o);
    zb::Result<BuiltArtifact> built = BuildNativeArtifact(o);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Text(), c.want);
    // The output folder is made only once the options are sound.
    if (c.name != "entry") {
      // All cases share one project, so a folder left by one would fail this check in those after
      // it. The entry case, which is exempt, must therefore stay last.
      EXPECT_FALSE(fs::exists(src_ / ".vadaduvaz"));
    }
  }
  NativeBuildOptions blank = Options();
  // An entry module of spaces is not looked up as a file name, unlike "missing.go" above.
  blank.entry_module = "   ";
  EXPECT_TRUE(BuildNativeArtifact(blank));
}

TEST_F(NativeBuildTest, CompileChecksTheContractAndKeepsTheArtifactOnAMismatch) {
  const std::string manifest = (src_ / "app.manifest.json").string();
  // An empty expected digest means that no hash is compared.
  auto [ok, st] = CompileFromProject(manifest, "", Options());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(ok.Success);
  // The version comes from the manifest, as the options leave it empty.
  EXPECT_TRUE(fs::path(ok.ArtifactPath).filename().string().starts_with("plugin-notes-1.0.0-"));
  auto [bad, bad_st] = CompileFromProject(manifest, std::string(64, '0'), Options());
  ASSERT_FALSE(bad_st);
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Diagnostic, "native artifact hash mismatch");
  // A mismatch still reports the hash and path of what was built; the failed toolchain run below
  // reports an empty path.
  EXPECT_EQ(bad.ArtifactHash, ok.ArtifactHash);
  EXPECT_TRUE(fs::exists(bad.ArtifactPath));
  fail_ = true;
  auto [failed, failed_st] = CompileFromProject(manifest, "", Options());
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Diagnostic, "native build failed: exit status 1");
  EXPECT_TRUE(failed.ArtifactPath.empty());
}

TEST(NativeBuildNamesTest, SlugsNamesAndVersions) {
  // The space and the "!" each become "-", giving "my-plugin-", and the separator before the
  // version makes the second hyphen. The version is trimmed and its "/" replaced, while "." and
  // "+" stay.
  EXPECT_EQ(ArtifactStem("My Plugin!", "", " 1.2.0+build/7 "), "plugin-my-plugin--1.2.0+build-7");
  // Without a name the id is used, lowercased and with "_" turned into "-"; without a version
  // there is no trailing hyphen.
  EXPECT_EQ(ArtifactStem("", "Abc_1", ""), "plugin-abc-1");
  EXPECT_EQ(ArtifactStem("", "", ""), "plugin-app");
  EXPECT_EQ(PluginArtifactSweepPrefix("My Plugin!"), "plugin-my-plugin--");
  // An empty name gives no prefix rather than the "app" fallback. Every string starts with "", so
  // a caller must test for it before matching files.
  EXPECT_EQ(PluginArtifactSweepPrefix(""), "");
}

TEST(NativeBuildNamesTest, PointsRelativeReplacesAtTheProject) {
  const std::string in =
      "module example/app\r\n"
      "replace example/sdk => ./vendor-sdk\r\n"
      "replace (\n"
      "\texample/sdk => ../sdk\n"
      ")\n"
      "replace example/sdk v1.0.0 => ./x\n"
      "replace example/other => example/fork v1.2.0\n";
  // "./vendor-sdk" and "../sdk" resolve against the root to /work/app/vendor-sdk and /work/sdk. A
  // rewritten line ends in a bare newline, while the untouched module line keeps its "\r\n". A
  // left side with a version, and a target that is a module rather than a path, pass through
  // unchanged.
  const std::string want =
      "module example/app\r\n"
      "replace example/sdk => /work/app/vendor-sdk\n"
      "replace (\n"
      "\texample/sdk => /work/sdk\n"
      ")\n"
      "replace example/sdk v1.0.0 => ./x\n"
      "replace example/other => example/fork v1.2.0\n";
  EXPECT_EQ(RewriteRelativeReplaces(in, "/work/app"), want);
}

}  // namespace
}  // namespace quillnest::pluginhost
