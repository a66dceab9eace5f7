// The file calls that change files, through the project actor's registered
// calls: write, edit and the two-phase remove over real temporary trees.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/api.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/git/git_calls.h"
#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/fileops/own_temp.h"
#include "pkg/fileops/replace_file.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

using namespace filetest;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// results compare directly with octal constants such as 0644. stat follows links, so a link
// reports its target's mode. If stat fails, the test is marked failed but goes on, and the zeroed
// struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ChangeCallsTest : public FileCallsTest {
 protected:
  // Sends the call with a role and a fixed subject in the caller's metadata, since access depends
  // on them. Success and an end-of-stream error both come back as "ok"; other errors come back as
  // their text with the handler prefix removed, so a test can compare the whole message.
  std::string ErrAs(std::string_view role, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v =
        Invoke("", call, payload, {{{"wendrel.caller_role", std::string(role)}, {"wendrel.caller_subject", "u"}}});
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  domain::FileSystemRmResp Rm(domain::FileSystemRmReq req) { return Call<domain::FileSystemRmResp>("", kCallRm, req); }
};

TEST_F(ChangeCallsTest, WriteCreatesReplacesAndRefuses) {
  auto write = [&](std::string path, std::string content) {
    return Call<domain::FileSystemWriteResp>("", kCallWrite, domain::FileSystemWriteReq{path, content});
  };
  EXPECT_EQ(write("new/deep/a.txt", "one\n").Warning, "");
  EXPECT_EQ(ReadFile(App() + "/new/deep/a.txt"), "one\n");
  // The file's mode is expected to be exactly 0644, whereas the folder's below is worked out from
  // the process's umask.
  EXPECT_EQ(ModeOf(App() + "/new/deep/a.txt"), 0644u);
  EXPECT_EQ(
      ModeOf(App() + "/new/deep"), 0755u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. It
        // belongs to the whole process, so nothing else should create files between the two calls.
        // With a umask of 022 the expected folder mode is 0755, with 077 it is 0700.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // 0750 differs from the 0644 a new file gets, so the check after the second write can tell kept
  // bits from fresh ones.
  ASSERT_EQ(::chmod((App() + "/new/deep/a.txt").c_str(), 0750), 0);
  EXPECT_EQ(write("new/deep/a.txt", "two\n").Warning, "file already exists: new/deep/a.txt; contents overwritten");
  EXPECT_EQ(ModeOf(App() + "/new/deep/a.txt"), 0750u) << "the old bits are kept";
  const std::string abs = Lib() + "/b.txt";
  // Writing empty content still creates the file: this first write gives no warning, and the next
  // one finds a file there and warns. The warning repeats the path in the form the caller sent,
  // relative above and absolute here.
  EXPECT_EQ(write(abs, "").Warning, "");
  EXPECT_EQ(write(abs, "b").Warning, fmt::format("file already exists: {}; contents overwritten", abs));
  EXPECT_EQ(ReadFile(abs), "b");
  struct Case {
    domain::FileSystemWriteReq req;
    std::string want;
  } cases[] = {
      {{.Path = ""}, "project.write: path is required"},
      {{.Path = "new"}, "project.write: path is a directory: new"},
      {{.Path = "./new/"}, "project.write: path is a directory: ./new/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("", kCallWrite, c.req), c.want) << c.req.Path;
  // Nothing but the file itself is left in its folder.
  int entries = 0;
  // The iterator also yields names that start with a dot, so a temporary file left by either of
  // the two writes to a.txt would raise the count above one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(App() + "/new/deep")) ++entries;
  EXPECT_EQ(entries, 1);
}

// "~" is the home folder, as the user writing it means, never a folder of
// that name in the project: outside the roots, it is refused unconfirmed.
TEST_F(ChangeCallsTest, ATildePathNamesTheHomeFolder) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  // The value is copied because setenv may invalidate the pointer getenv returned. After that the
  // pointer only tells whether HOME was set at all, so that an unset variable is unset again and
  // not left as an empty one.
  const char* was = std::getenv("HOME");
  const std::string saved = was != nullptr ? was : "";
  ::setenv("HOME", home.c_str(), 1);
  // Both calls run while HOME points at the test folder, and their results are judged only after
  // it is restored, so no check runs with the changed environment.
  const std::string refused = Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "~/.profile", .Content = "x"});
  const std::string read = Err("", kCallRead, domain::FileSystemReadReq{.Path = "~/.profile"});
  if (was != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_THAT(refused, ::testing::HasSubstr((home / ".profile").string()));
  EXPECT_THAT(read, ::testing::HasSubstr((home / ".profile").string()));
  // Taking "~" literally would have made a folder of that name under the project root, as a write
  // creates missing parents.
  EXPECT_FALSE(fs::exists(App() + "/~"));
  EXPECT_FALSE(fs::exists(home / ".profile"));
}

TEST_F(ChangeCallsTest, RolesAndGeneratedFiles) {
  WriteFile(App() + "/f.txt", "a\n");
  const domain::FileSystemWriteReq write{.Path = "f.txt", .Content = "b\n"};
  const domain::FileSystemEditReq edit{.Path = "f.txt", .OldString = "a", .NewString = "c"};
  EXPECT_EQ(ErrAs("viewer", kCallWrite, write), "forbidden: requires agent or manager role, got \"viewer\"");
  EXPECT_EQ(ErrAs("viewer", kCallEdit, edit), "ok");
  // This result depends on both calls before it: had the viewer's write landed, the file would
  // hold "b" and the edit would have found no "a" to replace.
  EXPECT_EQ(ReadFile(App() + "/f.txt"), "c\n");
  EXPECT_EQ(ErrAs("agent", kCallWrite, write), "ok");

  WriteFile(App() + "/gen/api.go", "x\n");
  WriteFile(Worktree() + "/gen/wt.go", "x\n");
  ASSERT_TRUE(Project()->UpdateConfigCard([](ConfigCard& c) {
    // The protected paths are given relative to the root or worktree they belong to, while the
    // calls below reach the same files by relative paths, by an absolute path and through a link.
    c.ProtectedFiles = {"gen/api.go"};
    c.ProtectedFilesByWorktree = std::map<std::string, std::vector<std::string>>{{"w1", {"gen/wt.go"}}};
  }));
  // Confirm makes no difference here: a generated file is refused with the same message whether it
  // is set or not.
  for (bool confirm : {false, true}) {
    EXPECT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "gen/api.go", .Content = "y", .Confirm = confirm}),
              "project.write: api.go is a generated file and cannot be hand-written; modify the .appdef and re-run "
              "generate");
    EXPECT_EQ(Err("", kCallEdit,
                  domain::FileSystemEditReq{
                      .Path = App() + "/gen/api.go", .OldString = "x", .NewString = "y", .Confirm = confirm}),
              "project.edit: api.go is a generated file and cannot be hand-written; modify the .appdef and re-run "
              "generate");
  }
  // The worktree's list holds for its bound caller only, beside the project's.
  EXPECT_TRUE(Err(kBound, kCallWrite, domain::FileSystemWriteReq{.Path = "gen/wt.go", .Content = "y"})
                  .starts_with("project.write: wt.go is a generated file"));
  // A bound caller's relative path leads into its worktree, so the project's entry "gen/api.go" is
  // shown to cover the worktree's copy of that path too, although the worktree's own list names
  // only gen/wt.go.
  EXPECT_TRUE(Err(kBound, kCallWrite, domain::FileSystemWriteReq{.Path = "gen/api.go", .Content = "y"})
                  .starts_with("project.write: api.go is a generated file"));
  // Without the binding the same relative path means the file under the project root, which only
  // the worktree's list names, so the write goes through.
  EXPECT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "gen/wt.go", .Content = "y"}), "ok");
  // A link to a generated file is no way round the guard.
  fs::create_symlink(App() + "/gen/api.go", App() + "/alias.go");
  // The message names api.go and not alias.go, which shows that the guard looks at the file the
  // link leads to.
  EXPECT_TRUE(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "alias.go", .Content = "y"})
                  .starts_with("project.write: api.go is a generated file"));
  // The content from the start of the test is still there, so none of the refused writes and
  // edits, by whichever path, changed the file.
  EXPECT_EQ(ReadFile(App() + "/gen/api.go"), "x\n");
}

