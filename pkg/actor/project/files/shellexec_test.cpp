// "project.shell_exec" called as agents and the page call it: real bash, sh
// and coreutils in the project's temporary tree, time limits and the drain
// after the shell's exit on the program's fake clock.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/domain/gen/shell.h"
#include "pkg/exec/safety/safety.h"
#include "pkg/util/confine.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/invoke/call.h"

namespace quillnest::project::filetest {
namespace {

namespace wc = wendrel::concurrency;
using Chunks = std::vector<domain::ShellChunk>;

// A value that arrives as bytes is taken as JSON text already; anything else is marshalled, so
// tests can compare the exact text in both cases.
std::string JSONOf(const zs::Any& v) {
  return v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
}

// A chunk that does not decode marks the test as failed but does not stop it; the caller then goes
// on with whatever was filled in.
domain::ShellChunk ChunkOf(const zs::Any& v) {
  domain::ShellChunk c;
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(JSONOf(v), c)) << JSONOf(v);
  return c;
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still answers,
  // hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // taken. In "12 (sleep) Z 1" the state letter is two places after it. An unreadable stat file
  // leaves the line empty and counts as not gone.
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Runs commands through the booted app against a fixed shell and a fake clock. Start hands back
// the open call, for tests that move the clock or cancel between chunks; Stream reads a call to
// its end, for tests that only look at the result.
class ShellExecTest : public FileCallsTest {
 protected:
  void SetUp() override {
    fs::create_directories(ExtraBin());
    // Set before the base SetUp runs, so that the options are in place by then. The fixed answer
    // keeps the tests independent of the shell detected on the host, and the name "bash" makes the
    // handler pass "-c".
    configure_ = [bin = ExtraBin()](Options& o) {
      o.detect_shell = [bin] {
        util::ShellInfo info;
        info.Name = "bash";
        info.Executable = "/bin/bash";
        info.ExtraBin = {bin};
        return info;
      };
    };
    FileCallsTest::SetUp();
  }
  std::string ExtraBin() const { return dir_ / "extra"; }

  // An empty caller gives a null reference, which stands for the page. The role header is sent
  // only when a role is given. No chunk is read here.
  wa::CallPtr Start(std::string_view caller, const domain::ShellExecReq& req, std::string role = "") {
    wa::RefPtr from = caller.empty() ? nullptr : booted_->app->RemoteRef(*wendrel::id::Parse(caller));
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), role}});
    return booted_->app->InvokeAsCaller(from, ref_, kCallShellExec, req, headers);
  }
  // Every chunk in order; `err` gets the call's own failure.
  Chunks Stream(std::string_view caller, const domain::ShellExecReq& req, std::string* err = nullptr,
                std::vector<std::string>* json = nullptr, std::string role = "") {
    wa::CallPtr call = Start(caller, req, role);
    Chunks out;
    for (;;) {
      // The stream ends with an error in any case: EOF is the normal end and leaves `err` empty,
      // anything else is the call's failure. Without `err`, such a failure fails the test. Chunks
      // read before it are returned either way.
      zb::Result<zs::Any> v = call->Next(wc::Background());
      if (!v) {
        if (err) *err = v.error().Is(zb::kEOF) ? "" : wt::WithoutHandlerErrorPrefix(v.error().Text());
        if (!err) {
          EXPECT_TRUE(v.error().Is(zb::kEOF)) << v.error().Text();
        }
        return out;
      }
      if (json) json->push_back(JSONOf(*v));
      out.push_back(ChunkOf(*v));
    }
  }
  // Leaving args empty decides how the command runs: the whole text goes to the shell as one line.
  // With args, command is looked up as a program and started without a shell.
  static domain::ShellExecReq Cmd(std::string command, std::vector<std::string> args = {}, std::string dir = {}) {
    domain::ShellExecReq r;
    r.Command = std::move(command);
    r.Args = std::move(args);
    r.Dir = std::move(dir);
    return r;
  }
  static domain::ShellExecReq Confirmed(domain::ShellExecReq r) {
    r.Confirm = true;
    return r;
  }
  // Joins the pieces of one stream, since where a read cuts the output is not fixed. The exit
  // chunk adds nothing here: its output is in Stdout and Stderr, not in Text.
  static std::string Joined(const Chunks& chunks, std::string_view kind) {
    std::string out;
    for (const auto& c : chunks) {
      if (c.Kind == kind) out += c.Text;
    }
    return out;
  }
};

