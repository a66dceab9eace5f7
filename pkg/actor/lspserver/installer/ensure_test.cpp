// Ensure end to end against a loopback server: the real pyright tarball,
// the install record, skipping, replacement and the swap's rollback.
#include "pkg/actor/lspserver/installer/ensure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/actor/lspserver/installer/testing/archives.h"
#include "pkg/actor/lspserver/installer/testing/static_server.h"

namespace quillnest::lspserver::installer {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
using testing::StaticServer;

constexpr std::string_view kPyrightFile = "pyright-1.1.413.tgz";

// Fixture with a private temp folder per test. Its "assets" subfolder is what the loopback server
// serves, and "lsp" beside it is the managed root. Tool packs an archive and describes it, Run
// installs it under root_, and TmpEntries shows what was left under ".tmp".
class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart that run at the same time in
    // separate processes.
    dir_ = fs::temp_directory_path() / ("lspinst-ensure-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover folder from an earlier process with the same id would make the first install look
    // like a repeat.
    fs::remove_all(dir_);
    // Parents are created too, which the parameterized tests need: their name holds a slash, as in
    // "ReplacesTheFolder/none", so dir_ is then two levels deep.
    fs::create_directories(dir_ / "assets");
    // The root is named but not created, so the first Ensure of a test starts without one.
    root_ = (dir_ / "lsp").string();
  }
  // gtest also calls this after a failed ASSERT, so a broken test still removes its files.
  void TearDown() override { fs::remove_all(dir_); }

  // A made-up tool packed like an npm tarball and served at /<tool>.tgz.
  Manifest Tool(const std::string& tool, const std::string& version, const std::string& body = "server") {
    // One archive per tool name: a second call for the same tool overwrites the file behind the
    // URL of the first manifest.
    const std::string file = (dir_ / "assets" / (tool + ".tgz")).string();
    // Entries sit under "package/", the shared top folder that StripTopLevel drops, so the program
    // ends up as "bin/<tool>" in the tool folder.
    testing::WriteTarGz(file, {{.name = "package/bin/" + tool, .body = body, .mode = 0755}});
    // The digest is taken from the file just written, so it fits by construction; a test that
    // wants a mismatch must overwrite it afterwards.
    return Manifest{.Tool = tool,
                    .Version = version,
                    .Assets = {Asset{.GOOS = "*",
                                     .GOARCH = "*",
                                     .URL = server_.URL("/" + tool + ".tgz"),
                                     .SHA256 = testing::Sha256Hex(testing::ReadAll(file)),
                                     .Kind = "tar.gz",
                                     .StripTopLevel = true}},
                    .InstallDir = tool + "/" + version};
  }
  // Empty options leave the limits at 0, which selects the defaults.
  Result<EnsureResult> Run(const Manifest& m) { return Ensure(wc::Background(), root_, EnsureOptions{}, m); }
  std::vector<std::string> TmpEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error_code the iterator does not throw when ".tmp" is missing but equals the end, so
    // a missing folder counts as no leftovers.
    for (const auto& e : fs::directory_iterator(fs::path(root_) / ".tmp", ec)) out.push_back(e.path().string());
    return out;
  }

  fs::path dir_;
  std::string root_;
  // Members are constructed before SetUp runs, when dir_ is still empty. The path is therefore
  // spelled out again here and must stay the same expression as in SetUp, or the server would
  // serve another folder.
  StaticServer server_{(fs::temp_directory_path() /
                        ("lspinst-ensure-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                        "assets")
                           .string()};
};

TEST_F(EnsureTest, InstallsPyrightWithItsRecord) {
  const std::string tgz = testing::NpmPacksDir() + "/" + std::string(kPyrightFile);
  // The tarball comes from the setup script, so its absence skips the test instead of failing it.
  if (!fs::exists(tgz)) GTEST_SKIP() << tgz << " missing: run scripts/setup.sh";
  fs::copy_file(tgz, dir_ / "assets" / kPyrightFile);
  // The digest is in upper case on purpose: validation takes either case, and the record is
  // expected to hold it in lower case.
  const Manifest m{.Tool = "pyright",
                   .Version = "1.1.413",
                   .Assets = {Asset{.GOOS = "*",
                                    .GOARCH = "*",
                                    .URL = server_.URL("/" + std::string(kPyrightFile)),
                                    .SHA256 = "7322A75188E788F9FE7CBB71891AF435A713BF8985141DC0D28E8CA243977BEE",
                                    .Kind = "tar.gz",
                                    .StripTopLevel = true}},
                   .InstallDir = "pyright/1.1.413"};
  Result<EnsureResult> r = Run(m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "installed");
  const fs::path tool = fs::path(root_) / "pyright" / "1.1.413";
  EXPECT_EQ(r->Dir, tool.string());
  // Found directly in the tool folder, without "package/" in between, which shows that the top
  // folder was stripped.
  EXPECT_TRUE(fs::exists(tool / "langserver.index.js"));
  Result<std::optional<InstallRecord>> rec = ReadRecord(tool.string());
  // Two checks: the read itself succeeded, and it found a decodable record.
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Tool, "pyright");
  EXPECT_EQ((*rec)->Version, "1.1.413");
  EXPECT_EQ((*rec)->URL, m.Assets[0].URL);
  EXPECT_EQ((*rec)->SHA256, "7322a75188e788f9fe7cbb71891af435a713bf8985141dc0d28e8ca243977bee");
  EXPECT_EQ((*rec)->Kind, "tar.gz");
  // Twenty characters are 10 for the date, 1 for "T", 8 for the time and 1 for "Z"; fractions of a
  // second would make it longer.
  ASSERT_EQ((*rec)->InstalledAt.size(), 20u);
  EXPECT_EQ((*rec)->InstalledAt.back(), 'Z');
  EXPECT_TRUE(TmpEntries().empty());
  const std::string text = testing::ReadAll((tool / ".lsp-installer.json").string());
  // Pins the key order and the indentation of the written text, not just its decoded values.
  EXPECT_TRUE(text.starts_with("{\n  \"tool\": \"pyright\",\n  \"version\": \"1.1.413\",\n  \"url\": ")) << text;
  EXPECT_EQ(text.back(), '}');
}

