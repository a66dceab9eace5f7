#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/archive/tar_writer.h"
#include "pkg/desktop/native/clipboard.h"
#include "pkg/desktop/native/drag_out.h"
#include "pkg/desktop/native/file_dialog.h"
#include "pkg/desktop/native/windows.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::native {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using zarvo::base::Base64Encode;

TEST(ClipboardWrite, ChecksBeforeTheClipboardIsTouched) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  struct Case {
    std::string png_b64, text, error;
  } cases[] = {
      {"", "", "clipboard.write: pngB64 与 text 至少要提供一个"},
      {std::string(kClipboardMaxImageBytes / 3 * 4 + 8, 'A'), "", "clipboard.write: image exceeds 67108864 bytes"},
      {"!!!!", "", std::string(kErrClipboardBadBase64)},
      {"", "hello", ""},
      {Base64Encode(png), "", ""},
  };
  for (const Case& c : cases) {
    auto got = CheckClipboardWrite(c.png_b64, c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->png, c.png_b64.empty() ? "" : png);
  }
  // Exactly the limit is still taken.
  EXPECT_TRUE(CheckClipboardWrite(Base64Encode(std::string(kClipboardMaxImageBytes, 'x')), "").has_value());
}

TEST(FileDialog, FilterPatternsAreTheTrimmedNonEmptyGlobs) {
  const struct {
    std::string pattern;
    std::vector<std::string> globs;
  } cases[] = {
      {"*.png", {"*.png"}}, {"*.png;*.jpg", {"*.png", "*.jpg"}}, {" *.md ; \t*.txt;;", {"*.md", "*.txt"}}, {"", {}},
      {" ; ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterPatterns(c.pattern), c.globs) << c.pattern;
}

TEST(WindowList, SkipsUntitledHiddenAndEmptyWindowsAndNumbersWithoutGaps) {
  const SystemWindow all[] = {
      {1, "Editor", true, true, 0, 0, 800, 600},      {2, "", true, true, 10, 10, 100, 100},  // no title
      {3, "Tooltip", true, true, 5, 5, 0, 20},                                                // zero width
      {4, "Panel", true, true, 5, 5, 20, 0},                                                  // zero height
      {5, "Minimised", false, true, 0, 0, 300, 300},                                          // not visible
      {6, "Gone", true, false, 0, 0, 300, 300},                                               // place unreadable
      {7, "Terminal", true, true, -20, 40, 640, 480},
  };
  const std::vector<WindowInfo> want = {
      {1, "Editor", 0, 0, 800, 600, 0},
      {7, "Terminal", -20, 40, 640, 480, 1},
  };
  EXPECT_EQ(ListWindows(all), want);
}

// A gzip-compressed tar of the given (name, content) files; a name ending
// in "/" is a folder.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive::TarWriter writer([&](std::string_view bytes) -> zarvo::base::Status {
    out.append(bytes);
    return {};
  });
  for (const auto& [name, content] : files) {
    const bool is_dir = name.ends_with("/");
    EXPECT_TRUE(archive::WriteEntry(writer, name, is_dir ? 0755 : 0644, is_dir, content).has_value());
  }
  EXPECT_TRUE(writer.Close().has_value());
  return out;
}

TEST(DragOut, ExtractsTheArchiveDragsItWithTheLocalPathsAndRemovesIt) {
  TempDir dir;
  const std::string local = dir / "notes.txt";
  std::ofstream(local) << "notes";
  std::vector<std::string> dragged;
  std::string seen;
  DragOut drag_out([&](const std::vector<std::string>& paths) -> zarvo::base::Status {
    dragged = paths;
    seen = ReadFile(paths.back() + "/src/main.go");
    struct stat st {};
    ::stat((paths.back() + "/src").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ::stat((paths.back() + "/src/main.go").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    return {};
  });
  auto st =
      drag_out.Start({{local}, Base64Encode(Archive({{"src/", ""}, {"src/main.go", "package main"}})), "changes"});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(dragged.size(), 2u);
  EXPECT_EQ(dragged[0], local);
  EXPECT_EQ(fs::path(dragged[1]).filename(), "changes");
  EXPECT_TRUE(fs::path(dragged[1]).parent_path().filename().string().starts_with("quillnest-dragout-"));
  EXPECT_EQ(seen, "package main");
  EXPECT_FALSE(fs::exists(fs::path(dragged[1]).parent_path()));
}

TEST(DragOut, RefusesBadRequestsAndLeavesNoFolderBehind) {
  TempDir dir;
  // The drag's folders are counted in a temporary folder of this test's
  // own: the other drag tests run beside it and make and remove theirs in
  // the shared one. Each test runs as a process of its own, so changing
  // the variable here reaches no other test.
  TempDir own_tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmp = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", own_tmp.path().c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had) {
        ::setenv("TMPDIR", value.c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } restore{saved != nullptr, saved_tmp};
  const std::string archive = Base64Encode(Archive({{"a.txt", "a"}}));
  struct Case {
    DragOutRequest request;
    std::string error;
  } cases[] = {
      {{{}, "", ""}, "drag-out: nothing to drag (no LocalPaths and no archive)"},
      {{{""}, "", ""}, "drag-out: empty local path"},
      {{{dir / "missing"}, "", ""}, "drag-out: local path \"" + (dir / "missing") + "\": No such file or directory"},
      {{{}, archive, "a/b"}, "drag-out: invalid archive root name \"a/b\""},
      {{{}, archive, "a\\b"}, "drag-out: invalid archive root name \"a\\\\b\""},
      {{{}, archive, "tab\there"}, "drag-out: invalid archive root name \"tab\\there\""},
      {{{}, archive, "."}, "drag-out: invalid archive root name \".\""},
      {{{}, archive, ".."}, "drag-out: invalid archive root name \"..\""},
      {{{}, Base64Encode(Archive({{"../up.txt", "x"}})), ""},
       "drag-out: extract archive: archive entry name contains parent traversal: \"../up.txt\""},
  };
  auto temps = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(kDragOutTempPrefix)) ++n;
    return n;
  };
  const int before = temps();
  int drags = 0;
  DragOut drag_out([&](const std::vector<std::string>&) -> zarvo::base::Status {
    ++drags;
    return {};
  });
  for (const Case& c : cases) {
    auto st = drag_out.Start(c.request);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_EQ(drags, 0);
  EXPECT_EQ(temps(), before);
}

TEST(DragOut, ASecondDragWhileOneRunsIsRefused) {
  TempDir dir;
  std::string second;
  DragOut* self = nullptr;
  DragOut drag_out([&](const std::vector<std::string>& paths) -> zarvo::base::Status {
    auto st = self->Start({paths, "", ""});
    second = st ? "started" : st.error().Text();
    return {};
  });
  self = &drag_out;
  ASSERT_TRUE(drag_out.Start({{dir.path()}, "", ""}).has_value());
  EXPECT_EQ(second, "desktop: a drag-out is already in progress");
  // Once the drag has ended the next one runs.
  EXPECT_TRUE(drag_out.Start({{dir.path()}, "", ""}).has_value());
}

}  // namespace
}  // namespace quillnest::desktop::native