TEST_F(ShellExecTest, ExitChunksCarryOnlyWhatTheyShow) {
  const std::string start_dir = App();
  struct Case {
    domain::ShellExecReq req;
    std::string want_json;
  };
  // Fields at their zero value are left out of the JSON, so "true" leaves only the kind. "exit 1"
  // wrote nothing and failed, which is when the diagnostic takes the place of the empty error
  // output.
  const std::vector<Case> cases = {
      {Cmd("true"), R"({"Kind":"exit"})"},
      {Cmd("exit 1"),
       R"({"Kind":"exit","ExitCode":1,"Stderr":"[quillnest diagnostic: command exited with code 1 but produced no )"
       R"(output; common causes: command not found, missing PATH entry, or killed before output]"})"},
      // The whole line is split and checked, not only its first word.
      {Cmd("echo hi && sudo ls"),
       R"({"Kind":"exit","ExitCode":126,"Stderr":"shell: command \"sudo\" is not allowed"})"},
      {Cmd("sudo", {"ls"}), R"({"Kind":"exit","ExitCode":126,"Stderr":"shell: command \"sudo\" is not allowed"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> json;
    Chunks chunks = Stream("", c.req, nullptr, &json);
    ASSERT_EQ(json.size(), 1u) << c.req.Command;
    EXPECT_EQ(json[0], c.want_json);
  }
  std::vector<std::string> json;
  // The lookup finds no such program, so the name is used as given and the start itself fails,
  // giving 127.
  Chunks chunks = Stream("", Cmd(dir_ / "missing-program", {"x"}), nullptr, &json);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].ExitCode, 127);
  EXPECT_TRUE(chunks[0].Stderr.starts_with("project.shell_exec: start (dir=" + zb::Quote(start_dir) + "): "))
      << chunks[0].Stderr;
  // The system's part of the error text is taken from the chunk itself; what this checks is that
  // no further field is present.
  EXPECT_EQ(json[0], fmt::format(R"({{"Kind":"exit","ExitCode":127,"Stderr":{}}})", zb::Quote(chunks[0].Stderr)));
}

TEST_F(ShellExecTest, FoldersAndCallers) {
  WriteFile(App() + "/notes.txt", "n");
  // A bound agent runs in its worktree; the page in the first root.
  EXPECT_EQ(Stream(kBound, Cmd("pwd")).back().Stdout, Worktree() + "\n");
  EXPECT_EQ(Stream("", Cmd("pwd")).back().Stdout, App() + "\n");
  // A file as the folder: its folder, with the warning.
  const domain::ShellChunk exit = Stream("", Cmd("pwd; echo oops >&2", {}, "notes.txt")).back();
  EXPECT_EQ(exit.Stdout, App() + "\n");
  EXPECT_FALSE(exit.DirWarning.empty());
  // The warning is put into the captured error output before the readers start, so it comes ahead
  // of what the command writes.
  EXPECT_EQ(exit.Stderr, exit.DirWarning + "\noops\n");

  // Makes the caller a spawned worker without a worktree. Falling back to the first root, as for
  // the page, would run its command in the main repository.
  Project()->Worktrees().Unbind(kStale);
  Project()->Worktrees().SetParent(kStale, "parent-1", true);  // spawned bound, since unbound
  struct Case {
    std::string_view caller;
    std::string role;
    domain::ShellExecReq req;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {kStale, "", Cmd("pwd"),
       "project.shell_exec: spawned worker (parent parent-1) lost its worktree binding; refusing to operate on the "
       "main repo root"},
      {"", "viewer", Cmd("pwd"), "forbidden: requires operator, internal or manager role, got \"viewer\""},
      {"", "", Cmd("pwd", {}, "../elsewhere"), "project.shell_exec: resolve dir: "},
      // An account's own "Confirm" takes the command no further than its
      // roots.
      {"", "operator", Confirmed(Cmd("pwd", {}, dir_.path())), "project.shell_exec: resolve dir: "},
  };
  for (const Case& c : cases) {
    std::string err;
    Chunks chunks = Stream(c.caller, c.req, &err, nullptr, c.role);
    // A refused caller gets a failed call and no chunk, unlike a denied command, which gets an
    // exit chunk with 126.
    EXPECT_TRUE(chunks.empty()) << c.want_prefix;
    EXPECT_TRUE(err.starts_with(c.want_prefix)) << err;
  }
}

