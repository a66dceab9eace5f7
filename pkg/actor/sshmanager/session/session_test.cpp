#include "pkg/actor/sshmanager/session/session.h"

#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/session/shell_run.h"
#include "pkg/actor/sshmanager/testing/sshd.h"

namespace quillnest::sshmanager::session {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::Sshd::Start(/*with_sftp=*/true);
    ASSERT_TRUE(started) << started.error().Text();
    sshd_ = std::move(*started).release();
    ::setenv(std::string(client::kKnownHostsEnv).c_str(), sshd_->known_hosts_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  // Every session a case opened is closed after it, and its reader has let
  // go of the connection before the next case (or the program's end).
  void TearDown() override {
    for (const SessionPtr& s : opened_) {
      s->Close();
      EXPECT_TRUE(s->ReaderDone().WaitFor(std::chrono::seconds(10)));
    }
  }
  SessionPtr MustOpen(int cols = 0, int rows = 0) {
    auto s = Session::Open(sshd_->Host(), "s-1", cols, rows);
    EXPECT_TRUE(s) << s.error().Text() << "\n" << sshd_->Log();
    if (s) opened_.push_back(*s);
    return s ? *s : nullptr;
  }
  static domain::SshShellRunResp Run(Session& s, const std::string& cmd, int timeout_ms = 10000) {
    auto r = RunInShell(s, cmd, timeout_ms);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::SshShellRunResp{};
  }

  static testing::Sshd* sshd_;
  std::vector<SessionPtr> opened_;
};
testing::Sshd* SessionTest::sshd_ = nullptr;

TEST_F(SessionTest, TerminalIsXtermOfTheAskedSize) {
  struct Case {
    int cols, rows;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, "24 80"}, Case{120, 40, "40 120"}}) {
    SessionPtr s = MustOpen(c.cols, c.rows);
    ASSERT_TRUE(s);
    domain::SshShellRunResp r = Run(*s, "stty size; echo $TERM");
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find(c.want), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("xterm-256color"), std::string::npos) << r.Output;
    s->Close();
  }
}

TEST_F(SessionTest, RunsKeepTheShellStateAndReportExitCodes) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(Run(*s, "cd /tmp && export QN_MARK=kept").ExitCode, 0);
  domain::SshShellRunResp r = Run(*s, "echo \"$PWD $QN_MARK\"");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_FALSE(r.Truncated);
  EXPECT_NE(r.Output.find("/tmp kept"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("__SR_EOF__0"), std::string::npos) << r.Output;
  EXPECT_EQ(Run(*s, "false").ExitCode, 1);
  // Colours come back as plain text.
  r = Run(*s, "printf '\\033[1;31mred\\033[0m\\n'");
  EXPECT_NE(r.Output.find("red"), std::string::npos);
  EXPECT_EQ(r.Output.find("\x1b[1;31m"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("\x1b[0m"), std::string::npos) << r.Output;
}

TEST_F(SessionTest, LongOutputIsCutAroundANotice) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  domain::SshShellRunResp r = Run(*s, "head -c 60000 /dev/zero | tr '\\0' 'y'; echo");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Truncated);
  EXPECT_NE(r.Output.find(" bytes truncated] ...\n"), std::string::npos);
  EXPECT_LE(r.Output.size(), 30100u);
}

TEST_F(SessionTest, ATimedOutRunLeavesTheCommandForTheNextRun) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  domain::SshShellRunResp r = Run(*s, "sleep 2; (exit 7)", 1000);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  // The next run completes on the earlier command's marker.
  r = Run(*s, "true");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 7);
}

TEST_F(SessionTest, ConcurrentRunsTakeTurns) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  auto first = std::async(std::launch::async, [&] { return Run(*s, "sleep 0.3; echo first-run"); });
  auto second = std::async(std::launch::async, [&] { return Run(*s, "echo second-run"); });
  domain::SshShellRunResp a = first.get(), b = second.get();
  EXPECT_EQ(a.ExitCode, 0);
  EXPECT_EQ(b.ExitCode, 0);
  // Each run's output is its own, whichever got the session first.
  const bool a_first = a.Output.find("first-run") != std::string::npos;
  const domain::SshShellRunResp& one = a_first ? a : b;
  const domain::SshShellRunResp& two = a_first ? b : a;
  EXPECT_EQ(one.Output.find("second-run"), std::string::npos) << one.Output;
  EXPECT_EQ(two.Output.find("first-run"), std::string::npos) << two.Output;
}

TEST_F(SessionTest, ExitingTheShellEndsTheSessionAndItsReaders) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  auto sub = s->Out().Subscribe();
  domain::SshShellRunResp r = Run(*s, "exit");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  // The reader's queue ends once the shell has.
  while (!sub.queue->Ended()) (void)sub.queue->PopUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(s->ReaderDone().WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(s->IsConnected());
  EXPECT_FALSE(s->Write("echo late\n"));
}

TEST_F(SessionTest, TheShellCommandsAndSftpShareOneConnectionAtOnce) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  std::shared_ptr<client::Client> conn = s->Connection();
  ASSERT_TRUE(conn);
  auto runs = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 15; ++i) {
      domain::SshShellRunResp r = Run(*s, "echo run-$((" + std::to_string(i) + "*2))");
      ok += r.ExitCode == 0 && r.Output.find("run-" + std::to_string(i * 2)) != std::string::npos;
    }
    return ok;
  });
  auto commands = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 15; ++i) {
      auto out = conn->Exec("echo exec-" + std::to_string(i), std::chrono::seconds(10), 1024);
      ok += out && out->stdout_text == "exec-" + std::to_string(i) + "\n";
    }
    return ok;
  });
  auto sftp = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 10; ++i) {
      auto c = conn->OpenSftp();
      if (!c) continue;
      auto listed = (*c)->ReadDir("/");
      auto read = (*c)->ReadFile("/etc/hostname");
      ok += listed && !listed->empty() && read && !read->empty();
    }
    return ok;
  });
  EXPECT_EQ(runs.get(), 15);
  EXPECT_EQ(commands.get(), 15);
  EXPECT_EQ(sftp.get(), 10);
  EXPECT_TRUE(s->IsConnected());
}

TEST_F(SessionTest, TypedLinesSplitAtEveryLineEnd) {
  SessionPtr s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->TakeTypedLines("l").empty());
  EXPECT_TRUE(s->TakeTypedLines("s").empty());
  EXPECT_EQ(s->TakeTypedLines("\r"), std::vector<std::string>{"ls"});
  EXPECT_EQ(s->TakeTypedLines("pwd\r\nw"), (std::vector<std::string>{"pwd", ""}));
  EXPECT_EQ(s->TakeTypedLines("ho\n"), std::vector<std::string>{"who"});
}

}  // namespace
}  // namespace quillnest::sshmanager::session
