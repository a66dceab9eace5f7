/*
 * Runs each transfer against a real sshd on the loopback address, once over SFTP and once over
 * shell commands. Both servers are started once and shared, while every test gets its own
 * connection and its own remote and temporary folders. As the server is this machine, tests
 * prepare and check "remote" files directly on disk. The fixture is also the temporary-archive
 * watcher: it records each archive's mode when it is created, and TearDown checks the modes and
 * that no archive is left.
 */
#include "pkg/actor/sshmanager/transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/archive/extract.h"
#include "pkg/archive/tar_writer.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::sshmanager::transfer {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

// Folder names end in "/", both in what Entries returns and in what the tests give TarGz.
struct Entry {
  std::string name;
  std::string bytes;
  bool is_dir = false;
};

// The entries of a tar.gz, in order, by the shared extraction over memory.
std::vector<Entry> Entries(const std::string& archive_bytes) {
  std::vector<Entry> out;
  archive::ExtractResult r = archive::ExtractBytes(
      archive_bytes, "/x",
      [&](const std::string& p) {
        // The extractor joins names to the target "/x", so dropping three characters removes
        // "/x/": "/x/app/d" becomes "app/d/". The target itself is no entry and is skipped.
        if (p != "/x") out.push_back({p.substr(3) + "/", "", true});
        return zb::Status();
      },
      [&](const std::string& p, std::string_view bytes) {
        out.push_back({p.substr(3), std::string(bytes)});
        return zb::Status();
      });
  EXPECT_TRUE(r.status) << r.status.error().Text();
  return out;
}

// Names go to the writer as given, with no check here, which lets tests build archives with
// absolute or climbing names.
std::string TarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive::TarWriter tw([&](std::string_view b) {
    out.append(b);
    return zb::Status();
  });
  for (const Entry& e : entries) EXPECT_TRUE(archive::WriteEntry(tw, e.name, 0644, e.is_dir, e.bytes));
  // Close finishes the compressed stream, so `out` is a complete archive only after it.
  EXPECT_TRUE(tw.Close());
  return out;
}

// The parameter says whether the server offers SFTP, and it also serves as the index into sshd_.
class TransferTest : public ::testing::TestWithParam<bool>, public TempWatcher {
 protected:
  static void SetUpTestSuite() {
    for (bool sftp : {false, true}) {
      auto started = testing::Sshd::Start(sftp);
      ASSERT_TRUE(started) << started.error().Text();
      // The static array holds plain pointers, so ownership is released to it here and
      // TearDownTestSuite deletes the servers.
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
    // The two servers have different keys and ports, so the known-hosts variable is set again for
    // each test, and before Dial, so that the connection is checked against the right file.
    testing::Sshd& d = *sshd_[GetParam()];
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), d.known_hosts_path().c_str(), 1);
    auto c = client::Client::Dial(d.Host());
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    fs_ = remotefs::Open(conn_);
    root_ = remote_.path();
    // A folder used for nothing else lets TearDown take any file left in it as an archive that
    // wasn't removed.
    opts_.temp_dir = temp_.path();
    opts_.temp_watcher = this;
  }
  // Called while the archive is still open, so the file must exist at this point. The mode has to
  // be read now because the file is gone when the call returns.
  void TempCreated(const std::string& p) override {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    temp_modes_.push_back(st.st_mode & 0777);
    EXPECT_TRUE(fs::path(p).filename().string().starts_with(".vadaduvaz-transfer-")) << p;
  }
  void TearDown() override {
    // Every way out of a call removes its temporary archive.
    EXPECT_TRUE(fs::is_empty(temp_.path()));
    // Passes with no modes recorded as well, so tests that expect an archive check the number
    // themselves.
    for (unsigned m : temp_modes_) EXPECT_EQ(m, 0600u);
    // The file system works over the connection, so it is closed first.
    if (fs_) (void)fs_->Close();
    if (conn_) conn_->Close();
  }
  // The same absolute path is valid for the server and for this process, since both see one disk.
  std::string P(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void Put(std::string_view rel, const std::string& bytes) const {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << bytes;
  }
  // A missing file reads as "", so comparing with non-empty text also proves that the file exists.
  std::string Get(std::string_view rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static testing::Sshd* sshd_[2];
  persist::testing::TempDir remote_, temp_;
  std::string root_;
  Options opts_;
  std::vector<unsigned> temp_modes_;
  std::shared_ptr<client::Client> conn_;
  std::unique_ptr<remotefs::RemoteFS> fs_;
};
testing::Sshd* TransferTest::sshd_[2] = {nullptr, nullptr};

TEST_P(TransferTest, ExportingAFileGivesOneEntryUnderItsBaseName) {
  Put("srv/notes.txt", "remote notes");
  // The doubled slash checks that the path is cleaned before it is used.
  auto got = ArchiveExport(*fs_, P("srv//notes.txt"), opts_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->NumEntries, 1);
  const std::string bytes = *zb::Base64Decode(got->Content);
  EXPECT_EQ(got->Size, static_cast<std::int64_t>(bytes.size()));
  std::vector<Entry> e = Entries(bytes);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "notes.txt");
  EXPECT_EQ(e[0].bytes, "remote notes");
  EXPECT_EQ(temp_modes_.size(), 1u);
  // The system's tar reads it as a plain file of mode 0644.
  const std::string tgz = P("out.tgz");
  std::ofstream(tgz, std::ios::binary) << bytes;
  // Reading the listing with a separate program shows that the format is valid beyond this
  // project's own extractor. pclose returns 0 only if tar accepted the archive.
  FILE* listing = ::popen(("tar -tvzf " + tgz).c_str(), "r");
  ASSERT_NE(listing, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, listing), nullptr);
  EXPECT_EQ(::pclose(listing), 0);
  EXPECT_TRUE(std::string(line).starts_with("-rw-r--r--")) << line;
}

