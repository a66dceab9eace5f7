// MCP and app tool calls against a stand-in for the routing's call
// function, which records what it was sent and answers as the service
// would.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/tools/app_tool_call.h"
#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/tools/mcp_tool_call.h"
#include "pkg/actor/agent/tools/outside_content.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;

// Carries a service name and nothing else. Invoke fails whatever it is given, so a successful
// result in these tests can only have come through the ToolCaller handed to the code, not from a
// direct call on the reference.
class StubRef final : public wendrel::actor::Ref {
 public:
  explicit StubRef(std::string service) : service_(std::move(service)) {}
  wendrel::id::ActorID ID() const override { return {}; }
  zarvo::base::Result<wendrel::actor::CallPtr> Invoke(const wendrel::concurrency::ContextPtr&, std::string_view,
                                                      const zs::Any&,
                                                      const std::vector<wendrel::message::Headers>&) const override {
    return zarvo::base::Fail(zarvo::base::Error("stub"));
  }
  std::optional<std::string> Service() const override { return service_; }

 private:
  std::string service_;
};

// Records each call and answers with `answer`.
struct FakeService {
  ToolCallReply answer;
  std::vector<std::string> callables;
  std::vector<std::string> inputs;
  // The returned function holds a pointer to this object, which must therefore outlive it. It
  // reads `answer` at the moment of the call, so a test may take one caller and change the answer
  // between calls. The recorded vectors grow until a test clears them, and they hold copies
  // because the arguments are mere views.
  ToolCaller Caller() {
    return [this](const Ctx&, const wendrel::actor::RefPtr&, std::string_view callable, std::string_view input) {
      callables.emplace_back(callable);
      inputs.emplace_back(input);
      return answer;
    };
  }
};

// `llm_name` is kept apart from the callable id because error texts and the outside-content mark
// quote the former, while routing goes by the latter.
PendingToolCall Call(std::string callable, std::string input, std::string llm_name = "the_tool") {
  PendingToolCall c;
  c.ID = "tu1";
  c.CallableID = std::move(callable);
  c.LLMName = std::move(llm_name);
  c.Input = std::move(input);
  return c;
}

// An image item carries base64 text in `data` and leaves `text` empty; a text item does the
// reverse.
domain::McpToolContent Item(std::string type, std::string text, std::string data = "", std::string mime = "") {
  domain::McpToolContent c;
  c.Type = std::move(type);
  c.Text = std::move(text);
  c.Data = std::move(data);
  c.MimeType = std::move(mime);
  return c;
}

