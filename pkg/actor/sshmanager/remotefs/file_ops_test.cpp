#include "pkg/actor/sshmanager/remotefs/file_ops.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::sshmanager::remotefs {
namespace {

namespace fs = std::filesystem;

// Every case runs once over SFTP and once over the shell commands, each
// against its own sshd: one with the SFTP subsystem and one without.
class FileOpsTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    for (bool sftp : {false, true}) {
      auto started = testing::Sshd::Start(sftp);
      ASSERT_TRUE(started) << started.error().Text();
      sshd_[sftp] = std::move(*started).release();
    }
  }
  static void TearDownTestSuite() {
    for (auto*& s : sshd_) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    testing::Sshd& d = *sshd_[GetParam()];
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), d.known_hosts_path().c_str(), 1);
    auto c = client::Client::Dial(d.Host());
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    fs_ = Open(conn_);
    ASSERT_EQ(fs_->Kind(), GetParam() ? "sftp" : "exec");
    root_ = dir_.path();
  }
  void TearDown() override {
    if (fs_) (void)fs_->Close();
    if (conn_) conn_->Close();
  }
  std::string P(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void Put(std::string_view rel, const std::string& bytes) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << bytes;
  }
  std::string Get(std::string_view rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static testing::Sshd* sshd_[2];
  persist::testing::TempDir dir_;
  std::string root_;
  std::shared_ptr<client::Client> conn_;
  std::unique_ptr<RemoteFS> fs_;
};
testing::Sshd* FileOpsTest::sshd_[2] = {nullptr, nullptr};

TEST_P(FileOpsTest, ListsAFolder) {
  Put("b.txt", "bb");
  Put("A.txt", "a");
  fs::create_directories(P("zdir"));
  fs::create_directories(P("adir"));
  auto got = ListFiles(*fs_, root_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Path, root_);
  ASSERT_EQ(got->Entries.size(), 4u);
  std::map<std::string, domain::SshFileEntry> by_name;
  for (const auto& e : got->Entries) by_name[e.Name] = e;
  EXPECT_EQ(by_name["b.txt"].Size, 2);
  EXPECT_EQ(by_name["b.txt"].FullPath, P("b.txt"));
  EXPECT_TRUE(by_name["zdir"].IsDir);
  EXPECT_EQ(by_name["zdir"].Mode.front(), 'd');
  if (!GetParam()) {
    // The shell listing: folders first, each group by bytes.
    std::vector<std::string> names;
    for (const auto& e : got->Entries) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "zdir", "A.txt", "b.txt"}));
  }
  auto missing = ListFiles(*fs_, P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read dir: ")) << missing.error().Text();
}

TEST_P(FileOpsTest, ReadsTextBinaryAndEmptyFiles) {
  Put("text.txt", "hello\nworld");
  Put("bin.dat", std::string("a\0b", 3));
  Put("empty", "");
  auto text = ReadFile(*fs_, P("text.txt"));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->Content, "hello\nworld");
  EXPECT_FALSE(text->IsBinary);
  auto bin = ReadFile(*fs_, P("bin.dat"));
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->IsBinary);
  EXPECT_EQ(bin->Content, "[binary file]");
  auto empty = ReadFile(*fs_, P("empty"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->IsBinary);
  EXPECT_EQ(empty->Content, "");
}

TEST_P(FileOpsTest, LargeFilesGoBothWaysUnchanged) {
  // Many pieces, the last a short one, each byte telling its place.
  std::string bytes(3 * 65536 * 7 + 123, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  Put("big.bin", bytes);
  auto got = fs_->Read(P("big.bin"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == bytes) << got->size();
  ASSERT_TRUE(fs_->Write(P("copy.bin"), bytes));
  EXPECT_TRUE(Get("copy.bin") == bytes);
}

TEST_P(FileOpsTest, WritesMakesRenamesAndDeletes) {
  ASSERT_TRUE(MakeDir(*fs_, P("x/y/z")));
  ASSERT_TRUE(MakeDir(*fs_, P("x/y/z")));  // an existing folder is fine
  ASSERT_TRUE(WriteFile(*fs_, P("x/y/z/it's.txt"), "quoted"));
  EXPECT_EQ(Get("x/y/z/it's.txt"), "quoted");
  ASSERT_TRUE(WriteFile(*fs_, P("x/y/z/it's.txt"), "new"));
  EXPECT_EQ(Get("x/y/z/it's.txt"), "new");
  ASSERT_TRUE(RenamePath(*fs_, P("x/y/z/it's.txt"), P("x/moved.txt")));
  EXPECT_EQ(Get("x/moved.txt"), "new");
  ASSERT_TRUE(DeletePath(*fs_, P("x/moved.txt")));
  EXPECT_FALSE(fs::exists(P("x/moved.txt")));
  // A folder goes with everything in it.
  Put("x/y/deep.txt", "d");
  ASSERT_TRUE(DeletePath(*fs_, P("x")));
  EXPECT_FALSE(fs::exists(P("x")));
  auto gone = DeletePath(*fs_, P("x"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("stat: ")) << gone.error().Text();
}

TEST_P(FileOpsTest, ChmodSetsThePermissionBits) {
  Put("run.sh", "#!/bin/sh\n");
  auto mode = ParseOctalFileMode("755");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(ChmodPath(*fs_, P("run.sh"), *mode));
  EXPECT_EQ(fs::status(P("run.sh")).permissions(), fs::perms(0755));
}

TEST_P(FileOpsTest, DownloadsFilesButNotFolders) {
  Put("d/f.bin", std::string("\x01\x02\x00\xff", 4));
  auto got = DownloadFile(*fs_, P("d/f.bin"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Content, "AQIA/w==");
  EXPECT_EQ(got->Size, 4);
  auto dir = DownloadFile(*fs_, P("d"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "cannot download a directory");
}

INSTANTIATE_TEST_SUITE_P(Backends, FileOpsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sftp" : "ShellCommands"; });

TEST(FileModeTest, TakesExactlyThreeOctalDigits) {
  EXPECT_EQ(*ParseOctalFileMode("755"), 0755u);
  EXPECT_EQ(*ParseOctalFileMode("000"), 0u);
  for (const char* bad : {"0755", "75", "7a5", "1777", ""}) {
    auto m = ParseOctalFileMode(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().Text(), "mode must be 3 octal digits, got \"" + std::string(bad) + "\"");
  }
}

TEST(Base64ContentTest, SkipsLineBreaksAndRefusesOtherFaults) {
  EXPECT_EQ(*DecodeBase64Content("aGVs\r\nbG8="), "hello");
  EXPECT_FALSE(DecodeBase64Content("aGVsbG8"));
  EXPECT_FALSE(DecodeBase64Content("aGV sbG8="));
}

}  // namespace
}  // namespace quillnest::sshmanager::remotefs
