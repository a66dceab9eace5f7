// The shell actor in a running container, called as its callers call it:
// real bash, sh and coreutils in temporary folders, on pipes and
// pseudo-terminals. Time limits run on a fake clock.
#include "pkg/actor/shell/shell.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/domain/gen/shell_session_fetch.h"
#include "pkg/domain/gen/shell_session_teardown.h"
#include "pkg/exec/launch.h"
#include "pkg/util/confine.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::shell {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using wc::testing::Eventually;
using wc::testing::kSafety;
using Chunks = std::vector<domain::ShellChunk>;

// Brings a payload to type T whichever form it arrives in: a value already held as T, raw JSON
// bytes, or another value that has to go through JSON first. Chunks, replies and events are all
// read through here, so the tests do not depend on how the container carried them.
template <class T>
T As(const zs::Any& v) {
  // A payload already held as T is copied out at once, with no trip through JSON.
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  // A payload that does not decode marks the test failed and prints the JSON, yet T is still
  // returned, so the caller goes on with whatever fields were filled.
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

using Events = wc::BoundedQueue<domain::ShellSessionOutputEvent>;

// A container whose root spawns the shell actor and listens to its
// session events.
class ShellTest : public ::testing::Test {
 protected:
  // Has to run first in a test: shell_ and dir_ are empty until then, and the other helpers need
  // both. Without a clock the container keeps its own time; a FakeClock makes time limits pass
  // only when the test advances it.
  void Boot(Options options = {}, std::shared_ptr<wc::testing::FakeClock> clock = nullptr) {
    std::vector<wendrel::app::Option> opts;
    if (clock) opts.push_back(wendrel::app::WithClock(clock));
    // The factory holds its own copy of the options and shares the event queue, so neither depends
    // on the fixture's members when the container runs it.
    opts.push_back(wendrel::app::WithRootActor([options, events = events_] {
      auto root = std::make_shared<wendrel::app::testing::ScriptedActor>(
          "root", std::make_shared<wendrel::app::testing::Journal>());
      root->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
        zb::Result<wa::RefPtr> ref =
            ctx->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }), "shell");
        // A shell actor that cannot be spawned fails the root's start-up, so the fault shows there
        // and not as an unanswered call later.
        if (!ref) return zb::Fail(ref.error());
        return {};
      };
      root->on_start = [events](const wa::ContextPtr& ctx) -> zb::Status {
        // Events are decoded as they arrive and queued, so a test can do something first and look
        // for the event afterwards without missing it.
        auto sub = ctx->SubscribeEventKind(kEventSessionOutput, [events](const wa::EventEnvelope& e) {
          events->Push(As<domain::ShellSessionOutputEvent>(e.Payload));
        });
        if (!sub) return zb::Fail(sub.error());
        return {};
      };
      return root;
    }));
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(opts));
    shell_ = booted_->app->LookupService(kServiceName);
    // A fatal check leaves Boot at this point, with dir_ still empty; the destructor relies on
    // that.
    ASSERT_TRUE(shell_);
    // The process id keeps test programs running side by side apart, and the counter keeps apart
    // the tests within one process.
    dir_ = fs::temp_directory_path() / ("qn-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    // Tests compare this path with what pwd and $PWD print. If the temporary folder is reached
    // through a link, the two spellings could differ, so links are resolved here once.
    dir_ = fs::canonical(dir_);
    // Sessions start the user's interactive shell, which reads the start
    // files in HOME: the machine's own (a slow ~/.bashrc) must not decide
    // what the tests see.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // Order matters: the container goes first, which ends the actor and with it the running commands
  // and sessions. Only then is HOME put back and the folder deleted, so no process still works in
  // it.
  ~ShellTest() override {
    booted_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ec;
    // An empty dir_ means Boot did not get as far as making a folder. The error code keeps a
    // failed removal from throwing out of the destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::optional<std::string> saved_home_;

  // Starts a call under a chosen identity without waiting for it. The default is role "admin" with
  // no subject, and since a session answers its opener alone, the helpers that leave the identity
  // out reach exactly the sessions opened with these defaults.
  wa::CallPtr Start(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                    std::string_view subject = {}) {
    // The role header is sent even when the role is empty, while an empty subject sends no header
    // at all.
    wendrel::message::Headers caller{{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}};
    if (!subject.empty()) caller.emplace(std::string(wendrel::message::kHeaderCallerSubject), std::string(subject));
    return booted_->app->InvokeAsCaller(nullptr, shell_, call_id, payload, {caller});
  }
  // Every chunk of a command call, in order.
  Chunks Stream(std::string_view call_id, const zs::Any& payload) {
    // Next blocks for one chunk at a time, so the loop runs until the command has ended. End of
    // stream is the expected way out; another error marks the test failed and returns the chunks
    // gathered so far.
    wa::CallPtr call = Start(call_id, payload);
    Chunks out;
    for (;;) {
      zb::Result<zs::Any> v = call->Next(wc::Background());
      if (!v) {
        EXPECT_TRUE(v.error().Is(zb::kEOF)) << v.error().Text();
        return out;
      }
      out.push_back(As<domain::ShellChunk>(*v));
    }
  }
  // With args, `command` is one program; without them it is a whole line for the system shell. An
  // empty dir stands for the test's own folder, so commands do not run in the folder the test
  // program was started from.
  Chunks Bash(std::string command, std::vector<std::string> args = {}, std::string dir = {}) {
    domain::ShellBashReq req;
    req.Command = std::move(command);
    req.Args = std::move(args);
    req.Dir = dir.empty() ? dir_.string() : dir;
    return Stream(kCallBash, req);
  }
  // For calls with a single reply. The pair holds the reply and "" on success, or a default T and
  // the error text on failure, with the container's handler prefix cut off so that tests compare
  // the actor's own words. Callers that take only `.first` therefore see an empty reply when the
  // call failed.
  template <class T>
  std::pair<T, std::string> Unary(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                                  std::string_view subject = {}) {
    zb::Result<zs::Any> v = Start(call_id, payload, role, subject)->Final(wc::Background());
    if (!v) return {T{}, wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  // The error text of a call, "" when it succeeded.
  std::string ErrorOf(std::string_view call_id, const zs::Any& payload, std::string_view role,
                      std::string_view subject) {
    // Unlike Unary it does not decode the reply, so one loop can go through calls whose reply
    // types differ.
    zb::Result<zs::Any> v = Start(call_id, payload, role, subject)->Final(wc::Background());
    return v ? std::string() : wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
  }
  // The next session event that `match` accepts, dropping the others.
  std::optional<domain::ShellSessionOutputEvent> AwaitEvent(
      const std::function<bool(const domain::ShellSessionOutputEvent&)>& match) {
    // The deadline runs on the real clock, so it also holds in a test with a fake one.
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in short slices lets the loop look at the deadline again when no event comes. An
      // event that does not match is gone for later waits too: waiting for the exit of one session
      // discards the exits of others that came before it.
      std::optional<domain::ShellSessionOutputEvent> ev = events_->PopFor(std::chrono::milliseconds(200));
      if (ev && match(*ev)) return ev;
    }
    return std::nullopt;
  }
  // A session's kept output of one kind ("" for every kind but the exit),
  // as its opener reads it.
  std::string Output(const std::string& id, std::string_view kind = {}, std::string_view role = "admin",
                     std::string_view subject = {}) {
    domain::ShellSessionFetchReq f;
    f.SessionID = id;
    std::string seen;
    // A failed fetch yields an empty reply and so "", which a polling caller takes as "nothing
    // yet". The exit entry is left out because its text is a notice such as "session exited", not
    // something the shell printed.
    for (const auto& e : Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, f, role, subject).first.Chunks) {
      if (e.Kind != kSessionExitKind && (kind.empty() || e.Kind == kind)) seen += e.Data;
    }
    return seen;
  }
  // Waits until the output of one session holds every one of `texts`. The
  // events only tell that there is output: it is read from the ring.
  bool AwaitOutput(const std::string& id, const std::vector<std::string>& texts, std::string_view role = "admin",
                   std::string_view subject = {}) {
    // Each try reads the whole kept output again and joins it, so a text split over two pieces is
    // still found, and the texts may appear in any order.
    return Eventually([&] {
      const std::string seen = Output(id, {}, role, subject);
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return seen.find(t) != std::string::npos; });
    });
  }
  // A failed open marks the test failed but still returns, with an empty id; a test that needs the
  // session alive checks further itself.
  std::string OpenSession(domain::ShellSessionOpenReq req, std::string* mode = nullptr) {
    auto [resp, err] = Unary<domain::ShellSessionOpenResp>(kCallSessionOpen, req);
    EXPECT_EQ(err, "");
    if (mode) *mode = resp.Mode;
    return resp.SessionID;
  }
  // Returns the error text, "" when the write was taken. No newline is added: a command runs only
  // once the caller's data holds the "\n" that stands for Enter.
  std::string WriteSession(const std::string& id, std::string data, std::string_view role = "admin") {
    domain::ShellSessionWriteReq w;
    w.SessionID = id;
    w.Data = std::move(data);
    return Unary<domain::ShellSessionWriteResp>(kCallSessionWrite, w, role).second;
  }

  static inline int counter_ = 0;
  // Shared with the subscription's handler, which holds its own reference, so the queue stays
  // alive for as long as the handler does.
  std::shared_ptr<Events> events_ = std::make_shared<Events>(100000);
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr shell_;
  fs::path dir_;
};