TEST_F(EnsureTest, SameVersionAgainIsSkippedWithoutTheNetwork) {
  const Manifest m = Tool("gopher", "1.0.0");
  ASSERT_TRUE(Run(m));
  // The record alone decides about skipping. With the program gone but the record intact, the
  // second run still reports "skipped".
  fs::remove(fs::path(root_) / "gopher/1.0.0/bin/gopher");
  const int hits = server_.Hits("/gopher.tgz");
  Result<EnsureResult> again = Run(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Outcome, "skipped");
  // Compared with the count before the second run, so a single extra request would show.
  EXPECT_EQ(server_.Hits("/gopher.tgz"), hits);
  // The skip comes before selection: no asset for this platform is needed.
  Manifest other_platform = m;
  // Validate refuses only a blank GOOS, so "plan9" passes it, but Select would find no asset for
  // linux. Success therefore proves that the record was consulted first.
  other_platform.Assets[0].GOOS = "plan9";
  EXPECT_TRUE(Run(other_platform));
}

// A state of the tool folder's record that must not lead to a skip.
struct ReplaceCase {
  std::string name;
  std::string record;  // "" for none
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }
};

class EnsureReplaceTest : public EnsureTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(EnsureReplaceTest, ReplacesTheFolder) {
  const Manifest m = Tool("gopher", "1.0.0", "new");
  const fs::path tool = fs::path(root_) / "gopher" / "1.0.0";
  fs::create_directories(tool / "bin");
  testing::WriteAll((tool / "bin/gopher").string(), "old");
  // This file is not in the new archive. It would survive if the archive were unpacked over the
  // old folder, and vanishes only when the folder is replaced as a whole.
  testing::WriteAll((tool / "stale").string(), "old");
  if (!GetParam().record.empty()) testing::WriteAll((tool / ".lsp-installer.json").string(), GetParam().record);
  Result<EnsureResult> r = Run(m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "installed");
  EXPECT_EQ(testing::ReadAll((tool / "bin/gopher").string()), "new");
  EXPECT_FALSE(fs::exists(tool / "stale"));
  // The previous folder is set aside next to the target, so a forgotten one would show up among
  // its siblings.
  for (const auto& e : fs::directory_iterator(tool.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".old-"), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Records, EnsureReplaceTest,
                         ::testing::Values(ReplaceCase{"none", ""},
                                           ReplaceCase{"other_version", R"({"tool":"gopher","version":"0.9.0"})"},
                                           ReplaceCase{"other_tool", R"({"tool":"other","version":"1.0.0"})"},
                                           ReplaceCase{"undecodable", "{not json"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EnsureTest, AFailedDownloadLeavesNoWorkFolder) {
  Manifest m = Tool("gopher", "1.0.0");
  // Sixty-four hex digits pass validation, so the failure comes only once the file has been
  // downloaded and hashed.
  m.Assets[0].SHA256 = std::string(64, 'b');
  Result<EnsureResult> r = Run(m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("installer: tool gopher: sha256 mismatch for ")) << r.error().Text();
  EXPECT_TRUE(TmpEntries().empty());
  // Not even the parent of the tool folder is made before the download has succeeded.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "gopher"));
}

TEST_F(EnsureTest, BlankRootComesAfterTheManifest) {
  Manifest m = Tool("gopher", "1.0.0");
  EXPECT_EQ(Ensure(wc::Background(), "  ", {}, m).error().Text(), "installer: managed root is required");
  // Now both the manifest and the root are wrong, and the manifest's error is the one reported.
  m.InstallDir = "a/../b";
  EXPECT_EQ(Ensure(wc::Background(), "  ", {}, m).error().Text(),
            "installer: manifest install dir: \"a/../b\" must not contain . or .. components");
}

TEST_F(EnsureTest, InstalledVersionReadsOnlyItsOwnTool) {
  const Manifest m = Tool("gopher", "1.0.0");
  // The star unwraps the Result, leaving the optional: no record yet means an empty value, not an
  // error.
  EXPECT_FALSE(*InstalledVersion(root_, m));
  ASSERT_TRUE(Run(m));
  EXPECT_EQ(InstalledVersion(root_, m)->value_or(""), "1.0.0");
  testing::WriteAll(root_ + "/gopher/1.0.0/.lsp-installer.json", R"({"tool":"other","version":"1.0.0"})");
  Result<std::optional<std::string>> v = InstalledVersion(root_, m);
  ASSERT_TRUE(v);
  // A record of another tool reads as "nothing installed", again without an error.
  EXPECT_FALSE(*v);
}

TEST(PublishTest, AFailedSwapPutsThePreviousFolderBack) {
  const fs::path dir = fs::temp_directory_path() / ("lspinst-publish-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "tool");
  testing::WriteAll((dir / "tool/keep").string(), "previous");
  // The stage does not exist, so setting "tool" aside works and the second rename fails, which is
  // the case that needs the rollback.
  Status st = PublishDirectory((dir / "missing-stage").string(), (dir / "tool").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(testing::ReadAll((dir / "tool/keep").string()), "previous");
  // The caller gets the error of the failed swap, although the rollback succeeded.
  EXPECT_TRUE(st.error().Text().starts_with("rename " + (dir / "missing-stage").string())) << st.error().Text();
  fs::remove_all(dir);
}

TEST(RecordTest, EscapesLikeTheJSONWriter) {
  EXPECT_EQ(EncodeRecord({.Tool = "t", .Version = "<&>", .URL = "u", .SHA256 = "s", .Kind = "k", .InstalledAt = "z"}),
            "{\n  \"tool\": \"t\",\n  \"version\": \"\\u003c\\u0026\\u003e\",\n  \"url\": \"u\",\n  \"sha256\": "
            "\"s\",\n  \"kind\": \"k\",\n  \"installed_at\": \"z\"\n}");
}

}  // namespace
}  // namespace quillnest::lspserver::installer