// An agent's command reaches its roots (a bound agent: its worktree) and
// nothing else, however the program finds the path; the page's is not
// confined.
TEST_F(ShellExecTest, AnAgentsCommandIsConfinedToItsRoots) {
  if (util::AvailableConfineMethod() == util::ConfineMethod::kNone) GTEST_SKIP() << "no confinement here";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile((outside / "id_rsa").string(), "PRIVATE KEY");
  // The file name is put together inside Python, so the full path never appears in the command
  // line. Only confinement of the running process can stop this read, not a check of the text.
  const std::string read_key = "python3 -c \"print(open('" + outside.string() + "/' + 'id' + '_rsa').read())\"";
  const domain::ShellChunk agent = Stream(kBound, Cmd(read_key), nullptr, nullptr, "agent").back();
  EXPECT_NE(agent.ExitCode, 0);
  EXPECT_EQ(agent.Stdout.find("PRIVATE KEY"), std::string::npos);
  const domain::ShellChunk wrote =
      Stream(kBound, Cmd("echo x > made && cat made && echo y > " + outside.string() + "/w"), nullptr, nullptr, "agent")
          .back();
  // The "x" shows that the first two steps worked inside the worktree, so the missing file outside
  // is due to the last write being refused.
  EXPECT_EQ(wrote.Stdout, "x\n");
  EXPECT_FALSE(fs::exists(outside / "w"));
  EXPECT_TRUE(fs::exists(fs::path(Worktree()) / "made"));
  // The same command succeeds for the page, which shows that python3 and the file are there and
  // that the agent's failure came from confinement.
  EXPECT_NE(Stream("", Cmd(read_key)).back().Stdout.find("PRIVATE KEY"), std::string::npos);
}

// `env` in a command prints the environment it was given: the program's,
// without its secrets, as a line for the shell and as a program with
// arguments alike.
TEST_F(ShellExecTest, ACommandSeesNoneOfTheProgramsSecrets) {
  const std::pair<const char*, const char*> secrets[] = {
      {"QUILLNEST_JWT_SECRET", "jwt-secret-of-the-shell-exec-test-0123456789"},
      {"QUILLNEST_ADMIN_PASSWORD", "admin-password-of-the-shell-exec-test"},
      {"QUILLNEST_PEER_SECRET", "peer-secret-of-the-shell-exec-test"},
  };
  // The actor runs inside the test process, so this is the environment its commands would inherit
  // from.
  for (const auto& [name, value] : secrets) ::setenv(name, value, 1);
  for (const domain::ShellExecReq& req : {Cmd("env"), Cmd("env", {"-0"})}) {
    const domain::ShellChunk exit = Stream("", req).back();
    EXPECT_EQ(exit.ExitCode, 0) << exit.Stderr;
    // Shows that an environment was really printed, with the extra folder first in PATH; otherwise
    // empty output would pass the checks below.
    EXPECT_NE(exit.Stdout.find("PATH=" + ExtraBin() + ":"), std::string::npos) << exit.Stdout;
    for (const auto& [name, value] : secrets) {
      EXPECT_EQ(exit.Stdout.find(name), std::string::npos) << exit.Stdout;
      // The value is searched for as well, in case it is passed on under another name.
      EXPECT_EQ(exit.Stdout.find(value), std::string::npos) << exit.Stdout;
    }
  }
  for (const auto& [name, value] : secrets) ::unsetenv(name);
}

