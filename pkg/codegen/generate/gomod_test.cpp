// The module file's edits, case by case.
#include "pkg/codegen/generate/gomod.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

namespace quillnest::codegen::generate {
namespace {

namespace fs = std::filesystem;
using internal::ReadFile;

const std::string kSDK(sdk::kSDKModulePath);
// A string_view has no + to join it with the text pieces around it, so the module paths are held
// as std::string for building the expected texts.
const std::string kZ(kZarvoModulePath);

// Gives each test a new directory of its own, so fixed names such as go.mod and app/ cannot meet
// those of another test or of a parallel run.
class GoModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qn-gomod-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, which is why the template is a mutable local
    // string; dir_ takes the name only once the directory exists.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent folders, so one call can lay down a path such as repo/.git/HEAD. A
  // failed ASSERT here leaves only this helper: the test is marked failed but runs on.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    ASSERT_TRUE(internal::WriteFile(dir_ + "/" + rel, text).has_value());
  }
  std::string dir_;
};

// The seven lines are module, empty, go, empty, require, empty, replace. The text ends without a
// newline, and the comparison is exact, so an added one would fail here.
TEST_F(GoModTest, AProjectWithoutGoModGetsTheSevenLines) {
  auto got = EnsureGoModContent(dir_ + "/go.mod", "app.notes", "1.19", "./vendor-sdk", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->text,
            "module app.notes\n\ngo 1.19\n\nrequire " + kSDK + " v0.0.0\n\nreplace " + kSDK + " => ./vendor-sdk");
  auto with_z = EnsureGoModContent(dir_ + "/go.mod", "app.notes", "1.19", "./vendor-sdk", "../zarvo");
  // In a new file the second replace follows directly on the first, without the empty line that
  // EnsureReplaceDirective puts before a line it appends.
  EXPECT_TRUE(with_z->text.ends_with("./vendor-sdk\nreplace " + kZ + " => ../zarvo"));
}

TEST_F(GoModTest, AnExistingGoModIsRepairedLineByLine) {
  struct Case {
    const char* name;
    std::string module;
    std::string before;
    std::string after;
  };
  const std::string req = "require " + kSDK + " v0.0.0";
  const std::string rep = "replace " + kSDK + " => ./vendor-sdk";
  // Rows compare whole texts, so they also pin whether a final newline survives. A requirement
  // inside a "require ( )" block does not count, hence the single line added at the end; removing
  // the script library's line from such a block leaves the empty block standing. A go line with a
  // trailing comment is kept, and a plain one goes in above it.
  const std::vector<Case> cases = {
      {"scaffold form: go raised, rest kept", "app.x", "module MyApp\n\ngo 1.18\n\n" + req + "\n\n" + rep + "\n",
       "module MyApp\n\ngo 1.19\n\n" + req + "\n\n" + rep + "\n"},
      {"higher go kept", "app.x", "module m\n\ngo 1.22.1\n\n" + req + "\n" + rep,
       "module m\n\ngo 1.22.1\n\n" + req + "\n" + rep},
      {"template module takes the app id", "app.x", "module app.default\n\ngo 1.19\n" + req + "\n" + rep,
       "module app.x\n\ngo 1.19\n" + req + "\n" + rep},
      {"template app keeps its id", "app.default", "module app.default\n\ngo 1.19\n" + req + "\n" + rep,
       "module app.default\n\ngo 1.19\n" + req + "\n" + rep},
      {"empty module name filled", "app.x", "module\n\ngo 1.19\n" + req + "\n" + rep,
       "module app.x\n\ngo 1.19\n" + req + "\n" + rep},
      {"commented go line passed over", "app.x", "module m\ngo 1.30 // pinned\n" + req + "\n" + rep,
       "module m\n\ngo 1.19\ngo 1.30 // pinned\n" + req + "\n" + rep},
      {"go inserted after the empty line", "app.x", "module m\n\n" + req + "\n" + rep,
       "module m\n\ngo 1.19\n" + req + "\n" + rep},
      {"no module line", "app.x", "go 1.19\n" + req + "\n" + rep, "module app.x\n\ngo 1.19\n" + req + "\n" + rep},
      {"replace elsewhere rewritten", "app.x", "module m\n\ngo 1.19\n" + req + "\nreplace " + kSDK + " => ../sdk\n",
       "module m\n\ngo 1.19\n" + req + "\nreplace " + kSDK + " => ./sdk-here\n"},
      {"block requirement gets a single line", "app.x",
       "module m\n\ngo 1.19\n\nrequire (\n\t" + kSDK + " v0.0.0\n)\n" + rep,
       "module m\n\ngo 1.19\n\nrequire (\n\t" + kSDK + " v0.0.0\n)\n" + rep + "\n" + req},
      {"script library lines removed", "app.x",
       "module m\n\ngo 1.19\n" + req + "\nrequire " + kZ + " v0.0.0\nrequire (\n\t" + kZ + " v1.0.0\n)\n" + rep +
           "\nreplace " + kZ + " => ../zarvo",
       "module m\n\ngo 1.19\n" + req + "\nrequire (\n)\n" + rep},
  };
  for (const Case& c : cases) {
    Put("go.mod", c.before);
    // One row passes a different folder, which shows that the rewritten target comes from the
    // argument. The std::string makes this a comparison of characters, not of pointers.
    const std::string sdk_rel = c.name == std::string("replace elsewhere rewritten") ? "./sdk-here" : "./vendor-sdk";
    auto got = EnsureGoModContent(dir_ + "/go.mod", c.module, "1.19", sdk_rel, "");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->text, c.after) << c.name;
    // Rows whose before and after are equal thereby also check that an untouched file is reported
    // as unchanged.
    EXPECT_EQ(got->changed, c.before != c.after) << c.name;
  }
}