TEST_P(TransferTest, ExportingAFolderWalksItsTree) {
  Put("app/a.txt", "A");
  fs::create_directories(P("app/d"));
  Put("app/d/deep.txt", "deep");
  auto got = ArchiveExport(*fs_, P("app/"), opts_);
  ASSERT_TRUE(got) << got.error().Text();
  // The four are app/, app/a.txt, app/d/ and app/d/deep.txt; folders count as entries, the root
  // included.
  EXPECT_EQ(got->NumEntries, 4);
  // Keyed by name because the order in which the remote side lists a folder isn't fixed.
  std::map<std::string, std::string> by_name;
  for (const Entry& e : Entries(*zb::Base64Decode(got->Content))) by_name[e.name] = e.bytes;
  EXPECT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["app/a.txt"], "A");
  EXPECT_EQ(by_name["app/d/deep.txt"], "deep");
  EXPECT_TRUE(by_name.contains("app/d/"));
}

TEST_P(TransferTest, PathsThatCleanToNothingAreRefusedFirst) {
  // All three clean to ".". The empty content is never looked at, because the path is checked
  // first.
  for (const char* p : {"", ".", "./"}) {
    EXPECT_EQ(ArchiveExport(*fs_, p, opts_).error().Text(), "source path is required");
    EXPECT_EQ(Download(*fs_, p, opts_).error().Text(), "source path is required");
    EXPECT_EQ(ArchiveImport(*fs_, p, "", opts_).error().Text(), "target path is required");
    EXPECT_EQ(Upload(*fs_, p, "", false).error().Text(), "target path is required");
  }
}

TEST_P(TransferTest, DownloadAndUploadRoundTrip) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once: 2 control bytes, a space, 6 letters, a space and \xff make 11.
  const std::string bytes("\x00\x01 binary \xff", 11);
  Put("in.bin", bytes);
  auto file = Download(*fs_, P("in.bin"), opts_);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_FALSE(file->IsDirectory);
  EXPECT_EQ(file->Name, "in.bin");
  EXPECT_EQ(*zb::Base64Decode(file->Content), bytes);
  // A raw upload makes the missing parents first.
  auto up = Upload(*fs_, P("x/y/z.bin"), file->Content, false);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->BytesWritten, 11);
  EXPECT_EQ(Get("x/y/z.bin"), bytes);
  // A folder comes down as an archive.
  auto dir = Download(*fs_, P("x"), opts_);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(dir->IsDirectory);
  EXPECT_EQ(dir->Name, "x");
  // These are x/, x/y/ and x/y/z.bin.
  EXPECT_EQ(dir->NumEntries, 3);
  // And goes up again into a folder made for it.
  auto back = Upload(*fs_, P("copy"), dir->Content, true);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->NumEntries, 3);
  // The archive keeps its root folder's name, so "x" appears again below the new target.
  EXPECT_EQ(Get("copy/x/y/z.bin"), bytes);
}