// Whether the process is gone (or only a zombie waiting for its reaper).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled. A killed process
  // may remain as a zombie and still answer, hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces or a ")", so the search goes
  // from the end. In "123 (sleep) Z 1" the last ")" is at index 10 and the state letter at 12. If
  // the process vanishes between the two checks the line is empty and the answer is false; callers
  // that poll get true on the next try.
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST_F(ShellTest, DenyListRefusesWithCode126) {
  Boot();
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string error;  // empty: not refused
  };
  const Case cases[] = {
      {"sudo", {"-n", "true"}, R"(shell: command "sudo" is not allowed)"},
      {"/usr/bin/ssh", {"-V"}, R"(shell: command "ssh" is not allowed)"},
      {"sudo id", {}, R"(shell: command "sudo" is not allowed)"},
      {"echo ok; ssh -V", {}, R"(shell: command "ssh" is not allowed)"},
      {"rm", {"-rf", "/"}, "shell: dangerous rm invocation blocked"},
      {"rm", {"-fr", "/*"}, "shell: dangerous rm invocation blocked"},
      {"rm", {"--recursive", "/a"}, "shell: dangerous rm invocation blocked"},
      {"echo 'open", {}, "shell: unbalanced quotes in command"},
      {"curl", {"--version"}, ""},
      {"rm", {"-rf", "/nonexistent-qn-test-path/x"}, ""},
  };
  for (const Case& c : cases) {
    Chunks chunks = Bash(c.command, c.args);
    ASSERT_FALSE(chunks.empty()) << c.command;
    const domain::ShellChunk& exit = chunks.back();
    EXPECT_EQ(exit.Kind, "exit");
    if (c.error.empty()) {
      // Only the refusal code is ruled out, so the row holds even on a machine without curl.
      EXPECT_NE(exit.ExitCode, 126) << c.command << ": " << exit.Stderr;
      continue;
    }
    // A refusal consists of the exit chunk alone: no live output precedes it, since nothing was
    // started.
    ASSERT_EQ(chunks.size(), 1u) << c.command;
    EXPECT_EQ(exit.ExitCode, 126) << c.command;
    EXPECT_EQ(exit.Stderr, c.error) << c.command;
  }
}

