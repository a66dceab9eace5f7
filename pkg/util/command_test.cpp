/*
 * Runs real programs (sh, env, sleep, true) through Command and CommandContext and checks what
 * they print, their error texts and their exit codes. Output carries the simple cases from pipe to
 * Start to Wait. The context tests cancel around a running, finished or never started child. The
 * process group and terminal tests read the descriptors themselves, since they must act between
 * two reads or use a pseudo-terminal.
 */
#include "pkg/util/command.h"

#include <pty.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quillnest::util {
namespace {

namespace wc = wendrel::concurrency;

// Runs `cmd` with its standard output into a pipe and returns what it wrote.
std::string Output(ProcessCommand& cmd, zarvo::base::Status* waited) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  cmd.stdout_fd = fds[1];
  // Once the child has its copy, the write end held here must close, or the read loop below would
  // never see the end of the pipe.
  zarvo::base::Status started = cmd.Start();
  ::close(fds[1]);
  EXPECT_TRUE(started) << started.error().Text();
  std::string out;
  char buf[256];
  // Read to the end before Wait: a child that fills the pipe blocks in its write and would never
  // exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  *waited = cmd.Wait();
  return out;
}

TEST(CommandTest, RunsWithTheFolderEnvironmentAndStreamsGiven) {
  auto cmd = Command("sh", {"-c", "pwd; echo \"$GREETING\"; exit 3"});
  cmd->dir = std::filesystem::temp_directory_path().string();
  // This replaces the whole environment, PATH included. sh is still found because the lookup uses
  // this process's PATH, and pwd, echo and exit are built into the shell.
  cmd->env = std::vector<std::string>{"GREETING=hello"};
  zarvo::base::Status waited;
  const std::string out = Output(*cmd, &waited);
  // The shell gets no PWD, so it works out its folder itself and prints it with links resolved,
  // hence canonical.
  EXPECT_EQ(out, std::filesystem::canonical(cmd->dir).string() + "\nhello\n");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "exit status 3");
  EXPECT_EQ(cmd->ExitCode(), 3);
}

// Whatever environment a child is given, or inherits, the program's
// secrets are not in it.
TEST(CommandTest, AChildGetsNoSecretFromTheEnvironment) {
  ::setenv("QUILLNEST_JWT_SECRET", "jwt-secret-for-the-command-test-0123456789", 1);
  ::setenv("QUILLNEST_ADMIN_PASSWORD", "admin-password-for-the-command-test", 1);
  ::setenv("QUILLNEST_COMMAND_TEST_PLAIN", "plain", 1);
  zarvo::base::Status waited;
  auto inherited = Command("env", {});
  const std::string out = Output(*inherited, &waited);
  EXPECT_NE(out.find("QUILLNEST_COMMAND_TEST_PLAIN=plain\n"), std::string::npos) << out;
  auto given = Command("env", {});
  given->env = std::vector<std::string>{"GREETING=hello", "QUILLNEST_PEER_SECRET=peer-secret-given"};
  const std::string given_out = Output(*given, &waited);
  // Exact equality shows both halves of the rule: the secret entry was dropped, and nothing of
  // this process's environment was added.
  EXPECT_EQ(given_out, "GREETING=hello\n");
  for (const std::string& text : {out, given_out}) {
    EXPECT_EQ(text.find("QUILLNEST_JWT_SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("QUILLNEST_ADMIN_PASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("QUILLNEST_PEER_SECRET"), std::string::npos) << text;
  }
  ::unsetenv("QUILLNEST_JWT_SECRET");
  ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
  ::unsetenv("QUILLNEST_COMMAND_TEST_PLAIN");
}

TEST(CommandTest, AProgramThatCannotStartFails) {
  auto cmd = Command("/nonexistent/program", {});
  zarvo::base::Status started = cmd->Start();
  ASSERT_FALSE(started);
  // Only the prefix is compared, because the rest is the system's text for the error.
  EXPECT_TRUE(started.error().Text().starts_with("exec: \"/nonexistent/program\": ")) << started.error().Text();
}

TEST(CommandContextTest, TheEndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  auto cmd = CommandContext(ctx, "sleep", {"30"});
  ASSERT_TRUE(cmd->Start());
  cancel();
  zarvo::base::Status waited = cmd->Wait();
  ASSERT_FALSE(waited);
  // Left alone, sleep would end with status 0, so this text proves that the cancel ended it.
  EXPECT_EQ(waited.error().Text(), "signal: killed");

  // A context that has ended already starts nothing.
  auto late = CommandContext(ctx, "true", {});
  // Start asks the context before it spawns, so the context's own error comes back without an
  // "exec:" prefix and no pid is set.
  zarvo::base::Status started = late->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "context canceled");
  EXPECT_EQ(late->Pid(), -1);
}

TEST(CommandContextTest, AChildThatEndsFirstIsNotTouched) {
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  auto cmd = CommandContext(ctx, "true", {});
  ASSERT_TRUE(cmd->Start());
  EXPECT_TRUE(cmd->Wait());
  cancel();  // after the reap: nothing left to kill
  EXPECT_EQ(cmd->ExitCode(), 0);
}

// A killed shell takes its own children with it: the background sleep that
// holds the output pipe dies too, so the reader sees the pipe's end.
TEST(CommandContextTest, AKillReachesTheChildsProcessGroup) {
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  auto cmd = CommandContext(ctx, "sh", {"-c", "sleep 300 & echo started; wait"});
  cmd->new_process_group = true;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  cmd->stdout_fd = fds[1];
  ASSERT_TRUE(cmd->Start());
  ::close(fds[1]);
  EXPECT_EQ(::getpgid(cmd->Pid()), cmd->Pid());
  std::string out;
  char buf[64];
  // The shell starts the sleep before it echoes, so once this line has arrived the sleep exists
  // and the cancel must reach it too.
  while (out.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, "started\n");
  cancel();
  // Ends only when no process holds the write end; a surviving sleep would block it for up to 300
  // seconds.
  while (::read(fds[0], buf, sizeof buf) > 0) {}
  ::close(fds[0]);
  zarvo::base::Status waited = cmd->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "signal: killed");
}

// On a pseudo-terminal the child leads a session whose controlling terminal
// it is: /dev/tty opens, and everything it prints reaches the master.
TEST(CommandTest, ATerminalBecomesTheControllingTerminal) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto cmd = Command("sh", {"-c", "exec 3</dev/tty && echo has-tty; test -t 1 && echo out-is-tty"});
  cmd->controlling_tty = name;
  ASSERT_TRUE(cmd->Start());
  ::close(slave);
  std::string out;
  char buf[256];
  // On Linux a read from the master fails with EIO once the last slave descriptor is closed, so -1
  // is the normal end here.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  EXPECT_TRUE(cmd->Wait());
  // The terminal's default output processing turns each "\n" into "\r\n".
  EXPECT_EQ(out, "has-tty\r\nout-is-tty\r\n");
}

}  // namespace
}  // namespace quillnest::util
