/*
 * Runs the Markdown store on temporary folders and compares what it returns with the files on
 * disk. The tests cover the exact bytes kept, the order of the type and name checks, the names
 * accepted, batches refused as a whole, and listing.
 */
#include "pkg/persist/markdown_persist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {
namespace {

using testing::Exists;
using testing::Note;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(MarkdownPersist, KeepsTheTextByteForByte) {
  TempDir dir;
  MarkdownPersist store(dir / "memory");
  // Front matter, HTML characters and a missing final newline are what an encoder or text-mode
  // writer would be likely to change.
  const Markdown card{"---\nid: c1\n---\nBody <&> without a final newline"};
  ASSERT_TRUE(store.Save("cards/c1", card));
  EXPECT_EQ(ReadFile(dir / "memory/cards/c1.md"), card.Raw);
  Markdown back;
  ASSERT_TRUE(store.Load("cards/c1", back));
  EXPECT_EQ(back, card);

  auto missing = store.Load("cards/none", back);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrStateNotExist));
  ASSERT_TRUE(store.Delete("cards/c1"));
  // The second delete finds no file and still succeeds.
  EXPECT_TRUE(store.Delete("cards/c1"));
  EXPECT_FALSE(Exists(dir / "memory/cards/c1.md"));
}

TEST(MarkdownPersist, ChecksTheValueTypeBeforeTheName) {
  TempDir dir;
  MarkdownPersist store(dir.path());
  // Both the name and the type are wrong here, so the message tells which check ran first. The
  // load below does the same with "../x".
  auto save = store.Save("", Note{});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Text(), "persist: markdown save requires persist.Markdown");
  Note n;
  auto load = store.Load("../x", n);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(), "persist: markdown load requires *persist.Markdown");
}

TEST(MarkdownPersist, AcceptsNamesThatStayInsideItsFolder) {
  TempDir dir;
  // The store sits one level down, so that a "../x" let through would land in the temporary folder
  // as "x.md", where the last check looks for it.
  MarkdownPersist store(dir / "m");
  const std::pair<std::string, bool> cases[] = {
      {"a/../b", true},     {"a/./c", true}, {"", false},    {".", false},    {"../x", false},
      {"a/../../x", false}, {"/x", false},   {"\\x", false}, {"C:/x", false}, {"..", false},
  };
  for (const auto& [name, ok] : cases) {
    auto st = store.Save(name, Markdown{"t"});
    EXPECT_EQ(static_cast<bool>(st), ok) << name;
    if (!ok) {
      EXPECT_EQ(st.error().Text(), "persist: invalid markdown name " + zarvo::base::Quote(name));
    }
  }
  // "a/../b" was stored under its cleaned name.
  EXPECT_TRUE(Exists(dir / "m/b.md"));
  EXPECT_FALSE(Exists(dir / "x.md"));
}

// A batch is checked whole before any file is written.
TEST(MarkdownPersist, SavesABatchOnlyWhenEveryDocumentIsValid) {
  TempDir dir;
  MarkdownPersist store(dir / "m");
  const Markdown a{"a"}, b{"b"};
  // The bad name comes second, so writing document by document would have left "x/a.md" behind.
  auto refused = SaveAll(store, {Doc::Of("x/a", a), Doc::Of("../b", b)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "persist: invalid markdown name \"../b\"");
  EXPECT_FALSE(Exists(dir / "m/x/a.md"));

  ASSERT_TRUE(SaveAll(store, {Doc::Of("x/a", a), Doc::Of("y/b", b)}));
  EXPECT_EQ(ReadFile(dir / "m/x/a.md"), "a");
  EXPECT_EQ(ReadFile(dir / "m/y/b.md"), "b");
}

TEST(MarkdownPersist, ListsEveryMarkdownFileAsAFullName) {
  TempDir dir;
  MarkdownPersist store(dir.path());
  for (const char* name : {"z", "a/b", "a/c/d"}) ASSERT_TRUE(store.Save(name, Markdown{name}));
  // Neither file ends in ".md", so a leftover temporary file is not listed as a document.
  WriteFile(dir / "a/e.md.tmp", "interrupted");
  WriteFile(dir / "a/notes.txt", "other");
  using Names = std::vector<std::string>;
  EXPECT_EQ(store.List("").value(), (Names{"a/b", "a/c/d", "z"}));
  EXPECT_EQ(store.List("a/c").value(), Names{"a/c/d"});
  // A prefix with no folder gives an empty list, not an error, whereas one that leaves the store's
  // folder is refused.
  EXPECT_EQ(store.List("missing").value(), Names{});
  EXPECT_FALSE(store.List("../"));
}

}  // namespace
}  // namespace quillnest::persist
