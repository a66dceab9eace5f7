// Community sources: archive addresses, the verified fetch, the safe
// unpacking and the install package.
#include "pkg/actor/storeclient/community.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/actor/storeclient/package.h"
#include "pkg/archive/zip.h"
#include "zarvo/transport/json.h"

namespace quillnest::storeclient {
namespace {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

// Tests the community path on archives built in memory, without any network access. Tarball turns
// a list of TarEntry values into gzip tar bytes, which ExtractCommunityApp unpacks into a real
// temporary folder. The tests then look at the files on disk, the collected sources and the
// finished zip. Fetching is replaced by a lambda over a fixed table of answers.
struct TarEntry {
  std::string name;
  std::string body;
  mode_t type = AE_IFREG;
  std::string link;
};

// A gzip tar with exactly these entries, hostile ones included.
std::string Tarball(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands its output to the write callback, which appends it to `out` through the user
  // pointer. `out` must therefore stay in place until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A tar header states the size ahead of the data, so it has to equal the body length before
    // the header is written. Folders and links carry no data and state 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.body.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and flushes the gzip filter, so `out` is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

constexpr char kManifest[] = R"({"Id":"tool","Name":"Tool","Version":"1.2.0","Runtime":"zarvo","ProtocolVersion":2})";

TEST(Community, SourceArchiveURL) {
  const std::string commit(40, 'a');
  // Covers the surrounding blanks, the trailing slash and a dot in the repository name in one
  // address.
  EXPECT_EQ(*SourceArchiveURL(" https://github.com/acme/tool.js/ ", commit),
            "https://codeload.github.com/acme/tool.js/tar.gz/" + commit);
  // In turn: the wrong scheme, no repository name, a third path part, another host, and a blank
  // inside the owner.
  for (const char* bad : {"http://github.com/acme/tool", "https://github.com/acme", "https://github.com/acme/tool/x",
                          "https://gitlab.com/acme/tool", "https://github.com/ac me/tool"}) {
    auto r = SourceArchiveURL(bad, commit);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("storeclient: repo_url ")) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(" is not a github.com owner/repo URL")) << r.error().Text();
  }
  EXPECT_EQ(RedactPath("https://host:1/a/b?x=1"), "/a/b?x=1");
  EXPECT_EQ(RedactPath("no-scheme"), "no-scheme");
}

TEST(Community, VerifiedFetchFallsBackAndListsEveryFailure) {
  const std::string good = "right bytes";
  std::map<std::string, zb::Result<std::string>> answers = {
      {"https://mirror.example/m.tgz", std::string("wrong bytes")},
      {"https://src.example/s.tgz", good},
      {"https://down.example/d.tgz", zb::Fail("GET /d.tgz: status 503: busy")},
  };
  // at() throws for an address that is not in the table, so a request for anything unexpected
  // fails the test.
  const FetchWhole fetch = [&](const std::string& url) { return answers.at(url); };
  // The mirror answers, but with bytes of another digest, so the result must come from the second
  // source.
  auto ok = FetchVerifiedTarball(fetch, {"https://mirror.example/m.tgz", "https://src.example/s.tgz"}, Sha256Hex(good));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, good);
  auto both =
      FetchVerifiedTarball(fetch, {"https://mirror.example/m.tgz", "https://down.example/d.tgz"}, Sha256Hex(good));
  ASSERT_FALSE(both);
  // The notes stand in the order tried. The first is a digest mismatch and the second a failed
  // fetch, and both name only the path of their source.
  EXPECT_EQ(
      both.error().Text(),
      "storeclient: tarball fetch failed \xE2\x80\x94 /m.tgz: tarball sha256 mismatch; /d.tgz: GET /d.tgz: status "
      "503: busy");
  // A blank digest is reported ahead of the empty source list, which shows that it is checked
  // first.
  EXPECT_EQ(FetchVerifiedTarball(fetch, {}, " ").error().Text(), "storeclient: community entry has no tarball_sha256");
}