TEST_P(TransferTest, ImportNeedsAnExistingFolder) {
  const std::string archive_b64 = zb::Base64Encode(TarGz({{"f.txt", "F"}}));
  // The content is valid in all three calls, so only the target can make the first two fail.
  auto missing = ArchiveImport(*fs_, P("none"), archive_b64, opts_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("stat target: ")) << missing.error().Text();
  Put("plain", "x");
  EXPECT_EQ(ArchiveImport(*fs_, P("plain"), archive_b64, opts_).error().Text(),
            "target path \"" + P("plain") + "\" is not a directory");
  fs::create_directories(P("into"));
  auto got = ArchiveImport(*fs_, P("into"), archive_b64, opts_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->NumEntries, 1);
  EXPECT_EQ(got->BytesWritten, 1);
  EXPECT_EQ(Get("into/f.txt"), "F");
}

TEST_P(TransferTest, InvalidBase64FailsBeforeAnyTemporaryFile) {
  fs::create_directories(P("into"));
  auto got = ArchiveImport(*fs_, P("into"), "not base64!", opts_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("decode base64 archive: ")) << got.error().Text();
  // An empty list proves that decoding failed before TempArchive::Create was reached.
  EXPECT_TRUE(temp_modes_.empty());
  auto up = Upload(*fs_, P("into/f"), "%%%", false);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Text().starts_with("decode base64 content: ")) << up.error().Text();
}

TEST_P(TransferTest, HostileArchivesStopWithEarlierEntriesWritten) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
  };
  // Each archive starts with a good entry and then has one that must be refused. In the last case
  // "./ok1.txt" cleans to the name already written, and the content must stay "1".
  const Case cases[] = {
      {"absolute", {{"ok1.txt", "1"}, {"/etc/evil", "x"}}},
      {"climbing", {{"ok1.txt", "1"}, {"../evil", "x"}}},
      {"duplicate", {{"ok1.txt", "1"}, {"./ok1.txt", "x"}}},
  };
  for (const Case& c : cases) {
    const std::string target = P("t-" + c.what);
    auto got = Upload(*fs_, target, zb::Base64Encode(TarGz(c.entries)), true);
    EXPECT_FALSE(got) << c.what;
    EXPECT_EQ(Get("t-" + c.what + "/ok1.txt"), "1") << c.what;
    EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "evil"));
  }
  // A symbolic link, written by the system's tar.
  fs::create_directories(P("linked"));
  Put("linked/first.txt", "1");
  fs::create_symlink("/etc/passwd", P("linked/zlink"));
  const std::string tgz = P("l.tgz");
  // tar stores a symbolic link as a link unless told to follow it, and naming first.txt first puts
  // it ahead of the link in the archive.
  ASSERT_EQ(std::system(("tar -C " + P("linked") + " -czf " + tgz + " first.txt zlink").c_str()), 0);
  std::ifstream in(tgz, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto linked = Upload(*fs_, P("t-link"), zb::Base64Encode(s.str()), true);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().Text().find("symlink/hardlink entry rejected"), std::string::npos) << linked.error().Text();
  EXPECT_EQ(Get("t-link/first.txt"), "1");
  // exists follows links, and /etc/passwd is present, so a link created here would be noticed.
  EXPECT_FALSE(fs::exists(P("t-link/zlink")));
}

TEST_P(TransferTest, TooManyEntriesStopAtTheLimit) {
  // The shared extraction counts the entries, whichever backend creates
  // them; over the shell backend the 10,000 folders are 10,000 remote
  // commands, well over a minute, so one backend carries the case.
  if (!GetParam()) GTEST_SKIP() << "the entry limit does not depend on the backend";
  std::vector<Entry> many;
  // The loop makes 10,001 folders, d0 to d10000, one more than the limit allows. The last one
  // within it, d9999, must still be created.
  for (int i = 0; i <= 10000; ++i) many.push_back({"d" + std::to_string(i) + "/", "", true});
  auto got = Upload(*fs_, P("many"), zb::Base64Encode(TarGz(many)), true);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("exceeds max entries"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(fs::exists(P("many/d9999")));
}

TEST_P(TransferTest, SpecialFilesNamedByPathAreRefusedOverSftp) {
  // The shell commands report no mode, so a pipe would be read as a file.
  if (!GetParam()) GTEST_SKIP() << "the shell backend cannot tell a pipe from a file";
  // With the common umask of 022 the mode stays 0644, which gives the "prw-r--r--" in the expected
  // text. Nothing writes to the pipe, so an export that tried to read it would hang.
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0644), 0);
  auto got = ArchiveExport(*fs_, P("pipe"), opts_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unsupported file type for \"" + P("pipe") + "\" (mode \"prw-r--r--\")");
}

// Bool() runs every test with false and then true, and the function turns these into readable
// endings for the test names.
INSTANTIATE_TEST_SUITE_P(Backends, TransferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sftp" : "ShellCommands"; });

}  // namespace
}  // namespace quillnest::sshmanager::transfer
