// Sessions with a real tool server (server-everything from npm) over the
// standard streams.
#include "pkg/mcp/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/mcp/config.h"
#include "pkg/mcp/testing/servers.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::mcp {
namespace {

namespace wc = wendrel::concurrency;

// Tests here share no session: each one opens its own through Open, so each gets its own child
// process speaking over the standard streams.
class EverythingSession : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without the server
  // shows up as a failed test here, not as a skipped one.
  void SetUp() override {
    if (!std::filesystem::exists(testing::ServerScript("server-everything"))) {
      GTEST_FAIL() << "server-everything not installed at " << testing::ServerScript("server-everything")
                   << " (run scripts/setup.sh)";
    }
  }

  // `env` holds the configured entries for the child; they pass through ChildEnv, which decides
  // what the child finally sees. The result is handed back unchecked, so each test asserts on it
  // before use.
  static zarvo::base::Result<std::shared_ptr<Session>> Open(const std::map<std::string, std::string>& env = {}) {
    domain::McpServerConfig cfg = testing::EverythingStdio();
    auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
    auto s = Session::Connect(
        ctx, NewStdioTransport(
                 {.command = cfg.Stdio->Command, .args = cfg.Stdio->Args, .env = ChildEnv(env), .on_stderr = nullptr}));
    // The context covers only the connecting. Tests go on using the session after this cancel, so
    // a session must not depend on the context it was connected with.
    cancel();
    return s;
  }

  // Gives a fresh 30-second deadline on each call, so a slow first request does not eat into the
  // time of the next one.
  static wc::ContextPtr Ctx() {
    auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
    (void)cancel;  // ends at its deadline
    return ctx;
  }
};

TEST_F(EverythingSession, ListsAndCallsTools) {
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE((*s)->ServerInfo().find("everything"), std::string::npos);
  auto tools = (*s)->ListTools(Ctx());
  ASSERT_TRUE(tools) << tools.error().Text();
  auto echo = std::find_if(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "echo"; });
  ASSERT_NE(echo, tools->end());
  // The schema is optional, and the checks below dereference it, so this has to stop the test when
  // the server gave no object.
  ASSERT_TRUE(echo->input_schema);
  // Compact, keys sorted.
  EXPECT_TRUE(echo->input_schema->starts_with(R"({"$schema":)")) << *echo->input_schema;
  // Matches the exact text, so a space after a colon or "type" ahead of "description" would fail
  // it. The "$schema" key comes first above because '$' sorts before the letters.
  EXPECT_NE(echo->input_schema->find(R"("properties":{"message":{"description":"Message to echo","type":"string"}})"),
            std::string::npos)
      << *echo->input_schema;

  auto r = (*s)->CallTool(Ctx(), "echo", R"({"message":"hello"})");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].Type, "text");
  EXPECT_NE(r->content[0].Text.find("hello"), std::string::npos);

  auto img = (*s)->CallTool(Ctx(), "get-tiny-image", "");
  ASSERT_TRUE(img) << img.error().Text();
  // Looks the block up by its type, since the result may carry text blocks around the image.
  auto image = std::find_if(img->content.begin(), img->content.end(), [](auto& c) { return c.Type == "image"; });
  ASSERT_NE(image, img->content.end());
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_TRUE(image->Data.starts_with("iVBORw0KGgo")) << image->Data.substr(0, 20);  // PNG signature
  // Padded base64 comes in groups of four characters, so a length that is not a multiple of four
  // would mean the data was cut or altered on the way.
  EXPECT_EQ(image->Data.size() % 4, 0u);

  // A server may refuse an unknown tool with a JSON-RPC error, which leaves no result, or with a
  // result flagged as an error. Either is accepted, and the flag is read only when there is a
  // result.
  auto unknown = (*s)->CallTool(Ctx(), "no-such-tool", "");
  EXPECT_TRUE(!unknown || unknown->is_error);
}

