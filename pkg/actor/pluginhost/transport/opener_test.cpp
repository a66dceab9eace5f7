/*
 * Runs the process opener against real child programs and checks replies, exact error texts and
 * reported process states. Each test picks a program by its mode name, and nearly all go through
 * OpenPlugin, which attaches a RecordingSink and opens the artifact under the id "p". The sink
 * stores log entries and states under one mutex and raises signals, so a test can wait for
 * something that happens on another thread, such as a crash being noticed, instead of sleeping.
 * Tests that leave the child running end by calling the closer.
 */
#include "pkg/actor/pluginhost/transport/opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "pkg/appbinding/routes.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The mode is the file name of a program in the test plug-in folder: "echo" gives that folder plus
// "/echo".
std::string Plugin(const std::string& mode) { return std::string(QN_TEST_PLUGIN_DIR) + "/" + mode; }

// Records what the transport reports.
class RecordingSink final : public observe::PluginLogSink {
 public:
  struct Entry {
    int level;
    std::string message;
  };
  struct State {
    std::string state, crash, addr;
    std::int64_t gen;
  };
  void LogPluginEntry(const std::string&, std::int64_t, int level, std::string_view message) override {
    std::lock_guard lk(mu_);
    entries_.push_back({level, std::string(message)});
    // Storing and notifying under one lock means WaitFor either finds the message among the stored
    // entries or has its signal registered in time.
    for (auto& [text, sig] : waits_) {
      if (message.find(text) != std::string_view::npos) sig.Notify();
    }
  }
  // Counts up from 1 whatever the plug-in id, so the first process opened with a fresh sink has
  // generation 1.
  std::int64_t NextProcessGeneration(const std::string&) override { return ++gen_; }
  void ReportProcessState(const std::string&, std::string_view state, std::string_view crash, std::string_view addr,
                          std::int64_t gen) override {
    std::lock_guard lk(mu_);
    states_.push_back({std::string(state), std::string(crash), std::string(addr), gen});
    reported_.Notify();
    if (state == "crashed") crashed_.Notify();
  }
  std::vector<Entry> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::vector<State> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // Raised once a log message containing `text` arrives.
  wc::Signal WaitFor(const std::string& text) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = waits_.try_emplace(text);
    // Past entries are searched just when the text is first asked for; from then on LogPluginEntry
    // raises the signal. Without the search, a message logged before the call would be waited for
    // without end.
    if (fresh) {
      for (const auto& e : entries_) {
        if (e.message.find(text) != std::string::npos) it->second.Notify();
      }
    }
    return it->second;
  }
  // Tests wait on the returned copy while ReportProcessState notifies the member, so the two must
  // share their state.
  wc::Signal Crashed() const { return crashed_; }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;               // guarded by mu_
  std::vector<State> states_;                // guarded by mu_
  std::map<std::string, wc::Signal> waits_;  // guarded by mu_
  std::atomic<std::int64_t> gen_{0};
  wc::Signal reported_;
  wc::Signal crashed_;
};

// Keeps the sink and the opener beside the result, so a test can read the reports even when the
// open failed, or call Open a second time.
struct Opened {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ProcessOpener> opener;
  zb::Result<OpenedArtifact> result;
};

Opened OpenPlugin(const std::string& path, OpenerOptions o = {}, std::set<std::string> granted = {},
                  std::string config = "") {
  Opened out;
  // Replaces a sink set in the options; the tests read their reports from out.sink.
  o.sink = out.sink;
  out.opener = std::make_shared<ProcessOpener>(std::move(o));
  out.result = out.opener->Open(path, "p", granted, config);
  return out;
}

// The open must have succeeded, since the result is dereferenced unchecked. The background context
// has no deadline, so the call waits for as long as the plug-in takes.
zb::Result<std::string> Call(Opened& p, std::string_view callable, std::string_view payload) {
  return p.result->invoke(wc::Background(), callable, payload);
}