// The deny list reads a line as bash runs it and through the programs that
// run others. Every removal here names a folder that does not exist, so
// that nothing is lost should one pass.
TEST_F(ShellExecTest, TheDenyListReadsWhatBashRuns) {
  const std::string rm(exec::safety::kErrDangerousRm);
  // In each row something other than a plain "rm" at the start leads to the removal or the piped
  // shell. "2>&1 rm" opens with a redirection, and "cd /nonexistent-qn-top && rm -rf ." names only
  // ".", so the check has to carry the folder over from the cd.
  const std::pair<std::string, std::string> cases[] = {
      {"bash -c 'rm -rf /nonexistent-qn-top'", rm},
      {"env rm -rf /nonexistent-qn-top", rm},
      {"echo /nonexistent-qn-top | xargs rm -rf", rm},
      {"command rm -rf /nonexistent-qn-top", rm},
      {"exec rm -rf /nonexistent-qn-top", rm},
      {"cd /nonexistent-qn-top && rm -rf .", rm},
      {"f(){ rm -rf /nonexistent-qn-top; }; f", rm},
      {"case x in (x) rm -rf /nonexistent-qn-top;; esac", rm},
      {"2>&1 rm -rf /nonexistent-qn-top", rm},
      {"coproc rm -rf /nonexistent-qn-top", rm},
      {"time -p rm -rf /nonexistent-qn-top", rm},
      {"find /nonexistent-qn-top -delete", std::string(exec::safety::kErrDangerousFind)},
      {"cat /dev/null | sh", std::string(exec::safety::kErrShellFromPipe)},
  };
  for (const auto& [line, error] : cases) {
    std::vector<std::string> json;
    Chunks chunks = Stream("", Cmd(line), nullptr, &json);
    // A single chunk with 126 means the line was refused before any process started.
    ASSERT_EQ(chunks.size(), 1u) << line;
    EXPECT_EQ(chunks[0].ExitCode, 126) << line;
    EXPECT_EQ(chunks[0].Stderr, error) << line;
  }
}

TEST_F(ShellExecTest, OutputStreamsWholeBeforeTheExitChunk) {
  Chunks chunks = Stream("", Cmd("head -c 40000 /dev/zero | tr '\\0' a; echo err >&2"));
  ASSERT_FALSE(chunks.empty());
  // Stops before the last chunk, which has to be the exit chunk; writing the bound as i + 1 avoids
  // wrapping below zero on an empty list.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_NE(chunks[i].Kind, "exit");
    EXPECT_LE(chunks[i].Text.size(), 4096u);
  }
  EXPECT_EQ(Joined(chunks, "stdout"), std::string(40000, 'a'));
  EXPECT_EQ(Joined(chunks, "stderr"), "err\n");
  const domain::ShellChunk& exit = chunks.back();
  ASSERT_EQ(exit.Kind, "exit");
  // The exit chunk keeps only head and tail, though the stream above carried everything: 14999 +
  // 10001 + 15000 = 40000 bytes.
  EXPECT_EQ(exit.Stdout, std::string(14999, 'a') + "\n... [10001 bytes truncated] ...\n" + std::string(15000, 'a'));
  EXPECT_TRUE(exit.Truncated);
  EXPECT_EQ(exit.Stderr, "err\n");

  // A character split between two reads.
  chunks = Stream("", Cmd("head -c 4095 /dev/zero | tr '\\0' a; printf '\\303'; sleep 0.2; printf '\\251'"));
  // The two bytes form one character but arrive in different reads because of the sleep. Each
  // piece is sanitized by itself, so each half becomes its own three-byte replacement character,
  // and the exit chunk is built from the same sanitized pieces.
  const std::string want = std::string(4095, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD";
  EXPECT_EQ(Joined(chunks, "stdout"), want);
  EXPECT_EQ(chunks.back().Stdout, want);

  // A program of an extra folder, by its bare name.
  const std::string tool = ExtraBin() + "/qn-tool";
  // The script prints its first argument, so "tool x" proves both the lookup in the extra folder
  // and the passing of arguments.
  WriteFile(tool, "#!/bin/sh\necho tool \"$1\"\n");
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(Stream("", Cmd("qn-tool", {"x"})).back().Stdout, "tool x\n");
}