// What a real server returns as resources reaches the caller whole: an
// embedded resource's text, a link's name, URI and type.
TEST_F(EverythingSession, ResourcesAndLinksReachTheCallerWhole) {
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Text();
  auto embedded = (*s)->CallTool(Ctx(), "get-resource-reference", R"({"resourceType":"Text","resourceId":1})");
  ASSERT_TRUE(embedded) << embedded.error().Text();
  auto res =
      std::find_if(embedded->content.begin(), embedded->content.end(), [](auto& c) { return c.Type == "resource"; });
  ASSERT_NE(res, embedded->content.end());
  // An embedded resource is flattened into one text: a bracketed header line with its URI and
  // type, then the resource's own text. The next check ties the two together by matching the
  // closing bracket, the newline and the start of the body in one piece.
  EXPECT_TRUE(res->Text.starts_with("[resource: uri=demo://resource/dynamic/text/1, type=text/plain]\n")) << res->Text;
  EXPECT_NE(res->Text.find("]\nResource 1: This is a plaintext resource"), std::string::npos) << res->Text;
  EXPECT_EQ(res->MimeType, "text/plain");

  auto links = (*s)->CallTool(Ctx(), "get-resource-links", R"({"count":2})");
  ASSERT_TRUE(links) << links.error().Text();
  std::vector<std::string> texts;
  // Only the links are gathered, in the order they came, so other blocks in the same result do not
  // upset the count or the positions checked below.
  for (const auto& c : links->content) {
    if (c.Type == "resource_link") texts.push_back(c.Text);
  }
  ASSERT_EQ(texts.size(), 2u);
  // Stops at "type=", leaving the blob's own type open, while the second link is matched through
  // to its closing bracket.
  EXPECT_TRUE(texts[0].starts_with("[resource link: name=Blob Resource 1, uri=demo://resource/dynamic/blob/1, type="))
      << texts[0];
  EXPECT_TRUE(texts[1].starts_with(
      "[resource link: name=Text Resource 2, uri=demo://resource/dynamic/text/2, type=text/plain]"))
      << texts[1];
}

// Sets two variables in the test process itself, then asks the child for its environment through
// the "get-env" tool. Whatever ChildEnv lets through would appear in that answer.
TEST_F(EverythingSession, ChildEnvironmentHoldsNoHostSecret) {
  ::setenv("Mcp_Api_Key", "inherited-secret", 1);
  ::setenv("QUILLNEST_ADMIN_PASSWORD", "admin-secret", 1);
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    bool key_passed;
  };
  // The second case configures the very name that is also inherited, so it shows as well that the
  // configured value is the one the child gets, not the host's.
  const std::vector<Case> cases = {
      {"inherited key is not passed", {}, false},
      {"configured key is passed", {{"Mcp_Api_Key", "configured-value"}}, true},
  };
  for (const Case& c : cases) {
    auto s = Open(c.env);
    ASSERT_TRUE(s) << c.label << ": " << s.error().Text();
    auto r = (*s)->CallTool(Ctx(), "get-env", "");
    ASSERT_TRUE(r) << c.label << ": " << r.error().Text();
    ASSERT_FALSE(r->content.empty()) << c.label;
    // Refers into `r`, so it is valid only until the end of this pass of the loop.
    const std::string& env = r->content[0].Text;
    EXPECT_EQ(env.find("inherited-secret"), std::string::npos) << c.label;
    EXPECT_EQ(env.find("QUILLNEST_ADMIN_PASSWORD"), std::string::npos) << c.label;
    EXPECT_EQ(env.find("admin-secret"), std::string::npos) << c.label;
    // Compares two booleans so that one line serves both cases: with no configured entry the
    // search finds nothing and false must equal false; with one it finds the pair and true must
    // equal true.
    EXPECT_EQ(env.find(R"("Mcp_Api_Key": "configured-value")") != std::string::npos, c.key_passed) << c.label;
    if (!c.env.empty()) {
      // With a configured entry the child's environment comes sorted by name.
      std::vector<std::string> names;
      // JSON.stringify(process.env, null, 2): one "  \"NAME\": ..." line each.
      for (std::size_t at = env.find("\n  \""); at != std::string::npos; at = env.find("\n  \"", at + 1)) {
        // The pattern found is four characters long: a newline, two spaces and a quote. With `at`
        // at 10 and the name HOME, `start` is 14 and `end` is 18, which gives the four characters
        // of the name.
        std::size_t start = at + 4, end = env.find('"', start);
        names.push_back(env.substr(start, end - start));
      }
      // A list of one name or none is sorted by definition, so the order check needs at least two
      // to mean anything.
      ASSERT_GT(names.size(), 1u);
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << env;
    }
  }
  ::unsetenv("Mcp_Api_Key");
  ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
}

