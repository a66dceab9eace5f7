// Vendoring the SDK: what a copy holds, its stamp and staleness, and the
// go.mod line that points at it.
#include "pkg/codegen/vendor/vendor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

namespace quillnest::codegen::vendor {
namespace {

namespace fs = std::filesystem;
using internal::ReadFile;

// Builds a small SDK and app folder on disk for each test, runs the vendoring functions on them
// and judges the result by file bytes, digests, stamps and inode numbers. SetUp leaves the app
// without a go.mod, so a test that needs one writes it before its first call. Most tests then
// change the source or the app and call again, because the second call is what shows whether a
// copy was kept, replaced or refused. The constant here is the exact go.mod line those tests
// expect.
const std::string kDirective = "replace " + std::string(sdk::kSDKModulePath) + " => ./vendor-sdk";

class VendorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; root_ must
    // be taken from it after the call.
    std::string tmpl = (fs::temp_directory_path() / "qn-vendor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    sdk_ = root_ + "/sdk";
    app_ = root_ + "/app";
    fs::create_directories(app_);
    Put(sdk_ + "/go.mod", "module " + std::string(sdk::kSDKModulePath) + "\n\ngo 1.19\n");
    Put(sdk_ + "/sdk.go", "package sdk\n");
    Put(sdk_ + "/gen/app.gen.go", "package gen\n");
    // The list names plugin.gen.go although no such file is written. The stamp test expects both
    // names, so the summary comes from this JSON and not from the files present.
    Put(sdk_ + "/sdk_gen_deps.json", R"({"gen_files": ["app.gen.go", "plugin.gen.go"], "types": {}})");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed ASSERT here returns from Put alone; the calling test records the failure but carries
  // on.
  static void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(internal::WriteFile(path, text).has_value()) << path;
  }
  // Gives 0 when the file cannot be read. Replacing a file by renaming a new one over it changes
  // this number even if the bytes are equal, which a comparison of contents would miss.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Needs an existing copy, as the iterator throws on a missing folder. The stamp is part of the
  // list, and sorting is needed because directory order is unspecified.
  std::vector<std::string> CopiedFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(app_ + "/vendor-sdk")) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), app_ + "/vendor-sdk").generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, sdk_, app_;
};

TEST_F(VendorTest, TwoCopiesAreIdenticalAndGoModIsWrittenOnce) {
  Put(app_ + "/go.mod", "module app\n");
  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  const std::string go_mod = ReadFile(app_ + "/go.mod").value();
  // The line is appended after two newlines whatever the text ends with, so a file already ending
  // in a newline gets two empty lines. No newline follows the directive.
  EXPECT_EQ(go_mod, "module app\n\n\n" + kDirective);
  const std::string stamp = ReadFile(app_ + "/vendor-sdk/VENDOR_STAMP").value();
  const ino_t first = Inode(app_ + "/go.mod");
  const auto files = CopiedFiles();

  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  EXPECT_EQ(Inode(app_ + "/go.mod"), first) << "go.mod was rewritten";
  EXPECT_EQ(ReadFile(app_ + "/go.mod").value(), go_mod);
  EXPECT_EQ(ReadFile(app_ + "/vendor-sdk/VENDOR_STAMP").value(), stamp);
  EXPECT_EQ(CopiedFiles(), files);
  for (const auto& f : files) {
    // The stamp is written into the copy and has no counterpart in this SDK folder to compare
    // with.
    if (f == "VENDOR_STAMP") continue;
    EXPECT_EQ(ReadFile(app_ + "/vendor-sdk/" + f).value(), ReadFile(sdk_ + "/" + f).value()) << f;
  }
}