TEST(ProcessOpenerTest, RunsCallsAndStopsOnClose) {
  auto p = OpenPlugin(Plugin("echo"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  EXPECT_EQ(p.result->http_addr, "");
  struct Case {
    std::string callable, payload, reply;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {"fail", "null", R"({"error":"it failed"})"},
      // A panicking handler is answered, and the process goes on.
      {"panic", "null", R"({"error":"panic: handler blew up"})"},
      {"echo", "7", "7"},
  };
  for (const auto& c : cases) {
    auto got = Call(p, c.callable, c.payload);
    ASSERT_TRUE(got) << c.callable << ": " << got.error().Text();
    EXPECT_EQ(*got, c.reply) << c.callable;
  }
  // The reply is four times the 1048576 bytes asked for the output pipe, so it cannot fit in the
  // pipe at once and has to be read while the child is still writing.
  auto big = Call(p, "big", "4194304");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 4194304u + 2);

  ASSERT_TRUE(p.result->closer());
  auto after = Call(p, "echo", "1");
  ASSERT_FALSE(after);
  // The "(unloaded)" text shows that no crash was recorded: a crashed process would be refused
  // with its cause instead.
  EXPECT_EQ(after.error().Text(), "pluginhost: plugin p: process is not running (unloaded)");
  ASSERT_TRUE(p.result->closer());
  const auto states = p.sink->States();
  ASSERT_EQ(states.size(), 2u);  // the second close reports nothing
  EXPECT_EQ(states[0].state, "running");
  EXPECT_EQ(states[0].gen, 1);
  EXPECT_EQ(states[1].state, "stopped");
  EXPECT_EQ(states[1].gen, 1);
}

TEST(ProcessOpenerTest, LoadStartsTheDataPathAtTheGivenAddress) {
  auto p = OpenPlugin(Plugin("echo"), {}, {},
                      R"({"httpAddr":"127.0.0.1:0","sessionSecret":")" + std::string(64, 'a') + R"("})");
  ASSERT_TRUE(p.result) << p.result.error().Text();
  EXPECT_TRUE(p.result->http_addr.starts_with("127.0.0.1:")) << p.result->http_addr;
  // Port 0 asks the system for a free port, so the plug-in must report the port it really got and
  // not echo the address it was given.
  EXPECT_NE(p.result->http_addr, "127.0.0.1:0");
  const auto states = p.sink->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].addr, p.result->http_addr);
  p.result->closer();
}

TEST(ProcessOpenerTest, ChildInheritsNoSecretsAndRunsInItsAppFolder) {
  // The artifact lies in its app's build output.
  const fs::path app = fs::temp_directory_path() / ("qn-opener-app-" + std::to_string(::getpid()));
  // The process id in the folder name keeps test runs at the same time apart.
  fs::create_directories(app / ".vadaduvaz" / "build");
  const fs::path artifact = app / ".vadaduvaz" / "build" / "echo";
  fs::copy_file(Plugin("echo"), artifact, fs::copy_options::overwrite_existing);

  ::setenv("QUILLNEST_TEST_TOKEN", "secret-1", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "secret-2", 1);
  ::setenv("LC_TIME", "C", 1);
  auto p = OpenPlugin(artifact.string());
  ASSERT_TRUE(p.result) << p.result.error().Text();
  auto got = Call(p, "env", "null");
  ASSERT_TRUE(got);
  const auto v = json::parse(*got).as_object();
  // The temporary folder may be reached through a symbolic link, while the child reports its
  // resolved directory, so the expected path is made canonical.
  EXPECT_EQ(fs::path(std::string(v.at("dir").as_string())), fs::canonical(app));
  bool saw_lc = false;
  for (const auto& e : v.at("env").as_array()) {
    const std::string entry(e.as_string());
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "TZ" || name == "TMPDIR" ||
                name.starts_with("LC_"))
        << entry;
    // The entry set above must arrive with its value, which proves that the LC_ prefix rule lets
    // variables through and that the loop did not pass on an empty list.
    saw_lc = saw_lc || entry == "LC_TIME=C";
  }
  EXPECT_TRUE(saw_lc);
  ::unsetenv("QUILLNEST_TEST_TOKEN");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  p.result->closer();
  fs::remove_all(app);
}

TEST(ProcessOpenerTest, PluginThatNeverAnswersItsLoadIsKilled) {
  OpenerOptions o;
  // The load may take 200 ms, and the overrun call then has 100 ms to settle before the session
  // gives up, which keeps the test short.
  o.load_timeout = 200ms;
  o.settle_grace = 100ms;
  auto p = OpenPlugin(Plugin("hanger"), o);
  ASSERT_FALSE(p.result);
  // Two layers add their prefix: Forward writes "pluginhost: invoke onLoad: " and Open puts
  // "pluginhost: onLoad p: " before it.
  EXPECT_TRUE(p.result.error().Text().starts_with("pluginhost: onLoad p: pluginhost: invoke onLoad: "))
      << p.result.error().Text();
  EXPECT_TRUE(p.result.error().Text().ends_with("(plugin killed)")) << p.result.error().Text();
  const auto states = p.sink->States();
  // One state proves two things: "running" is not reported before the load succeeds, and the
  // second RecordExit, made by Open, adds nothing.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "crashed");
  // The cause is the session's own, recorded before Open could add its "plugin OnLoad failed"
  // text.
  EXPECT_NE(states[0].crash.find("settle grace (desync)"), std::string::npos) << states[0].crash;
}