TEST_F(GoModTest, VersionsCompareByNumbers) {
  // "1.9" sorts below "1.27" because 9 is less than 27, where a text comparison would say the
  // opposite. EXPECT_EQ pins exactly -1, 0 and 1, which is tighter than the sign the header
  // promises.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.27", "1.27.0", 0}, {"1.9", "1.27", -1}, {"1.19.8", "1.19", 1}, {"1.x", "1.0", 0}, {"2", "1.99.99", 1}};
  for (const auto& [a, b, want] : cases) EXPECT_EQ(CompareGoVersion(a, b), want) << a << " vs " << b;
  EXPECT_EQ(PortableRelPath(dir_ + "/app", dir_ + "/app/vendor-sdk"), "./vendor-sdk");
  // The relative path is "..", which begins with neither "./" nor "../", so it gains the prefix
  // and becomes "./..".
  EXPECT_EQ(PortableRelPath(dir_ + "/app", dir_), "./..");
  EXPECT_EQ(PortableRelPath(dir_ + "/app", dir_ + "/sdk"), "../sdk");
}

TEST_F(GoModTest, EnsureGoModWritesAgainstTheSDKAndRefusesALink) {
  Put("sdk/go.mod", "module " + kSDK + "\n\ngo 1.19\n");
  Put("app/main.go", "package main\n");
  // Passing false for tidy keeps the go tool out of the test, so the file read back is exactly
  // what EnsureGoMod wrote.
  ASSERT_TRUE(EnsureGoMod(dir_ + "/app", "app.notes", dir_ + "/sdk", false).has_value());
  EXPECT_EQ(ReadFile(dir_ + "/app/go.mod").value(),
            "module app.notes\n\ngo 1.19\n\nrequire " + kSDK + " v0.0.0\n\nreplace " + kSDK + " => ../sdk");
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(ReadGoDirective(dir_ + "/nothing/go.mod").error().Text().rfind("read go.mod: ", 0), 0u);
  Put("app2/go.mod", "module x\n// go 1.2\n");
  EXPECT_EQ(ReadGoDirective(dir_ + "/app2/go.mod").error().Text(), "no go directive found in " + dir_ + "/app2/go.mod");

  Put("elsewhere.mod", "module keep\n");
  fs::create_directories(dir_ + "/app3");
  fs::create_symlink(dir_ + "/elsewhere.mod", dir_ + "/app3/go.mod");
  EXPECT_FALSE(EnsureGoMod(dir_ + "/app3", "app.notes", dir_ + "/sdk", false).has_value());
  // The link's target must still hold its old text, which shows that the refusal came before
  // anything was written through the link.
  EXPECT_EQ(ReadFile(dir_ + "/elsewhere.mod").value(), "module keep\n");
}

TEST_F(GoModTest, TheScriptLibraryIsFoundBesideTheRepositoryOfACheckout) {
  // The SDK is a subfolder of repo/, and zarvo/ is a sibling of repo/ itself, so the expected
  // answer lies two levels up from the SDK folder.
  Put("repo/.git/HEAD", "ref: refs/heads/main\n");
  Put("repo/quillnest-plugin-sdk/go.mod", "module " + kSDK + "\n\ngo 1.19\n\nrequire " + kZ + " v0.0.0\n");
  Put("zarvo/go.mod", "module " + kZ + "\n\ngo 1.21\n");
  EXPECT_EQ(ResolveZarvoPath(dir_ + "/repo/quillnest-plugin-sdk").value(), dir_ + "/zarvo");
  Put("app/x.go", "package main\n");
  ASSERT_TRUE(EnsureGoMod(dir_ + "/app", "app.x", dir_ + "/repo/quillnest-plugin-sdk", false).has_value());
  const std::string text = ReadFile(dir_ + "/app/go.mod").value();
  // The SDK asks for 1.19 and the script library for 1.21; the app must get the higher of the two.
  EXPECT_NE(text.find("go 1.21\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("replace " + kZ + " => ../zarvo")) << text;
  // zarvo/ is a sibling of plain/ as well, so its mere presence is not enough: this SDK's go.mod
  // does not require the script library, and an error is expected.
  Put("plain/go.mod", "module " + kSDK + "\n\ngo 1.19\n");
  EXPECT_FALSE(ResolveZarvoPath(dir_ + "/plain").has_value());
}

}  // namespace
}  // namespace quillnest::codegen::generate
