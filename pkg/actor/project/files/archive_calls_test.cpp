// The archive transfer through the project actor's registered calls, over
// real trees and real tar/gzip archives made here byte by byte.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/fileops/own_temp.h"
#include "pkg/fileops/replace_file.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

using namespace filetest;

struct TarEntry {
  std::string name;
  char type = '0';
  std::string body;
  std::string link;
  std::int64_t mtime = 0;
  unsigned mode = 0644;
  // For a sparse entry (type 'S'): where each piece of the body lies in
  // the file (offset, length; up to four), and the size the file claims.
  std::vector<std::pair<std::int64_t, std::int64_t>> sparse;
  std::int64_t real_size = 0;
};

void Octal(std::string& header, std::size_t at, std::size_t width, std::int64_t value) {
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  header.replace(at, width - 1, digits);
}

// A ustar stream of the entries; a sparse entry gets the older GNU header
// that carries its map.
std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::string h(512, '\0');
    h.replace(0, e.name.size(), e.name);
    Octal(h, 100, 8, e.mode);
    Octal(h, 108, 8, 0);
    Octal(h, 116, 8, 0);
    Octal(h, 124, 12, static_cast<std::int64_t>(e.body.size()));
    Octal(h, 136, 12, e.mtime);
    h[156] = e.type;
    h.replace(157, e.link.size(), e.link);
    if (e.type == 'S') {
      h.replace(257, 8, std::string("ustar  \0", 8));
      for (std::size_t i = 0; i < e.sparse.size(); ++i) {
        Octal(h, 386 + 24 * i, 12, e.sparse[i].first);
        Octal(h, 398 + 24 * i, 12, e.sparse[i].second);
      }
      Octal(h, 483, 12, e.real_size);
    } else {
      h.replace(257, 6, std::string("ustar\0", 6));
      h.replace(263, 2, "00");
    }
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    h.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    out += h;
    out += e.body;
    out.append((512 - e.body.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 32), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// The entries of a ustar stream (names of up to 100 bytes).
std::vector<TarEntry> Untar(const std::string& tar) {
  std::vector<TarEntry> out;
  for (std::size_t at = 0; at + 512 <= tar.size();) {
    const std::string h = tar.substr(at, 512);
    if (h == std::string(512, '\0')) break;
    TarEntry e;
    e.name = h.substr(0, h.find('\0') < 100 ? h.find('\0') : 100);
    e.type = h[156];
    e.mode = static_cast<unsigned>(std::stoul(h.substr(100, 7), nullptr, 8));
    const std::size_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    e.mtime = std::stoll(h.substr(136, 11), nullptr, 8);
    e.body = tar.substr(at + 512, size);
    out.push_back(e);
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

class ArchiveCallsTest : public FileCallsTest {
 protected:
  // The temporary folder is this test's, so what the calls leave there is
  // seen. The process's own is put back once the program is down: later
  // tests in this process make their folders under it, and this test's is
  // removed with the fixture.
  void SetUp() override {
    if (const char* before = std::getenv("TMPDIR")) saved_tmpdir_ = before;
    fs::create_directories(Temp());
    ::setenv("TMPDIR", Temp().c_str(), 1);
    FileCallsTest::SetUp();
  }
  void TearDown() override {
    int left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Temp())) ++left;
    EXPECT_EQ(left, 0) << "temporary archives stay behind";
    booted_.reset();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::string Temp() const { return dir_ / "tmp"; }

  domain::ArchiveExportResp Export(std::string path) {
    return Call<domain::ArchiveExportResp>("", kCallArchiveExport, domain::ArchiveExportReq{path});
  }
  std::string Import(std::string path, const std::string& gz) {
    return Err("", kCallArchiveImport, domain::ArchiveImportReq{path, zb::Base64Encode(gz)});
  }

  std::optional<std::string> saved_tmpdir_;
};

std::vector<std::string> Names(const std::vector<TarEntry>& entries) {
  std::vector<std::string> out;
  for (const TarEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(ArchiveCallsTest, TheProcessTemporaryFolderComesBackAfterTheTest) {
  ASSERT_STREQ(std::getenv("TMPDIR"), Temp().c_str());
  TearDown();
  const char* now = std::getenv("TMPDIR");
  if (saved_tmpdir_) {
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), *saved_tmpdir_);
  } else {
    EXPECT_EQ(now, nullptr);
  }
}

TEST_F(ArchiveCallsTest, ExportPacksAFileOrATree) {
  WriteFile(App() + "/docs/a.txt", "alpha");
  WriteFile(App() + "/docs/img/b.png", "png");
  fs::create_symlink(App() + "/docs/a.txt", App() + "/docs/link");
  fs::last_write_time(App() + "/docs/a.txt",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  domain::ArchiveExportResp r = Export("docs/a.txt");
  EXPECT_EQ(r.NumEntries, 1);
  std::string gz = *zb::Base64Decode(r.Content);
  EXPECT_EQ(r.Size, static_cast<std::int64_t>(gz.size()));
  std::vector<TarEntry> entries = Untar(Gunzip(gz));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].body, "alpha");
  EXPECT_EQ(entries[0].mtime, 1700000000);
  EXPECT_EQ(
      entries[0].mode, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  r = Export("docs");
  EXPECT_EQ(r.NumEntries, 4) << "links are left out uncounted";
  entries = Untar(Gunzip(*zb::Base64Decode(r.Content)));
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"docs/", "docs/a.txt", "docs/img/", "docs/img/b.png"}));
  EXPECT_EQ(entries[0].type, '5');
  EXPECT_EQ(entries[3].type, '0');

  // The export round-trips, and a second import overwrites nothing.
  fs::create_directories(App() + "/T");
  gz = *zb::Base64Decode(r.Content);
  domain::ArchiveImportResp in =
      Call<domain::ArchiveImportResp>("", kCallArchiveImport, domain::ArchiveImportReq{"T", r.Content});
  EXPECT_EQ(in.NumEntries, 4);
  EXPECT_EQ(in.BytesWritten, 8);
  EXPECT_EQ(ReadFile(App() + "/T/docs/img/b.png"), "png");
  EXPECT_EQ(Import("T", gz), "project.archive_import: refusing to overwrite existing file \"docs/a.txt\"");
  EXPECT_EQ(Err("", kCallArchiveExport, domain::ArchiveExportReq{"nope"}).substr(0, 29),
            "project.archive_export: stat ");
}

