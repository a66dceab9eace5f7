// Tests of streaming shell calls: time-outs, batched progress, the exit
// chunk and its absence.
#include "pkg/actor/agent/shell/shell_stream.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/tool_fixture.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::shell {
namespace {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;
using wendrel::concurrency::testing::FakeClock;

zs::Any Chunk(std::string json) { return zs::Any(zs::Bytes(std::move(json))); }

TEST(ShellStreamTest, TimeOutFollowsTheRequest) {
  struct Case {
    std::string input;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {R"({"Timeout":600000})", std::chrono::seconds(660)},
      {R"({"timeout":240000})", std::chrono::seconds(300)},
      {R"({"Timeout":240001})", std::chrono::seconds(300)},
      {R"({"Timeout":1740001})", std::chrono::seconds(1800)},
      {R"({"Timeout":-5})", std::chrono::seconds(300)},
      {R"({"Timeout":"x"})", std::chrono::seconds(300)},
      {"{}", std::chrono::seconds(300)},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellStreamTimeout(ShellReqTimeoutMs(c.input)), c.want) << c.input;
  EXPECT_EQ(GoDuration(std::chrono::seconds(300)), "5m0s");
  EXPECT_EQ(GoDuration(std::chrono::seconds(1800)), "30m0s");
  EXPECT_EQ(GoDuration(std::chrono::seconds(3661)), "1h1m1s");
}

TEST(ShellStreamTest, FlushesAt4096BytesOr50Ms) {
  FakeClock clock;
  std::vector<std::vector<std::string>> sent;
  StreamFlusher f(clock, [&](std::vector<std::string> p) { sent.push_back(std::move(p)); });
  f.Add("stdout", "a");
  f.Add("stdout", "b");
  f.Add("stderr", "c");
  EXPECT_TRUE(sent.empty());
  f.FlushIfDue();
  EXPECT_TRUE(sent.empty());
  clock.Advance(std::chrono::milliseconds(50));
  f.FlushIfDue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            (std::vector<std::string>{R"({"stream":"stdout","text":"ab"})", R"({"stream":"stderr","text":"c"})"}));
  f.Add("stdout", std::string(4095, 'x'));
  EXPECT_EQ(sent.size(), 1u);
  f.Add("stdout", "y");  // 4096 bytes waiting
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 1u);
  f.Add("stdout", "");
  f.Flush();
  EXPECT_EQ(sent.size(), 2u);  // nothing waited
}

struct StreamRun {
  std::vector<std::string> progress;
  StreamOutcome outcome;
};

StreamRun RunStream(testing::FakeActors::StreamHandler handler, std::string callable = "shell.bash",
                    std::string input = R"({"Command":"make"})", FakeClock* clock = nullptr) {
  auto actors = std::make_shared<testing::FakeActors>(nullptr, std::move(handler));
  FakeClock own;
  StreamRun run;
  StreamingCall sc;
  sc.planner = actors;
  sc.target = std::make_shared<testing::NamedRef>("shell");
  sc.call.CallableID = std::move(callable);
  sc.call.Input = std::move(input);
  sc.clock = clock ? clock : &own;
  sc.send = [&](std::vector<std::string> p) {
    for (std::string& s : p) run.progress.push_back(std::move(s));
  };
  run.outcome = CallStreamingTool(sc);
  return run;
}

TEST(ShellStreamTest, ExitChunkIsTheResult) {
  StreamRun run = RunStream([](const testing::SeenCall&, const auto&, const wendrel::actor::ChunkFunc& emit) {
    (void)emit(Chunk(R"({"Kind":"stdout","Text":"building\n"})"));
    (void)emit(Chunk(R"({"Kind":"other","Text":"ignored"})"));
    return emit(Chunk(R"({"Kind":"exit","ExitCode":2,"Stdout":"building\n","Stderr":"fail","DirWarning":"[note]"})"));
  });
  EXPECT_FALSE(run.outcome.is_error);
  EXPECT_EQ(run.outcome.text, R"({"Stdout":"building\n","Stderr":"[note]\nfail","ExitCode":2})");
  EXPECT_EQ(run.progress, (std::vector<std::string>{R"({"stream":"stdout","text":"building\n"})"}));
}

TEST(ShellStreamTest, EndsWithoutExitOrWithAnError) {
  StreamRun no_exit = RunStream([](const auto&, const auto&, const wendrel::actor::ChunkFunc& emit) {
    return emit(Chunk(R"({"Kind":"stdout","Text":"x"})"));
  });
  EXPECT_TRUE(no_exit.outcome.is_error);
  EXPECT_EQ(no_exit.outcome.text, "shell: stream ended without exit chunk");
  EXPECT_EQ(no_exit.progress.size(), 1u);  // the last output is still sent

  StreamRun failed = RunStream([](const auto&, const auto&, const auto&) {
    return zb::Status(zb::Fail(std::string("shell.bash: command not found")));
  });
  EXPECT_EQ(failed.outcome.text, "shell: shell.bash: command not found");

  StreamRun screen = RunStream(
      [](const auto&, const auto&, const wendrel::actor::ChunkFunc& emit) {
        // The stream stops at the handler's first refusal.
        if (zb::Status st = emit(Chunk(R"({"Frame":1})")); !st) return st;
        return emit(Chunk(R"({"Frame":2})"));
      },
      "computeruse.stream", "{}");
  EXPECT_FALSE(screen.outcome.is_error);
  EXPECT_EQ(screen.outcome.text, R"({"Frame":1})");
}

TEST(ShellStreamTest, CancelledAndTimedOutStreams) {
  auto [parent, cancel] = wendrel::concurrency::WithCancel(nullptr);
  cancel();
  auto actors = std::make_shared<testing::FakeActors>(nullptr, [](const auto&, const auto&, const auto&) {
    return zb::Status(zb::Fail(wendrel::concurrency::kCanceled));
  });
  FakeClock clock;
  StreamingCall sc;
  sc.parent = parent;
  sc.planner = actors;
  sc.target = std::make_shared<testing::NamedRef>("shell");
  sc.call.CallableID = "shell.bash";
  sc.call.Input = "{}";
  sc.clock = &clock;
  EXPECT_EQ(CallStreamingTool(sc).text, "tool call cancelled: turn is shutting down");

  // The stream waits until its deadline passes on the test's clock.
  StreamRun timed = RunStream(
      [&clock](const auto&, const wendrel::concurrency::ContextPtr& ctx, const auto&) {
        clock.Advance(std::chrono::seconds(660));
        ctx->Done().Wait();
        return zb::Status(zb::Fail(wendrel::concurrency::kDeadlineExceeded));
      },
      "shell.bash", R"({"Timeout":600000})", &clock);
  EXPECT_EQ(timed.outcome.text,
            "shell: timed out after 11m0s waiting for the command to exit; pass a larger timeout or split the command");
}

}  // namespace
}  // namespace quillnest::agent::shell