TEST_F(VendorTest, DotNamesAndExamplesFoldersAreNeitherCopiedNorHashed) {
  const std::string before = SDKDigest(sdk_).value();
  Put(sdk_ + "/.git/config", "x");
  Put(sdk_ + "/.hidden", "x");
  Put(sdk_ + "/gen/.cache/blob", "x");
  Put(sdk_ + "/examples/demo/main.go", "x");
  Put(sdk_ + "/gen/examples/inner.go", "x");
  Put(sdk_ + "/VENDOR_STAMP", "old stamp\n");
  // None of the six files added so far may count, including a VENDOR_STAMP lying in the source
  // itself.
  EXPECT_EQ(SDKDigest(sdk_).value(), before);
  // Here "examples" is a regular file, and the exclusion is for folders of that name, so it must
  // be copied and change the digest.
  Put(sdk_ + "/docs/examples", "a file named examples");
  const std::string after = SDKDigest(sdk_).value();
  EXPECT_NE(after, before);

  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  // The order is by byte: the capital V comes before the lower-case names, and "sdk.go" before
  // "sdk_gen_deps.json" because a dot sorts below an underscore.
  EXPECT_EQ(CopiedFiles(), (std::vector<std::string>{"VENDOR_STAMP", "docs/examples", "gen/app.gen.go", "go.mod",
                                                     "sdk.go", "sdk_gen_deps.json"}));
  EXPECT_EQ(SDKDigest(app_ + "/vendor-sdk").value(), after) << "a copy's digest equals its source's";
}

TEST_F(VendorTest, TheStampCarriesTheDigestAndTheGenSet) {
  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  const std::string stamp = ReadFile(app_ + "/vendor-sdk/VENDOR_STAMP").value();
  const std::string digest = SDKDigest(sdk_).value();
  // The digest can go into the pattern unescaped because it is hex digits. regex_match must
  // consume the whole stamp, so this also pins the final newline and rules out a third line.
  EXPECT_TRUE(
      std::regex_match(stamp, std::regex(digest + "\ngen-set:app\\.gen\\.go,plugin\\.gen\\.go:deps=[0-9a-f]{16}\n")))
      << stamp;
  EXPECT_EQ(ReadVendorStamp(app_), digest);
  EXPECT_FALSE(VendorSDKIsStale(app_, sdk_).value());

  Put(sdk_ + "/sdk.go", "package sdk // changed\n");
  EXPECT_TRUE(VendorSDKIsStale(app_, sdk_).value());
  // The source still differs from the copy at this point, so the answer turns to false purely
  // because the stamp is gone.
  fs::remove(app_ + "/vendor-sdk/VENDOR_STAMP");
  EXPECT_FALSE(VendorSDKIsStale(app_, sdk_).value()) << "a copy without a stamp is never stale";

  // Unreadable JSON and a missing file differ: the first still gives a summary with "unknown" in
  // place of the names, the second gives none and leaves the stamp with its digest line alone.
  Put(sdk_ + "/sdk_gen_deps.json", "{not json");
  EXPECT_TRUE(GenSetSummary(sdk_).starts_with("gen-set:unknown:deps="));
  fs::remove(sdk_ + "/sdk_gen_deps.json");
  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  EXPECT_EQ(ReadFile(app_ + "/vendor-sdk/VENDOR_STAMP").value(), SDKDigest(sdk_).value() + "\n");
  EXPECT_EQ(ReadVendorStamp(app_), SDKDigest(sdk_).value());
}

TEST_F(VendorTest, GoModIsPointedAtTheCopy) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string mod = std::string(sdk::kSDKModulePath);
  // "already" keeps its indent, trailing blanks and carriage return, since the trimmed target is
  // right and nothing is written. "first decides" leaves the second replace line pointing at ../x,
  // because the search stops at the first match.
  const std::vector<Case> cases = {
      {"elsewhere", "module a\n\nreplace " + mod + " => ../sdk\n", "module a\n\n" + kDirective + "\n"},
      {"already", "module a\n  " + kDirective + "  \r\n", "module a\n  " + kDirective + "  \r\n"},
      {"missing, no newline", "module a", "module a\n\n" + kDirective},
      {"first decides", "replace " + mod + " => ./vendor-sdk\nreplace " + mod + " => ../x\n",
       "replace " + mod + " => ./vendor-sdk\nreplace " + mod + " => ../x\n"},
  };
  for (const Case& c : cases) {
    Put(app_ + "/go.mod", c.before);
    ASSERT_TRUE(PointGoModAtVendoredSDK(app_).has_value()) << c.name;
    EXPECT_EQ(ReadFile(app_ + "/go.mod").value(), c.after) << c.name;
    EXPECT_TRUE(GoModUsesVendoredSDK(app_)) << c.name;
  }
  // Without a go.mod the call succeeds and must not create one.
  fs::remove(app_ + "/go.mod");
  EXPECT_TRUE(PointGoModAtVendoredSDK(app_).has_value());
  EXPECT_FALSE(fs::exists(app_ + "/go.mod"));
  EXPECT_FALSE(GoModUsesVendoredSDK(app_));
  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value()) << "an app without go.mod still gets the copy";
  EXPECT_TRUE(fs::exists(app_ + "/vendor-sdk/VENDOR_STAMP"));
}