// A command runs as this machine's user: only the roles that may change
// the machine run one, and a refused call runs nothing at all.
TEST_F(ShellTest, CommandsRunOnlyForTheRolesThatMayChangeTheMachine) {
  Options options;
  // The agent works in the test's folder.
  options.agent_roots = [this](const wa::PureContextPtr&) -> zb::Result<std::vector<std::string>> {
    // dir_ is read when a command asks for its roots, not when the options are built; at that
    // moment Boot has not set it yet.
    return std::vector<std::string>{dir_.string()};
  };
  Boot(options);
  const auto refused = [](std::string_view call, std::string_view role) {
    return fmt::format("{}: forbidden: requires operator, internal or manager role, got {}", call, zb::Quote(role));
  };
  struct Caller {
    std::string role, subject;
    bool runs;
  };
  // An empty role with an empty subject is the caller without an identity, which counts as the
  // program itself. "auditor" is a role the actor has no rule for, so it checks that an unknown
  // role is refused and not let through.
  const Caller callers[] = {
      {"admin", "root", true},    {"developer", "dana", true}, {"operator", "otto", true},
      {"agent", "agent-1", true}, {"system", "theme", true},   {"", "", true},
      {"plugin", "notes", true},  {"viewer", "vic", false},    {"plugin", "", false},
      {"anonymous", "", false},   {"auditor", "ann", false},
  };
  // Each call gets a marker file of its own. With a shared one, the file left by an earlier caller
  // would make a refused call look as if it had run.
  int n = 0;
  for (const Caller& who : callers) {
    for (const std::string_view call : {kCallExec, kCallBash}) {
      const fs::path marker = dir_ / fmt::format("ran-{}", n++);
      zs::Any payload;
      // Both calls do the same work in different shapes: exec passes program and argument apart,
      // bash one line, so the role check is tried on either way in.
      if (call == kCallExec) {
        domain::ShellExecReq req;
        req.Command = "touch";
        req.Args = {marker.string()};
        req.Dir = dir_.string();
        payload = req;
      } else {
        domain::ShellBashReq req;
        req.Command = "touch " + marker.string();
        req.Dir = dir_.string();
        payload = req;
      }
      wa::CallPtr started = Start(call, payload, who.role, who.subject);
      std::string error;
      std::optional<domain::ShellChunk> exit;
      // Stream would report a refusal as a test failure, so the chunks are read here by hand.
      // `exit` ends up as the last chunk, or stays empty if none came.
      for (;;) {
        zb::Result<zs::Any> v = started->Next(wc::Background());
        if (!v) {
          if (!v.error().Is(zb::kEOF)) error = wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
          break;
        }
        exit = As<domain::ShellChunk>(*v);
      }
      const std::string label = fmt::format("{} as {}", call, zb::Quote(who.role));
      if (who.runs) {
        EXPECT_EQ(error, "") << label;
        ASSERT_TRUE(exit) << label;
        EXPECT_EQ(exit->ExitCode, 0) << label << ": " << exit->Stderr;
        EXPECT_TRUE(fs::exists(marker)) << label;
      } else {
        EXPECT_EQ(error, refused(call, who.role)) << label;
        // The marker and this check cover different things: the first shows that the command had
        // no effect, the second that a refused caller receives an error and no exit chunk.
        EXPECT_FALSE(exit) << label << ": no chunk comes before the refusal";
        EXPECT_FALSE(fs::exists(marker)) << label;
      }
    }
  }
}

// Every call that runs a command or works on a terminal registers itself
// as one that cannot be taken back, so that a gate on effects finds it.
// An agent's command is confined by the kernel to its roots, whatever its
// words: a path built by the program itself is refused with the system's
// error, the exit chunk names it, a built-in reaches no further through a
// link, and a path its user approved for the call is reached.
TEST_F(ShellTest, AnAgentsCommandReachesOnlyItsRootsAndWhatItsUserApproved) {
  // The limits under test come from the kernel. Where the machine offers no method for them the
  // checks would have nothing to measure, so the test is skipped, not passed.
  if (util::AvailableConfineMethod() == util::ConfineMethod::kNone) GTEST_SKIP() << "no confinement here";
  Options options;
  options.agent_roots = [this](const wa::PureContextPtr&) -> zb::Result<std::vector<std::string>> {
    // The root is a subfolder of dir_, which leaves room for a sibling, "outside", that the agent
    // must not reach.
    return std::vector<std::string>{(dir_ / "root").string()};
  };
  Boot(options);
  fs::create_directories(dir_ / "root");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "id_rsa") << "PRIVATE KEY\n";
  // The link's own path lies inside the root while its target does not, so a check of the path's
  // spelling alone would let it through.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root" / "link");
  const std::string key = (dir_ / "outside" / "id_rsa").string();
  // Runs one command as an agent and returns its last chunk, dropping the live ones. Passing
  // approved paths also sets Confirm; the case of paths without it is built by hand further down.
  const auto run = [&](std::string_view call, std::string command, std::vector<std::string> args,
                       std::vector<std::string> approved) {
    zs::Any payload;
    if (call == kCallExec) {
      domain::ShellExecReq req;
      req.Command = std::move(command);
      req.Args = std::move(args);
      req.Dir = (dir_ / "root").string();
      req.Confirm = !approved.empty();
      req.ApprovedPaths = std::move(approved);
      payload = req;
    } else {
      domain::ShellBashReq req;
      req.Command = std::move(command);
      req.Dir = (dir_ / "root").string();
      req.Confirm = !approved.empty();
      req.ApprovedPaths = std::move(approved);
      payload = req;
    }
    wa::CallPtr call_ptr = Start(call, payload, "agent", "agent-7");
    domain::ShellChunk exit;
    for (;;) {
      zb::Result<zs::Any> v = call_ptr->Next(wc::Background());
      if (!v) break;
      exit = As<domain::ShellChunk>(*v);
    }
    return exit;
  };
  // A program that builds the path from pieces.
  const std::string built = fmt::format("cat \"$(echo {} | sed 's/X/id_rsa/')\"", (dir_ / "outside" / "X").string());
  // The command line contains "outside/X" and sed turns it into "outside/id_rsa" only while
  // running. No check of the command's words could see the final path, so a refusal here has to
  // come from the kernel's limit.
  domain::ShellChunk refused = run(kCallBash, built, {}, {});
  EXPECT_NE(refused.ExitCode, 0);
  EXPECT_EQ(refused.Stdout.find("PRIVATE KEY"), std::string::npos);
  // The error's wording is compared for Landlock alone; the checks before it, a failing exit code
  // and no key in the output, hold for any method.
  if (util::AvailableConfineMethod() == util::ConfineMethod::kLandlock) {
    EXPECT_NE(refused.Stderr.find("Permission denied"), std::string::npos) << refused.Stderr;
    // The added text names the full path that was refused, although the command line never spelled
    // it out.
    EXPECT_NE(refused.Stderr.find("the command may not reach " + key), std::string::npos) << refused.Stderr;
  }
  // A write outside lands nowhere.
  (void)run(kCallBash, "echo x > " + (dir_ / "outside" / "written").string(), {}, {});
  // The exit code is ignored on purpose: what counts is that no file appeared outside.
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "written"));
  // The built-in cat does not follow a link out of the roots.
  domain::ShellChunk builtin = run(kCallExec, "cat", {"link/id_rsa"}, {});
  EXPECT_NE(builtin.ExitCode, 0);
  EXPECT_EQ(builtin.Stdout.find("PRIVATE KEY"), std::string::npos);
  // Inside the roots a command works; the approved path is reached.
  EXPECT_EQ(run(kCallBash, "echo ok > made && cat made", {}, {}).Stdout, "ok\n");
  // Approval is given for the folder and the file in it is read, so an approved path covers what
  // lies below it.
  EXPECT_EQ(run(kCallBash, "cat " + key, {}, {(dir_ / "outside").string()}).Stdout, "PRIVATE KEY\n");
  // An approval the call does not carry as confirmed counts for nothing.
  domain::ShellBashReq unconfirmed;
  // Built by hand because `run` would set Confirm as soon as a path is given; here Confirm keeps
  // its default.
  unconfirmed.Command = "cat " + key;
  unconfirmed.Dir = (dir_ / "root").string();
  unconfirmed.ApprovedPaths = {(dir_ / "outside").string()};
  wa::CallPtr c = Start(kCallBash, unconfirmed, "agent", "agent-7");
  std::string out;
  // Live chunks leave Stdout empty, so what is gathered is the exit chunk's full output.
  for (zb::Result<zs::Any> v; (v = c->Next(wc::Background()));) out += As<domain::ShellChunk>(*v).Stdout;
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
  // The user's own command is not confined.
  EXPECT_EQ(Bash("cat " + key).back().Stdout, "PRIVATE KEY\n");
}