// Holds an environment variable at a value, or unset when the value is null, until the scope ends.
// The destructor removes the variable and does not put back an earlier value. The name is kept as
// a pointer, so it must outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      // The last argument makes the new value replace one already present in the environment.
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The server ends at the first dot after the prefix and the rest is the tool, dots included:
// "mcp.files.fs.read" gives "files" and "fs.read". An id with no tool part, or whose first part is
// not exactly "mcp", gives no value.
TEST(ParseMCPToolCallableTest, SplitsServerAndDottedTool) {
  struct Case {
    std::string id;
    bool ok;
    std::string server, tool;
  } cases[] = {
      {"mcp.files.read", true, "files", "read"},
      {"mcp.files.fs.read", true, "files", "fs.read"},
      {"mcp.files", false, "", ""},
      {"mcpx.files.read", false, "", ""},
      {"app.files.read", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto got = ParseMCPToolCallable(c.id);
    // A fatal assertion, because the lines below dereference the result and must not be reached
    // when a value was expected but is absent.
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    if (!c.ok) continue;
    EXPECT_EQ(got->server, c.server) << c.id;
    EXPECT_EQ(got->tool, c.tool) << c.id;
  }
}

class McpCallTest : public ::testing::Test {
 protected:
  // Parses the target from the call's own id and dereferences it unchecked, so a test must pass a
  // well-formed "mcp.server.tool" id. Leaving out the service gives an empty reference map, which
  // is how an unavailable service is simulated.
  RoutedToolResult Run(const PendingToolCall& call, bool with_service = true) {
    ServiceRefs refs;
    if (with_service) refs.emplace("mcp", std::make_shared<StubRef>("mcp"));
    const ToolExecutedHook on_executed = [this](const Ctx&, std::string_view callable, std::string_view) {
      executed.emplace_back(callable);
    };
    const auto target = ParseMCPToolCallable(call.CallableID);
    return RunMCPToolCall(ctx, refs, service.Caller(), on_executed, *target, call);
  }
  // Wraps the response as a typed record, so it is read back directly and not through JSON. Tests
  // that want the JSON path build the bytes themselves.
  static zs::Any Reply(domain::McpCallToolResp resp) { return zs::Any(std::move(resp)); }

  // GoogleTest builds a new fixture for each test, so the recorded calls and hook entries start
  // empty in every one.
  Ctx ctx = std::make_shared<testing::AgentContext>();
  FakeService service;
  std::vector<std::string> executed;
};

// Blank input and a JSON null both go out as an empty arguments object, so the service is not sent
// a null. In the last case the members come out in key order, "n" before "path", although the
// input had them the other way round.
TEST_F(McpCallTest, SendsServerToolAndArguments) {
  struct Case {
    std::string input;
    std::string sent;
  } cases[] = {
      {"  \n ", R"({"Id":"files","Tool":"fs.read","Arguments":{}})"},
      {"null", R"({"Id":"files","Tool":"fs.read","Arguments":{}})"},
      {R"({"path":"a.txt","n":2})", R"({"Id":"files","Tool":"fs.read","Arguments":{"n":2,"path":"a.txt"}})"},
  };
  for (const Case& c : cases) {
    // Emptied so that the size check below counts this case's call alone.
    service.inputs.clear();
    // With no reply value there are no content blocks to read, so the result falls back to the
    // call's own text, "ok".
    service.answer = {"ok", false, {}};
    const RoutedToolResult r = Run(Call("mcp.files.fs.read", c.input));
    ASSERT_EQ(service.inputs.size(), 1u);
    EXPECT_EQ(service.callables[0], "mcp.call_tool");
    EXPECT_EQ(service.inputs[0], c.sent) << c.input;
    EXPECT_EQ(r.out, "ok");
    EXPECT_FALSE(r.is_error);
    // The meta is set once a call has been made, even though this reply carries no image and so no
    // observation.
    EXPECT_EQ(r.observation_meta, "mcp_image");
  }
}

// A missing service and arguments that are not a JSON object are both caught before anything is
// sent: neither the caller nor the hook runs, and the meta stays empty. The messages quote the
// name the model used, "files_read", not the callable id.
TEST_F(McpCallTest, EarlyFailuresAreErrorResultsWithoutACall) {
  const RoutedToolResult missing = Run(Call("mcp.files.read", "{}", "files_read"), /*with_service=*/false);
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.out, R"(mcp service not available for "files_read")");
  EXPECT_EQ(missing.observation_meta, "");
  const RoutedToolResult bad = Run(Call("mcp.files.read", "[1]", "files_read"));
  EXPECT_TRUE(bad.is_error);
  // What follows the prefix is the parser's own wording, so the comparison stops at the prefix.
  EXPECT_TRUE(bad.out.starts_with(R"(MCP tool "files_read": invalid arguments JSON: )")) << bad.out;
  EXPECT_TRUE(service.inputs.empty());
  EXPECT_TRUE(executed.empty());
}

TEST_F(McpCallTest, TextAndImageGiveAttachedLineAndObservation) {
  // Null removes the variable, which tests the default: images are shown when nothing is
  // configured.
  ScopedEnv env("QUILLNEST_MCP_IMAGE_OBSERVATION", nullptr);
  // The hex escape stops at the P, so this is one byte followed by the nine of "PNG-bytes". Those
  // 10 bytes become 16 base64 characters; the tool result states the second number and the
  // observation the first.
  const std::string png = zarvo::base::Base64Encode("\x89PNG-bytes");
  domain::McpCallToolResp resp;
  resp.Content = {Item("text", "done"), Item("image", "", png, "image/png")};
  service.answer = {"rendered", false, Reply(resp)};
  const RoutedToolResult r = Run(Call("mcp.files.shot", ""));
  // The blocks are joined by a newline and replace the call's text "rendered", which does not
  // appear once the reply has content.
  EXPECT_EQ(r.out, "done\n[image content block: type=image/png, " + std::to_string(png.size()) +
                       " base64 chars, attached in the following message]");
  ASSERT_TRUE(r.observation.has_value());
  EXPECT_EQ(r.observation->Role, "user");
  ASSERT_EQ(r.observation->Content.size(), 2u);
  // The caption is wrapped as outside content under the tool's model-facing name, so the model is
  // told where the image came from. The picture itself follows as the second part.
  EXPECT_EQ(r.observation->Content[0].Text, MarkOutsideContent("the_tool", "[mcp tool image: image/png, 10 bytes]"));
  EXPECT_EQ(r.observation->Content[1].Type, "image");
  EXPECT_EQ(r.observation->Content[1].ImageURL, "data:image/png;base64," + png);
  EXPECT_EQ(executed, std::vector<std::string>{"mcp.files.shot"});
}

