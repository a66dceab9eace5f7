// The engine against a scripted server (testdata/scripted_server.py): what
// goes on the wire, the server's own requests, malformed frames, time-outs,
// death, shutdown and close.
#include "pkg/actor/lspserver/engine/stdio_engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::lspserver::engine {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zs = zarvo::schema;

// Drives a real StdioEngine against a Python child and checks it from three sides: the results
// callers get, the messages the child wrote to received.jsonl, and the lines and diagnostics the
// engine reported in this process. The fixture gives each test a folder, a recording logger and a
// diagnostics list, and Start joins them to a new engine. Requests named "test/..." make the child
// misbehave or speak first. The engine works on its own threads, so shared records are locked and
// outcomes that may lag are polled with a bound.
struct Line {
  std::string level, message, fields;
};

// Keeps every line; "key=value" pairs of text fields.
class RecordingLogger final : public wa::Logger {
 public:
  void Debug(std::string_view m, const wa::LogArgs& kv, std::source_location) override { Add("debug", m, kv); }
  void Error(std::string_view m, const wa::LogArgs& kv, std::source_location) override { Add("error", m, kv); }
  void Info(std::string_view m, const wa::LogArgs& kv, std::source_location) override { Add("info", m, kv); }
  void Warn(std::string_view m, const wa::LogArgs& kv, std::source_location) override { Add("warn", m, kv); }

  // Waits until a line of `level` and `message` has been logged; its fields.
  std::optional<std::string> Await(std::string_view level, std::string_view message) {
    // Polls up to 500 times, 10 ms apart, so a line that never comes costs about five seconds. The
    // inner block releases the lock before each sleep; otherwise the engine's threads could hardly
    // log while a test waits.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        for (const Line& l : lines_) {
          // The search starts at the oldest line, so one logged before the call satisfies it at
          // once, and with several matches the first wins. The fields are copied while the lock is
          // held.
          if (l.level == level && l.message == message) return l.fields;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty optional means the line never came. A line that came without text fields gives an
    // empty string instead, which still counts as found.
    return std::nullopt;
  }

 private:
  void Add(std::string_view level, std::string_view m, const wa::LogArgs& kv) {
    std::string fields;
    // The arguments are a flat list of key, value, key, value. Testing i + 1 skips a last key
    // without a value, and unlike size() - 1 it cannot wrap round when the list is empty.
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
      const std::string* k = kv[i].Get<std::string>();
      const std::string* v = kv[i + 1].Get<std::string>();
      // Pairs whose key or value is not a string are left out. The pair "message", "hello" becomes
      // "message=hello;", the form the tests compare with.
      if (k && v) fields += *k + "=" + *v + ";";
    }
    std::lock_guard lk(mu_);
    lines_.push_back({std::string(level), std::string(m), fields});
  }
  std::mutex mu_;
  std::vector<Line> lines_;
};