TEST_F(VendorTest, LinksAreNeverWrittenThrough) {
  // A vendor-sdk link goes as a link; its target keeps its files.
  Put(root_ + "/precious/keep.txt", "keep");
  fs::create_directory_symlink(root_ + "/precious", app_ + "/vendor-sdk");
  ASSERT_TRUE(VendorSDKIntoAppDir(app_, sdk_).has_value());
  EXPECT_FALSE(internal::IsSymlink(app_ + "/vendor-sdk"));
  EXPECT_EQ(ReadFile(root_ + "/precious/keep.txt").value(), "keep");
  // Writing through the link would have put the SDK's go.mod in this folder.
  EXPECT_FALSE(fs::exists(root_ + "/precious/go.mod"));

  // A go.mod that is a link is refused, its target unchanged.
  Put(root_ + "/other.mod", "module other\n");
  fs::create_symlink(root_ + "/other.mod", app_ + "/go.mod");
  // The go.mod step runs inside the vendoring call, so its refusal makes the whole call fail.
  auto refused = VendorSDKIntoAppDir(app_, sdk_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("symbolic link"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(ReadFile(root_ + "/other.mod").value(), "module other\n");
}

TEST_F(VendorTest, MaterializeCopiesOnlyAMissingOrStaleCopy) {
  // go.mod already points at a copy that does not exist yet, which is the missing-copy case.
  Put(app_ + "/go.mod", "module a\n\n" + kDirective + "\n");
  ASSERT_TRUE(MaterializeVendoredSDKIfNeeded(app_, sdk_).has_value());
  ASSERT_TRUE(fs::exists(app_ + "/vendor-sdk/go.mod")) << "missing copy brought back";
  // Staleness compares the stamp with the source's digest and does not look at the copy's own
  // files. This extra file therefore goes unnoticed, and its presence later tells whether a new
  // copy was made.
  Put(app_ + "/vendor-sdk/hand-edit.txt", "x");
  ASSERT_TRUE(MaterializeVendoredSDKIfNeeded(app_, sdk_).has_value());
  EXPECT_TRUE(fs::exists(app_ + "/vendor-sdk/hand-edit.txt")) << "a current copy is left alone";
  Put(sdk_ + "/sdk.go", "package sdk // new\n");
  ASSERT_TRUE(MaterializeVendoredSDKIfNeeded(app_, sdk_).has_value());
  EXPECT_FALSE(fs::exists(app_ + "/vendor-sdk/hand-edit.txt")) << "a stale copy is replaced";
  EXPECT_TRUE(IsVendoredSDKPath(app_, app_ + "/vendor-sdk/"));
  // There is no x folder on disk, so the path has to be recognised without x existing.
  EXPECT_TRUE(IsVendoredSDKPath(app_, app_ + "/x/../vendor-sdk"));
  EXPECT_FALSE(IsVendoredSDKPath(app_, sdk_));
  EXPECT_EQ(SDKDigest("").error().Text(), "codegen: sdk digest: sdkSource is required");
  EXPECT_TRUE(SDKDigest(root_ + "/nothing")
                  .error()
                  .Text()
                  .starts_with("codegen: sdk digest: " + root_ + "/nothing is not an SDK module (no go.mod): "));
}

}  // namespace
}  // namespace quillnest::codegen::vendor