TEST_F(ChangeCallsTest, FinalLinksAreFollowedOnlyInside) {
  WriteFile(App() + "/real.txt", "in\n");
  WriteFile(dir_ / "outside/secret.txt", "out\n");
  fs::create_symlink(App() + "/real.txt", App() + "/inner");
  fs::create_symlink(dir_ / "outside/secret.txt", App() + "/outer");
  // The target of this link does not exist. Following it would create new.txt outside the roots,
  // so a check that looks only at existing targets would miss this case.
  fs::create_symlink(dir_ / "outside/new.txt", App() + "/dangling");
  ASSERT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "inner", .Content = "changed\n"}), "ok");
  // Reading the target proves that the new content went through the link; the next check proves
  // that the link itself was not replaced by a plain file, as renaming a new file over the link's
  // own path would do.
  EXPECT_EQ(ReadFile(App() + "/real.txt"), "changed\n");
  EXPECT_TRUE(fs::is_symlink(App() + "/inner")) << "the target is replaced, not the link";
  ASSERT_EQ(Err("", kCallEdit, domain::FileSystemEditReq{.Path = "inner", .OldString = "changed", .NewString = "e"}),
            "ok");
  EXPECT_EQ(ReadFile(App() + "/real.txt"), "e\n");
  EXPECT_TRUE(fs::is_symlink(App() + "/inner"));
  for (const char* link : {"outer", "dangling"}) {
    // Only the refusal is checked here, not its wording. The file checks after the loop show that
    // nothing outside was changed or created.
    EXPECT_NE(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = link, .Content = "x"}), "ok") << link;
    EXPECT_NE(Err("", kCallEdit, domain::FileSystemEditReq{.Path = link, .OldString = "out", .NewString = "x"}), "ok")
        << link;
  }
  EXPECT_EQ(ReadFile(dir_ / "outside/secret.txt"), "out\n");
  EXPECT_FALSE(fs::exists(dir_ / "outside/new.txt"));
}