// A server in the test's own hands: it answers initialize, and tools/list
// with the answer given, "@ID" standing for the request's id.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::string tools_answer) : tools_answer_(std::move(tools_answer)) {}
  std::string_view Kind() const override { return "scripted"; }
  // Keeps the handler that Send delivers answers to, so Start has to come before the first Send.
  // The closed callback is dropped: this transport never reports an end of its own.
  zarvo::base::Status Start(MessageFn on_message, ClosedFn) override {
    on_message_ = std::move(on_message);
    return {};
  }
  zarvo::base::Status Send(std::string message) override {
    // Cuts the id out as text: it begins five characters after the match, the length of the key
    // with its colon, and runs to the next comma. From `"id":7,` that takes "7", which goes back
    // in the answer unchanged.
    const std::size_t at = message.find(R"("id":)");
    if (at == std::string::npos) return {};  // a notification
    const std::string id = message.substr(at + 5, message.find(',', at) - at - 5);
    std::string answer;
    // The method is recognised by its raw text, so this works only while the session writes
    // compact JSON with no space after the colon.
    if (message.find(R"("method":"initialize")") != std::string::npos) {
      answer = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})";
    } else if (message.find(R"("method":"tools/list")") != std::string::npos) {
      answer = tools_answer_;
      // Fills in a copy, so the same template can answer again. The template must contain "@ID":
      // without it `find` gives npos and `replace` throws. Only the first occurrence is replaced.
      answer.replace(answer.find("@ID"), 3, id);
    } else {
      // Any other request is taken but never answered, so a test that made one would wait until
      // its context ends.
      return {};
    }
    // Answers from a separate job, so the session's message handler is not entered from inside its
    // own call to Send. The job holds copies of the handler and the answer and does not touch this
    // transport.
    wc::Go([fn = on_message_, answer] { fn(answer); });
    return {};
  }
  // There is no reader or connection to stop, and an answer already handed to a job may still
  // arrive after this.
  void Close() override {}

 private:
  std::string tools_answer_;
  MessageFn on_message_;
};

// The path is relative to the working directory, so the test has to run from the folder that holds
// testdata. A file that cannot be opened gives an empty string, not an error.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// An answer nested past the reader's depth fails its request at once with
// the depth as its reason; one level less is read as usual.
TEST(SessionTest, AnswerNestedTooDeepFailsItsRequestAtOnce) {
  struct Case {
    std::string file;
    std::string error;  // empty: the list is read
  };
  // The two files sit on either side of the limit: 32 levels must still be read, and 33 must be
  // refused.
  const Case cases[] = {
      {"tools_list_depth_32.json", ""},
      {"tools_list_depth_33.json", std::string(kErrNestedTooDeep)},
  };
  for (const Case& c : cases) {
    const std::string answer = ReadTestdata(c.file);
    // Catches a file that was not read as well as one without the placeholder, before
    // ScriptedTransport tries to replace it.
    ASSERT_NE(answer.find("@ID"), std::string::npos) << c.file;
    // The deadline is far beyond an answer that comes at once.
    auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
    auto s = Session::Connect(ctx, std::make_unique<ScriptedTransport>(answer));
    ASSERT_TRUE(s) << c.file << ": " << s.error().Text();
    // Uses the same context as Connect, which is why the cancel comes only after it.
    auto tools = (*s)->ListTools(ctx);
    cancel();
    if (c.error.empty()) {
      ASSERT_TRUE(tools) << c.file << ": " << tools.error().Text();
      ASSERT_EQ(tools->size(), 1u) << c.file;
      EXPECT_EQ((*tools)[0].name, "t") << c.file;
    } else {
      ASSERT_FALSE(tools) << c.file;
      EXPECT_EQ(tools.error().Text(), c.error) << c.file;
    }
  }
}