TEST_F(McpCallTest, ImagesThatAreNotShownAreDescribed) {
  const std::string small = zarvo::base::Base64Encode("abc");
  // This is 5242880 bytes, or 6990508 base64 characters, large enough that the image is described
  // but not attached.
  const std::string big = zarvo::base::Base64Encode(std::string(5 * 1024 * 1024, 'x'));
  // The switch is read without regard to case or surrounding spaces, so " Off " and "FALSE" both
  // turn images off. A missing type is called "unknown" in the text but sent as image/png in the
  // observation. Data that is not base64 is still described by its length, 11 characters here, and
  // is not attached.
  struct Case {
    const char* env;
    std::string data;
    std::string mime;
    bool shown;
    std::string line;
    std::string observed_mime;
  } cases[] = {
      {" Off ", small, "image/jpeg", false, "[image content block: type=image/jpeg, 4 base64 chars]", ""},
      {"FALSE", small, "image/jpeg", false, "[image content block: type=image/jpeg, 4 base64 chars]", ""},
      {"yes", small, "", true, "[image content block: type=unknown, 4 base64 chars, attached in the following message]",
       "image/png"},
      {nullptr, big, "image/png", false,
       "[image content block: type=image/png, " + std::to_string(big.size()) + " base64 chars]", ""},
      {nullptr, "!!notbase64", "image/png", false, "[image content block: type=image/png, 11 base64 chars]", ""},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that one case's setting is removed before the next case begins.
    ScopedEnv env("QUILLNEST_MCP_IMAGE_OBSERVATION", c.env);
    domain::McpCallToolResp resp;
    resp.Content = {Item("image", "", c.data, c.mime)};
    service.answer = {"rendered", false, Reply(resp)};
    const RoutedToolResult r = Run(Call("mcp.files.shot", ""));
    EXPECT_EQ(r.out, c.line) << (c.env ? c.env : "unset");
    ASSERT_EQ(r.observation.has_value(), c.shown) << (c.env ? c.env : "unset");
    if (c.shown) {
      EXPECT_EQ(r.observation->Content[1].MimeType, c.observed_mime);
    }
  }
}

// Covers the two sources of an error: the flag inside the tool's response, which counts even when
// the call itself succeeded, and a call that failed outright. An image in a failed response is
// described but not attached, although the same small image would otherwise be shown.
TEST_F(McpCallTest, KeepsTheToolsErrorFlag) {
  domain::McpCallToolResp boom;
  boom.IsError = true;
  boom.Content = {Item("text", "boom"), Item("image", "", zarvo::base::Base64Encode("abc"), "image/png")};
  service.answer = {"rendered boom", false, Reply(boom)};
  RoutedToolResult r = Run(Call("mcp.files.x", ""));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.out, "boom\n[image content block: type=image/png, 4 base64 chars]");
  EXPECT_FALSE(r.observation.has_value());

  domain::McpCallToolResp empty;
  empty.IsError = true;
  // Sent as JSON bytes to take the decoding path. The flag must survive it, and with no content
  // blocks the text falls back to the call's.
  service.answer = {"rendered empty", false, zs::Any(zs::Bytes(*zarvo::transport::MarshalJSON(empty)))};
  r = Run(Call("mcp.files.x", ""));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.out, "rendered empty");

  service.answer = {"mcp.call_tool: timed out", true, {}};
  r = Run(Call("mcp.files.x", ""));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.out, "mcp.call_tool: timed out");
  // The hook is told of successes, and none of the three calls above was one.
  EXPECT_TRUE(executed.empty());
}