TEST_F(ChangeCallsTest, EditThroughTheCall) {
  WriteFile(App() + "/crlf.txt", "a\r\nb\r\nc\r\n");
  // The old text has CRLF and the new text bare LF, yet the result is CRLF throughout: an edit
  // keeps the file's line endings whatever the caller sends.
  domain::FileSystemEditResp r = Call<domain::FileSystemEditResp>(
      "", kCallEdit, domain::FileSystemEditReq{.Path = "crlf.txt", .OldString = "b\r\nc", .NewString = "B\nC\nD"});
  EXPECT_EQ(ReadFile(App() + "/crlf.txt"), "a\r\nB\r\nC\r\nD\r\n");
  EXPECT_EQ(r.Replacements, 1);
  // Lines b and c are taken out and B, C and D put in, which gives 2 deletions and 3 additions,
  // though it is a single replacement. The hunk lists those five lines without their carriage
  // returns and without the unchanged line a.
  EXPECT_EQ(r.Additions, 3);
  EXPECT_EQ(r.Deletions, 2);
  ASSERT_EQ(r.Hunks.size(), 1u);
  EXPECT_EQ(r.Hunks[0].Lines, (std::vector<std::string>{"-b", "-c", "+B", "+C", "+D"}));
  // Overwrite replaces the whole file without an old string and counts as one replacement. The
  // file was CRLF before, so "all\n" is stored as "all\r\n".
  r = Call<domain::FileSystemEditResp>(
      "", kCallEdit, domain::FileSystemEditReq{.Path = "crlf.txt", .NewString = "all\n", .Overwrite = true});
  EXPECT_EQ(r.Replacements, 1);
  EXPECT_EQ(ReadFile(App() + "/crlf.txt"), "all\r\n");
  WriteFile(App() + "/empty.txt", "");
  // The cases also fix the order of the checks: equal old and new strings are refused before the
  // file is looked for, as nope.txt does not exist. A lone "\r" is refused as an empty old_string.
  // For an empty file the excerpt is a single numbered line with nothing on it.
  struct Case {
    domain::FileSystemEditReq req;
    std::string want;
  } cases[] = {
      {{.Path = ""}, "project.edit: path is required"},
      {{.Path = "nope.txt", .OldString = "a", .NewString = "b"},
       "project.edit: file not found: nope.txt, use project.write to create new files"},
      {{.Path = "nope.txt", .NewString = "b", .Overwrite = true},
       "project.edit: file not found: nope.txt, use project.write to create new files"},
      {{.Path = "empty.txt", .OldString = "a", .NewString = "b"},
       "project.edit: old_string=\"a\" not found in empty.txt\n(first 3 lines of file)\n1: "},
      {{.Path = "empty.txt", .OldString = "\r", .NewString = "b"},
       "project.edit: old_string is empty; use project.write to create new files or set overwrite=true to replace "
       "the whole file"},
      {{.Path = "nope.txt", .OldString = "a", .NewString = "a"}, "project.edit: old_string and new_string must differ"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("", kCallEdit, c.req), c.want) << c.req.Path;
}

TEST_F(ChangeCallsTest, EditRefusalOfManyOccurrencesStaysSmall) {
  std::string line;
  // This makes one line of 60,000 bytes (15,000 times 4), so a refusal that quoted the matching
  // line even once would already break the size bound below.
  for (int i = 0; i < 15000; ++i) line += "x=1 ";
  WriteFile(App() + "/long.txt", line + "\n");
  const std::string refusal =
      Err("", kCallEdit, domain::FileSystemEditReq{.Path = "long.txt", .OldString = "x=", .NewString = "y="});
  // A fatal check, so that an oversized refusal ends the test here and is not printed by the
  // messages of the next two checks.
  ASSERT_LT(refusal.size(), 4096u);
  EXPECT_TRUE(refusal.starts_with("project.edit: old_string occurs 15000 times in long.txt;")) << refusal;
  // 15,000 matches less the 14,990 only counted means that ten are accounted for before this
  // closing line.
  EXPECT_TRUE(refusal.ends_with("\n... and 14990 more")) << refusal;
}

TEST_F(ChangeCallsTest, EditSizeLimit) {
  // This is 128 * 1024 * 1024 bytes. The limit is inclusive: one byte more is refused, and exactly
  // this size is accepted.
  constexpr off_t kLimit = 134217728;
  const std::string path = App() + "/big.txt";
  WriteFile(path, "head\n");
  // truncate extends the file with zero bytes after "head\n" without writing them out, so on most
  // file systems the large file takes little disk space.
  ASSERT_EQ(::truncate(path.c_str(), kLimit + 1), 0);
  const domain::FileSystemEditReq edit{.Path = "big.txt", .OldString = "head", .NewString = "HEAD"};
  EXPECT_EQ(Err("", kCallEdit, edit),
            "project.edit: file size 134217729 exceeds 128 MB limit; use project.write for large files");
  ASSERT_EQ(::truncate(path.c_str(), kLimit), 0);
  EXPECT_EQ(Err("", kCallEdit, edit), "ok");
  // "head" and "HEAD" are equally long, so an unchanged size shows that the zero bytes after the
  // text survived the edit in full.
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kLimit));
}