// The result, or the error's text after "error: ".
std::string Ok(const zarvo::base::Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
// not been reaped still exists, so true means it was reaped as well. Gives up after about two
// seconds.
bool ProcessGone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The diagnostics callback made in Start captures the fixture, so tests hold the engine in a local
// variable, which is released before TearDown and before the fixture's members go.
class StdioEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests run side by side from sharing one
    // received.jsonl.
    dir_ = std::filesystem::temp_directory_path() / ("lsp-engine-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates parents too: a parameterised test's name contains a slash, as in
    // "AreAnsweredAtOnce/Unknown", which makes two levels of folder.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<StdioEngine> Start(StdioOptions options = {}, std::vector<std::string> extra = {}) {
    ProcessSpec spec;
    spec.program = "python3";
    // Both paths must not depend on the child's working folder, because spec.dir is left empty and
    // the child then starts in a folder of its own. The script is looked up from this process's
    // folder, so the tests must run where testdata is.
    spec.args = {std::filesystem::absolute("testdata/scripted_server.py").string(), (dir_ / "received.jsonl").string()};
    for (auto& e : extra) spec.args.push_back(e);
    auto made = StdioEngine::New(
        wc::Background(), spec, log_,
        [this](const std::string& uri, std::int32_t version, const std::string& diags) {
          // This runs on the engine's read task while the test body runs on another thread, hence
          // the lock. Each call is flattened to "uri|version|diagnostics".
          std::lock_guard lk(diag_mu_);
          diags_.push_back(uri + "|" + std::to_string(version) + "|" + diags);
        },
        std::move(options));
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }

  // Every message the server received, one per line.
  std::vector<std::string> Received() {
    // The file is read afresh on each call. If the child has not created it yet, the result is an
    // empty list rather than a failure, which lets AwaitReceived start polling early.
    std::ifstream in(dir_ / "received.jsonl");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits for a received message containing `part`.
  bool AwaitReceived(std::string_view part) {
    // About three seconds at most. Messages received before the call count too, so the text sought
    // should occur only in the message meant.
    for (int i = 0; i < 300; ++i) {
      for (const std::string& l : Received()) {
        if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir_;
  // One logger serves all engines started in a test, so Await can be satisfied by a line from an
  // earlier engine.
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::mutex diag_mu_;
  std::vector<std::string> diags_;
};

TEST_F(StdioEngineTest, RequestsAreNumberedFromOneAndCarryTheirParams) {
  auto e = Start();
  auto ctx = wc::Background();
  ASSERT_EQ(Ok(e->Definition(ctx, "file:///a.cpp", 10, 4)), "null");
  ASSERT_EQ(Ok(e->References(ctx, "file:///a.cpp", 1, 2, false)), "null");
  ASSERT_EQ(Ok(e->CodeAction(ctx, "file:///a.cpp", 1, 0, 3, 5)), "null");
  ASSERT_EQ(Ok(e->Formatting(ctx, "file:///a.cpp")), "null");
  // A notification has no answer to wait for. The request after it serves as a barrier: once that
  // is answered, the child has read the didOpen too, and the file can be checked without polling.
  ASSERT_TRUE(e->DidOpen(ctx, "file:///a.cpp", "cpp", "int x;\n\"q\"", -7));
  ASSERT_EQ(Ok(e->SendRequest(ctx, "test/null", "{}")), "null");
  const std::vector<std::string> got = Received();
  // Five requests and one notification.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(
      got[0],
      R"({"jsonrpc":"2.0","id":1,"method":"textDocument/definition","params":{"textDocument":{"uri":"file:///a.cpp"},"position":{"line":10,"character":4}}})");
  EXPECT_NE(got[1].find(R"("id":2)"), std::string::npos);
  EXPECT_NE(got[1].find(R"("context":{"includeDeclaration":false})"), std::string::npos);
  EXPECT_NE(
      got[2].find(
          R"("range":{"start":{"line":1,"character":0},"end":{"line":3,"character":5}},"context":{"diagnostics":[]})"),
      std::string::npos);
  EXPECT_NE(got[3].find(R"("options":{"tabSize":4,"insertSpaces":true})"), std::string::npos);
  // The notification carries no id, the version keeps its sign, and the line feed and quotes in
  // the text are escaped.
  EXPECT_EQ(
      got[4],
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///a.cpp","languageId":"cpp","version":-7,"text":"int x;\n\"q\""}}})");
  e->Close();
}

TEST_F(StdioEngineTest, InitializeSendsDefaultsAndThenInitialized) {
  auto e = Start();
  // The space after the colon is the server's own spacing: the result comes back as raw text, not
  // written anew.
  ASSERT_EQ(Ok(e->Initialize(wc::Background(), "file:///w")), R"({"capabilities": {}})");
  // The "initialized" notification has no answer, so Initialize may return before the child has
  // recorded it.
  ASSERT_TRUE(AwaitReceived(R"("method":"initialized")"));
  const std::vector<std::string> got = Received();
  EXPECT_EQ(
      got[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":"file:///w","capabilities":{"textDocument":{"publishDiagnostics":{},"definition":{"linkSupport":true},"completion":{"completionItem":{"snippetSupport":false}}},"workspace":{"configuration":true}},"initializationOptions":null,"workspaceFolders":[{"uri":"file:///w","name":""}]}})");
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
}

TEST_F(StdioEngineTest, CapabilitiesOptionReplacesTheDefaultsWhole) {
  StdioOptions o;
  o.InitOptions = R"({"tsserver":{"path":"/t"}})";
  o.Capabilities = R"({"x":1})";
  auto e = Start(o);
  ASSERT_TRUE(e->Initialize(wc::Background(), "file:///w"));
  // The text sought runs across both keys, so it also proves that nothing of the default
  // capabilities is left between them.
  EXPECT_NE(Received()[0].find(R"("capabilities":{"x":1},"initializationOptions":{"tsserver":{"path":"/t"}})"),
            std::string::npos);
}

// One request made by the server and the whole answer expected from the engine. `params` is raw
// JSON spliced into the message, and `initialized` says whether Initialize runs first, which
// decides if a workspace folder is known.
struct ServerRequestCase {
  std::string name;
  bool initialized;
  std::string method, params, reply;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const ServerRequestCase& c, std::ostream* os) { *os << c.name; }
};

class ServerRequests : public StdioEngineTest, public testing::WithParamInterface<ServerRequestCase> {};

TEST_P(ServerRequests, AreAnsweredAtOnce) {
  const ServerRequestCase& c = GetParam();
  auto e = Start();
  if (c.initialized) {
    ASSERT_TRUE(e->Initialize(wc::Background(), "file:///w"));
  }
  // Makes the server send a request of its own and return the engine's answer as the result. The
  // engine must therefore answer the server while this call is still waiting.
  auto got =
      e->SendRequest(wc::Background(), "test/ask", R"({"method":")" + c.method + R"(","params":)" + c.params + "}");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, c.reply);
}

// The string id "s1" must come back unchanged. A configuration answer has one entry per item, in
// order: three items, of which only "formattingOptions" is known, give the settings and two nulls.
// Params that cannot be decoded, here 7, still get an empty list rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Methods, ServerRequests,
    testing::Values(
        ServerRequestCase{"FoldersBeforeInitialize", false, "workspace/workspaceFolders", "null",
                          R"({"jsonrpc": "2.0", "id": "s1", "result": []})"},
        ServerRequestCase{"FoldersAfterInitialize", true, "workspace/workspaceFolders", "null",
                          R"({"jsonrpc": "2.0", "id": "s1", "result": [{"uri": "file:///w", "name": ""}]})"},
        ServerRequestCase{
            "Configuration", false, "workspace/configuration",
            R"({"items":[{"section":"formattingOptions"},{"section":"gopls"},{}]})",
            R"({"jsonrpc": "2.0", "id": "s1", "result": [{"tabSize": 4, "insertSpaces": true}, null, null]})"},
        ServerRequestCase{"ConfigurationUndecodable", false, "workspace/configuration", "7",
                          R"({"jsonrpc": "2.0", "id": "s1", "result": []})"},
        ServerRequestCase{
            "Unknown", false, "client/registerCapability", "{}",
            R"({"jsonrpc": "2.0", "id": "s1", "error": {"code": -32601, "message": "method not found: client/registerCapability"}})"}),
    [](const testing::TestParamInfo<ServerRequestCase>& i) { return i.param.name; });

TEST_F(StdioEngineTest, ServerErrorBecomesTheRequestsError) {
  auto e = Start();
  auto got = e->SendRequest(wc::Background(), "test/error", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "jsonrpc error -32000: boom");
}

struct UnparsableCase {
  std::string name, bytes;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const UnparsableCase& c, std::ostream* os) { *os << c.name; }
};
class UnparsableBodies : public StdioEngineTest, public testing::WithParamInterface<UnparsableCase> {};

TEST_P(UnparsableBodies, AreLoggedAndReadingGoesOn) {
  StdioOptions o;
  // Kept short because the raw request runs to its full time-out in each case.
  o.RequestTimeout = std::chrono::milliseconds(300);
  auto e = Start(o);
  // The raw request itself is never answered: it times out.
  (void)e->SendRequest(wc::Background(), "test/raw", R"({"bytes":")" + GetParam().bytes + R"("})");
  EXPECT_TRUE(log_->Await("warn", "lspserver: stdio engine sent unparsable message"));
  // A normal answer here proves that the read task survived the bad body and found the start of
  // the next frame.
  auto next = e->SendRequest(wc::Background(), "test/null", "{}");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "null");
}

// Both frames have a valid header, so the reader knows where the next one begins. One body is
// empty and the other is JSON but not an object. The doubled backslashes leave \r\n as JSON
// escapes inside the params, which the server turns into real bytes.
INSTANTIATE_TEST_SUITE_P(Bodies, UnparsableBodies,
                         testing::Values(UnparsableCase{"ContentLengthZero", "Content-Length: 0\\r\\n\\r\\n"},
                                         UnparsableCase{"BatchArray", "Content-Length: 2\\r\\n\\r\\n[]"}),
                         [](const testing::TestParamInfo<UnparsableCase>& i) { return i.param.name; });

TEST_F(StdioEngineTest, StringIDIsDroppedAndTheRequestIsCancelledAtItsTimeOut) {
  StdioOptions o;
  o.RequestTimeout = std::chrono::milliseconds(300);
  auto e = Start(o);
  (void)e->SendRequest(wc::Background(), "test/null", "{}");
  (void)e->SendRequest(wc::Background(), "test/null", "{}");
  // Two requests went before, so this one has id 3, the number the cancel message must name.
  auto got = e->SendRequest(wc::Background(), "test/stringid", "{}");
  ASSERT_FALSE(got);
  // The background context has no deadline, so the 300 ms limit from the options applies, and it
  // is reported as a deadline error.
  EXPECT_TRUE(got.error().Is(wc::kDeadlineExceeded)) << got.error().Text();
  EXPECT_TRUE(log_->Await("debug", "lspserver: stdio engine response with non-numeric id"));
  EXPECT_TRUE(AwaitReceived(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":3}})"));
}

TEST_F(StdioEngineTest, ContextWithItsOwnDeadlineIsNotCutByTheRequestTimeOut) {
  StdioOptions o;
  o.RequestTimeout = std::chrono::milliseconds(100);
  auto e = Start(o);
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(60));
  // The server answers request 1 only when request 2 comes, well after
  // the request time-out.
  std::thread later([&] {
    // Request ids follow the order of sending. The pause lets "test/hang" go first and become id
    // 1, which the "test/late" params name, and puts the answer well past the 100 ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    (void)e->SendRequest(ctx, "test/late", R"({"id":1})");
  });
  auto got = e->SendRequest(ctx, "test/hang", "{}");
  // Join before cancel, as the thread still uses the context, and before the assertion, whose
  // early return would destroy a joinable thread and end the program.
  later.join();
  cancel();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "1");
}

TEST_F(StdioEngineTest, DiagnosticsAndWindowMessagesAreHandled) {
  auto e = Start();
  ASSERT_TRUE(e->SendRequest(
      wc::Background(), "test/notify",
      R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///a.cpp","version":3,"diagnostics":[{"message":"x"}]}})"));
  ASSERT_TRUE(e->SendRequest(wc::Background(), "test/notify",
                             R"({"method":"window/logMessage","params":{"type":3,"message":"","text":"hello"}})"));
  ASSERT_TRUE(e->SendRequest(wc::Background(), "test/notify",
                             R"({"method":"window/showMessage","params":{"type":1,"message":"bad"}})"));
  // The child's output is read in order by one task, so this answer arrives only after the earlier
  // notifications, and their callbacks, have been dealt with.
  ASSERT_TRUE(e->SendRequest(wc::Background(), "test/null", "{}"));
  {
    std::lock_guard lk(diag_mu_);
    EXPECT_EQ(diags_, (std::vector<std::string>{R"(file:///a.cpp|3|[{"message": "x"}])"}));
  }
  // Type 3 is logged as info and type 1 as error. The first message has an empty "message", so its
  // "text" is used instead.
  EXPECT_EQ(log_->Await("info", "lspserver: lsp server"), "message=hello;");
  EXPECT_EQ(log_->Await("error", "lspserver: lsp server"), "message=bad;");
}

TEST_F(StdioEngineTest, OutputEndFailsWaitingRequestsAndLaterOnesAtOnce) {
  StdioOptions o;
  // Far longer than the test should take, so the failures below come from the engine's death and
  // not from a time-out.
  o.RequestTimeout = std::chrono::seconds(20);
  auto e = Start(o);
  std::vector<std::thread> waiting;
  // Sized before the threads start, so each writes its own element and no lock is needed. The
  // elements are read after the joins.
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      auto r = e->SendRequest(wc::Background(), "test/hang", "{}");
      errors[i] = r ? "answered" : r.error().Text();
    });
  }
  // Once id 3 has arrived, all three requests are waiting. One sent after the death would get the
  // not-running error instead.
  ASSERT_TRUE(AwaitReceived(R"("id":3)"));
  // A blank line where a header should begin ends the stream's framing.
  (void)e->Notify("test/ignored", "{}");
  EXPECT_FALSE(e->SendRequest(wc::Background(), "test/raw", R"({"bytes":"\r\n"})"));
  for (auto& t : waiting) t.join();
  for (const std::string& err : errors) {
    EXPECT_EQ(err, "jsonrpc error -32603: server process died: lsp stdio: message missing Content-Length header");
  }
  // Requests caught by the death get an error with its cause; one made afterwards gets the shared
  // kErrNotRunning, compared by identity and not by text.
  auto later = e->Hover(wc::Background(), "file:///a", 0, 0);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().SameAs(kErrNotRunning));
  EXPECT_EQ(log_->Await("warn", "lspserver: stdio engine died"),
            "error=lsp stdio: message missing Content-Length header;");
}