// The child exits without reading anything, so the initialize request may be written before or
// after it is gone. The exit status has to reach the caller in both orders.
TEST(SessionTest, ServerThatExitsBeforeInitializeFails) {
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
  auto s = Session::Connect(
      ctx, NewStdioTransport({.command = "sh", .args = {"-c", "exit 3"}, .env = ChildEnv({}), .on_stderr = nullptr}));
  cancel();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("exit status 3"), std::string::npos) << s.error().Text();
}

// A send that comes after the server has gone (its output ended and the
// reader closed the input first) says why it went, as one that meets the
// broken pipe does.
TEST(SessionTest, ASendAfterTheServerEndedGivesItsExitStatus) {
  // Drives the transport directly, without a session, so that the send can be placed after the
  // reported end.
  auto transport =
      NewStdioTransport({.command = "sh", .args = {"-c", "exit 3"}, .env = ChildEnv({}), .on_stderr = nullptr});
  // The callback captures a copy of the signal and the test waits on this one, so the test rests
  // on copies sharing one state.
  const wc::Signal ended;
  ASSERT_TRUE(transport->Start([](std::string) {}, [ended](std::optional<zarvo::base::Error>) { ended.Notify(); }));
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(30)));
  auto sent = transport->Send("{}");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("exit status 3"), std::string::npos) << sent.error().Text();
}

// A server that writes a line without end past the limit has its
// connection ended with a clear error, though it keeps running.
TEST(SessionTest, LineOverTheLimitEndsTheConnection) {
  // One byte past the limit: with a limit of 67108864 the child writes 67108865 characters and no
  // newline. It then turns into a long sleep that keeps its output open, so the end has to come
  // from the limit and not from the output closing.
  const std::string over = std::to_string(kMaxMessageBytes + 1);
  auto transport = NewStdioTransport({.command = "sh",
                                      .args = {"-c", "head -c " + over + " /dev/zero | tr '\\0' x; exec sleep 600"},
                                      .env = ChildEnv({}),
                                      .on_stderr = nullptr});
  const wc::Signal ended;
  // Shared with the callback, which therefore does not refer to a local of the test. The callback
  // stores the reason before it notifies, so the reason is in place once the wait below returns.
  auto why = std::make_shared<std::optional<zarvo::base::Error>>();
  ASSERT_TRUE(transport->Start([](std::string) {},
                               [ended, why](std::optional<zarvo::base::Error> err) {
                                 *why = std::move(err);
                                 ended.Notify();
                               }));
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(60)));
  // An end without an error would also set the signal; this tells the two apart and guards the
  // dereference that follows.
  ASSERT_TRUE(why->has_value());
  EXPECT_EQ((*why)->Text(), "stdio: message exceeds 67108864 bytes");
}