TEST_F(ShellTest, EveryCallCountsAsIrreversible) {
  Boot();
  zb::Result<wendrel::schema::WendrelManifest> manifest = booted_->app->ExportWendrelManifest();
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::set<std::string> seen;
  for (const zs::ManifestCallable& c : manifest->Manifest.callables) {
    // The manifest splits a call's name: "shell.exec" appears as namespace "shell" and name
    // "exec". Callables of other services are passed over.
    if (c.ns != kServiceName) continue;
    seen.insert(c.name);
    EXPECT_EQ(c.effect, "irreversible") << c.name;
  }
  // Comparing the whole set keeps the loop from passing because nothing matched, and makes a newly
  // added call fail here until its name is entered.
  EXPECT_EQ(seen, (std::set<std::string>{"bash", "exec", "session_close", "session_fetch", "session_open",
                                         "session_resize", "session_write", "sessions_close_by_path"}));
}

TEST_F(ShellTest, StreamsLiveChunksThenTheExitChunkLast) {
  Boot();
  Chunks chunks = Bash("echo out; echo err >&2; exit 3");
  // One piece per stream plus the exit chunk is the least possible; a stream may arrive in more
  // pieces, so the count is not fixed.
  ASSERT_GE(chunks.size(), 3u);
  std::string out, err;
  // `i + 1 < size` stops before the exit chunk and, unlike `size - 1`, cannot wrap around when the
  // list is empty.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    const domain::ShellChunk& c = chunks[i];
    ASSERT_TRUE(c.Kind == "stdout" || c.Kind == "stderr") << c.Kind;
    (c.Kind == "stdout" ? out : err) += c.Text;
    // Live chunks carry their kind and text only.
    EXPECT_EQ(c.ExitCode, 0);
    EXPECT_TRUE(c.Stdout.empty() && c.Stderr.empty() && c.ReturnCodeInterpretation.empty());
  }
  // Each stream is joined separately, because the order is certain only within a stream and not
  // between the two.
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  const domain::ShellChunk& exit = chunks.back();
  EXPECT_EQ(exit.Kind, "exit");
  EXPECT_EQ(exit.Text, "");
  EXPECT_EQ(exit.ExitCode, 3);
  // The exit chunk repeats the whole output, so a caller that ignores the live chunks still gets
  // it.
  EXPECT_EQ(exit.Stdout, "out\n");
  EXPECT_EQ(exit.Stderr, "err\n");
  EXPECT_EQ(exit.ReturnCodeInterpretation, "");
  EXPECT_FALSE(exit.Interrupted);
}

TEST_F(ShellTest, ExitCodesAndTheirTexts) {
  Boot();
  struct Case {
    std::string line;
    int code;
    std::string interpretation, stderr_text;
  };
  // Codes above 128 follow the shell's convention of 128 plus the signal: 137 is 128 + 9
  // (SIGKILL), 143 is 128 + 15. The shell here simply exits with that number and no signal is
  // sent, so the text is derived from the code alone.
  const Case cases[] = {
      {"exit 137", 137, "killed (SIGKILL)", ""},
      {"exit 143", 143, "fatal signal 15", ""},
      {"true", 0, "", ""},
      {"exit 2", 2, "misuse of shell builtin", ""},
      {"exit 3", 3, "",
       "[quillnest diagnostic: command exited with code 3 but produced no output; common causes: command not "
       "found, missing PATH entry, or killed before output]"},
  };
  for (const Case& c : cases) {
    Chunks chunks = Bash(c.line);
    // These commands print nothing, so the exit chunk is the only one.
    ASSERT_EQ(chunks.size(), 1u) << c.line;
    EXPECT_EQ(chunks[0].ExitCode, c.code) << c.line;
    EXPECT_EQ(chunks[0].ReturnCodeInterpretation, c.interpretation) << c.line;
    // A failing command without output gets an explanation in Stderr, so that the caller is not
    // left with a bare number; the row with code 0 gets none.
    if (c.code == 137 || c.code == 143 || c.code == 2 || c.code == 3) {
      EXPECT_TRUE(
          chunks[0].Stderr.starts_with("[quillnest diagnostic: command exited with code " + std::to_string(c.code)))
          << c.line;
    }
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(chunks[0].Stderr, c.stderr_text) << c.line;
    }
  }
}

TEST_F(ShellTest, LongOutputKeepsHeadAndTailAndArrivesInPieces) {
  Boot();
  // The first command prints 40000 times "a" to stdout; the second writes the bytes FF and FE,
  // which cannot occur in valid UTF-8, and then "ok" to stderr.
  Chunks chunks = Bash("head -c 40000 /dev/zero | tr '\\0' a; printf '\\377\\376ok' >&2");
  ASSERT_FALSE(chunks.empty());
  std::size_t streamed = 0;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].Text.size(), exec::kReadPiece + 2);
    if (chunks[i].Kind == "stdout") streamed += chunks[i].Text.size();
  }
  // The live chunks carry all 40000 bytes; the cut applies only to the copy in the exit chunk.
  EXPECT_EQ(streamed, 40000u);
  const domain::ShellChunk& exit = chunks.back();
  // 14999 bytes of head and 15000 of tail are kept, so the marker names 40000 - 14999 - 15000 =
  // 10001 bytes.
  EXPECT_EQ(exit.Stdout, std::string(14999, 'a') + "\n... [10001 bytes truncated] ...\n" + std::string(15000, 'a'));
  EXPECT_TRUE(exit.Truncated);
  // EF BF BD is the UTF-8 form of the replacement character: two bad bytes in a row become one of
  // it, not two.
  EXPECT_EQ(exit.Stderr, "\xEF\xBF\xBDok") << "one replacement for the invalid run";
}