TEST_F(StdioEngineTest, HugeContentLengthKillsTheEngineWithoutReserving) {
  auto e = Start();
  // The header announces 1 TiB against a limit of 64 MiB (64 * 1024 * 1024 = 67108864), and no
  // body follows. The error must come from the header alone.
  auto got = e->SendRequest(wc::Background(), "test/raw", R"({"bytes":"Content-Length: 1099511627776\r\n\r\n"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "jsonrpc error -32603: server process died: lsp stdio: Content-Length 1099511627776 exceeds limit 67108864");
}

TEST_F(StdioEngineTest, CloseOfADeadEngineStillEndsItsProcess) {
  auto e = Start();
  const int pid = e->Pid();
  // The server breaks its framing but keeps running.
  (void)e->SendRequest(wc::Background(), "test/raw", R"({"bytes":"\r\n"})");
  ASSERT_TRUE(log_->Await("warn", "lspserver: stdio engine died"));
  // The engine is dead, but the process still runs, so the check after Close shows that Close
  // ended it.
  EXPECT_EQ(::kill(pid, 0), 0);
  e->Close();
  EXPECT_TRUE(ProcessGone(pid));
  e->Close();  // a second close returns at once
}

// A server that goes by itself is reported once, also to a callback set
// after it went; one asked to go is not reported.
TEST_F(StdioEngineTest, ExitByItselfIsReportedButAShutdownIsNot) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> why;
  };
  // Shared ownership, because the callbacks given to the engines hold it as well as this test.
  auto seen = std::make_shared<Seen>();
  auto record = [seen](const zarvo::base::Error& why) {
    std::lock_guard lk(seen->mu);
    seen->why.push_back(why.Text());
  };
  auto count = [seen] {
    std::lock_guard lk(seen->mu);
    return seen->why.size();
  };
  auto killed = Start();
  killed->OnExit(record);
  ASSERT_EQ(::kill(killed->Pid(), SIGKILL), 0);
  ASSERT_TRUE(log_->Await("warn", "lspserver: stdio engine died"));
  // The callback runs on the engine's side and may come after the log line, so the count is
  // polled.
  ASSERT_TRUE(wc::testing::Eventually([&] { return count() == 1; }));
  killed->OnExit(record);  // set late: told at once
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(seen->why[0], "stdout closed");
  EXPECT_EQ(seen->why[1], "stdout closed");
  killed->Close();

  auto asked = Start();
  asked->OnExit(record);
  ASSERT_TRUE(asked->Shutdown(wc::Background()));
  asked->Close();
  // Still two, one from each OnExit call on the killed engine: neither Shutdown nor Close added a
  // third.
  EXPECT_EQ(count(), 2u);
}

