/*
 * Exercises the file store and the layout migration against real temporary folders, checking both
 * the returned results and the files left on disk. Each test makes its own TempDir, so no state
 * passes between tests. Expected bytes, paths and error texts are spelled out, which makes the
 * tests a record of the on-disk format and the messages: a change to either has to be made here
 * too. Some files are planted directly, past the store, to produce states that a save would not
 * leave.
 */
#include "pkg/persist/fs_persist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

using testing::Exists;
using testing::Note;
using testing::Plain;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Names = std::vector<std::string>;

TEST(FSPersist, SavesOneJSONFilePerDocumentBelowItsFolders) {
  TempDir dir;
  FSPersist store(dir / "agent");
  ASSERT_TRUE(store.Save("a1/state", Note{"hello", 2}));
  EXPECT_EQ(ReadFile(dir / "agent/a1/state.json"), R"({"title":"hello","count":2})");
  ASSERT_TRUE(store.Save("html", Plain{"<&>"}));
  EXPECT_EQ(ReadFile(dir / "agent/html.json"), R"({"V":"\u003c\u0026\u003e"})");

  Note back;
  ASSERT_TRUE(store.Load("a1//./state", back));  // the same file however the name is spelled
  EXPECT_EQ(back, (Note{"hello", 2}));
}

// A document handed over as its encoding lands in the file Save writes,
// under the same name rules, and loads back.
TEST(FSPersist, SavesAnEncodedDocumentAsSaveWouldWriteIt) {
  TempDir dir;
  FSPersist store(dir / "agent");
  // The untidy spelling cleans to "a1/state", so the file checked next and the plain name loaded
  // below must both reach this document.
  ASSERT_TRUE(store.SaveEncoded("a1//./state", R"({"title":"hello","count":2})"));
  EXPECT_EQ(ReadFile(dir / "agent/a1/state.json"), R"({"title":"hello","count":2})");
  Note back;
  ASSERT_TRUE(store.Load("a1/state", back));
  EXPECT_EQ(back, (Note{"hello", 2}));
  EXPECT_FALSE(store.SaveEncoded("../escape", "{}"));
  // The store's base is the "agent" folder, so an unchecked "../escape" would have landed right
  // here, beside it.
  EXPECT_FALSE(Exists(dir / "escape.json"));
}

TEST(FSPersist, MakesMissingFoldersAndLeavesExistingOnesAlone) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directory(dir / "private");
  // Sets the mode outright, because create_directory's result depends on the umask; the comparison
  // after the saves needs a known starting value.
  fs::permissions(dir / "private", fs::perms::owner_all, fs::perm_options::replace);
  FSPersist store(dir / "private");
  ASSERT_TRUE(store.Save("doc", Note{}));
  ASSERT_TRUE(store.Save("a/b/doc", Note{}));
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_all);
  // New folders get at most 755, whatever the umask adds.
  EXPECT_EQ(fs::status(dir / "private/a/b").permissions() & ~fs::perms(0755), fs::perms::none);
}

TEST(FSPersist, NewDocumentsAndFoldersAreTheOwnersAlone) {
  TempDir dir;
  namespace fs = std::filesystem;
  // The "store" folder does not exist yet, so the first save creates it and its mode can be
  // checked along with the rest.
  FSPersist store(dir / "store");
  ASSERT_TRUE(store.Save("a/doc", Note{"secret", 1}));
  ASSERT_TRUE(store.Append("a/log", "line\n"));
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  // Takes in the base, a subfolder, a document and a stream, because folders, documents and
  // streams are created by different calls, each given its own mode.
  for (const std::string& p : {dir / "store", dir / "store/a", dir / "store/a/doc.json", dir / "store/a/log"}) {
    EXPECT_EQ(fs::status(p).permissions() & others, fs::perms::none) << p;
  }
}

TEST(FSPersist, MissingDocumentIsTheBareNotFoundValue) {
  TempDir dir;
  FSPersist store(dir / "s");
  Note n;
  // Neither the document nor its parent folders exist, and the answer is still plain not-found
  // rather than a read error.
  auto st = store.Load("nothing/here", n);
  ASSERT_FALSE(st);
  // Checks the identity of the error as well as its text: wrapping it in Load would break callers
  // that compare with SameAs.
  EXPECT_TRUE(st.error().SameAs(ErrStateNotExist));
  EXPECT_EQ(st.error().Text(), "persist: state does not exist");
}