// A server resolves a relative path against its working folder: it starts
// in one of its own (its PWD saying so), never this process's, which holds
// the program's data folder, and the folder goes once the server has.
TEST(SessionTest, AServerStartsInAWorkingFolderOfItsOwn) {
  // Lines arrive on the transport's reader job while the test runs on its own thread, hence the
  // mutex. Shared ownership keeps the store alive for the handler even if an assertion ends the
  // test early.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto seen = std::make_shared<Seen>();
  // The child prints its folder twice, first as the shell reports it and then from the PWD
  // variable, so the two can be compared.
  auto transport = NewStdioTransport(
      {.command = "sh", .args = {"-c", "pwd; echo \"$PWD\""}, .env = ChildEnv({}), .on_stderr = nullptr});
  const wc::Signal ended;
  ASSERT_TRUE(transport->Start(
      [seen](std::string line) {
        std::lock_guard lk(seen->mu);
        seen->lines.push_back(std::move(line));
      },
      [ended](std::optional<zarvo::base::Error>) { ended.Notify(); }));
  // The closed callback is taken as the end of the output: the lines are counted only after it, so
  // the transport has to deliver them before it reports the end.
  ASSERT_TRUE(ended.WaitFor(std::chrono::seconds(30)));
  std::vector<std::string> lines;
  {
    std::lock_guard lk(seen->mu);
    lines = seen->lines;
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::filesystem::path folder(lines[0]);
  // The folder must differ from this process's own, lie directly in the system's temporary
  // directory and carry the expected prefix.
  EXPECT_NE(folder, std::filesystem::current_path());
  EXPECT_EQ(folder.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_TRUE(folder.filename().string().starts_with("quillnest-mcp-")) << folder;
  EXPECT_EQ(lines[1], lines[0]);
  // The folder is looked for only after the transport is destroyed, and it need not be gone the
  // moment that returns. The loop polls up to 3000 times, 10 ms apart, so about 30 seconds, and
  // stops as soon as it is gone.
  transport.reset();
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !std::filesystem::exists(folder);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << folder;
}

// The context has no deadline, so the failure has to come from starting the program; a start that
// went unreported would leave the test waiting.
TEST(SessionTest, ProgramThatCannotStartFails) {
  auto s = Session::Connect(
      wc::Background(),
      NewStdioTransport({.command = "/nonexistent/mcp-server", .args = {}, .env = {}, .on_stderr = nullptr}));
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace quillnest::mcp

namespace quillnest::mcp {
namespace {

// server-everything's streamable HTTP transport on loopback.
class EverythingHTTP : public ::testing::Test {
 protected:
  // One server serves the whole suite. When it cannot start, the failure is recorded here once and
  // `server_` stays null.
  static void SetUpTestSuite() {
    auto s =
        persist::testing::ServerProcess::Start({.name = "server-everything", .argv = testing::EverythingHTTPArgv()});
    if (!s) {
      ADD_FAILURE() << "cannot start server-everything over HTTP (run scripts/setup.sh): " << s.error().Text();
      return;
    }
    // Takes the process out of its unique_ptr, so TearDownTestSuite has to delete it; deleting
    // null after a failed start does nothing.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Skips because the failed start is already recorded for the suite. It also keeps the test
  // bodies, and URL with them, from dereferencing a null `server_`.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no server";
  }
  static std::string URL() { return "http://" + server_->address() + "/mcp"; }
  static persist::testing::ServerProcess* server_;
};
persist::testing::ServerProcess* EverythingHTTP::server_ = nullptr;

// A single context covers the handshake and each call, so it is cancelled only after the session
// is closed.
TEST_F(EverythingHTTP, ListsAndCallsTools) {
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
  auto s = Session::Connect(ctx, NewHTTPTransport({.url = URL(), .headers = {{"x-test", "1"}}, .proxy = ""}));
  ASSERT_TRUE(s) << s.error().Text();
  auto tools = (*s)->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Text();
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const ToolInfo& t) { return t.name == "get-tiny-image"; }));
  auto img = (*s)->CallTool(ctx, "get-tiny-image", "");
  ASSERT_TRUE(img) << img.error().Text();
  auto image = std::find_if(img->content.begin(), img->content.end(), [](auto& c) { return c.Type == "image"; });
  ASSERT_NE(image, img->content.end());
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_TRUE(image->Data.starts_with("iVBORw0KGgo"));
  (*s)->Close();
  cancel();
}

// For an open session a 404 can mean that the server lost it and a new one is to be made. Here no
// session exists yet, so the status has to come back as Connect's error.
TEST_F(EverythingHTTP, WrongPathFailsInitialize) {
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
  auto s = Session::Connect(
      ctx, NewHTTPTransport({.url = "http://" + server_->address() + "/nothing", .headers = {}, .proxy = ""}));
  cancel();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("http status 404"), std::string::npos) << s.error().Text();
}

// A server of its own for one test; null, with the failure recorded, when
// it does not start.
std::unique_ptr<persist::testing::ServerProcess> StartServer(const std::string& name, std::vector<std::string> argv) {
  auto s = persist::testing::ServerProcess::Start({.name = name, .argv = std::move(argv)});
  if (!s) {
    ADD_FAILURE() << "cannot start " << name << " (run scripts/setup.sh): " << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

std::string URLOf(const persist::testing::ServerProcess& s) { return "http://" + s.address() + "/mcp"; }

// A file that cannot be opened gives an empty list, which the callers' checks on the log then
// report.
std::vector<std::string> LinesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

wc::ContextPtr Within30s() {
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), std::chrono::seconds(30));
  (void)cancel;  // ends at its deadline
  return ctx;
}

// The server takes the handshake's end before the first request, and its
// own stream is open by then, even when it is slow to take notifications.
TEST(HTTPSessionTest, HandshakeEndsBeforeTheFirstRequestWithTheServersStreamOpen) {
  // Declared before the server, so it is destroyed after it: the folder is still there while the
  // server writes its log.
  persist::testing::TempDir dir;
  const std::string log = dir / "requests.log";
  // The delay gives a request sent too early the chance to overtake the notification, which would
  // then show in the order of the log.
  auto server = StartServer(
      "scripted", testing::OnPort(testing::ScriptedHTTPCommand({"--log", log, "--slow-notifications", "300"})));
  ASSERT_TRUE(server);
  auto s = Session::Connect(Within30s(), NewHTTPTransport({.url = URLOf(*server), .headers = {}, .proxy = ""}));
  ASSERT_TRUE(s) << s.error().Text();
  auto tools = (*s)->ListTools(Within30s());
  ASSERT_TRUE(tools) << tools.error().Text();
  (*s)->Close();
  const std::vector<std::string> got = LinesOf(log);
  // Makes sure the four entries compared below exist. There may be more, since closing the session
  // can add its own, so only the first four are compared.
  ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"POST initialize", "GET", "POST notifications/initialized", "POST tools/list"}));
}