TEST_F(ShellTest, WorkingFolderChecks) {
  Boot();
  std::ofstream(dir_ / "file.txt") << "x";
  const std::string file = (dir_ / "file.txt").string();
  // A file given as the folder is no failure: the command runs in the file's parent. The warning
  // comes back twice, alone in DirWarning and as the first line of Stderr.
  Chunks chunks = Bash("pwd", {}, file);
  ASSERT_FALSE(chunks.empty());
  const std::string warning =
      "[quillnest diagnostic: Dir \"" + file + "\" is a file; ran in parent \"" + dir_.string() + "\"]";
  EXPECT_EQ(chunks.back().Stdout, dir_.string() + "\n");
  EXPECT_EQ(chunks.back().DirWarning, warning);
  EXPECT_TRUE(chunks.back().Stderr.starts_with(warning + "\n")) << chunks.back().Stderr;

  const std::string missing = (dir_ / "missing").string();
  // A folder that does not exist stops the command before it starts, so the only chunk is an exit
  // with code 1. No parent is tried in this case.
  chunks = Bash("pwd", {}, missing);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].ExitCode, 1);
  EXPECT_EQ(chunks[0].Stderr, "shell.bash: dir \"" + missing + "\" does not exist");
}

TEST_F(ShellTest, WithoutAShellOnlyProgramsWithArgumentsRun) {
  // The variable can name a shell by itself, which would defeat the empty detection below.
  if (std::getenv(std::string(kBashEnv).c_str()) != nullptr) GTEST_SKIP() << "QUILLNEST_BASH is set";
  Options options;
  options.detect_shell = [] { return util::ShellInfo{}; };
  Boot(options);
  Chunks chunks = Bash("echo hi");
  ASSERT_EQ(chunks.size(), 1u);
  // 127 is the code shells use for a command that was not found.
  EXPECT_EQ(chunks[0].ExitCode, 127);
  EXPECT_EQ(chunks[0].ReturnCodeInterpretation, "no shell available");
  EXPECT_TRUE(chunks[0].Stderr.starts_with("shell.bash: no shell found")) << chunks[0].Stderr;
  // With args the program is started directly and needs no shell, so the same echo works.
  chunks = Bash("echo", {"hi"});
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().ExitCode, 0);
  EXPECT_EQ(chunks.back().Stdout, "hi\n");
}

// Past the limit the whole process group is killed: the shell and the
// sleep it left in the background.
TEST_F(ShellTest, TimeLimitEndsTheCommandAndItsChildren) {
  // With a fake clock the limits of 30 and 120 seconds pass at once and to the second; only the
  // processes are real.
  auto clock = std::make_shared<wc::testing::FakeClock>();
  Boot({}, clock);
  struct Case {
    std::int32_t timeout;
    std::chrono::seconds limit;
    std::string text;
  };
  // The request's timeout is in milliseconds: 120000 gives two minutes, printed as "2m0s". Both 0
  // and 500 end up at 30 seconds, so a very short wish is raised, not obeyed.
  const Case cases[] = {{0, std::chrono::seconds(30), "30s"},
                        {500, std::chrono::seconds(30), "30s"},
                        {120000, std::chrono::seconds(120), "2m0s"}};
  for (const Case& c : cases) {
    domain::ShellBashReq req;
    // `$!` prints the process id of the background sleep, and `wait` keeps the shell itself alive,
    // so two processes have to be ended.
    req.Command = "sleep 300 & echo $!; wait";
    req.Dir = dir_.string();
    req.Timeout = c.timeout;
    wa::CallPtr call = Start(kCallBash, req);
    // Waiting for the first chunk makes sure that the command is running before the clock is
    // moved, and supplies the sleeper's id; stoi stops at the newline after it.
    zb::Result<zs::Any> first = call->Next(wc::Background());
    ASSERT_TRUE(first) << first.error().Text();
    const domain::ShellChunk live = As<domain::ShellChunk>(*first);
    EXPECT_EQ(live.Kind, "stdout");
    const pid_t sleeper = std::stoi(live.Text);
    // One second short of the limit the sleeper must still live, which catches a limit that
    // strikes too early.
    clock->Advance(c.limit - std::chrono::seconds(1));
    EXPECT_FALSE(ProcessGone(sleeper));
    clock->Advance(std::chrono::seconds(1));
    zb::Result<zs::Any> last = call->Next(wc::Background());
    ASSERT_TRUE(last) << last.error().Text();
    const domain::ShellChunk exit = As<domain::ShellChunk>(*last);
    EXPECT_EQ(exit.Kind, "exit");
    // 124 is also the code the coreutils `timeout` program returns for a command that ran out of
    // time.
    EXPECT_EQ(exit.ExitCode, 124);
    EXPECT_TRUE(exit.Interrupted);
    EXPECT_EQ(exit.ReturnCodeInterpretation, "timeout");
    EXPECT_EQ(exit.Stderr, "shell.bash: timed out after " + c.text);
    EXPECT_EQ(exit.Stdout, live.Text) << "what was printed before stays";
    // The exit chunk may arrive before the system has finished ending the background process,
    // hence the polling.
    EXPECT_TRUE(Eventually([&] { return ProcessGone(sleeper); }));
  }
}

TEST_F(ShellTest, ACallerThatGoesAwayKillsTheCommand) {
  Boot();
  domain::ShellBashReq req;
  // `$$` prints the shell's own process id, and the long sleep makes sure that it does not end by
  // itself while the test looks.
  req.Command = "echo $$; sleep 300";
  req.Dir = dir_.string();
  wa::CallPtr call = Start(kCallBash, req);
  zb::Result<zs::Any> first = call->Next(wc::Background());
  ASSERT_TRUE(first) << first.error().Text();
  const pid_t shell_pid = std::stoi(As<domain::ShellChunk>(*first).Text);
  // The call is dropped without reading to its end; the command must die from that alone, since no
  // time limit passes here.
  call->Cancel();
  EXPECT_TRUE(Eventually([&] { return ProcessGone(shell_pid); }));
}

