// "project.worktree_copy" against a real repository and its linked
// worktree: where sources land, which are skipped and why, and when a
// worktree's own file may be overwritten.
#include <sys/stat.h>

#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/git/gitcmd.h"
#include "pkg/util/command.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project::filetest {
namespace {

// Builds a repository in the main folder and a linked worktree on branch "agent", then drives the
// copy call through the fixture's Invoke and compares the whole reply as text. Copy turns a reply
// or an error into one string, while Copied and Skipped build the expected JSON entries, so a test
// also pins the order of entries and the wording of reasons. The worktree starts at the same
// commit as main, which makes that commit the merge base the overwrite tests depend on.
class WorktreeCopyTest : public FileCallsTest {
 protected:
  void SetUp() override {
    FileCallsTest::SetUp();
    // The branch name is given so that the test does not depend on the machine's git
    // configuration; the same goes for the user name and mail of the commits.
    Git(App(), {"init", "-q", "-b", "main"});
    WriteFile(App() + "/tracked.txt", "base\n");
    WriteFile(App() + "/changed.txt", "base\n");
    Git(App(), {"add", "tracked.txt", "changed.txt"});
    Git(App(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "base"});
    // Must follow the commit: the new branch starts at HEAD, so both tracked files appear in the
    // worktree with the text "base".
    Git(App(), {"worktree", "add", "-q", "-b", "agent", Worktree()});
  }
  void Git(const std::string& dir, const std::vector<std::string>& args) {
    auto cmd = git::GitCmd(wendrel::concurrency::Background(), dir, args);
    git::RunOutput r = git::RunCommand(*cmd, git::Capture::kCombined);
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(r.status.has_value()) << "git " << args[0] << ": " << r.out;
  }
  // The reply's JSON, or the error text.
  std::string Copy(std::vector<std::string> sources, std::string dest_dir = {}, bool force = false,
                   std::string worktree = "w1", std::string_view caller = kBound) {
    domain::ProjectWorktreeCopyReq req{.WorktreeID = std::move(worktree),
                                       .Sources = std::move(sources),
                                       .DestDir = std::move(dest_dir),
                                       .Force = force};
    zb::Result<zs::Any> v = Invoke(caller, kCallWorktreeCopy, req);
    // Errors come back as text without the handler prefix, so the cases can compare with the exact
    // message.
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    // The reply may arrive as raw JSON bytes or as a typed value; both end up as the same JSON
    // text.
    return v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
  }
  static std::string Copied(std::string_view source, std::string_view dest, bool overwritten) {
    // Doubled braces are fmt's escape for a literal brace. The names go in unescaped, so this
    // suits only names without quotes or backslashes.
    return fmt::format(R"({{"Source":"{}","Dest":"{}","Overwritten":{}}})", source, dest, overwritten);
  }
  static std::string Skipped(std::string_view source, std::string_view reason) {
    // Reasons contain quoted paths themselves, so both values need real quoting here.
    return fmt::format(R"({{"Source":{},"Reason":{}}})", zb::Quote(source), zb::Quote(reason));
  }
};

TEST_F(WorktreeCopyTest, SourcesLandUnderTheWorktreeWithTheirBits) {
  WriteFile(App() + "/src/a.go", "package a\n");
  ::chmod((App() + "/src/a.go").c_str(), 0750);
  EXPECT_EQ(Copy({"src/a.go"}), R"({"Copied":[)" + Copied("src/a.go", "src/a.go", false) + R"(],"Skipped":[]})");
  EXPECT_EQ(ReadFile(Worktree() + "/src/a.go"), "package a\n");
  struct stat st {};
  ASSERT_EQ(::stat((Worktree() + "/src/a.go").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions to compare with the 0750 set on
  // the source.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Only the file name is kept below the given folder: "src/a.go" lands at "lib/a.go", not at
  // "lib/src/a.go".
  EXPECT_EQ(Copy({"src/a.go"}, "lib"), R"({"Copied":[)" + Copied("src/a.go", "lib/a.go", false) + R"(],"Skipped":[]})");
  EXPECT_EQ(ReadFile(Worktree() + "/lib/a.go"), "package a\n");
}

TEST_F(WorktreeCopyTest, UnacceptableSourcesAreSkippedWithTheirReasons) {
  // The link's refusal names a path below the resolved root, so the expected text needs the
  // canonical folder in case the test folder is itself reached through a link.
  const std::string real_app = fs::canonical(App()).string();
  fs::create_directories(dir_ / "outside");
  WriteFile(dir_ / "outside/f", "f");
  fs::create_symlink(dir_ / "outside", App() + "/linked");
  WriteFile(App() + "/node_modules/x.js", "x");
  WriteFile(App() + "/a/.venv/b", "b");
  fs::create_directories(App() + "/folder");
  const std::string abs = App() + "/tracked.txt";
  // "folder" passes the path checks, which accept folders, and is refused by a later test; its
  // reason therefore has another form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "copy source escapes root via ..: \"../x\""},
      {abs, "copy source must be relative: " + zb::Quote(abs)},
      {"node_modules/x.js", "copy source is inside dependency tree \"node_modules\": \"node_modules/x.js\""},
      {"a/.venv/b", "copy source is inside dependency tree \".venv\": \"a/.venv/b\""},
      {"linked/f", "copy source component is a symlink/junction: " + zb::Quote(real_app + "/linked")},
      {"folder", "source is not a regular file"},
      {"missing.txt", "copy source does not exist: \"missing.txt\""},
  };
  std::vector<std::string> sources;
  std::string skipped;
  // Sources and expected entries are built in the same order, as the reply is compared as one
  // string.
  for (const auto& [source, reason] : cases) {
    sources.push_back(source);
    skipped += (skipped.empty() ? "" : ",") + Skipped(source, reason);
  }
  // One call carries all the bad sources: a refused source is listed and does not fail the call.
  EXPECT_EQ(Copy(sources), R"({"Copied":[],"Skipped":[)" + skipped + "]}");
}

TEST_F(WorktreeCopyTest, OnlyFilesTheWorktreeLeftAloneAreOverwritten) {
  WriteFile(App() + "/tracked.txt", "main\n");
  WriteFile(App() + "/changed.txt", "main\n");
  WriteFile(App() + "/untracked.txt", "main\n");
  // Three states side by side: tracked.txt still equals the branch point, changed.txt is tracked
  // but edited, and untracked.txt is unknown to git in the worktree. Only the first may be
  // replaced.
  WriteFile(Worktree() + "/changed.txt", "worktree\n");
  WriteFile(Worktree() + "/untracked.txt", "worktree\n");
  const std::string diverged = "destination exists or has diverged (use Force=true)";
  EXPECT_EQ(Copy({"tracked.txt", "changed.txt", "untracked.txt"}),
            R"({"Copied":[)" + Copied("tracked.txt", "tracked.txt", true) + R"(],"Skipped":[)" +
                Skipped("changed.txt", diverged) + "," + Skipped("untracked.txt", diverged) + "]}");
  EXPECT_EQ(ReadFile(Worktree() + "/tracked.txt"), "main\n");
  EXPECT_EQ(ReadFile(Worktree() + "/changed.txt"), "worktree\n");
  // A committed change of the worktree counts too.
  Git(Worktree(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-am", "wt"});
  // After the commit the file equals the worktree's HEAD but still differs from the merge base, so
  // it stays protected.
  EXPECT_EQ(Copy({"changed.txt"}), R"({"Copied":[],"Skipped":[)" + Skipped("changed.txt", diverged) + "]}");
  // Force replaces both files, and each is still reported as overwritten.
  EXPECT_EQ(Copy({"changed.txt", "untracked.txt"}, "", true),
            R"({"Copied":[)" + Copied("changed.txt", "changed.txt", true) + "," +
                Copied("untracked.txt", "untracked.txt", true) + R"(],"Skipped":[]})");
  EXPECT_EQ(ReadFile(Worktree() + "/untracked.txt"), "main\n");
}

TEST_F(WorktreeCopyTest, CallsThatCannotCopyFail) {
  {
    // The table is filled under its own mutex, in a block of its own so that the lock is gone
    // before the calls run.
    std::unique_lock lk(Project()->Worktrees().worktree_parent_mu);
    // The record is active, so the "w3" case fails on the caller's binding and not on the
    // worktree's status.
    domain::ProjectWorktree other = Record("w3", dir_ / "other", "active");
    Project()->Worktrees().worktrees["w3"] = other;
  }
  struct Case {
    std::string worktree;
    std::vector<std::string> sources;
    std::string dest_dir;
    std::string_view caller;
    std::string want;
  };
  // These fail the whole call, unlike an unacceptable source; even a bad DestDir is an error and
  // not a skipped entry.
  const std::vector<Case> cases = {
      {"w1", {"tracked.txt"}, "../out", kBound, "project.worktree_copy: DestDir escapes worktree"},
      {"w3", {"tracked.txt"}, "", kBound, "project.worktree_copy: caller bound to a different worktree"},
      {"w2", {"tracked.txt"}, "", kBound, "project.worktree_copy: worktree \"w2\" is merged"},
      {"w9", {"tracked.txt"}, "", kBound, "project.worktree_copy: worktree \"w9\" not found"},
      {"w1", {"tracked.txt"}, "", kStale, "project.worktree_copy: caller is not bound to an active worktree"},
      {"", {"tracked.txt"}, "", kBound, "project.worktree_copy: WorktreeID required"},
      {"w1", {}, "", kBound, "project.worktree_copy: Sources required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Copy(c.sources, c.dest_dir, false, c.worktree, c.caller), c.want) << c.want;
}

}  // namespace
}  // namespace quillnest::project::filetest