TEST_F(ChangeCallsTest, ConcurrentEditsOfOneFileAllLand) {
  constexpr int kLines = 16;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += fmt::format("line {:02}\n", i);
  WriteFile(App() + "/shared.txt", text);
  std::vector<wa::CallPtr> calls;
  // All the edits are issued before the first one is waited for, so they can overlap. Each changes
  // a different line of the same file; if two of them read the same old content and both wrote the
  // whole file back, the later write would undo the earlier one.
  for (int i = 0; i < kLines; ++i) {
    calls.push_back(
        booted_->app->InvokeAsCaller(nullptr, ref_, kCallEdit,
                                     domain::FileSystemEditReq{.Path = "shared.txt",
                                                               .OldString = fmt::format("line {:02}\n", i),
                                                               .NewString = fmt::format("LINE {:02}\n", i)}));
  }
  // Each call is waited for to its end before the file is read; otherwise the comparison below
  // could see a state in which some edits are still to come.
  for (const wa::CallPtr& c : calls) EXPECT_TRUE(c->Final(wendrel::concurrency::Background()).has_value());
  std::string want;
  for (int i = 0; i < kLines; ++i) want += fmt::format("LINE {:02}\n", i);
  EXPECT_EQ(ReadFile(App() + "/shared.txt"), want);
}

TEST_F(ChangeCallsTest, RemovePreviewsThenDeletes) {
  // The file numbers are padded to two digits so that order by name is also order by number. A
  // preview stops at 20 entries, so of these 30 files it shows f00 to f19.
  for (int i = 0; i < 30; ++i) WriteFile(App() + fmt::format("/top/f{:02}", i), "");
  domain::FileSystemRmResp r = Rm({.Path = "top", .Recursive = true});
  EXPECT_TRUE(r.Preview);
  ASSERT_EQ(r.Count, 20);
  EXPECT_EQ(r.Removed.front(), "f00");
  EXPECT_EQ(r.Removed.back(), "f19");

  // These 25 files alone exceed the limit of 20, so the preview ends inside folder a and never
  // reaches b.txt. Paths are given relative to the folder being removed.
  for (int i = 0; i < 25; ++i) WriteFile(App() + fmt::format("/tree/a/g{:02}", i), "");
  WriteFile(App() + "/tree/b.txt", "");
  WriteFile(App() + "/tree/c/d/deep.txt", "");
  fs::create_directories(App() + "/tree/e");
  r = Rm({.Path = "tree", .Recursive = true});
  ASSERT_EQ(r.Count, 20);
  EXPECT_EQ(r.Removed.front(), "a/g00");
  EXPECT_EQ(r.Removed.back(), "a/g19");
  EXPECT_TRUE(fs::exists(App() + "/tree/a/g00")) << "a preview removes nothing";
  // With folder a gone the tree is well under the limit, so what the next preview leaves out is
  // left out because of its depth and not because of the count.
  fs::remove_all(App() + "/tree/a");
  WriteFile(App() + "/tree/.gitignore", "*.txt\n");  // ignore rules do not apply
  r = Rm({.Path = "tree", .Recursive = true});
  EXPECT_EQ(r.Removed, (std::vector<std::string>{".gitignore", "b.txt"})) << "deeper files are not previewed";
  r = Rm({.Path = "tree", .Recursive = true, .Confirm = true});
  EXPECT_FALSE(r.Preview);
  // The real removal lists deep.txt, which the preview did not show, so a preview is not a full
  // list of what will go. The empty folder e goes too but is neither listed nor counted: Count
  // stands for files.
  EXPECT_EQ(r.Removed, (std::vector<std::string>{".gitignore", "b.txt", "c/d/deep.txt"}));
  EXPECT_EQ(r.Count, 3);
  EXPECT_FALSE(fs::exists(App() + "/tree"));

  WriteFile(App() + "/one.txt", "");
  r = Rm({.Path = "one.txt"});
  // A single file is listed by its own name, and neither Recursive nor Confirm is needed to
  // preview it.
  EXPECT_EQ(r.Removed, std::vector<std::string>{"one.txt"});
  EXPECT_TRUE(r.Preview);
  // Force takes the place of Confirm for a path inside the roots, so this call deletes and does
  // not preview.
  r = Rm({.Path = "one.txt", .Force = true});
  EXPECT_EQ(r.Count, 1);
  EXPECT_FALSE(fs::exists(App() + "/one.txt"));

  // A link to a folder shows the folder's files but only the link goes.
  WriteFile(dir_ / "linked/x.txt", "");
  fs::create_directory_symlink(dir_ / "linked", App() + "/ln");
  WriteFile(App() + "/inside/y.txt", "");
  fs::create_directory_symlink(App() + "/inside", App() + "/ln2");
  r = Rm({.Path = "ln2", .Recursive = true});
  EXPECT_EQ(r.Removed, std::vector<std::string>{"y.txt"});
  r = Rm({.Path = "ln2", .Recursive = true, .Confirm = true});
  // The count is 0 although the preview listed y.txt: the files behind the link are not removed,
  // and the link itself is not counted.
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(fs::exists(App() + "/ln2"));
  EXPECT_TRUE(fs::exists(App() + "/inside/y.txt"));
  // These refusals hold even with Confirm or Force set. Roots are protected, and so is the folder
  // that contains them, since removing it would take them along. A relative "lib" leads to the
  // other root, as its message shows, and ln2 is reported as not found because the step above
  // removed the link.
  struct Case {
    domain::FileSystemRmReq req;
    std::string want;
  } cases[] = {
      {{.Path = ""}, "project.rm: path is required"},
      {{.Path = "inside", .Confirm = true, .Force = true}, "project.rm: inside is a directory; set recursive=true"},
      {{.Path = "ln2", .Force = true}, "project.rm: path not found: ln2"},
      {{.Path = App(), .Recursive = true, .Confirm = true},
       fmt::format("rm: cannot remove '{}': protected directory", App())},
      {{.Path = "lib", .Recursive = true, .Force = true},
       fmt::format("rm: cannot remove '{}': protected directory", Lib())},
      {{.Path = ".vadaduvaz", .Recursive = true, .Force = true},
       fmt::format(msg::kMetaFolderRefused, zb::Quote(App() + "/.vadaduvaz"))},
      {{.Path = "sub/.git", .Recursive = true, .Force = true},
       fmt::format(msg::kGitFolderRefused, zb::Quote(App() + "/sub/.git"))},
      {{.Path = dir_.path(), .Recursive = true, .Confirm = true},
       fmt::format("rm: cannot remove '{}': protected directory", dir_.path())},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("", kCallRm, c.req), c.want) << c.req.Path;
  // For a bound caller "." is its worktree, which is protected as a root is.
  EXPECT_EQ(Err(kBound, kCallRm, domain::FileSystemRmReq{.Path = ".", .Recursive = true, .Force = true}),
            fmt::format("rm: cannot remove '{}': protected directory", Worktree()));
  // Force confirms the deletion only: a path outside the roots needs Confirm.
  WriteFile(dir_ / "elsewhere/z.txt", "");
  EXPECT_NE(Err("", kCallRm, domain::FileSystemRmReq{.Path = dir_ / "elsewhere/z.txt", .Force = true}), "ok");
  EXPECT_EQ(Err("", kCallRm, domain::FileSystemRmReq{.Path = dir_ / "elsewhere/z.txt", .Confirm = true}), "ok");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/z.txt"));
}