TEST_F(StdioEngineTest, ShutdownOfAWellBehavedServer) {
  auto e = Start();
  const int pid = e->Pid();
  ASSERT_TRUE(e->Shutdown(wc::Background()));
  EXPECT_TRUE(ProcessGone(pid));
  auto later = e->Definition(wc::Background(), "file:///a", 0, 0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "lsp server process is not running");
  EXPECT_TRUE(e->Shutdown(wc::Background()));  // already dead: success, nothing sent
  const auto got = Received();
  // The last message is "exit", sent by the first Shutdown, which shows that the second one wrote
  // nothing.
  EXPECT_EQ(got.back(), R"({"jsonrpc":"2.0","method":"exit","params":null})");
  EXPECT_EQ(got[got.size() - 2], R"({"jsonrpc":"2.0","id":1,"method":"shutdown","params":null})");
}

TEST_F(StdioEngineTest, ServerThatNeverExitsIsKilledAfterTheShutdownTimeOut) {
  auto e = Start({}, {"--no-exit"});
  const int pid = e->Pid();
  auto st = e->Shutdown(wc::Background());
  ASSERT_FALSE(st);
  // No shutdown time-out was set, so the default of ten seconds applies and the test takes at
  // least that long. Shutdown reports an error even though the process has been killed.
  EXPECT_EQ(st.error().Text(), "lsp stdio: server did not exit within 10s");
  EXPECT_TRUE(ProcessGone(pid));
  auto later = e->Hover(wc::Background(), "file:///a", 0, 0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "lsp server process is not running");
}