// A call whose event stream the server closes before the answer gets the
// answer by resuming the stream from its last event.
TEST(HTTPSessionTest, StreamClosedBeforeTheAnswerIsResumed) {
  persist::testing::TempDir dir;
  const std::string log = dir / "requests.log";
  auto server = StartServer("scripted", testing::OnPort(testing::ScriptedHTTPCommand({"--log", log})));
  ASSERT_TRUE(server);
  auto s = Session::Connect(Within30s(), NewHTTPTransport({.url = URLOf(*server), .headers = {}, .proxy = ""}));
  ASSERT_TRUE(s) << s.error().Text();
  auto r = (*s)->CallTool(Within30s(), "resumable", "");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].Text, "resumed");
  const std::vector<std::string> got = LinesOf(log);
  // The answer alone does not show how it came; this entry does. The words after "GET" set a
  // resumed stream apart from the plain "GET" that opens the server's own stream.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& l) { return l.starts_with("GET after "); }))
      << ::testing::PrintToString(got);
}

// An event whose data line passes the limit ends the connection with a
// clear error, and the call fails with it at once.
TEST(HTTPSessionTest, EventLineOverTheLimitEndsTheConnection) {
  auto server = StartServer("scripted", testing::OnPort(testing::ScriptedHTTPCommand()));
  ASSERT_TRUE(server);
  auto s = Session::Connect(Within30s(), NewHTTPTransport({.url = URLOf(*server), .headers = {}, .proxy = ""}));
  ASSERT_TRUE(s) << s.error().Text();
  auto r = (*s)->CallTool(Within30s(), "huge", "");
  ASSERT_FALSE(r);
  // The limit is the same as over the standard streams; only the prefix names the other transport.
  EXPECT_EQ(r.error().Text(), "http: message exceeds 67108864 bytes");
  // The call is failed first; the session ends right after, on the
  // reader's own thread.
  EXPECT_TRUE((*s)->Done().WaitFor(std::chrono::seconds(10)));
}