TEST_F(ShellTest, ExecRunsBuiltinsInTheSandboxAndTheRestAsBash) {
  Boot();
  fs::create_directories(dir_ / "etc");
  std::ofstream(dir_ / "etc" / "hosts") << "sandboxed";
  struct Case {
    std::string command;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // To the built-ins the given folder is the root: "/etc/hosts" reads the file made above inside
  // dir_, not the machine's, and "../" is an error because it leads out of it. pwd prints no
  // newline while echo does.
  const Case cases[] = {
      {"pwd", {}, 0, dir_.string(), ""},
      {"ls", {"../"}, 1, "", "path escapes sandbox: ../"},
      {"cat", {"/etc/hosts"}, 0, "sandboxed", ""},
      {"echo", {"a", "b"}, 0, "a b\n", ""},
  };
  for (const Case& c : cases) {
    domain::ShellExecReq req;
    req.Command = c.command;
    req.Args = c.args;
    req.Dir = dir_.string();
    Chunks chunks = Stream(kCallExec, req);
    // A built-in sends its output as one chunk and then the exit; with no output the exit chunk
    // stands alone.
    ASSERT_EQ(chunks.size(), c.out.empty() ? 1u : 2u) << c.command;
    if (!c.out.empty()) {
      EXPECT_EQ(chunks[0].Kind, "stdout");
      EXPECT_EQ(chunks[0].Text, c.out);
    }
    EXPECT_EQ(chunks.back().Kind, "exit");
    EXPECT_EQ(chunks.back().ExitCode, c.code) << c.command;
    EXPECT_EQ(chunks.back().Stdout, c.out) << c.command;
    EXPECT_EQ(chunks.back().Stderr, c.err) << c.command;
  }
  // A large cat is cut like any program's output.
  std::ofstream(dir_ / "big") << std::string(40000, 'b');
  domain::ShellExecReq cat;
  cat.Command = "cat";
  cat.Args = {"big"};
  cat.Dir = dir_.string();
  Chunks chunks = Stream(kCallExec, cat);
  ASSERT_EQ(chunks.size(), 2u);
  // Unlike a program's live output, a built-in's single live chunk is already cut: 14999 + 15000
  // bytes plus the 33 of the marker, 30032 in all.
  EXPECT_EQ(chunks[0].Text.size(), 14999u + 15000u + std::string("\n... [10001 bytes truncated] ...\n").size());
  EXPECT_TRUE(chunks[1].Truncated);

  // Any other command is "shell.bash": the deny list too.
  domain::ShellExecReq git;
  // git is not a built-in, so the request takes the "shell.bash" way and real program output comes
  // back.
  git.Command = "git";
  git.Args = {"--version"};
  git.Dir = dir_.string();
  chunks = Stream(kCallExec, git);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().ExitCode, 0) << chunks.back().Stderr;
  EXPECT_TRUE(chunks.back().Stdout.starts_with("git version")) << chunks.back().Stdout;
  domain::ShellExecReq sudo;
  // Without args the words form a command line, so the deny list finds "sudo" at its start and the
  // refusal looks the same as through "shell.bash".
  sudo.Command = "sudo id";
  chunks = Stream(kCallExec, sudo);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].ExitCode, 126);
}

TEST_F(ShellTest, PtySessionSizeOutputAndExit) {
  Boot();
  struct Case {
    std::int32_t cols, rows;
    std::string size;
  };
  // `stty size` prints rows before columns, so 120 by 40 reads "40 120". A row count of 70000 does
  // not fit the terminal's 16-bit size field; the valid 120 beside it is dropped as well and the
  // whole size falls back to 80 by 25, as it does for zeros.
  const Case cases[] = {{120, 40, "40 120"}, {120, 70000, "25 80"}, {0, 0, "25 80"}};
  for (const Case& c : cases) {
    domain::ShellSessionOpenReq open;
    open.Cols = c.cols;
    open.Rows = c.rows;
    open.WorkingDirectory = dir_.string();
    std::string mode;
    const std::string id = OpenSession(open, &mode);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(mode, "pty");
    // The terminal echoes what is typed, but the echo holds "$PWD" as written. The expanded path
    // can therefore come only from the shell having run the line.
    EXPECT_EQ(WriteSession(id, "stty size; echo \"at-$PWD\"\n"), "");
    EXPECT_TRUE(AwaitOutput(id, {c.size, "at-" + dir_.string()})) << c.cols << "x" << c.rows;
    EXPECT_EQ(WriteSession(id, "exit\n"), "");
    std::optional<domain::ShellSessionOutputEvent> exit =
        AwaitEvent([&](const auto& e) { return e.SessionID == id && e.Kind == "exit"; });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->Data, "session exited");
    EXPECT_EQ(exit->ExitCode, 0);
    EXPECT_EQ(exit->Mode, "pty");
    // The exit event may be seen before the session has left the registry, so "not found" is
    // polled for, not demanded at once.
    EXPECT_TRUE(Eventually([&] {
      domain::ShellSessionFetchReq f;
      f.SessionID = id;
      return Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, f).second == "session \"" + id + "\" not found";
    }));
  }
}

