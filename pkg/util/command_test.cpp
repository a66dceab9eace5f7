#include "pkg/util/command.h"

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
  zarvo::base::Status started = cmd.Start();
  ::close(fds[1]);
  EXPECT_TRUE(started) << started.error().Text();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  *waited = cmd.Wait();
  return out;
}

TEST(CommandTest, RunsWithTheFolderEnvironmentAndStreamsGiven) {
  auto cmd = Command("sh", {"-c", "pwd; echo \"$GREETING\"; exit 3"});
  cmd->dir = std::filesystem::temp_directory_path().string();
  cmd->env = std::vector<std::string>{"GREETING=hello"};
  zarvo::base::Status waited;
  const std::string out = Output(*cmd, &waited);
  EXPECT_EQ(out, std::filesystem::canonical(cmd->dir).string() + "\nhello\n");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "exit status 3");
  EXPECT_EQ(cmd->ExitCode(), 3);
}

TEST(CommandTest, AProgramThatCannotStartFails) {
  auto cmd = Command("/nonexistent/program", {});
  zarvo::base::Status started = cmd->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("exec: \"/nonexistent/program\": ")) << started.error().Text();
}

TEST(CommandContextTest, TheEndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  auto cmd = CommandContext(ctx, "sleep", {"30"});
  ASSERT_TRUE(cmd->Start());
  cancel();
  zarvo::base::Status waited = cmd->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "signal: killed");

  // A context that has ended already starts nothing.
  auto late = CommandContext(ctx, "true", {});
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

}  // namespace
}  // namespace quillnest::util