TEST(ProcessOpenerTest, LoadErrorIsACrash) {
  auto p = OpenPlugin(Plugin("onload_error"));
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().Text(), "pluginhost: onLoad p: plugin reported OnLoad failure: no database");
  const auto states = p.sink->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "crashed");
  // The caller and the sink get different prefixes for the same failure: Open returns "pluginhost:
  // onLoad p: " and records "plugin OnLoad failed: ".
  EXPECT_EQ(states[0].crash, "plugin OnLoad failed: plugin reported OnLoad failure: no database");
}

TEST(ProcessOpenerTest, ProcessExitingBetweenCallsIsCrashed) {
  auto p = OpenPlugin(Plugin("crasher"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  auto bye = Call(p, "exit_soon", "null");
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, "\"bye\"");
  // The call itself succeeds and the exit is noticed later, so the test must wait. The signal is
  // raised after RecordExit has set crash_, so the next call is sure to be refused with the cause.
  p.sink->Crashed().Wait();
  const auto states = p.sink->States();
  ASSERT_EQ(states.back().state, "crashed");
  EXPECT_NE(states.back().crash.find("session read"), std::string::npos) << states.back().crash;
  auto next = Call(p, "exit_soon", "null");
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Text().starts_with("pluginhost: plugin p: process exited: plugin p: session read: "))
      << next.error().Text();
}