TEST_F(ShellTest, ClosingSessionsAndReplayingTheirOutput) {
  Boot();
  fs::create_directories(dir_ / "wt" / "sub");
  fs::create_directories(dir_ / "other");
  auto open_in = [&](const fs::path& p) {
    domain::ShellSessionOpenReq open;
    open.WorkingDirectory = p.string();
    return OpenSession(open);
  };
  // The second folder lies inside the first and the third beside them, so closing by path has both
  // a nested match and a session it must leave alone.
  const std::string a = open_in(dir_ / "wt"), b = open_in(dir_ / "wt" / "sub"), c = open_in(dir_ / "other");

  // Replay: everything from 0, nothing past the newest.
  EXPECT_EQ(WriteSession(c, "echo replay-me\n"), "");
  ASSERT_TRUE(AwaitOutput(c, {"replay-me"}));
  domain::ShellSessionFetchReq fetch;
  fetch.SessionID = c;
  auto [all, err] = Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, fetch);
  ASSERT_EQ(err, "");
  std::string replayed;
  for (const auto& e : all.Chunks) replayed += e.Data;
  EXPECT_NE(replayed.find("replay-me"), std::string::npos);
  EXPECT_FALSE(all.Truncated);
  // Indexes start at 0 and have no gaps, so with nothing truncated the next index equals the
  // number of chunks.
  EXPECT_EQ(all.NextIdx, static_cast<std::int64_t>(all.Chunks.size()));
  // Asking from beyond the newest chunk is no error: the reply is empty and hands the same index
  // back, so a reader can simply ask again with it.
  fetch.FromIdx = all.NextIdx + 5;
  auto [none, none_err] = Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, fetch);
  EXPECT_TRUE(none.Chunks.empty());
  EXPECT_EQ(none.NextIdx, fetch.FromIdx);

  // By path: the worktree's sessions only.
  domain::ShellSessionsCloseByPathReq by_path;
  EXPECT_EQ(Unary<domain::ShellSessionsCloseByPathResp>(kCallSessionsCloseByPath, by_path).second,
            std::string(kErrPathRequired));
  // The trailing slash must not matter, and "wt/sub" counts as being under "wt".
  by_path.Path = (dir_ / "wt").string() + "/";
  auto [closed, closed_err] = Unary<domain::ShellSessionsCloseByPathResp>(kCallSessionsCloseByPath, by_path);
  ASSERT_EQ(closed_err, "");
  // The order of the closed ids is not part of the contract, so both lists are sorted before they
  // are compared.
  std::sort(closed.Closed.begin(), closed.Closed.end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closed.Closed, expected);

  // One at a time: the exit event says so, then the id is gone.
  domain::ShellSessionCloseReq close;
  close.SessionID = c;
  EXPECT_EQ(Unary<domain::ShellSessionCloseResp>(kCallSessionClose, close).second, "");
  // The exits of the two sessions closed by path may still be queued; matching on the id skips
  // them.
  std::optional<domain::ShellSessionOutputEvent> exit =
      AwaitEvent([&](const auto& e) { return e.SessionID == c && e.Kind == "exit"; });
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Data, "session closed");
  // By the time the event has arrived the id is already unknown, so a second close fails right
  // away and no polling is needed.
  EXPECT_EQ(Unary<domain::ShellSessionCloseResp>(kCallSessionClose, close).second, "session \"" + c + "\" not found");
  close.SessionID = "";
  EXPECT_EQ(Unary<domain::ShellSessionCloseResp>(kCallSessionClose, close).second, "sessionId required");
}

TEST_F(ShellTest, PipeSessionsAndWhoMayOpenThem) {
  Options options;
  options.force_pipe_sessions = true;
  Boot(options);
  domain::ShellSessionOpenReq open;
  open.WorkingDirectory = dir_.string();
  // An agent may run commands but not hold a terminal, so it is refused with a text of its own,
  // different from the one a viewer gets.
  EXPECT_EQ((Unary<domain::ShellSessionOpenResp>(kCallSessionOpen, open, "agent").second),
            "shell.session_open: not available to role \"agent\"");
  std::string mode;
  const std::string id = OpenSession(open, &mode);
  EXPECT_EQ(mode, "pipe");
  domain::ShellSessionResizeReq resize;
  resize.SessionID = id;
  resize.Cols = 100;
  resize.Rows = 30;
  // A pipe has no size to set, yet the resize succeeds, so the page need not treat such sessions
  // differently.
  EXPECT_EQ(Unary<domain::ShellSessionResizeResp>(kCallSessionResize, resize).second, "");
  EXPECT_EQ(WriteSession(id, "echo hi\n", "agent"), "shell.session_write: not available to role \"agent\"");
  // A pipe neither echoes the input nor shows a prompt, so the output can be compared as a whole
  // and not just searched.
  EXPECT_EQ(WriteSession(id, "echo hi; echo oops >&2\n"), "");
  // The two pipes are read apart, so their pieces may come in either order.
  EXPECT_TRUE(Eventually([&] { return Output(id, "stdout") == "hi\n" && Output(id, "stderr") == "oops\n"; }))
      << Output(id);
  // A non-zero code becomes part of the exit text; after code 0 the text is the plain "session
  // exited".
  EXPECT_EQ(WriteSession(id, "exit 4\n"), "");
  std::optional<domain::ShellSessionOutputEvent> exit =
      AwaitEvent([&](const auto& e) { return e.SessionID == id && e.Kind == "exit"; });
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Data, "session exited with code 4");
  EXPECT_EQ(exit->ExitCode, 4);
  EXPECT_EQ(exit->Mode, "pipe");

  // A file names the folder it is in.
  std::ofstream(dir_ / "notes.txt") << "x";
  // As with commands, the shell starts in the file's parent. The newline after the path in the
  // check below keeps a longer path from matching.
  open.WorkingDirectory = (dir_ / "notes.txt").string();
  const std::string in_parent = OpenSession(open);
  EXPECT_EQ(WriteSession(in_parent, "echo \"at-$PWD\"\n"), "");
  EXPECT_TRUE(AwaitOutput(in_parent, {"at-" + dir_.string() + "\n"}));

  open.WorkingDirectory = (dir_ / "missing").string();
  EXPECT_EQ((Unary<domain::ShellSessionOpenResp>(kCallSessionOpen, open).second),
            "shell.session_open: dir \"" + open.WorkingDirectory + "\" does not exist");
}

