/*
 * Runs the file helpers against real files in temporary folders and compares error texts as well
 * as results. The name rules are checked from a table without touching the disk, while the lookup
 * tests build project roots with folders, files and links to reach the separate outcomes of the
 * search. Many refusals are compared word for word, so rewording a message in the helpers means
 * changing these tests too.
 */
#include "pkg/actor/puppeteditor/assets/files.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/testing/png_fixture.h"

namespace quillnest::puppeteditor::assets {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// A folder that lives as long as the object. The process id separates test runs going on at once
// and the counter separates folders within one run, so two objects in a test get names ending in,
// say, "-1234-0" and "-1234-1". Anything left by an earlier process with the same id is removed
// first.
struct TempDir {
  TempDir() {
    path =
        fs::temp_directory_path() / ("qn-puppet-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed cleanup through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  static inline int counter = 0;
};

TEST(GeneratedSourceRef, LexicalRules) {
  const std::string traversal = "puppet agent asset stage SourceRef must not contain parent-directory traversal";
  const std::string absolute = "puppet agent asset stage SourceRef must be a project-relative path, not absolute";
  const std::string under = "puppet agent asset stage SourceRef must be under assets/generated/";
  struct Case {
    // An empty want_error marks a name that must pass, and only then is want_clean compared.
    std::string ref, want_error, want_clean;
  } cases[] = {
      {"", "puppet agent asset stage requires SourceRef", ""},
      {"/etc/passwd", absolute, ""},
      {"C:\\keys\\a.png", absolute, ""},
      {"d:/a.png", absolute, ""},
      {"\\\\server\\share\\a.png", absolute, ""},
      {"assets/generated/../../x.png", traversal, ""},
      {"assets/generated/a..png", traversal, ""},
      {"assets/generated", under, ""},
      {"assets/generated/", under, ""},
      {"Assets/generated/a.png", under, ""},
      {"assets/other/a.png", under, ""},
      {"assets\\generated\\arm.png", "", "assets/generated/arm.png"},
      {"./assets//generated/./sub/arm.png", "", "assets/generated/sub/arm.png"},
  };
  for (const Case& c : cases) {
    auto got = ValidateGeneratedSourceRef(c.ref);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_clean) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Text(), c.want_error) << c.ref;
    }
  }
}

TEST(ReadFileAtMost, RefusesAFileOverTheLimitAndKeepsOneAtIt) {
  TempDir d;
  const std::string path = (d.path / "t.png").string();
  WriteFile(path, std::string(10, 'x'));
  // Exactly at the limit: the reader asks for 11 bytes, gets 10 and accepts them.
  EXPECT_EQ(*ReadFileAtMost(path, 10), std::string(10, 'x'));
  auto over = ReadFileAtMost(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "the file is larger than the 9-byte limit");
  // A large file costs no more than the limit to refuse.
  WriteFile(path, std::string(1 << 20, 'y'));
  // With this limit, reading stops after 4097 of the 1048576 bytes.
  EXPECT_FALSE(ReadFileAtMost(path, 4096));
  EXPECT_FALSE(ReadFileAtMost((d.path / "none").string(), 10));
}

TEST(ResolveGeneratedFilePath, FirstRootHoldingARegularFileWins) {
  TempDir a, b;
  WriteFile((b.path / "assets/generated/arm.png").string(), "from b");
  fs::create_directories(a.path / "assets/generated/arm.png");  // a folder: not a match
  // In the first root the name exists and is no link, but it is a folder, so the search must go on
  // to the second root instead of failing.
  auto got = ResolveGeneratedFilePath({a.path.string(), b.path.string()}, "assets/generated/arm.png");
  ASSERT_TRUE(got) << got.error().Text();
  // Compared with the canonical path because the lookup returns real paths, and the system's
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(*got, fs::canonical(b.path / "assets/generated/arm.png").string());
  WriteFile((a.path / "assets/generated/leg.png").string(), "from a");
  WriteFile((b.path / "assets/generated/leg.png").string(), "from b");
  // Both roots now hold a regular file of this name, so only the order of the list decides.
  got = ResolveGeneratedFilePath({a.path.string(), b.path.string()}, "assets/generated/leg.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(*ReadWholeFile(*got), "from a");
  // The error quotes the name as the caller gave it, backslashes included, and not the cleaned
  // form with forward slashes.
  got = ResolveGeneratedFilePath({a.path.string()}, "assets\\generated\\none.png");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "puppet agent asset stage: generated file \"assets\\\\generated\\\\none.png\" not found under any project root");
}