// A known app wins over the split at the first dot, and the longer of two matching apps wins in
// whichever order they are listed. A known app must still leave a callable behind it:
// "app.team.notes" with "team.notes" known leaves none, so it is read as app "team" and callable
// "notes".
TEST(ParseAppToolCallableTest, LongestKnownAppWins) {
  struct Case {
    std::string id;
    std::vector<std::string> known;
    bool ok;
    std::string app, callable;
  } cases[] = {
      {"app.team.notes.add", {"team.notes"}, true, "team.notes", "add"},
      {"app.team.notes.add", {}, true, "team", "notes.add"},
      {"app.team.notes.add", {"team", "team.notes"}, true, "team.notes", "add"},
      {"app.team.notes.add", {"team.notes", "team"}, true, "team.notes", "add"},
      {"app.team.notes", {"team.notes"}, true, "team", "notes"},
      {"app.notes", {}, false, "", ""},
      {"apps.notes.add", {}, false, "", ""},
  };
  for (const Case& c : cases) {
    const auto got = ParseAppToolCallable(c.id, c.known);
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    if (!c.ok) continue;
    EXPECT_EQ(got->app, c.app) << c.id;
    EXPECT_EQ(got->callable, c.callable) << c.id;
  }
}

TEST(RunAppToolCallTest, InvokesThroughTheAppManager) {
  Ctx ctx = std::make_shared<testing::AgentContext>();
  FakeService service;
  std::vector<std::string> executed;
  const ToolExecutedHook on_executed = [&](const Ctx&, std::string_view callable, std::string_view) {
    executed.emplace_back(callable);
  };
  ServiceRefs refs{{"appmanager", std::make_shared<StubRef>("appmanager")}};
  const PendingToolCall call = Call("app.team.notes.add", R"({"text":"hi"})", "team_notes_add");
  // Given already split, with a dotted app name, so the test does not depend on how callable ids
  // are parsed.
  const AppCallable target{"team.notes", "add"};

  domain::AppManagerInvokeResp answer;
  answer.Payload = zs::Bytes(R"({"id":7})");
  service.answer = {"rendered", false, zs::Any(answer)};
  RoutedToolResult r = RunAppToolCall(ctx, refs, service.Caller(), on_executed, "agent-1", "ws-1", target, call);
  EXPECT_EQ(service.callables.back(), "appmanager.invoke");
  // The payload is a bytes field, which JSON carries as base64, so the tool's arguments do not
  // appear as nested JSON. The role and project are sent as empty strings, not left out.
  EXPECT_EQ(service.inputs.back(), R"({"Id":"team.notes","Callable":"add","Payload":")" +
                                       zarvo::base::Base64Encode(R"({"text":"hi"})") +
                                       R"(","AgentId":"agent-1","Role":"","ProjectId":"","WorkspaceId":"ws-1"})");
  EXPECT_EQ(r.out, R"({"id":7})");
  EXPECT_FALSE(r.is_error);

  // An empty payload leaves the call function's text.
  service.answer = {"rendered", false, zs::Any(zs::Bytes(R"({"Payload":""})"))};
  r = RunAppToolCall(ctx, refs, service.Caller(), on_executed, "agent-1", "ws-1", target, call);
  EXPECT_EQ(r.out, "rendered");

  service.answer = {"appmanager.invoke: app down", true, {}};
  r = RunAppToolCall(ctx, refs, service.Caller(), on_executed, "agent-1", "ws-1", target, call);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.out, "appmanager.invoke: app down");
  // The two successful calls are counted and the failed one is not.
  EXPECT_EQ(executed.size(), 2u);

  // An empty reference map stops the call before the caller is reached, and the message again
  // quotes the model-facing name.
  r = RunAppToolCall(ctx, {}, service.Caller(), on_executed, "agent-1", "ws-1", target, call);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.out, R"(appmanager service not available for "team_notes_add")");
}