// "Confirm" takes a change past the roots only on an agent's call, where
// it carries its user's answer: an account's own, an administrator's too,
// never widens where a write, an edit or a removal reaches.
TEST_F(ChangeCallsTest, AnAccountsOwnConfirmDoesNotWidenItsReach) {
  struct Case {
    std::string_view call;
    // The request is built from a path because the path depends on the call's name and is known
    // only inside the loop.
    std::function<zs::Any(const std::string& path)> req;
    std::optional<std::string> after;  // what the agent's call leaves; nullopt: nothing
  } cases[] = {
      {kCallWrite,
       [](auto& p) { return zs::Any(domain::FileSystemWriteReq{.Path = p, .Content = "new\n", .Confirm = true}); },
       "new\n"},
      {kCallEdit,
       [](auto& p) {
         return zs::Any(domain::FileSystemEditReq{.Path = p, .OldString = "old", .NewString = "new", .Confirm = true});
       },
       "new\n"},
      {kCallRm, [](auto& p) { return zs::Any(domain::FileSystemRmReq{.Path = p, .Confirm = true}); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each call gets a file of its own, named after the call and lying in a folder beside the
    // roots.
    const std::string path = dir_ / fmt::format("other/{}.txt", c.call);
    WriteFile(path, "old\n");
    for (const char* role : {"developer", "admin"}) {
      EXPECT_EQ(ErrAs(role, c.call, c.req(path)),
                fmt::format("project: path is outside all configured roots: {}", zb::Quote(path)))
          << c.call << " as " << role;
      // Besides proving the refusal, the unchanged content is what the agent's call needs later:
      // its edit must still find "old" in the file.
      EXPECT_EQ(ReadFile(path), "old\n") << c.call << " as " << role;
    }
    EXPECT_EQ(ErrAs("agent", c.call, c.req(path)), "ok") << c.call;
    if (c.after) {
      EXPECT_EQ(ReadFile(path), *c.after) << c.call;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.call;
    }
  }
}

// A repository's own files and the metadata folder are out of every file
// call's reach, in roots and worktrees, by any path that leads there.
TEST_F(ChangeCallsTest, RepositoryAndMetadataFoldersAreFenced) {
  WriteFile(App() + "/.git/config", "[core]\n");
  // In this worktree .git is a file that points elsewhere, not a folder, and it must be refused
  // just the same: rewriting it would attach the worktree to another repository.
  WriteFile(Worktree() + "/.git", "gitdir: elsewhere\n");
  WriteFile(App() + "/.vadaduvaz/wiki/c.md", "card\n");
  // A second way into .git whose own name gives nothing away. The refusal quotes the path through
  // the link, g/config, and not the place it leads to.
  fs::create_directory_symlink(App() + "/.git", App() + "/g");
  auto git = [](const std::string& p) { return fmt::format(msg::kGitFolderRefused, zb::Quote(p)); };
  auto meta = [](const std::string& p) { return fmt::format(msg::kMetaFolderRefused, zb::Quote(p)); };
  struct Case {
    std::string_view caller;
    std::string_view call;
    // The requests have different types, so they are held as Any to let one table cover reading,
    // listing, searching and importing as well as changes. The case with .GIT shows that the name
    // is matched without regard to letter case, which matters on file systems that ignore case.
    zs::Any req;
    std::string want;
  } cases[] = {
      {"", kCallWrite, domain::FileSystemWriteReq{.Path = ".git/hooks/pre-commit", .Content = "x"},
       git(App() + "/.git/hooks/pre-commit")},
      {"", kCallEdit, domain::FileSystemEditReq{.Path = ".git/config", .OldString = "core", .NewString = "x"},
       git(App() + "/.git/config")},
      {"", kCallWrite, domain::FileSystemWriteReq{.Path = "g/config", .Content = "x"}, git(App() + "/g/config")},
      {"", kCallWrite, domain::FileSystemWriteReq{.Path = "sub/.GIT/config", .Content = "x"},
       git(App() + "/sub/.GIT/config")},
      {"", kCallRead, domain::FileSystemReadReq{.Path = ".git/config"}, git(App() + "/.git/config")},
      {kBound, kCallWrite, domain::FileSystemWriteReq{.Path = ".git", .Content = "gitdir: /tmp/x\n"},
       git(Worktree() + "/.git")},
      {"", kCallWrite, domain::FileSystemWriteReq{.Path = ".vadaduvaz/wiki/c.md", .Content = "x"},
       meta(App() + "/.vadaduvaz/wiki/c.md")},
      {"", kCallWrite, domain::FileSystemWriteReq{.Path = "lib/.vadaduvaz/wiki/s.md", .Content = "x"},
       meta(Lib() + "/.vadaduvaz/wiki/s.md")},
      {"", kCallList, domain::FileSystemListReq{.Path = ".vadaduvaz"}, meta(App() + "/.vadaduvaz")},
      {"", kCallGrep, domain::FileSystemGrepReq{.Pattern = "card", .Path = ".vadaduvaz/wiki"},
       meta(App() + "/.vadaduvaz/wiki")},
      {"", kCallArchiveImport, domain::ArchiveImportReq{.Path = ".git", .Content = ""}, git(App() + "/.git")},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(c.caller, c.call, c.req), c.want) << c.call << " " << c.want;
  EXPECT_EQ(ReadFile(App() + "/.git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(App() + "/.git/hooks/pre-commit"));
  EXPECT_EQ(ReadFile(Worktree() + "/.git"), "gitdir: elsewhere\n");
  EXPECT_EQ(ReadFile(App() + "/.vadaduvaz/wiki/c.md"), "card\n");
  EXPECT_FALSE(fs::exists(Lib() + "/.vadaduvaz"));
  // A search from a root neither shows nor enters the metadata folder.
  WriteFile(App() + "/note.txt", "card\n");
  // NoIgnore is set so that ignore rules cannot be the reason the metadata folder is left out. Its
  // c.md also contains "card", so finding exactly one file shows that the folder was skipped.
  const domain::FileSystemGrepResp found =
      Call<domain::FileSystemGrepResp>("", kCallGrep, domain::FileSystemGrepReq{.Pattern = "card", .NoIgnore = true});
  ASSERT_EQ(found.Files.size(), 1u);
  EXPECT_TRUE(found.Files[0].ends_with("note.txt")) << found.Files[0];
}

// The place a write lands or a removal takes is the place checked: a folder
// swapped for a link between the check and the change is refused, and
// nothing outside is written or removed.
TEST_F(ChangeCallsTest, ALinkSwappedInAfterTheCheckIsNotWrittenThrough) {
  fs::create_directories(dir_ / "outside");
  WriteFile(dir_ / "outside/f.txt", "outside\n");
  // The flag lets a case trigger the swap exactly once. The hook clears it on its first run, so a
  // further run within the same call, or one during setup, does not rename anything.
  bool armed = false;
  configure_ = [&](Options& o) {
    o.before_write = [&](const std::string&) {
      if (!std::exchange(armed, false)) return;
      // After these two steps the path that passed the check still exists but leads outside. The
      // original folder is kept as sub.old, so the test can look at it afterwards.
      fs::rename(App() + "/sub", App() + "/sub.old");
      fs::create_directory_symlink(dir_ / "outside", App() + "/sub");
    };
  };
  Boot();
  struct Case {
    std::string_view call;
    zs::Any req;
    std::string want;
  } cases[] = {
      {kCallWrite, domain::FileSystemWriteReq{.Path = "sub/f.txt", .Content = "x"},
       fmt::format("project.write: {}: a link stands where a folder was checked", App() + "/sub")},
      {kCallEdit, domain::FileSystemEditReq{.Path = "sub/f.txt", .OldString = "inside", .NewString = "x"},
       fmt::format("project.edit: {}: a link stands where a folder was checked", App() + "/sub")},
      {kCallRm, domain::FileSystemRmReq{.Path = "sub/f.txt", .Confirm = true},
       fmt::format("project.rm: {}: a link stands where a folder was checked", App() + "/sub")},
      {kCallRm, domain::FileSystemRmReq{.Path = "sub/deep", .Recursive = true, .Confirm = true},
       fmt::format("project.rm: {}: a link stands where a folder was checked", App() + "/sub")},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // remove takes away the link left by the previous case and not what it points to. This has to
    // come before the files are written below, or they would be written through the link into the
    // outside folder. Errors go to ec and are ignored, as there may be nothing to clear.
    fs::remove(App() + "/sub", ec);
    // The old folder must be gone as well, since the hook's rename would fail on a target folder
    // that is not empty.
    fs::remove_all(App() + "/sub.old", ec);
    WriteFile(App() + "/sub/f.txt", "inside\n");
    WriteFile(App() + "/sub/deep/g.txt", "inside\n");
    fs::create_directories(dir_ / "outside/deep");
    WriteFile(dir_ / "outside/deep/g.txt", "outside\n");
    // Armed only after the setup, so that the swap falls within the call being tested.
    armed = true;
    EXPECT_EQ(Err("", c.call, c.req), c.want) << c.call;
    // A cleared flag proves that the hook ran during the call; without this check a refusal for
    // some earlier reason could be taken for the one being tested.
    EXPECT_FALSE(armed) << c.call << ": the swap ran";
    EXPECT_EQ(ReadFile(dir_ / "outside/f.txt"), "outside\n") << c.call;
    EXPECT_EQ(ReadFile(dir_ / "outside/deep/g.txt"), "outside\n") << c.call;
    // The folder that was moved aside is unchanged too, so the refused call did not carry out its
    // change there either.
    EXPECT_EQ(ReadFile(App() + "/sub.old/f.txt"), "inside\n") << c.call;
  }
}

// What a killed write left (the writer's own temporary names, untouched for
// a while) is removed when a root is mounted, at start and when a root is
// added; nothing else is. A fresh one may be a write still going on, under
// another root over the same folders or in another running instance.
TEST_F(ChangeCallsTest, MountSweepsOnlyTheWritersTemporaryNames) {
  // The pattern is a dot, a base name that is not empty, a dot, 16 lowercase hex digits and
  // ".tmp". The base name may itself contain dots, as b2.bin does.
  const std::vector<std::string> swept = {"big/.b2.bin.de4296cea5e1b69a.tmp", ".a.0123456789abcdef.tmp"};
  // Each name misses the pattern in some way: no hex part, capital letters, 15 digits, an empty
  // base name, no leading dot or something after ".tmp". The last one fits the pattern but lies
  // inside .git, which the sweep leaves alone.
  const std::vector<std::string> kept = {"big/b2.bin.tmp",
                                         "big/.b2.bin.tmp",
                                         ".a.0123456789ABCDEF.tmp",
                                         ".a.0123456789abcde.tmp",
                                         "..0123456789abcdef.tmp",
                                         "a.0123456789abcdef.tmp",
                                         ".a.0123456789abcdef.tmp.keep",
                                         ".git/.c.0123456789abcdef.tmp"};
  // These names fit the pattern and differ from the swept ones only in age, as their modification
  // time is left at the moment of writing.
  const std::vector<std::string> in_flight = {"big/.b3.bin.0123456789abcdef.tmp", ".d.fedcba9876543210.tmp"};
  // One minute past the limit, so the files count as stale without the test having to wait.
  const auto stale = fs::file_time_type::clock::now() - fileops::kReplaceTempStaleAfter - std::chrono::minutes(1);
  const std::string more = dir_ / "more";
  for (const std::string& root : {App(), more}) {
    for (const std::string& name : swept) {
      WriteFile(root + "/" + name, "partial");
      // Writing sets the modification time to now, so it can only be moved back after the file has
      // been written.
      fs::last_write_time(root + "/" + name, stale);
    }
    for (const std::string& name : in_flight) WriteFile(root + "/" + name, "mine");
    for (const std::string& name : kept) {
      WriteFile(root + "/" + name, "mine");
      // The kept files are made just as old as the swept ones, so their age cannot be what saves
      // them.
      fs::last_write_time(root + "/" + name, stale);
    }
    fs::create_directories(root + "/link");
    fs::create_symlink(root + "/big/b2.bin.tmp", root + "/link/.l.0123456789abcdef.tmp");
  }
  Boot();
  // The folder "more" becomes a root only through this call, while App() is already one when
  // Boot() runs, so the loop below checks a sweep on each of the two occasions.
  ASSERT_EQ(Err("", kCallSyncRoots, domain::ProjectSyncRootsReq{{{"app", App()}, {"lib", Lib()}, {"more", more}}}),
            "ok");
  for (const std::string& root : {App(), more}) {
    for (const std::string& name : swept) EXPECT_FALSE(fs::exists(root + "/" + name)) << root << " " << name;
    for (const std::string& name : kept) EXPECT_EQ(ReadFile(root + "/" + name), "mine") << root << " " << name;
    for (const std::string& name : in_flight) EXPECT_EQ(ReadFile(root + "/" + name), "mine") << root << " " << name;
    // is_symlink looks at the link itself, so this fails if the link was removed even though its
    // target is still there.
    EXPECT_TRUE(fs::is_symlink(root + "/link/.l.0123456789abcdef.tmp")) << root;
  }
}

// A write the program was killed in left its temporary file, however
// recently: it is removed at the next start, as its writer is gone, while a
// write of this process is kept. While one lies there, git does not list
// it: the repository's own ignore list names the staged files.
TEST_F(ChangeCallsTest, AKilledWritesTemporaryFileGoesAtStartAndGitDoesNotListIt) {
  ASSERT_EQ(std::system(fmt::format("git init -q '{}'", App()).c_str()), 0);
  // The last line has no newline at its end. A line simply appended would merge with it into
  // "*.log.vadaduvaz-*" and spoil both patterns, so the missing newline has to be added first.
  WriteFile(App() + "/.git/info/exclude", "# the user's own\n*.log");
  // A name made for this process is parsed back into its parts, so that one part can be changed
  // and the rest stays valid.
  std::optional<fileops::OwnTempName> gone = fileops::ParseOwnTempName(fileops::NewOwnTempName(fileops::kKindWrite));
  ASSERT_TRUE(gone.has_value());
  gone->start += 1;  // this pid, another start: a process that has ended
  const std::string killed = "src/" + fileops::FormatOwnTempName(*gone);
  const std::string running = "src/" + fileops::NewOwnTempName(fileops::kKindWrite);
  WriteFile(App() + "/" + killed, "partial");
  // Both temporary files have just been written, so age cannot tell them apart; only the process
  // start recorded in the name differs.
  WriteFile(App() + "/" + running, "being written");
  WriteFile(App() + "/src/a.txt", "mine");
  Boot();
  EXPECT_FALSE(fs::exists(App() + "/" + killed));
  EXPECT_EQ(ReadFile(App() + "/" + running), "being written");
  // The user's comment and pattern stay first and unchanged, and the new pattern stands on a line
  // of its own.
  EXPECT_EQ(ReadFile(App() + "/.git/info/exclude"), "# the user's own\n*.log\n.vadaduvaz-*\n");
  FILE* status = ::popen(fmt::format("git -C '{}' status --porcelain --untracked-files=all", App()).c_str(), "r");
  ASSERT_NE(status, nullptr);
  std::string listed;
  // fgets returns at most 255 characters at a time; since the pieces are joined, a longer line
  // still ends up whole.
  for (char buf[256]; std::fgets(buf, sizeof buf, status) != nullptr;) listed += buf;
  ::pclose(status);
  // Finding a.txt shows that git ran and looked into src. Without this, empty output from a failed
  // command would pass the next check, which expects the running write's file to be missing from
  // the list.
  EXPECT_NE(listed.find("?? src/a.txt\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(fileops::kOwnTempPrefix), std::string::npos) << listed;
  // Once there, the line is not added again.
  Boot();
  // The comparison is with the whole file, so a second copy of the pattern or an extra empty line
  // from the repeated start would show up.
  EXPECT_EQ(ReadFile(App() + "/.git/info/exclude"), "# the user's own\n*.log\n.vadaduvaz-*\n");
}

// A root the user removed is not made again by a write, and git's status
// is not answered as for a folder outside any repository.
TEST_F(ChangeCallsTest, AGoneRootRefusesChangesAndIsNotRecreated) {
  fs::remove_all(App());
  // The refusal names the root and its path, and the write, edit and git status calls below are
  // all expected to give this same text.
  const std::string gone = fmt::format(msg::kRootGone, "\"app\"", App());
  EXPECT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = App() + "/src/a.txt", .Content = "x"}), gone);
  // A relative path may start with a root's name, so this reaches the same missing root as the
  // absolute path above does.
  EXPECT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = "app/a.txt", .Content = "x"}), gone);
  EXPECT_EQ(Err("", kCallEdit, domain::FileSystemEditReq{.Path = App() + "/a.txt", .OldString = "x", .NewString = "y"}),
            gone);
  EXPECT_EQ(Err("", kCallGitStatus, domain::ProjectGitStatusReq{}), gone);
  // Nor does a new card bring the project's folder back.
  EXPECT_NE(Err("", kCallWikiCreateCard, domain::WikiCreateCardReq{"note", "---\nid: note\ntype: wiki\n---\n"}), "ok");
  // A write normally creates missing parent folders, and that is how the root could have come
  // back; this check follows all the refused calls and so covers each of them.
  EXPECT_FALSE(fs::exists(App()));
  // The other root still takes writes.
  EXPECT_EQ(Err("", kCallWrite, domain::FileSystemWriteReq{.Path = Lib() + "/b.txt", .Content = "x"}), "ok");
}

}  // namespace
}  // namespace quillnest::project
