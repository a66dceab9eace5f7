// Unpacking made-up archives: stripping, refused entries, entry and byte
// limits (a decompression bomb stops at the limit), modes, raw names.
#include "pkg/actor/lspserver/installer/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/actor/lspserver/installer/testing/archives.h"

namespace quillnest::lspserver::installer {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

// Each UnpackTest case writes an input to artifact_, unpacks it into the empty folder target_
// through Run, and compares the error text, the listing from Files or the permission bits from
// Mode. Run turns success into an empty string, so one string comparison covers both outcomes.
// TarRefuseTest sends a table of archives down the same path, and the last two suites call
// RawDestName and WithinDir directly, with no files. kBig, 2^40 bytes, is the byte limit of the
// cases that do not mean to reach one.
constexpr std::int64_t kBig = std::int64_t{1} << 40;

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lspinst-unpack-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // What a killed run with the same process id left behind would show up in Files, so the folder
    // is emptied before use.
    fs::remove_all(dir_);
    // For a parameterized case gtest's name holds a slash, as in Refuses/symlink, so the parent
    // folder has to be made as well.
    fs::create_directories(dir_ / "out");
    artifact_ = (dir_ / "artifact.download").string();
    target_ = (dir_ / "out").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The artifact limit stays at kBig, so a case narrows extract_limit or entries to reach the
  // limit it is about.
  std::string Run(const Asset& asset, std::int64_t extract_limit = kBig, std::int64_t entries = 20000) {
    Status st = Unpack(artifact_, target_, kBig, extract_limit, entries, asset);
    return st ? "" : st.error().Text();
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(target_)) {
      // Folders end in a slash, so the listing also shows the parents that unpacking made without
      // an entry of their own.
      out.push_back(fs::relative(e.path(), target_).string() + (e.is_directory() ? "/" : ""));
    }
    // The directory iterator gives no fixed order; sorting lets cases compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  unsigned Mode(const std::string& rel) const {
    // The zeroed struct makes a missing file read as mode 0, which none of the cases expects.
    struct stat st {};
    ::stat((fs::path(target_) / rel).c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::string artifact_, target_;
};

const Asset kTarGz{.Kind = "tar.gz", .StripTopLevel = true};
const Asset kZip{.Kind = "zip", .StripTopLevel = true};

TEST_F(UnpackTest, StripsTheSharedTopFolder) {
  // Type '5' is a tar folder entry. Stripping turns package/ into the target itself, so it is not
  // listed, while bin/ and lib/ appear although the archive has no entries for them.
  testing::WriteTarGz(artifact_, {{.name = "package/", .type = '5', .mode = 0755},
                                  {.name = "package/bin/x", .body = "x"},
                                  {.name = "package/lib/y", .body = "y"}});
  ASSERT_EQ(Run(kTarGz), "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"bin/", "bin/x", "lib/", "lib/y"}));
  EXPECT_EQ(testing::ReadAll(target_ + "/lib/y"), "y");
}

TEST_F(UnpackTest, ZipStripsToo) {
  testing::WriteZip(artifact_, {{.name = "clangd_22/bin/clangd", .body = "elf", .mode = 0755}});
  ASSERT_EQ(Run(kZip), "");
  EXPECT_EQ(Files(), (std::vector<std::string>{"bin/", "bin/clangd"}));
  EXPECT_EQ(Mode("bin/clangd"), 0755u);
}

struct RefuseCase {
  std::string name;
  std::vector<Entry> entries;
  std::string want;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }
};

class TarRefuseTest : public UnpackTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(TarRefuseTest, Refuses) {
  testing::WriteTarGz(artifact_, GetParam().entries);
  EXPECT_EQ(Run(kTarGz), GetParam().want);
}

// Tar marks a hard link '1', a symbolic link '2' and a FIFO '6'; the FIFO's message prints the
// character code, 54. In the two top-folder cases the first entry fixes the name that later ones
// are held to, even when it is a plain file.
INSTANTIATE_TEST_SUITE_P(
    Entries, TarRefuseTest,
    ::testing::Values(
        RefuseCase{"symlink", {{.name = "package/l", .type = '2'}}, "symlink/hardlink entry rejected: \"package/l\""},
        RefuseCase{"hardlink", {{.name = "package/h", .type = '1'}}, "symlink/hardlink entry rejected: \"package/h\""},
        RefuseCase{"fifo", {{.name = "package/p", .type = '6'}}, "unsupported tar entry type 54: \"package/p\""},
        RefuseCase{"other_top",
                   {{.name = "package/bin/x", .body = "x"}, {.name = "other/z", .body = "z"}},
                   "archive entries do not share a single top-level directory: \"other\" vs \"package\""},
        RefuseCase{"top_file_first",
                   {{.name = "README", .body = "r"}, {.name = "package/x", .body = "x"}},
                   "archive entries do not share a single top-level directory: \"package\" vs \"README\""},
        RefuseCase{
            "parent", {{.name = "../x", .body = "x"}}, "archive entry name contains parent traversal: \"../x\""}),
    [](const auto& info) { return info.param.name; });

// The limit is the caller's: a small one shows the count as well as the
// installer's 20,000, without writing tens of thousands of files.
constexpr int kFewEntries = 100;

TEST_F(UnpackTest, TarEntryLimitCountsAsEntriesCome) {
  testing::WriteTarGz(artifact_, testing::ManyFiles(kFewEntries));
  EXPECT_EQ(Run(kTarGz, kBig, kFewEntries), "");
  // The second archive must start from an empty target, or the first one's 100 files would still
  // be there.
  fs::remove_all(target_);
  fs::create_directories(target_);
  testing::WriteTarGz(artifact_, testing::ManyFiles(kFewEntries + 1));
  EXPECT_EQ(Run(kTarGz, kBig, kFewEntries), "archive exceeds max entries (100)");
}

TEST_F(UnpackTest, ZipOverTheEntryLimitWritesNothing) {
  testing::WriteZip(artifact_, testing::ManyFiles(kFewEntries + 1));
  EXPECT_EQ(Run(kZip, kBig, kFewEntries), "archive has 101 entries, exceeding limit 100");
  // The ZIP is refused on its entry count before anything is written, whereas a tar is counted
  // entry by entry.
  EXPECT_TRUE(Files().empty());
}

TEST_F(UnpackTest, ZipDeclaredTotalOverTheLimitFailsAtTheCrossingEntry) {
  testing::WriteZip(artifact_,
                    {{.name = "p/a", .body = std::string(600, 'a')}, {.name = "p/b", .body = std::string(600, 'b')}});
  // The declared sizes add up to 600 after p/a and 1200 after p/b, so the first file is written
  // and the second is refused.
  EXPECT_EQ(Run(kZip, 1000), "total uncompressed size 1200 exceeds limit 1000");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a"}));
}

TEST_F(UnpackTest, ModesOfFilesAndFolders) {
  Asset plain = kTarGz;
  plain.StripTopLevel = false;
  // The archive's own bits are not copied as they stand: folder mode 0700 becomes 0755 and file
  // mode 0 becomes 0644.
  testing::WriteTarGz(artifact_, {{.name = "d/", .type = '5', .mode = 0700}, {.name = "d/f", .body = "f", .mode = 0}});
  ASSERT_EQ(Run(plain), "");
  EXPECT_EQ(Mode("d"), 0755u);
  EXPECT_EQ(Mode("d/f"), 0644u);
}

// A small compressed file that would unpack far past the limit stops at
// the limit, and what it wrote is deleted.
TEST_F(UnpackTest, GzipBombStopsAtTheLimit) {
  testing::WriteGzip(artifact_, std::string(8 << 20, '\0'));
  const Asset gz{.Kind = "gzip", .InstallName = "rust-analyzer"};
  EXPECT_EQ(Run(gz, 1 << 20), "total uncompressed size exceeds limit 1048576");
  EXPECT_FALSE(fs::exists(target_ + "/rust-analyzer"));
}

TEST_F(UnpackTest, OneHugeTarEntryStopsAtTheLimit) {
  testing::WriteTarGz(artifact_, {{.name = "package/big", .body = std::string(4 << 20, '\0')}});
  EXPECT_EQ(Run(kTarGz, 1 << 20), "total uncompressed size exceeds limit 1048576");
  EXPECT_FALSE(fs::exists(target_ + "/big"));
}

TEST_F(UnpackTest, GzipWritesItsInstallName) {
  testing::WriteGzip(artifact_, "#!/bin/sh\n");
  ASSERT_EQ(Run(Asset{.Kind = "gzip", .InstallName = "rust-analyzer"}), "");
  EXPECT_EQ(testing::ReadAll(target_ + "/rust-analyzer"), "#!/bin/sh\n");
  // The gzip format carries no permission bits, so 0755 comes from the unpacking.
  EXPECT_EQ(Mode("rust-analyzer"), 0755u);
}

TEST_F(UnpackTest, NotGzipFailsAtTheHeader) {
  testing::WriteAll(artifact_, "plain text, not gzip");
  EXPECT_EQ(Run(kTarGz), "read gzip header: gzip: invalid header");
}

TEST_F(UnpackTest, RawTakesItsNameFromTheURL) {
  testing::WriteAll(artifact_, "binary");
  ASSERT_EQ(Run(Asset{.URL = "https://h/download/tool.exe?x=1", .Kind = "raw"}), "");
  EXPECT_EQ(testing::ReadAll(target_ + "/tool.exe"), "binary");
  EXPECT_EQ(Mode("tool.exe"), 0755u);
}

TEST(RawDestNameTest, FollowsPathRules) {
  EXPECT_EQ(RawDestName("https://h/download/tool.exe?raw=1"), "tool.exe");
  EXPECT_EQ(RawDestName("https://h/x/"), "x");
  EXPECT_EQ(RawDestName(""), ".");
  EXPECT_EQ(RawDestName("///"), "/");
}

TEST(WithinDirTest, RefusesClimbingOut) {
  EXPECT_TRUE(WithinDir("/t", "/t/a/b"));
  // The path is resolved first: /t/../u is /u, outside /t.
  EXPECT_FALSE(WithinDir("/t", "/t/../u"));
  EXPECT_FALSE(WithinDir("/t", "/u"));
  // A name that merely begins with two dots is an ordinary child, so testing for a leading ".."
  // alone would be wrong.
  EXPECT_TRUE(WithinDir("/t", "/t/..x"));
}

}  // namespace
}  // namespace quillnest::lspserver::installer