TEST_F(StdioEngineTest, LifetimeEndClosesTheEngine) {
  auto [life, cancel] = wc::WithCancel(wc::Background());
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {std::filesystem::absolute("testdata/scripted_server.py").string(), (dir_ / "received.jsonl").string()};
  auto e = *StdioEngine::New(life, spec, log_, nullptr, {});
  const int pid = e->Pid();
  // The engine is still held by `e`, so it is the end of the context, and not the destructor, that
  // must end the process.
  cancel();
  EXPECT_TRUE(ProcessGone(pid));
}

// A server resolves relative paths against its working folder: given none,
// it starts in one of its own, never this process's (which holds the
// program's data folder), and the folder goes once the server has.
TEST_F(StdioEngineTest, AServerGivenNoFolderStartsInOneOfItsOwn) {
  auto e = Start();
  ASSERT_TRUE(e);
  std::error_code ec;
  // The link under /proc exists only while the process does, so it must be read before Shutdown.
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/" + std::to_string(e->Pid()) + "/cwd", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(folder, std::filesystem::current_path());
  EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_TRUE(folder.filename().string().starts_with("quillnest-lsp-")) << folder;
  ASSERT_TRUE(e->Shutdown(wc::Background()));
  e->Close();
  e.reset();
  EXPECT_TRUE(wc::testing::Eventually([&] { return !std::filesystem::exists(folder); })) << folder;
}

TEST_F(StdioEngineTest, MissingProgramFailsToSpawn) {
  ProcessSpec spec;
  spec.program = "/nonexistent/lsp-server";
  auto made = StdioEngine::New(wc::Background(), spec, log_, nullptr, {});
  ASSERT_FALSE(made);
  // New itself reports the failure, with no engine made. Only the prefix is compared, leaving the
  // rest of the text free.
  EXPECT_TRUE(made.error().Text().starts_with("lsp stdio: spawn: ")) << made.error().Text();
}

TEST(StderrBridgeTest, LogsOneLineWithoutTrailingLineFeeds) {
  auto log = std::make_shared<RecordingLogger>();
  auto bridge = StderrBridge(log, "lspserver: clangd stderr");
  bridge("\n");
  bridge("I[10:00] ready\n\n");
  // Await returns the oldest match, so had the lone line feed been logged, this would give
  // "line=;" instead. Both trailing line feeds of the second write are gone.
  EXPECT_EQ(log->Await("debug", "lspserver: clangd stderr"), "line=I[10:00] ready;");
}

}  // namespace
}  // namespace quillnest::lspserver::engine