TEST(Community, UnpackingSkipsWhatCouldEscapeOrHide) {
  // Only the manifest and main.zarvo may reach the disk. "top/../../evil.txt" cleans to
  // "../evil.txt", "/etc/evil.txt" is absolute, "top/link" is a symbolic link, ".github" is
  // hidden, and "beside.txt" has no folder above it.
  const std::string tar = Tarball({
      {"top/", "", AE_IFDIR},
      {"top/app.manifest.json", kManifest},
      {"top/main.zarvo", "fn main() {}"},
      {"top/../../evil.txt", "climb"},
      {"/etc/evil.txt", "absolute"},
      {"top/link", "", AE_IFLNK, "/etc/passwd"},
      {"top/.github/workflows/ci.yml", "hidden"},
      {"beside.txt", "at the top"},
  });
  auto app = ExtractCommunityApp(tar);
  ASSERT_TRUE(app) << app.error().Text();
  const fs::path dir = (*app)->Dir();
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("storecommunity-"));
  EXPECT_EQ((*app)->Root(), dir.string());
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(files.begin(), files.end());
  // The walk is recursive and lists folders too, so this also shows that no empty ".github" was
  // left behind.
  EXPECT_EQ(files, (std::vector<std::string>{"app.manifest.json", "main.zarvo"}));
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path().parent_path() / "evil.txt"));
  // Destroys the ExtractedApp, whose destructor removes the folder. `dir` is a copy of the path,
  // so it can still be checked afterwards.
  app->reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Community, AppRootOneLevelDownAndNotTwo) {
  // The archive has no entry for "top/sub" itself, so this also relies on parent folders being
  // created for a file.
  auto one = ExtractCommunityApp(Tarball({{"top/sub/app.manifest.json", kManifest}}));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(fs::path((*one)->Root()).filename(), "sub");
  // Each sub-folder has a manifest, so the choice is ambiguous and refused, with the same text as
  // when none is found.
  auto two =
      ExtractCommunityApp(Tarball({{"top/a/app.manifest.json", kManifest}, {"top/b/app.manifest.json", kManifest}}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "no app.manifest.json found in tarball");
}

TEST(Community, CollectsSourcesAndPackagesThemUnsignedAsCommunityCode) {
  // README.md and go.mod have no source extension, and the dep.go below "vendor" is skipped with
  // its folder. Main.GO shows that extensions match in any case while the key keeps its spelling.
  auto app = ExtractCommunityApp(Tarball({{"top/app.manifest.json", kManifest},
                                          {"top/Main.GO", "package main"},
                                          {"top/README.md", "docs"},
                                          {"top/go.mod", "module x"},
                                          {"top/vendor/dep/dep.go", "package dep"},
                                          {"top/lib/util.zs", "util"},
                                          {"top/app.descriptors.json", "{}"}}));
  ASSERT_TRUE(app) << app.error().Text();
  auto files = CollectAppFiles((*app)->Root());
  ASSERT_TRUE(files) << files.error().Text();
  std::vector<std::string> names;
  for (const auto& [k, v] : files->sources) names.push_back(k);
  // Byte order puts the capital "M" before the small "l".
  EXPECT_EQ(names, (std::vector<std::string>{"Main.GO", "lib/util.zs"}));
  EXPECT_EQ(files->descriptors, "{}");
  auto manifest = ReadManifest((*app)->Root());
  ASSERT_TRUE(manifest) << manifest.error().Text();
  auto zip = AssembleInstallZip(*manifest, *files, "ELF");
  ASSERT_TRUE(zip) << zip.error().Text();
  auto reader = archive::ZipReader::Open(*zip);
  ASSERT_TRUE(reader);
  std::vector<std::string> entries;
  std::string abi;
  for (const archive::ZipEntry& e : reader->Entries()) {
    entries.push_back(e.Name);
    if (e.Name == "abi.json") abi = *reader->Read(e);
  }
  // The fixed entries come first in the order they are added, then the sources in map order.
  // README.md, go.mod and the vendored file must not appear.
  EXPECT_EQ(entries, (std::vector<std::string>{"app.manifest.json", "app.descriptors.json", "abi.json", "plugin.exe",
                                               "Main.GO", "lib/util.zs"}));
  domain::PluginAbi parsed;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(abi, parsed));
  EXPECT_EQ(parsed.TrustClass, "community");
  // CommunityAbi sets no signer, and the value must still be empty after the trip through JSON.
  EXPECT_EQ(parsed.Signer, "");
  EXPECT_EQ(parsed.Isolation, "subprocess");
}

}  // namespace
}  // namespace quillnest::storeclient