TEST(ProcessOpenerTest, ProcessDyingMidCall) {
  auto p = OpenPlugin(Plugin("crasher"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  auto got = Call(p, "die", "null");
  ASSERT_FALSE(got);
  // Only the prefix is checked, because the rest depends on whether the crash was recorded before
  // the failed call looked for it.
  EXPECT_TRUE(got.error().Text().starts_with("pluginhost: invoke die: "));
  p.sink->Crashed().Wait();
}

TEST(ProcessOpenerTest, CallPastItsBudgetSettlesWithoutKilling) {
  auto p = OpenPlugin(Plugin("slow"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // The call sleeps 300 ms on a budget of 50 ms, so it settles about 250 ms late, well within the
  // default grace of 5 s. The child must survive, as the next call shows.
  auto [ctx, cancel] = wc::WithTimeout(nullptr, 50ms);
  auto late = p.result->invoke(ctx, "sleep", "300");
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "pluginhost: invoke sleep: invoke overran caller budget (settled late): context deadline exceeded");
  auto next = Call(p, "sleep", "1");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "1");
  p.result->closer();
}

TEST(ProcessOpenerTest, StreamedCall) {
  auto p = OpenPlugin(Plugin("streamer"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  std::vector<std::string> chunks;
  auto got = p.result->stream(wc::Background(), "count", "5", [&](std::string_view c) -> zb::Status {
    chunks.emplace_back(c);
    return {};
  });
  ASSERT_TRUE(got) << got.error().Text();
  // The final reply comes back apart from the chunks, which reach the callback in the order they
  // were sent.
  EXPECT_EQ(*got, "\"done\"");
  EXPECT_EQ(chunks, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  p.result->closer();
}

// The host's services: a call is answered with its id and request, a
// streamed one with two chunks; no local call is expected.
class EchoServices final : public bridge::ServiceHost {
 public:
  zb::Result<std::string> ServiceCall(std::string_view id, std::string_view req) override {
    // The request is placed in the reply unquoted, so it must be valid JSON for the test to parse
    // the result.
    return "{\"served\":\"" + std::string(id) + "\",\"req\":" + std::string(req) + "}";
  }
  zb::Result<std::string> ServiceStream(const bridge::DispatchContext&, std::string_view, std::string_view,
                                        const bridge::ChunkSink& sink) override {
    for (const char* c : {"\"a\"", "\"b\""}) {
      // A chunk the sink refuses ends the stream with that error.
      if (auto st = sink(c); !st) return zb::Fail(st.error());
    }
    return std::string("{\"final\":true}");
  }
  zb::Result<std::string> LocalCall(std::string_view, std::string_view) override {
    return zb::Fail(std::string("no local call expected"));
  }
};

TEST(ProcessOpenerTest, ReverseCallsGoThroughTheBridge) {
  appbinding::RegisterLLMRoutes();
  OpenerOptions o;
  o.services = std::make_shared<EchoServices>();
  // The grants leave out app.state on purpose for the checks below: config.get is served, while
  // state.get is refused and the refusal reaches the plug-in as an error it can return in a normal
  // reply.
  auto p = OpenPlugin(Plugin("reverse"), o, {"config.read", "llm.invoke"});
  ASSERT_TRUE(p.result) << p.result.error().Text();
  auto got = Call(p, "ask", "\"config.get\"");
  ASSERT_TRUE(got);
  // The bridge names the calling plug-in to the host-service dispatch.
  EXPECT_EQ(json::parse(*got), json::parse(R"({"served":"config.get","req":{"Key":"k","__PluginId":"p"}})"));
  got = Call(p, "ask", "\"state.get\"");
  ASSERT_TRUE(got);
  EXPECT_EQ(
      json::parse(*got),
      json::parse(R"({"hostError":"pluginhost: capability not granted (\"app.state\") for callID \"state.get\""})"));
  got = Call(p, "ask_stream", "null");
  ASSERT_TRUE(got) << got.error().Text();
  // Chunks come as JSON text inside strings, hence "\"a\"", while the final value is a plain
  // object. Comparing parsed values makes the order of members irrelevant.
  EXPECT_EQ(json::parse(*got), json::parse(R"({"chunks":["\"a\"","\"b\""],"final":{"final":true}})"));
  p.result->closer();
}

TEST(ProcessOpenerTest, LogFramesAndStandardError) {
  auto p = OpenPlugin(Plugin("logger"));
  ASSERT_TRUE(p.result) << p.result.error().Text();
  // Standard error is pumped on its own task, so its last line may arrive after the load has
  // finished.
  p.sink->WaitFor("after the long line").Wait();
  const auto entries = p.sink->Entries();
  auto find = [&](const std::string& text) -> const RecordingSink::Entry* {
    for (const auto& e : entries) {
      // Only an exact match counts, so a wrong prefix or a wrong cut fails the test. The pointer
      // refers into the local copy of the entries.
      if (e.message == text) return &e;
    }
    return nullptr;
  };
  struct Case {
    std::string message;
    int level;
  };
  // An object without a Message, like {"Level":3}, and text that is not JSON keep their raw form
  // at level 1. A long standard error line is cut to 512 characters plus the suffix, and the line
  // after it must still come through.
  const std::vector<Case> cases = {
      {"early line", 1},
      {"loading", 2},
      {"message only", 0},
      {R"({"Level":3})", 1},
      {"not json", 1},
      {"plugin stderr: " + std::string(512, 'e') + "...(truncated)", 3},
      {"plugin stderr: " + std::string(512, 'f') + "...(truncated)", 3},
      {"plugin stderr: after the long line", 3},
  };
  for (const auto& c : cases) {
    const auto* e = find(c.message);
    ASSERT_NE(e, nullptr) << c.message.substr(0, 40);
    EXPECT_EQ(e->level, c.level) << c.message.substr(0, 40);
  }
  // Entries logged before the transport ran come first.
  std::vector<std::string> frames;
  for (const auto& e : entries) {
    if (e.message == "early line" || e.message == "loading") frames.push_back(e.message);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"early line", "loading"}));
  p.result->closer();
}

TEST(ProcessOpenerTest, RefusesABlankPathAndASecondSpawn) {
  // An opener on the stack works here because the blank path is refused before Open needs shared
  // ownership.
  ProcessOpener o({});
  auto blank = o.Open("  ", "p", {}, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "pluginhost: process opener: artifact path is required");
  auto p = OpenPlugin(Plugin("echo"));
  ASSERT_TRUE(p.result);
  // The first child is still running, so the second Open must fail before it starts anything.
  auto again = p.opener->Open(Plugin("echo"), "p", {}, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "pluginhost: process opener: plugin \"p\" already spawned");
  p.result->closer();
}

}  // namespace
}  // namespace quillnest::pluginhost::transport