// After the server restarts mid-session (it knows the session no more:
// 404 from the scripted one, 400 naming the session from server-everything)
// the next call succeeds under a new session, and the owner hears of the
// renewal both ways.
TEST(HTTPSessionTest, NextCallAfterTheServerRestartsSucceeds) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string tool, arguments, want;
  };
  // The wanted texts differ because the scripted server returns the message bare while
  // server-everything puts "Echo: " before it.
  const Case cases[] = {
      {"scripted", testing::ScriptedHTTPCommand(), "echo", R"({"message":"again"})", "again"},
      {"server-everything", testing::EverythingHTTPCommand(), "echo", R"({"message":"again"})", "Echo: again"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(c.name, testing::Restartable(c.command));
    ASSERT_TRUE(server) << c.name;
    // Both are shared with the callback, which runs on the reader job and so must not refer to
    // locals of this loop.
    auto renewals = std::make_shared<std::vector<bool>>();
    auto mu = std::make_shared<std::mutex>();
    auto s = Session::Connect(Within30s(), NewHTTPTransport({.url = URLOf(*server), .headers = {}, .proxy = ""}),
                              SessionOptions{.on_tools_changed = nullptr,
                                             .on_renewal =
                                                 [renewals, mu](bool renewed) {
                                                   std::lock_guard lk(*mu);
                                                   renewals->push_back(renewed);
                                                 },
                                             .on_reach_changed = nullptr});
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    // Proves the session works before the restart, so a failure after it can be laid to the
    // renewal.
    auto before = (*s)->CallTool(Within30s(), c.tool, c.arguments);
    ASSERT_TRUE(before) << c.name << ": " << before.error().Text();
    ASSERT_TRUE(testing::RestartServer(server->dir())) << c.name << ": " << server->Log();
    // Made on the same session object with no reconnecting by the caller: the refused request is
    // sent again under the new session, and the caller sees only its answer.
    auto after = (*s)->CallTool(Within30s(), c.tool, c.arguments);
    ASSERT_TRUE(after) << c.name << ": " << after.error().Text();
    ASSERT_FALSE(after->content.empty()) << c.name;
    EXPECT_EQ(after->content[0].Text, c.want) << c.name;
    // A renewal must not look like an end to the owner, so the signal has to be still unset.
    EXPECT_FALSE((*s)->Done().IsSet()) << c.name;
    std::lock_guard lk(*mu);
    // Exactly one renewal: a second would leave four entries. The list is read without waiting, so
    // the session has to report true before the call that needed the renewal returns.
    EXPECT_EQ(*renewals, (std::vector<bool>{false, true})) << c.name;
    (*s)->Close();
  }
}

// The first letter and each letter after a hyphen become upper case and the rest lower case. The
// inputs cover raising, lowering and a mix: "mcp-session-ID" has both its "m" raised and its final
// "D" lowered.
TEST(CanonicalHeaderNameTest, Cases) {
  EXPECT_EQ(CanonicalHeaderName("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderName("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(CanonicalHeaderName("mcp-session-ID"), "Mcp-Session-Id");
}

}  // namespace
}  // namespace quillnest::mcp