TEST_F(ArchiveCallsTest, AnEmptyFileIsARegularEntryOfSizeZero) {
  WriteFile(App() + "/e/empty", "");
  const std::vector<TarEntry> entries = Untar(Gunzip(*zb::Base64Decode(Export("e").Content)));
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"e/", "e/empty"}));
  EXPECT_EQ(entries[1].type, '0');
  EXPECT_EQ(entries[1].body, "");
}

TEST_F(ArchiveCallsTest, ExportStopsAtTheEntryLimit) {
  for (int i = 0; i < 9999; ++i) WriteFile(App() + fmt::format("/many/f{:04}", i), "");
  EXPECT_EQ(Export("many").NumEntries, 10000);
  WriteFile(App() + "/many/one-more", "");
  EXPECT_EQ(Err("", kCallArchiveExport, domain::ArchiveExportReq{"many"}),
            "project.archive_export: archive exceeds 10000 entry limit");
}

TEST_F(ArchiveCallsTest, ImportRefusesWhatIsNotSafe) {
  fs::create_directories(App() + "/T");
  WriteFile(App() + "/file.txt", "");
  const std::string ok = Tar({{.name = "ok.txt", .body = "x"}});
  struct Case {
    std::string name;
    std::string archive;  // the tar stream
    std::string want;
  } cases[] = {
      {"hard link", Tar({{.name = "h", .type = '1', .link = "ok.txt"}}),
       "project.archive_import: rejecting entry \"h\": only regular files and directories are allowed (type 49)"},
      {"symbolic link", Tar({{.name = "s", .type = '2', .link = "/etc"}}),
       "project.archive_import: rejecting entry \"s\": only regular files and directories are allowed (type 50)"},
      {"drive letter", Tar({{.name = "C:a", .body = "x"}}),
       "project.archive_import: entry \"C:a\" is an absolute path"},
      {"drive letter once cleaned", Tar({{.name = "./c:x", .body = "x"}}),
       "project.archive_import: entry \"./c:x\" is an absolute path"},
      {"backslash", Tar({{.name = "a\\b", .body = "x"}}),
       "project.archive_import: entry \"a\\\\b\" contains a backslash"},
      {"absolute", Tar({{.name = "/abs", .body = "x"}}), "project.archive_import: entry \"/abs\" is an absolute path"},
      {"climb", Tar({{.name = "../up", .body = "x"}}),
       "project.archive_import: entry \"../up\" traverses outside the archive root"},
      {"duplicate", Tar({{.name = "x", .body = "1"}, {.name = "./x", .body = "2"}}),
       "project.archive_import: duplicate entry \"./x\""},
      {"file over folder", Tar({{.name = "d", .type = '5', .mode = 0755}, {.name = "d", .body = "x"}}),
       "project.archive_import: duplicate entry \"d\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Import("T", Gzip(c.archive)), c.want) << c.name;
  EXPECT_EQ(Err("", kCallArchiveImport, domain::ArchiveImportReq{"file.txt", "%%% not even base64"}),
            "project.archive_import: target path is not a directory: file.txt");
  EXPECT_EQ(Err("", kCallArchiveImport, domain::ArchiveImportReq{"T", "abc%"}),
            "project.archive_import: decode base64: illegal base64 data at input byte 3");
  EXPECT_EQ(Import("T", ok), "project.archive_import: open gzip: gzip: invalid header");

  // "." and "./" are skipped uncounted.
  domain::ArchiveImportResp r = Call<domain::ArchiveImportResp>(
      "", kCallArchiveImport,
      domain::ArchiveImportReq{"T", zb::Base64Encode(Gzip(Tar({{.name = ".", .type = '5'},
                                                               {.name = "./", .type = '5'},
                                                               {.name = "./new/f.txt", .body = "abc"}})))});
  EXPECT_EQ(r.NumEntries, 1);
  EXPECT_EQ(r.BytesWritten, 3);
  EXPECT_EQ(ReadFile(App() + "/T/new/f.txt"), "abc");
}

TEST_F(ArchiveCallsTest, ImportCountsTheBytesASparseEntryWrites) {
  fs::create_directories(App() + "/T");
  // The holes of a sparse entry are written as zeros and counted.
  domain::ArchiveImportResp r = Call<domain::ArchiveImportResp>(
      "", kCallArchiveImport,
      domain::ArchiveImportReq{
          "T", zb::Base64Encode(Gzip(
                   Tar({{.name = "holes", .type = 'S', .body = "xy", .sparse = {{3, 1}, {6, 1}}, .real_size = 7}})))});
  EXPECT_EQ(r.BytesWritten, 7);
  EXPECT_EQ(ReadFile(App() + "/T/holes"), std::string("\0\0\0x\0\0y", 7));
  // A map that ends in a hole still yields the whole declared size.
  r = Call<domain::ArchiveImportResp>(
      "", kCallArchiveImport,
      domain::ArchiveImportReq{
          "T", zb::Base64Encode(
                   Gzip(Tar({{.name = "tail", .type = 'S', .body = "x", .sparse = {{3, 1}}, .real_size = 7}})))});
  EXPECT_EQ(r.BytesWritten, 7);
  EXPECT_EQ(ReadFile(App() + "/T/tail"), std::string("\0\0\0x\0\0\0", 7));
  // One byte declared, placed just past the limit: refused before the hole
  // in front of it is written.
  constexpr std::int64_t kLimit = 524288000;
  for (const std::int64_t at : {kLimit, std::int64_t{10} << 30}) {
    const std::string name = fmt::format("far{}", at);
    EXPECT_EQ(Import("T", Gzip(Tar({{.name = name, .type = 'S', .body = "x", .sparse = {{at, 1}}, .real_size = 1}}))),
              "project.archive_import: archive exceeds 524288000 byte uncompressed limit")
        << at;
    EXPECT_FALSE(fs::exists(App() + "/T/" + name)) << at << ": a refused import leaves nothing";
  }
}

TEST_F(ArchiveCallsTest, ImportCreatesNothingThroughALink) {
  fs::create_directories(App() + "/T");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", App() + "/T/ln");
  EXPECT_EQ(Import("T", Gzip(Tar({{.name = "ln/x.txt", .body = "x"}}))),
            "project.archive_import: entry \"ln/x.txt\" escapes target directory");
  EXPECT_EQ(Import("T", Gzip(Tar({{.name = "ln/sub/", .type = '5', .mode = 0755}}))),
            "project.archive_import: entry \"ln/sub/\" escapes target directory");
  EXPECT_EQ(Import("T", Gzip(Tar({{.name = "ln", .body = "x"}}))),
            "project.archive_import: refusing to overwrite existing file \"ln\"");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // The target must lie inside the roots.
  EXPECT_NE(Import(dir_ / "outside", Gzip(Tar({{.name = "y", .body = "y"}}))), "ok");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

// An archive plants no hook: no entry reaches a repository's .git or the
// metadata folder, and no imported file is executable.
TEST_F(ArchiveCallsTest, ImportPlantsNoHook) {
  fs::create_directories(App() + "/T");
  fs::create_directories(App() + "/.git/hooks");
  for (const char* name : {".git/hooks/post-checkout", "sub/.git/config", ".vadaduvaz/wiki/x.md"}) {
    const std::string want = fmt::format("project.archive_import: rejecting entry {}: project: path {} reaches into ",
                                         zb::Quote(name), zb::Quote(App() + "/" + name));
    EXPECT_TRUE(Import(".", Gzip(Tar({{.name = name, .body = "x", .mode = 0755}}))).starts_with(want)) << name;
  }
  EXPECT_FALSE(fs::exists(App() + "/.git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(App() + "/sub"));
  ASSERT_EQ(Import("T", Gzip(Tar({{.name = "run.sh", .body = "#!/bin/sh\n", .mode = 0755}}))), "ok");
  struct stat st {};
  ASSERT_EQ(::stat((App() + "/T/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << std::oct << (st.st_mode & 07777);
}

// The names in a folder, staged ones included.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// An import whose last entry is refused changes nothing: the entries
// before it are not left in the target, nor is the staged folder, and the
// import can be tried again once the cause is gone.
TEST_F(ArchiveCallsTest, AnImportLandsWholeOrNotAtAll) {
  std::vector<TarEntry> good = {{.name = "pkg/", .type = '5', .mode = 0755},
                                {.name = "pkg/a.txt", .body = "a"},
                                {.name = "pkg/sub/b.txt", .body = "b"},
                                {.name = "top.txt", .body = "t"}};
  struct Case {
    std::string name;
    TarEntry last;
    std::string want;
  } cases[] = {
      {"clash with a file there",
       {.name = "mine.txt", .body = "x"},
       "project.archive_import: refusing to overwrite existing file \"mine.txt\""},
      {"duplicate", {.name = "pkg/a.txt", .body = "again"}, "project.archive_import: duplicate entry \"pkg/a.txt\""},
      {"a link",
       {.name = "ln", .type = '2', .link = "/etc"},
       "project.archive_import: rejecting entry \"ln\": only regular files and directories are allowed (type 50)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(App() + "/T");
    WriteFile(App() + "/T/mine.txt", "mine");
    std::vector<TarEntry> entries = good;
    entries.push_back(c.last);
    EXPECT_EQ(Import("T", Gzip(Tar(entries))), c.want) << c.name;
    EXPECT_EQ(Listing(App() + "/T"), std::vector<std::string>{"mine.txt"}) << c.name;
  }
  EXPECT_EQ(Import("T", Gzip(Tar(good))), "ok");
  EXPECT_EQ(Listing(App() + "/T"),
            (std::vector<std::string>{"mine.txt", "pkg", "pkg/a.txt", "pkg/sub", "pkg/sub/b.txt", "top.txt"}));
  EXPECT_EQ(ReadFile(App() + "/T/pkg/sub/b.txt"), "b");
}

// What a kill inside an import leaves: cut while it was extracted, its
// staged folder (the target untouched); cut between two entries' moves,
// part of it in place and the rest staged. The caller was told neither had
// landed, so the next start removes the first and takes back the second,
// the user's files kept, and each import, tried again, lands.
TEST_F(ArchiveCallsTest, AnImportCutByAKillIsDroppedOrTakenBackAtTheNextStart) {
  auto gone = [](std::string_view kind, std::string_view nonce) {
    std::optional<fileops::OwnTempName> n = fileops::ParseOwnTempName(fileops::NewOwnTempName(kind));
    n->start += 1;  // this pid, another start: the killed program
    n->nonce = nonce;
    return fileops::FormatOwnTempName(*n);
  };
  const std::string tree(fileops::kStagedTree);
  const std::string cut = "T/" + gone(fileops::kKindImport, "1111111111111111");
  WriteFile(App() + "/" + cut + "/" + tree + "/pkg/a.txt", "a");
  WriteFile(App() + "/" + cut + "/" + tree + "/pkg/sub/b.txt", "half");
  std::string moving = gone(fileops::kKindImport, "2222222222222222");
  WriteFile(App() + "/U/keep.txt", "mine");
  WriteFile(App() + "/U/" + moving + "/" + tree + "/pkg/a.txt", "a");
  WriteFile(App() + "/U/" + moving + "/" + tree + "/pkg/sub/b.txt", "b");
  WriteFile(App() + "/U/" + moving + "/" + tree + "/top.txt", "t");
  {
    const fileops::OwnedFd u(::open((App() + "/U").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fileops::RecordImport(u.get(), App() + "/U", moving));
  }
  // The move got as far as "pkg/"; "top.txt" was next.
  fs::rename(App() + "/U/" + moving + "/" + tree + "/pkg", App() + "/U/pkg");
  Boot();
  EXPECT_EQ(Listing(App() + "/T"), std::vector<std::string>{});
  EXPECT_EQ(Listing(App() + "/U"), std::vector<std::string>{"keep.txt"});
  const std::string archive =
      Gzip(Tar({{.name = "pkg/a.txt", .body = "a"}, {.name = "pkg/sub/b.txt", .body = "b"}, {.name = "top.txt"}}));
  for (const char* folder : {"T", "U"}) {
    EXPECT_EQ(Import(folder, archive), "ok") << folder;
  }
  EXPECT_EQ(Listing(App() + "/T"),
            (std::vector<std::string>{"pkg", "pkg/a.txt", "pkg/sub", "pkg/sub/b.txt", "top.txt"}));
  EXPECT_EQ(Listing(App() + "/U"),
            (std::vector<std::string>{"keep.txt", "pkg", "pkg/a.txt", "pkg/sub", "pkg/sub/b.txt", "top.txt"}));
  EXPECT_EQ(ReadFile(App() + "/U/pkg/sub/b.txt"), "b");
}

// A compressed copy an import was killed with, left named in the temporary
// folder by a program that named them, goes at the next start; a fresh one
// (named for the moment of its creation by a running copy) and other files
// stay.
TEST_F(ArchiveCallsTest, ACompressedCopyAKillLeftInTheTemporaryFolderGoesAtStart) {
  const std::string left = Temp() + "/.vadaduvaz-transfer-0689d2c2-f673-4750-9f71-0aa5907211da.tar.gz";
  const std::string fresh = Temp() + "/.vadaduvaz-transfer-11111111-f673-4750-9f71-0aa5907211da.tar.gz";
  const std::string other = Temp() + "/.vadaduvaz-transfer-notes.txt";
  for (const std::string& p : {left, fresh, other}) WriteFile(p, "gz");
  for (const std::string& p : {left, other}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  Boot();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  fs::remove(fresh);
  fs::remove(other);
}

}  // namespace
}  // namespace quillnest::project
