/*
 * Runs real processes under confinement and judges from their output, exit codes and the files
 * left on disk what they could reach. The parameterised tests run once per method: their fixture
 * builds a root with a forbidden sibling folder, turns both into a Confinement and hands that to
 * Command. Two further tests let ConfineAgentCommand derive the confinement from an AgentReach and
 * start a shell with the result. The last ones start no process and check the helpers' return
 * values directly. Tests that need a method the machine cannot run are skipped.
 */
#include "pkg/util/confine.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/util/command.h"

namespace quillnest::util {
namespace {

namespace fs = std::filesystem;

// A project root and, beside it, a folder it must not reach, as the home
// folder or the program's data folder would be.
class ConfineTest : public ::testing::TestWithParam<ConfineMethod> {
 protected:
  void SetUp() override {
    if (GetParam() == ConfineMethod::kLandlock && AvailableConfineMethod() != ConfineMethod::kLandlock) {
      GTEST_SKIP() << "the kernel offers no Landlock";
    }
    // bwrap is probed directly because AvailableConfineMethod names only the strongest method:
    // with Landlock present it answers kLandlock even where bubblewrap works as well.
    if (GetParam() == ConfineMethod::kBubblewrap &&
        std::system("/usr/bin/bwrap --ro-bind / / --unshare-pid -- /bin/true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "bubblewrap cannot run here";
    }
    // The process id keeps test programs running at the same time apart, the counter the tests
    // within one program.
    base_ = fs::temp_directory_path() / fmt::format("confine-test-{}-{}", ::getpid(), counter_++);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // The text is a marker: tests search a command's output for it to tell whether the file was
    // read.
    std::ofstream(outside_ / "id_rsa") << "PRIVATE KEY\n";
    std::ofstream(root_ / "main.c") << "int main(void) { return 0; }\n";
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip in SetUp, when base_ is still empty. The error_code overload
    // reports a failed removal through `ec` instead of throwing.
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // The method is set explicitly, since kNone would mean the best one available and both
  // parameters could end up testing the same. outside_ goes into neither list.
  Confinement Rules() const {
    Confinement c;
    c.method = GetParam();
    c.read_only = SystemReadPaths();
    c.read_write = SystemWritePaths();
    c.read_write.push_back(root_.string());
    return c;
  }

  // Runs a line of sh confined, in the root; its output (both streams)
  // and exit code.
  std::pair<std::string, int> Run(const std::string& line) {
    auto cmd = Command("sh", {"-c", line});
    cmd->dir = root_.string();
    cmd->confinement = Rules();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Both streams share one pipe, so error messages land in the same string as normal output.
    cmd->stdout_fd = fds[1];
    cmd->stderr_fd = fds[1];
    const zarvo::base::Status started = cmd->Start();
    ::close(fds[1]);
    EXPECT_TRUE(started) << started.error().Text();
    std::string out;
    char buf[512];
    // read returns 0 only when every write end is closed, which is why the parent closes its own
    // copy right after Start. The pipe is drained before Wait, because a child that filled it
    // would otherwise block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    (void)cmd->Wait();
    return {out, cmd->ExitCode()};
  }

  // Static because googletest builds a new fixture object for each test; an ordinary field would
  // start at 0 every time.
  static inline int counter_ = 0;
  fs::path base_, root_, outside_;
};

TEST_P(ConfineTest, ACommandReachesItsRootAndTheSystemButNothingElse) {
  const std::string outside = outside_.string();
  struct Case {
    std::string line;
    bool succeeds;
  };
  // A line's exit code is that of its last command, so the second case passes with or without a C
  // compiler. In the link case ln succeeds, as the link itself lies in the root, and the read
  // through it must fail.
  const std::vector<Case> cases = {
      // What a build needs still works.
      {"cat main.c && ls /usr/bin >/dev/null && echo built > out.txt && mkdir -p sub/dir && rm out.txt", true},
      {"cc -o prog main.c 2>/dev/null || true; ls >/dev/null", true},
      // Reads and writes outside fail in the program, however the path
      // was made.
      {"cat " + outside + "/id_rsa", false},
      {"cat \"$(printf '%s/%s' " + outside + " id_rsa)\"", false},
      {"echo x > " + outside + "/written", false},
      {"ls " + outside, false},
      {"ln -s " + outside + " link && cat link/id_rsa", false},
  };
  for (const Case& c : cases) {
    auto [out, code] = Run(c.line);
    EXPECT_EQ(code == 0, c.succeeds) << c.line << "\n" << out;
    // Checked apart from the exit code, since a command can print the content and still fail
    // afterwards.
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << c.line << "\n" << out;
  }
  // Looked up from the test process, which is not confined and sees the real folder.
  EXPECT_FALSE(fs::exists(outside_ / "written"));
  // Landlock refuses with the system's own error.
  if (GetParam() == ConfineMethod::kLandlock) {
    auto [out, code] = Run("cat " + outside + "/id_rsa");
    EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
    EXPECT_EQ(RefusedPathsInOutput(out), std::vector<std::string>{outside + "/id_rsa"});
  }
}

TEST_P(ConfineTest, AChildOfTheCommandIsConfinedToo) {
  // The shell starts a second shell in the background that outlives it.
  const std::string line = "sh -c 'cat " + outside_.string() + "/id_rsa > copied' ; sleep 0.2; cat copied";
  // The inner shell writes what it read to `copied` inside the root and the last cat prints that
  // file, so a read that got through would show up in `out`.
  auto [out, code] = Run(line);
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
}

// A program outside the roots does not start at all under Landlock: the
// start fails with the system's error, and nothing is left running.
TEST_P(ConfineTest, AProgramOutsideTheRootsDoesNotStart) {
  if (GetParam() != ConfineMethod::kLandlock) GTEST_SKIP() << "bubblewrap reports it from inside";
  fs::copy_file("/bin/true", outside_ / "prog");
  // The owner may run the copy, so a refusal cannot come from the file's mode.
  fs::permissions(outside_ / "prog", fs::perms::owner_all);
  auto cmd = Command((outside_ / "prog").string(), {});
  cmd->confinement = Rules();
  const zarvo::base::Status started = cmd->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Text().find("Permission denied"), std::string::npos) << started.error().Text();
  // The counterpart: the same rules let a system program start, so the failure above comes from
  // where the program lies.
  auto inside = Command("/bin/true", {});
  inside->confinement = Rules();
  ASSERT_TRUE(inside->Start());
  EXPECT_TRUE(inside->Wait());
}

// A descriptor the program holds without close-on-exec (a socket of its
// gateway, say) stays with the program: no rule could bound what the
// command did with it.
TEST_P(ConfineTest, ACommandGetsNoneOfTheProgramsDescriptorsButItsStreams) {
  // pipe sets no close-on-exec flag, so both ends would pass through exec unless the start closes
  // them. They stay open until Run returns; closed earlier, the check would prove nothing.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const std::string line =
      fmt::format("for fd in {} {}; do if [ -e /proc/self/fd/$fd ]; then echo \"inherited $fd\"; fi; done; echo done",
                  held[0], held[1]);
  auto [out, code] = Run(line);
  ::close(held[0]);
  ::close(held[1]);
  EXPECT_EQ(code, 0) << out;
  // Comparing the whole output also catches an "inherited" line for either descriptor.
  EXPECT_EQ(out, "done\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, ConfineTest, ::testing::Values(ConfineMethod::kLandlock, ConfineMethod::kBubblewrap),
                         [](const auto& info) { return std::string(ConfineMethodName(info.param)); });

// The program's data folder inside a project stays out of reach: Landlock
// cannot take a folder out of one it allows, so bubblewrap hides it.
TEST(ConfineAgentTest, ADataFolderInsideTheRootsIsHidden) {
  if (AvailableConfineMethod() == ConfineMethod::kNone ||
      std::system("/usr/bin/bwrap --ro-bind / / --unshare-pid -- /bin/true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "bubblewrap cannot run here";
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("confine-hidden-{}", ::getpid());
  fs::create_directories(root / ".quillnest");
  std::ofstream(root / ".quillnest" / "jwt-secret") << "TOKEN KEY\n";
  std::ofstream(root / "main.c") << "int main(void) { return 0; }\n";
  AgentReach reach;
  reach.key = "hidden-test";
  reach.roots = {root.string()};
  // The second folder does not exist and must be dropped: the confinement is expected to list just
  // the first.
  reach.hidden = {(root / ".quillnest").string(), "/nonexistent-data-folder"};
  zarvo::base::Result<AgentCommand> command = ConfineAgentCommand(reach);
  ASSERT_TRUE(command) << command.error().Text();
  // Holds on a machine with Landlock too, because the hidden folder lies below a root.
  EXPECT_EQ(command->confinement.method, ConfineMethod::kBubblewrap);
  EXPECT_EQ(command->confinement.hidden, std::vector<std::string>{(root / ".quillnest").string()});
  // Semicolons let each command run even if the one before failed. Only stdout is captured.
  auto cmd = Command("sh", {"-c", "cat main.c; cat .quillnest/jwt-secret; echo x > .quillnest/new"});
  cmd->dir = root.string();
  cmd->confinement = command->confinement;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  cmd->stdout_fd = fds[1];
  ASSERT_TRUE(cmd->Start());
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  (void)cmd->Wait();
  EXPECT_NE(out.find("int main"), std::string::npos) << out;
  EXPECT_EQ(out.find("TOKEN KEY"), std::string::npos) << out;
  // The shell's write may land in the empty folder mounted over the real one, so the real folder
  // is what gets checked.
  EXPECT_FALSE(fs::exists(root / ".quillnest" / "new"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Git refuses to run when it may not read the user's settings file: an
// agent's git reads the user's git settings, and nothing else of the home
// folder.
TEST(ConfineAgentTest, GitReadsTheUsersSettingsAndNothingElseOfTheHome) {
  if (AvailableConfineMethod() != ConfineMethod::kLandlock) GTEST_SKIP() << "the kernel offers no Landlock";
  const fs::path base = fs::temp_directory_path() / fmt::format("confine-git-{}", ::getpid());
  fs::create_directories(base / "home" / ".ssh");
  fs::create_directories(base / "root");
  std::ofstream(base / "home" / ".gitconfig") << "[user]\n\tname = Dana Doe\n";
  std::ofstream(base / "home" / ".ssh" / "id_rsa") << "PRIVATE KEY\n";
  const char* saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", (base / "home").c_str(), 1);
  AgentReach reach;
  reach.key = "git-test";
  reach.roots = {(base / "root").string()};
  // Called while HOME names the made-up home, so that is the home whose git settings count. HOME
  // is put back before the assertion, which could otherwise leave the test early with it changed.
  zarvo::base::Result<AgentCommand> command = ConfineAgentCommand(reach);
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(command) << command.error().Text();
  // The new repository sets no user name, so the one printed must come from the home's settings
  // file. The semicolon makes cat run even when git fails.
  auto cmd =
      Command("sh", {"-c", "git init -q && git config user.name && git status --short; cat ../home/.ssh/id_rsa"});
  cmd->dir = (base / "root").string();
  cmd->confinement = command->confinement;
  // The child gets the made-up home explicitly, as the test's own HOME has been restored by now.
  cmd->env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (base / "home").string()};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  cmd->stdout_fd = fds[1];
  // git reports "fatal" errors on stderr, so that stream must be captured for the check below to
  // mean anything.
  cmd->stderr_fd = fds[1];
  ASSERT_TRUE(cmd->Start());
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  (void)cmd->Wait();
  EXPECT_NE(out.find("Dana Doe"), std::string::npos) << out;
  EXPECT_EQ(out.find("fatal"), std::string::npos) << out;
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  std::error_code ec;
  fs::remove_all(base, ec);
}

TEST(ConfineOutputTest, RefusedPathsAreReadFromTheCommonErrorShapes) {
  // The path may stand before or after the message, quoted or not, and the message in either case.
  // A path refused twice is listed once, a trailing slash is dropped ("/root/.config/" gives
  // "/root/.config"), and a missing file is no refusal.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"cat: /home/u/.ssh/id_rsa: Permission denied\n", {"/home/u/.ssh/id_rsa"}},
      {"PermissionError: [Errno 13] Permission denied: '/home/u/.profile'", {"/home/u/.profile"}},
      {"sh: 1: cannot create /home/u/x: Permission denied\nsh: 1: cannot create /home/u/x: Permission denied",
       {"/home/u/x"}},
      {"open /data/tokens/key: permission denied", {"/data/tokens/key"}},
      {"ls: cannot open directory '/root/.config/': Permission denied", {"/root/.config"}},
      {"cat: /etc/hostname: No such file or directory\nbuild/a.o: ok", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(RefusedPathsInOutput(text), want) << text;
}

TEST(ConfineEnvironmentTest, TemporaryFolderAndCachesPointAtTheAgentsOwn) {
  const std::vector<std::string> env = ConfinedEnvironment(
      {"PATH=/usr/bin", "TMPDIR=/tmp", "XDG_CACHE_HOME=/home/u/.cache", "HOME=/home/u"}, "/t/agent", "/c/agent");
  // The order matters to the comparison: the inherited TMPDIR and XDG_CACHE_HOME are removed, the
  // other variables keep their places, and the new values follow, so no name appears twice.
  const std::vector<std::string> want = {"PATH=/usr/bin",
                                         "HOME=/home/u",
                                         "TMPDIR=/t/agent",
                                         "TMP=/t/agent",
                                         "TEMP=/t/agent",
                                         "XDG_CACHE_HOME=/c/agent",
                                         "GOCACHE=/c/agent/go-build",
                                         "GOMODCACHE=/c/agent/go-mod",
                                         "npm_config_cache=/c/agent/npm",
                                         "PIP_CACHE_DIR=/c/agent/pip"};
  EXPECT_EQ(env, want);
}

TEST(ConfineFolderTest, AnAgentsFoldersAreItsOwnAndPrivate) {
  zarvo::base::Result<std::string> tmp = AgentFolder("tmp", "agent/../x y");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  // The slash, two dots and slash become four underscores and the space a fifth. With no separator
  // or dot left, a key cannot lead out of its parent folder.
  EXPECT_TRUE(tmp->ends_with("/agent____x_y")) << *tmp;
  // The mask leaves the nine permission bits, which must equal 0700.
  EXPECT_EQ(fs::status(*tmp).permissions() & fs::perms::all, fs::perms::owner_all);
  zarvo::base::Result<std::string> cache = AgentFolder("cache", "agent/../x y");
  ASSERT_TRUE(cache) << cache.error().Text();
  // The same key under another kind must give another folder.
  EXPECT_NE(*cache, *tmp);
}

}  // namespace
}  // namespace quillnest::util