TEST(FSPersist, RefusesBadNamesBeforeTouchingTheDisk) {
  TempDir dir;
  FSPersist store(dir / "s");
  auto st = store.Save("../escape", Note{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(persist: name must not contain parent-directory traversal: "../escape")");
  EXPECT_FALSE(Exists(dir / "escape.json"));
  // An absolute name and an empty one are refused too, so Append and Delete are seen to validate
  // like Save.
  EXPECT_FALSE(store.Append("/abs", "x"));
  EXPECT_FALSE(store.Delete(""));
}

// Every kind of undecodable file is moved aside, reported with its backup
// path, and the next load starts afresh.
TEST(FSPersist, BacksUpACorruptDocument) {
  // An empty file and well-formed JSON with a wrongly typed field count as corrupt, just like
  // cut-off JSON; none of them is taken for a missing document.
  const std::pair<const char*, std::string> cases[] = {
      {"malformed", "{\"title\": "},
      {"empty", ""},
      {"wrong type", R"({"count":"many"})"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    FSPersist store(dir.path());
    WriteFile(dir / "doc.json", bytes);
    Note n;
    auto st = store.Load("doc", n);
    ASSERT_FALSE(st);
    const std::string& text = st.error().Text();
    const std::string backed_up = " (corrupt file backed up to " + (dir / "doc.json.corrupt-");
    ASSERT_TRUE(text.starts_with("persist: decode: ")) << text;
    std::size_t at = text.find(backed_up);
    ASSERT_NE(at, std::string::npos) << text;
    // Subtracting the path's length leaves the length of the words before it, so the substring
    // starts at the backup path and runs to the end of the message.
    std::string backup = text.substr(at + backed_up.size() - (dir / "doc.json.corrupt-").size());
    backup.pop_back();                                                            // the closing parenthesis
    // The stamp takes 16 characters: eight digits, a T, six digits and a Z.
    EXPECT_EQ(backup.size(), (dir / "doc.json.corrupt-").size() + 16) << backup;  // 20061218T012345Z
    EXPECT_EQ(ReadFile(backup), bytes);
    EXPECT_FALSE(Exists(dir / "doc.json"));

    auto again = store.Load("doc", n);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(ErrStateNotExist));
    // LoadOrZero treats the missing document as success, so a caller using it carries on after the
    // corrupt file has been moved.
    EXPECT_TRUE(LoadOrZero(store, "doc", n));
    EXPECT_EQ(store.List("").value(), Names{});
  }
}

TEST(FSPersist, DeleteRemovesTheDocumentEverythingBelowAndItsStream) {
  TempDir dir;
  FSPersist store(dir.path());
  ASSERT_TRUE(store.Save("x", Note{}));
  ASSERT_TRUE(store.Save("x/y", Note{}));
  ASSERT_TRUE(store.Save("x/y/z", Note{}));
  // Shares its first letter with "x" but does not lie below it; a cascade that matched by string
  // prefix would wrongly remove it.
  ASSERT_TRUE(store.Save("xa", Note{}));
  ASSERT_TRUE(store.Append("s", "1"));
  // Nothing exists under this name, neither file nor folder, and Delete still reports success.
  EXPECT_TRUE(store.Delete("never-saved"));
  ASSERT_TRUE(store.Delete("x"));
  ASSERT_TRUE(store.Delete("s"));
  EXPECT_EQ(store.List("").value(), Names{"xa"});
  EXPECT_FALSE(Exists(dir / "x"));
  EXPECT_FALSE(Exists(dir / "s"));
}

TEST(FSPersist, ListsFullNamesAtEveryDepthInWalkOrder) {
  TempDir dir;
  FSPersist store(dir / "st");
  // "a/1" is both a document and a folder of documents, which the layout allows because the file
  // has an extension and the folder has none.
  for (const char* name : {"b", "a/2", "a/1", "a/1/deep", "c.corrupt-x", "w"}) ASSERT_TRUE(store.Save(name, Note{}));
  ASSERT_TRUE(store.Append("log", "line"));
  // A leftover temporary file and a backup are planted beside real documents; together with the
  // stream "log" they must stay out of the list.
  WriteFile(dir / "st/a/9.json.tmp", "partial");
  WriteFile(dir / "st/a/8.json.corrupt-20260101T000000Z", "bad");

  // Walk order: the folder "1" sorts before the file "1.json".
  EXPECT_EQ(store.List("").value(), (Names{"a/1/deep", "a/1", "a/2", "b", "w"}));
  // Names come back in full, with the prefix in front, so each can be passed straight to Load.
  EXPECT_EQ(store.List("a").value(), (Names{"a/1/deep", "a/1", "a/2"}));
  EXPECT_EQ(store.List("a/").value(), (Names{"a/1/deep", "a/1", "a/2"}));
  EXPECT_EQ(store.List("none").value(), Names{});
  Note n;
  EXPECT_TRUE(store.Load("c.corrupt-x", n));  // saved and loaded, never listed

  auto outside = store.List("../");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), R"(persist: name must not contain parent-directory traversal: "../")");
}