// A direct call of the app manager takes the effect of the app tool it names, so an irreversible
// tool cannot pass as merely mutating. A target missing from the index, one differing in case
// ("List"), and input that is not an object give "mutating". For another callable the input is not
// consulted: project.read stays "none" though its input names "wipe".
TEST(DirectAppInvokeEffectTest, JudgedAsTheTargetedAppTool) {
  domain::ToolSpec read;
  read.Name = "app-notes-list";
  read.CallableID = "app.notes.list";
  read.EffectKind = "none";
  domain::ToolSpec wipe;
  wipe.Name = "app-notes-wipe";
  wipe.CallableID = "app.notes.wipe";
  wipe.EffectKind = "irreversible";
  const ToolIndex index = BuildToolIndex({read, wipe});
  struct Case {
    std::string callable, input, want;
  } cases[] = {
      {"appmanager.invoke", R"({"Id":"notes","Callable":"wipe"})", "irreversible"},
      {"appmanager.invoke_stream", R"({"Id":"notes","Callable":"wipe"})", "irreversible"},
      {"appmanager.invoke", R"({"Id":"notes","Callable":"list"})", "none"},
      {"appmanager.invoke", R"({"Id":"notes","Callable":"hidden"})", "mutating"},
      {"appmanager.invoke", R"({"Id":"notes","Callable":"List"})", "mutating"},
      {"appmanager.invoke", "[1]", "mutating"},
      {"project.read", R"({"Id":"notes","Callable":"wipe"})", "none"},
  };
  for (const Case& c : cases) {
    PendingToolCall call;
    call.CallableID = c.callable;
    call.Input = c.input;
    call.EffectKind = c.callable == "project.read" ? "none" : "mutating";
    EXPECT_EQ(DirectAppInvokeEffect(call, index), c.want) << c.callable << " " << c.input;
  }
}

// An object keeps its exact source text, spacing and key order included. Null or no payload
// becomes an empty object. A string is decoded when it is valid base64 and otherwise taken
// literally, and a number becomes its digits.
TEST(EncodeAppManagerInvokeInputTest, PayloadBecomesBytes) {
  struct Case {
    std::string payload_member;  // the "Payload" member with its comma, or none
    std::string bytes;
  } cases[] = {
      {R"(,"Payload":{"b":1, "a":[2]})", R"({"b":1, "a":[2]})"},
      {R"(,"Payload":null)", "{}"},
      {"", "{}"},
      {R"(,"Payload":")" + zarvo::base::Base64Encode("raw bytes") + "\"", "raw bytes"},
      {R"(,"Payload":"not base64!")", "not base64!"},
      {R"(,"Payload":12)", "12"},
  };
  for (const Case& c : cases) {
    const auto got =
        EncodeAppManagerInvokeInput(R"({"Id":"notes","Callable":"add","Role":"dev")" + c.payload_member + "}");
    ASSERT_TRUE(got.has_value()) << c.payload_member;
    domain::AppManagerInvokeReq req;
    // Reading the request back undoes the base64 of the payload, so the comparison below is of the
    // plain bytes.
    ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*got, req));
    EXPECT_EQ(req.ID, "notes");
    EXPECT_EQ(req.Callable, "add");
    EXPECT_EQ(req.Role, "dev");
    EXPECT_EQ(req.Payload.str(), c.bytes) << c.payload_member;
  }
  EXPECT_FALSE(EncodeAppManagerInvokeInput("[1]").has_value());
}

// A typed record and its JSON bytes give the same list, with the stopped app left out. A reply
// that cannot be read gives no value, which a caller can tell apart from an empty list of running
// apps.
TEST(RunningAppIDsTest, ReadsEveryReplyForm) {
  domain::AppManagerListResp list;
  domain::AppStatus a, b;
  a.ID = "team.notes";
  a.State = "running";
  b.ID = "idle";
  b.State = "stopped";
  list.Items = {a, b};
  const std::string json = *zarvo::transport::MarshalJSON(list);
  EXPECT_EQ(RunningAppIDs(zs::Any(list)), std::vector<std::string>{"team.notes"});
  EXPECT_EQ(RunningAppIDs(zs::Any(zs::Bytes(json))), std::vector<std::string>{"team.notes"});
  EXPECT_FALSE(RunningAppIDs(zs::Any(zs::Bytes("not json"))).has_value());
  EXPECT_FALSE(RunningAppIDs(zs::Any()).has_value());
}

}  // namespace
}  // namespace quillnest::agent::tools