TEST(ResolveGeneratedFilePath, LinksBelowTheGeneratedFolderAreRefused) {
  TempDir root, outside;
  WriteFile((outside.path / "id_ed25519").string(), "secret key");
  WriteFile((root.path / "notes.txt").string(), "inside");
  fs::create_directories(root.path / "assets/generated");
  fs::create_directories(outside.path / "dir");
  WriteFile((outside.path / "dir/x.png").string(), "x");
  // Three kinds of link follow: one to a file outside the root, one to a file inside the same
  // root, and a linked folder in the middle of the path. The second shows that a link is refused
  // for being a link, wherever it leads.
  fs::create_symlink(outside.path / "id_ed25519", root.path / "assets/generated/key.png");
  fs::create_symlink(root.path / "notes.txt", root.path / "assets/generated/notes.png");
  fs::create_symlink(outside.path / "dir", root.path / "assets/generated/sub");
  for (const std::string ref :
       {"assets/generated/key.png", "assets/generated/notes.png", "assets/generated/sub/x.png"}) {
    auto got = ResolveGeneratedFilePath({root.path.string()}, ref);
    ASSERT_FALSE(got) << ref;
    EXPECT_NE(got.error().Text().find("is a link"), std::string::npos) << got.error().Text();
  }
  // A generated folder that is itself a link out of the project is outside
  // the root's real path.
  TempDir other;
  fs::create_directories(other.path / "assets");
  fs::create_directories(outside.path / "gen");
  WriteFile((outside.path / "gen/a.png").string(), "a");
  fs::create_symlink(outside.path / "gen", other.path / "assets/generated");
  // The link walk starts below the generated folder and finds a.png to be a plain file. Only the
  // comparison of real paths sees that it lies in the other temporary folder.
  auto got = ResolveGeneratedFilePath({other.path.string()}, "assets/generated/a.png");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("outside its project root"), std::string::npos) << got.error().Text();
}

TEST(AssetFiles, DigestMimeAndDataURL) {
  TempDir d;
  WriteFile((d.path / "f").string(), "abc");
  EXPECT_EQ(*ComputeSHA256((d.path / "f").string()),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The one-shot and the streamed digest must agree, since a digest made by one may be compared
  // with one made by the other.
  EXPECT_EQ(DigestOf("abc"), *ComputeSHA256((d.path / "f").string()));
  auto missing = ComputeSHA256((d.path / "missing").string());
  ASSERT_FALSE(missing);
  // No path leaves the editor, not even inside an error.
  EXPECT_EQ(missing.error().Text().find(d.path.string()), std::string::npos) << missing.error().Text();
  const std::pair<std::string, std::string> mimes[] = {
      {"assets/generated/a.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [ref, mime] : mimes) EXPECT_EQ(GuessMimeType(ref), mime) << ref;
  // Two bytes fill three base64 digits and leave one place, hence the single "=" of padding.
  EXPECT_EQ(BuildDataURL("image/png", "ab"), "data:image/png;base64,YWI=");
}

TEST(DecodeProjectRoots, ProjectsThenMountsCleaned) {
  auto roots = DecodeProjectRoots(
      R"({"Items":[{"Name":"a","Path":"/w/a/","Root":true,"Mounts":[{"Name":"m","Path":"/w/m/./x"},{"Path":""}]},)"
      R"({"Name":"b","Path":"","Root":false},{"Name":"c","Path":"/w/c","Root":false}]})");
  // The trailing slash and the "./" are gone, the empty mount and the project with an empty path
  // add nothing, and a project's mount comes before the next project.
  EXPECT_EQ(roots, (std::vector<std::string>{"/w/a", "/w/m/x", "/w/c"}));
  EXPECT_TRUE(DecodeProjectRoots("not json").empty());
}

}  // namespace
}  // namespace quillnest::puppeteditor::assets