// A terminal is its opener's alone, and only for the roles that may run
// commands: a viewer is refused every session call, and another caller's
// calls find no session under its id, as if it did not exist.
TEST_F(ShellTest, ASessionIsItsOpenersAndNoViewers) {
  Boot();
  domain::ShellSessionOpenReq open;
  open.WorkingDirectory = dir_.string();
  // OpenSession would open it as the default caller, so the call is made directly to give the
  // session an opener with a subject.
  auto [opened, open_err] = Unary<domain::ShellSessionOpenResp>(kCallSessionOpen, open, "developer", "dana");
  ASSERT_EQ(open_err, "");
  const std::string id = opened.SessionID;
  const std::string not_found = "session \"" + id + "\" not found";
  const std::string viewer = "forbidden: requires operator, internal or manager role, got \"viewer\"";

  domain::ShellSessionWriteReq write;
  write.SessionID = id;
  write.Data = "echo mine\n";
  domain::ShellSessionResizeReq resize;
  resize.SessionID = id;
  resize.Cols = 100;
  resize.Rows = 30;
  domain::ShellSessionFetchReq fetch;
  fetch.SessionID = id;
  domain::ShellSessionCloseReq close;
  close.SessionID = id;
  struct Case {
    std::string_view call;
    zs::Any payload;
  };
  // The same table serves the strangers and, at the end, the opener. Close has to stay last, or
  // the opener's other calls would find no session.
  const Case calls[] = {
      {kCallSessionWrite, write}, {kCallSessionResize, resize}, {kCallSessionFetch, fetch}, {kCallSessionClose, close}};
  struct Caller {
    std::string_view role, subject;
    std::string error;  // "" for the call itself, else the text after the call's prefix
  };
  // The first viewer shares the opener's subject, which shows that the role is checked apart from
  // ownership. Not even an administrator gets at another caller's session.
  const Caller strangers[] = {{"viewer", "dana", viewer},
                              {"viewer", "vic", viewer},
                              {"developer", "eve", not_found},
                              {"admin", "root", not_found}};
  for (const Caller& who : strangers) {
    for (const Case& c : calls) {
      const std::string err = ErrorOf(c.call, c.payload, who.role, who.subject);
      // A role refusal carries the call's name in front. The ownership refusal does not: it must
      // read exactly like the answer for an id that does not exist.
      const std::string want = who.error == viewer ? fmt::format("{}: {}", c.call, viewer) : who.error;
      EXPECT_EQ(err, want) << c.call << " as " << who.role << " " << who.subject;
    }
  }
  EXPECT_EQ((Unary<domain::ShellSessionOpenResp>(kCallSessionOpen, open, "viewer", "vic").second),
            fmt::format("{}: {}", kCallSessionOpen, viewer));

  // The opener's own calls still reach it, and nobody else's closed it.
  EXPECT_EQ(ErrorOf(kCallSessionWrite, write, "developer", "dana"), "");
  // The opener's line runs after all the strangers' attempts, among them a close, so the session
  // is shown to have survived them.
  ASSERT_TRUE(AwaitOutput(id, {"mine"}, "developer", "dana"));
  for (const Case& c : calls) EXPECT_EQ(ErrorOf(c.call, c.payload, "developer", "dana"), "") << c.call;
}

// A terminal's environment: none of the program's secrets, and the page's
// terminal type whatever TERM the program has, or none.
TEST_F(ShellTest, ASessionsEnvironment) {
  Boot();
  const char* term = std::getenv("TERM");
  // Copied into a string because the pointer from getenv may no longer hold once the variable is
  // changed.
  const std::optional<std::string> saved_term = term ? std::optional<std::string>(term) : std::nullopt;
  // The null entry stands for a program without TERM, as when it is not started from a terminal.
  for (const char* program_term : {static_cast<const char*>(nullptr), "dumb"}) {
    ::setenv("QUILLNEST_JWT_SECRET", "jwt-secret-value", 1);
    if (program_term)
      ::setenv("TERM", program_term, 1);
    else
      ::unsetenv("TERM");
    domain::ShellSessionOpenReq open;
    open.WorkingDirectory = dir_.string();
    const std::string id = OpenSession(open);
    ::unsetenv("QUILLNEST_JWT_SECRET");
    // `${NAME-unset}` prints "unset" only if the variable does not exist; one that was merely
    // emptied would print "[]" and fail. No size was requested, so tput reports the default 80
    // columns.
    EXPECT_EQ(WriteSession(id, "echo \"secret=[${QUILLNEST_JWT_SECRET-unset}] term=[$TERM] cols=[$(tput cols)]\"\n"),
              "");
    EXPECT_TRUE(AwaitOutput(id, {"secret=[unset] term=[xterm-256color] cols=[80]"}))
        << (program_term ? program_term : "no TERM");
  }
  if (saved_term)
    ::setenv("TERM", saved_term->c_str(), 1);
  else
    ::unsetenv("TERM");
}

// A terminal reads a fast stream in pieces of a few hundred bytes: sent one
// event each, two megabytes overran the ring and most of them were lost to
// a replay. Gathered into batches, all of it is kept.
TEST_F(ShellTest, ALongOutputIsKeptWholeForAReplay) {
  Boot();
  domain::ShellSessionOpenReq open;
  open.WorkingDirectory = dir_.string();
  const std::string id = OpenSession(open);
  // `yes` prints "y" and a newline, 2 bytes, so 2000000 bytes are 1000000 lines. The sum in the
  // last word makes the shell print "end-2", which the echo of the typed line does not contain, so
  // finding it means that the output has come through to its end.
  EXPECT_EQ(WriteSession(id, "yes | head -c 2000000; echo end-$((1+1))\n"), "");
  ASSERT_TRUE(AwaitOutput(id, {"end-2"}));
  domain::ShellSessionFetchReq fetch;
  fetch.SessionID = id;
  auto [all, err] = Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, fetch);
  ASSERT_EQ(err, "");
  EXPECT_FALSE(all.Truncated) << all.Chunks.size() << " pieces";
  std::string text;
  for (const auto& e : all.Chunks) text += e.Data;
  std::size_t lines = 0;
  // The terminal turns each newline into "\r\n", so a line takes 3 bytes here and the search moves
  // on by 3.
  for (std::size_t at = text.find("y\r\n"); at != std::string::npos; at = text.find("y\r\n", at + 3)) ++lines;
  EXPECT_EQ(lines, 1000000u) << all.Chunks.size() << " pieces";
}

// Any signed-in client may subscribe to the service's events: they tell
// that a session has output and how far it goes, never what it is.
TEST_F(ShellTest, TheEventsTellNoOutput) {
  Boot();
  domain::ShellSessionOpenReq open;
  open.WorkingDirectory = dir_.string();
  const std::string id = OpenSession(open);
  // The product is worked out by the shell, so "private-42" is found only in its output and not in
  // the echoed input.
  EXPECT_EQ(WriteSession(id, "echo \"private-$((6*7))\"\n"), "");
  ASSERT_TRUE(AwaitOutput(id, {"private-42"}));
  domain::ShellSessionFetchReq fetch;
  fetch.SessionID = id;
  // NextIdx is one past the last piece, so the newest piece has the index before it.
  const std::int64_t newest = Unary<domain::ShellSessionFetchResp>(kCallSessionFetch, fetch).first.NextIdx - 1;
  bool told = false;
  EXPECT_TRUE(Eventually([&] {
    // A wait of 0 takes what is already queued and then leaves the loop; Eventually comes back for
    // events that arrive later.
    while (std::optional<domain::ShellSessionOutputEvent> ev = events_->PopFor(std::chrono::milliseconds(0))) {
      if (ev->SessionID != id) continue;
      EXPECT_EQ(ev->Data, "") << ev->Idx;
      // `>=` and not `==`, because the shell may print more, such as its prompt, after the fetch,
      // and the event seen may be for that later piece.
      told = told || ev->Idx >= newest;
    }
    return told;
  })) << "an event names the newest piece";
}

}  // namespace
}  // namespace quillnest::shell