TEST_F(ShellExecTest, TimeLimitsKillTheWholeGroup) {
  struct Case {
    std::int32_t timeout;
    std::chrono::milliseconds limit;
    std::string text;
  };
  // Values below 1000, zero and negative ones included, fall back to 30 seconds; 1000 is the
  // smallest one used as given.
  const std::vector<Case> cases = {{0, std::chrono::seconds(30), "30s"},
                                   {999, std::chrono::seconds(30), "30s"},
                                   {-5, std::chrono::seconds(30), "30s"},
                                   {1000, std::chrono::seconds(1), "1s"},
                                   {1500, std::chrono::milliseconds(1500), "1.5s"}};
  for (const Case& c : cases) {
    // The printed number is the process id of the shell's background child, not of the shell.
    // Killing the shell alone would leave this child running.
    domain::ShellExecReq req = Cmd("sleep 300 & echo $!; wait");
    req.Timeout = c.timeout;
    wa::CallPtr call = Start("", req);
    // The limit is set before the process starts, so once the first piece has arrived the clock
    // can be moved without racing the timer.
    zb::Result<zs::Any> first = call->Next(wc::Background());
    ASSERT_TRUE(first) << first.error().Text();
    const domain::ShellChunk live = ChunkOf(*first);
    ASSERT_EQ(live.Kind, "stdout");
    const pid_t sleeper = std::stoi(live.Text);
    // Stops one millisecond short, for example at 1499 of 1500, so that the next step lands
    // exactly on the limit.
    clock_->Advance(c.limit - std::chrono::milliseconds(1));
    EXPECT_FALSE(ProcessGone(sleeper)) << c.timeout;
    clock_->Advance(std::chrono::milliseconds(1));
    domain::ShellChunk exit;
    for (;;) {
      zb::Result<zs::Any> v = call->Next(wc::Background());
      // Also ends the loop should the stream finish without an exit chunk.
      ASSERT_TRUE(v) << v.error().Text();
      exit = ChunkOf(*v);
      if (exit.Kind == "exit") break;
    }
    EXPECT_EQ(exit.ExitCode, 124);
    EXPECT_TRUE(exit.Interrupted);
    EXPECT_EQ(exit.Stderr, "project.shell_exec: timed out after " + c.text);
    // Output from before the limit is kept; only the error text is replaced.
    EXPECT_EQ(exit.Stdout, live.Text);
    // The kill and the reaping happen outside the test's control and in real time, hence the
    // polling.
    EXPECT_TRUE(wc::testing::Eventually([&] { return ProcessGone(sleeper); })) << "the background child too";
  }
}

TEST_F(ShellExecTest, ACallerThatLeavesKillsTheCommand) {
  wa::CallPtr call = Start("", Cmd("sleep 300 & echo $!; wait"));
  zb::Result<zs::Any> first = call->Next(wc::Background());
  ASSERT_TRUE(first) << first.error().Text();
  const pid_t sleeper = std::stoi(ChunkOf(*first).Text);
  // Cancelling the call notifies the emitter's Done signal, which cancels the run and with it
  // kills the group. The same signal closes the queues, so the forwarder has no exit chunk to
  // send.
  call->Cancel();
  EXPECT_TRUE(wc::testing::Eventually([&] { return ProcessGone(sleeper); }));
  zb::Result<zs::Any> next = call->Next(wc::Background());
  EXPECT_FALSE(next) << "no exit chunk: " << JSONOf(*next);
}

TEST_F(ShellExecTest, ABackgroundServerKeepsThePipeOnlyASecond) {
  // Counted before the call, so that the wait below sees the two timers this run adds whatever
  // else is pending.
  const std::size_t timers = clock_->PendingTimers();
  // Without "wait" the shell exits at once with 0, while the sleep it started still holds the
  // pipes open.
  wa::CallPtr call = Start("", Cmd("sleep 300 & echo $!"));
  zb::Result<zs::Any> first = call->Next(wc::Background());
  ASSERT_TRUE(first) << first.error().Text();
  const pid_t server = std::stoi(ChunkOf(*first).Text);
  // The run's limit and the drain's second.
  ASSERT_TRUE(clock_->WaitForTimers(timers + 2));
  // Moved only after the drain's timer exists, since a timer set later would count from the new
  // time and never fire. One second ends the grace but is far from the 30 second limit, so the
  // exit is a normal one.
  clock_->Advance(std::chrono::seconds(1));
  zb::Result<zs::Any> last = call->Next(wc::Background());
  ASSERT_TRUE(last) << last.error().Text();
  const domain::ShellChunk exit = ChunkOf(*last);
  EXPECT_EQ(exit.Kind, "exit");
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_FALSE(exit.Interrupted);
  // The exit chunk is the last one: the next read finds no further chunk.
  EXPECT_FALSE(call->Next(wc::Background()));
  // A normal exit kills nothing.
  EXPECT_FALSE(ProcessGone(server));
  ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace quillnest::project::filetest