TEST(FSPersist, AppendsByteRunsBackToBack) {
  TempDir dir;
  FSPersist store(dir.path());
  ASSERT_TRUE(store.Append("logs/day", "one\n"));
  // The explicit length keeps the zero byte, at which a plain C string would end; streams have to
  // carry arbitrary bytes.
  ASSERT_TRUE(store.Append("logs/day", std::string("two\0", 4)));
  EXPECT_EQ(ReadFile(dir / "logs/day"), std::string("one\ntwo\0", 8));

  // One name holds a stream or documents below it, never both.
  auto below = store.Save("logs/day/x", Note{});
  // "logs/day" is a regular file, so it cannot be made into a folder, and the save fails at mkdir
  // before anything is written.
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().Text().starts_with("persist: mkdir: ")) << below.error().Text();
  ASSERT_TRUE(store.Save("docs/x", Note{}));
  auto stream = store.Append("docs", "y");
  // "docs" is a folder by now, and opening a folder for writing fails.
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().Text().starts_with("persist: append open: ")) << stream.error().Text();
}

TEST(FSPersist, RegistryOpensItBelowTheDataFolder) {
  TempDir dir;
  // The registry puts the prefix below the data folder, so "prefs" ends up at
  // .actors/workspace/prefs.json.
  auto store = New(PersistConfig{.Backend = "fs", .DataDir = dir / ".actors", .Prefix = "workspace"});
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Save("prefs", Note{"p", 1}));
  EXPECT_TRUE(Exists(dir / ".actors/workspace/prefs.json"));
}

TEST(MigrateFSLegacyLayout, MovesStateFilesToNamedDocuments) {
  TempDir dir;
  // Migration moves files without decoding them, so plain words will do as contents and show which
  // file ended up where.
  WriteFile(dir / "agent/a1/state.json", "new-layout-a1");
  WriteFile(dir / "agent/a2/state.json", "legacy-a2");
  WriteFile(dir / "agent/a2.json", "current-a2");
  WriteFile(dir / "workspace/state.json", "ws");
  // Moved before its parent's state.json, it leaves child.json inside "workspace", so that folder
  // is not empty and survives the rmdir.
  WriteFile(dir / "workspace/child/state.json", "child");
  WriteFile(dir / "state.json", "root");

  ASSERT_TRUE(MigrateFSLegacyLayout(dir.path()));
  EXPECT_EQ(ReadFile(dir / "agent/a1.json"), "new-layout-a1");
  EXPECT_FALSE(Exists(dir / "agent/a1"));                    // emptied, removed
  EXPECT_EQ(ReadFile(dir / "agent/a2.json"), "current-a2");  // the current document wins
  EXPECT_FALSE(Exists(dir / "agent/a2"));
  EXPECT_EQ(ReadFile(dir / "workspace.json"), "ws");
  EXPECT_EQ(ReadFile(dir / "workspace/child.json"), "child");  // the folder stays: it holds child.json
  EXPECT_EQ(ReadFile(dir / "state.json"), "root");             // no name: left alone

  // A folder that does not exist is an empty walk, so a first start with no data succeeds.
  EXPECT_TRUE(MigrateFSLegacyLayout(dir / "missing"));
}

}  // namespace
}  // namespace quillnest::persist
