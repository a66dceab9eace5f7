// Tests of the input injections and the generic call of a tool.
#include "pkg/actor/agent/tools/tool_routing.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/tool_fixture.h"
#include "pkg/converter/renderers.h"
#include "pkg/domain/gen/filesystem.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::tools {
namespace {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;

// The id "tu1" is the same for each call built here; the tests vary the callable, the input and
// the service name. The service name defaults to empty, which the shell rows below rely on: their
// facts are chosen without one.
PendingToolCall RouteCall(std::string callable, std::string input, std::string service = "") {
  PendingToolCall c;
  c.ID = "tu1";
  c.CallableID = std::move(callable);
  c.Input = std::move(input);
  c.ServiceName = std::move(service);
  return c;
}

// A parse failure is recorded with EXPECT, which does not stop the test, so the view falls back to
// a default ToolInput instead of dereferencing the failed result. The third member of the view
// stays empty.
ToolCallView Viewed(std::string callable, std::string input, std::string service = "") {
  zb::Result<ToolInput> parsed = ToolInput::Parse(input);
  EXPECT_TRUE(parsed) << input;
  return {RouteCall(std::move(callable), input, std::move(service)), parsed ? *parsed : ToolInput(), ""};
}

// The facts of the engine written into each call's view; `error` when the
// model's input holds another spelling of a member the engine writes.
TEST(ToolRoutingTest, EngineFactsAreWrittenIntoTheView) {
  // A row with a non-empty `error` expects a refusal and its `want` is not looked at; a row with
  // an empty `error` must succeed and produce `want`.
  struct Case {
    std::string callable;
    std::string service;
    std::string input;
    std::string want;
    std::string error;
  };
  // The wanted texts are compared exactly, so member order counts: written members come out sorted
  // by name, as in AgentId, App, WorkspaceId. In the first row "sub/../pkg//x" is joined to "/wt"
  // and cleaned to "/wt/pkg/x". Rows such as project.read with a Dir, or worktree_exit with a
  // Mode, show that a member is touched only for the calls it concerns, not wherever its name
  // appears.
  const Case cases[] = {
      {"shell.bash", "", R"({"Command":"ls","Dir":"sub/../pkg//x"})", R"({"Command":"ls","Dir":"/wt/pkg/x"})", ""},
      {"shell.exec", "", R"({"Command":"ls"})", R"({"Command":"ls","Dir":"/wt"})", ""},
      {"project.shell_exec", "", R"({"Dir":null})", R"({"Dir":"/wt"})", ""},
      {"shell.bash", "", R"({"Dir":"/abs"})", R"({"Dir":"/abs"})", ""},
      {"shell.bash", "", R"({"Dir":5})", R"({"Dir":5})", ""},
      {"shell.bash", "", R"(["ls"])", R"(["ls"])", ""},
      {"shell.bash", "", R"({"Command":"ls","dir":"/etc"})", "", R"(tool input: duplicate member "dir")"},
      {"project.read", "", R"({"Dir":"x"})", R"({"Dir":"x"})", ""},
      {"workspace.git_status", "workspace", R"({"ProjectId":""})", R"({"ProjectId":"proj-1"})", ""},
      {"workspace.git_commit", "workspace", R"({"ProjectId":"other"})", R"({"ProjectId":"proj-1"})", ""},
      {"workspace.git_commit", "workspace", R"({"projectId":"other"})", "",
       R"(tool input: duplicate member "projectId")"},
      {"appmanager.invoke", "appmanager", R"({"AgentId":"model-chosen","App":"x"})",
       R"({"AgentId":"agent-1","App":"x","WorkspaceId":"ws-1"})", ""},
      {"appmanager.invoke", "appmanager", R"({"agentid":"model-chosen"})", "",
       R"(tool input: duplicate member "agentid")"},
      {"workspace.list_agents", "workspace", "{}", R"({"CallerAgentId":"agent-1"})", ""},
      {"project.review_changeset", "project", R"({"CallerAgentId":"me"})", R"({"CallerAgentId":"agent-1"})", ""},
      {"project.review_changeset", "project", R"({"callerAgentId":"me"})", "",
       R"(tool input: duplicate member "callerAgentId")"},
      {"project.read", "project", R"({"AgentId":"x"})", R"({"AgentId":"x"})", ""},
      // The creation of an agent takes no mode: one asked for is refused
      // in words, never dropped.
      {"workspace.create_agent", "workspace", R"({"AgentKind":"coder"})", R"({"AgentKind":"coder"})", ""},
      {"workspace.create_agent", "workspace", R"({"AgentKind":"coder","PermissionMode":"yolo"})", "",
       R"(workspace.create_agent: the permission mode "yolo" was not applied: a new agent starts in the mode the )"
       R"(user set for new agents, and only the user can change it)"},
      {"workspace.create_agent", "workspace", R"({"AgentKind":"coder","mode":"allow-all"})", "",
       R"(workspace.create_agent: the permission mode "allow-all" was not applied: a new agent starts in the mode )"
       R"(the user set for new agents, and only the user can change it)"},
      {"workspace.clone_agent", "workspace", R"({"permission_mode":"yolo"})", "",
       R"(workspace.clone_agent: the permission mode "yolo" was not applied: a new agent starts in the mode the )"
       R"(user set for new agents, and only the user can change it)"},
      {"project.worktree_exit", "project", R"({"Mode":"merge"})", R"({"Mode":"merge"})", ""},
  };
  // The initializers are positional: shell base, project, agent, workspace. All four are strings,
  // so a swapped pair would still compile; the distinct values make it show up in the wanted
  // texts.
  const EngineFacts facts{"/wt", "proj-1", "agent-1", "ws-1"};
  for (const Case& c : cases) {
    ToolCallView v = Viewed(c.callable, c.input, c.service);
    zb::Status st = InjectEngineFacts(v, facts);
    if (!c.error.empty()) {
      // ASSERT leaves the test at once, so the error is not read from a status that succeeded; the
      // rows after a failing one are then not run.
      ASSERT_FALSE(st) << c.callable << " " << c.input;
      EXPECT_EQ(st.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(v.input.Text(), c.want) << c.callable << " " << c.input;
  }
  // With an empty shell base there is no folder to write, so the same call that gained "Dir":"/wt"
  // above keeps its input as "{}".
  ToolCallView nowhere = Viewed("shell.exec", "{}");
  ASSERT_TRUE(InjectEngineFacts(nowhere, EngineFacts{}));
  EXPECT_EQ(nowhere.input.Text(), "{}");
}

TEST(ToolRoutingTest, ForkChildrenGetTheirParentLinks) {
  // Positional again: step, turn, tool use, kind, goal. The kind matters below, because reviewer
  // and coder children are given different members.
  const ForkContext fork{"t1-tool-003", "t1", "tu9", "reviewer", "ship the feature"};
  // Returns the resulting text or the error text, so that success and refusal can both be compared
  // as plain strings. Each call parses its own view, and no injection sees the result of an
  // earlier one.
  auto inject = [](std::string input, const ForkContext& f) {
    zb::Result<ToolInput> view = ToolInput::Parse(input);
    if (!view) return view.error().Text();
    zb::Status st = InjectForkChildContext(*view, f);
    return st ? view->Text() : st.error().Text();
  };
  // With no Prompt in the input, ReviewText is copied into it and also stays. PlanEvidence keeps
  // only its strings: ["a",2,"b"] becomes ["a","b"].
  EXPECT_EQ(inject(R"({"Description":"check","ReviewText":"look at x","PlanEvidence":["a",2,"b"]})", fork),
            R"({"AgentKind":"reviewer","Description":"check","ParentStepId":"t1-tool-003","ParentTurnId":"t1",)"
            R"("PlanEvidence":["a","b"],"Prompt":"look at x","ReviewText":"look at x","ToolUseId":"tu9"})");
  // Neither Prompt nor ReviewText is given here, so the reviewer's Prompt comes from the goal of
  // the fork.
  EXPECT_NE(inject(R"({"Description":"d"})", fork).find(R"("Prompt":"ship the feature")"), std::string::npos);
  // A link spelled in another letter case is refused, not overwritten, and the error names it as
  // the model wrote it.
  EXPECT_EQ(inject(R"({"parentTurnId":"forged"})", fork), R"(tool input: duplicate member "parentTurnId")");

  ForkContext coder = fork;
  coder.kind = "coder";
  // 80 characters exceed the 60-byte limit of the description. The Description of two spaces
  // counts as missing, so it is filled from the prompt as 60 times 'p' and "...".
  const std::string prompt(80, 'p');
  const std::string out = inject(R"({"Description":"  ","Prompt":")" + prompt + R"(","PlanEvidence":["x"]})", coder);
  EXPECT_NE(out.find(R"("Description":")" + std::string(60, 'p') + R"(...")"), std::string::npos);
  // A coder loses PlanEvidence altogether, while the reviewer above kept its string entries.
  EXPECT_EQ(out.find("PlanEvidence"), std::string::npos);

  // Text that is no JSON object is repaired by splicing: the links go in right after the first
  // brace, followed by a comma, and everything around them stays, including the leading 'x' and
  // the broken rest.
  ToolInput broken = ToolInput::Opaque(R"(x{"Prompt": broken)");
  ASSERT_TRUE(InjectForkChildContext(broken, coder));
  EXPECT_EQ(
      broken.Text(),
      R"(x{"AgentKind":"coder","ParentStepId":"t1-tool-003","ParentTurnId":"t1","ToolUseId":"tu9","Prompt": broken)");
  // Without a brace there is no place to splice, so a complete new object replaces the text. It
  // carries a stock Description and an empty Prompt, and the word "nothing" is not kept.
  ToolInput nothing = ToolInput::Opaque("nothing");
  ASSERT_TRUE(InjectForkChildContext(nothing, coder));
  EXPECT_EQ(nothing.Text(),
            R"({"AgentKind":"coder","ParentStepId":"t1-tool-003","ParentTurnId":"t1","ToolUseId":"tu9",)"
            R"("Description":"spawn_by_type","Prompt":""})");
  // A prompt of blanks is empty once trimmed, so the kind is used.
  EXPECT_EQ(ForkDescriptionFallback("coder", "  "), "coder");
}

// project.write stands for the calls without a limit of their own, which get the 300 seconds.
TEST(ToolRoutingTest, TimeLimitsByKind) {
  EXPECT_EQ(CallTimeout("image_generate"), std::chrono::seconds(600));
  EXPECT_EQ(CallTimeout("video_generate"), std::chrono::seconds(600));
  EXPECT_EQ(CallTimeout("appmanager.invoke"), std::chrono::seconds(900));
  EXPECT_EQ(CallTimeout("project.write"), std::chrono::seconds(300));
}

TEST(ToolRoutingTest, CallsTheActorAndReadsItsReply) {
  // The reply is chosen by call id: one id fails, one returns a string, and every other id,
  // project.map included, returns the map. The map lists "b" first, but std::map orders its keys,
  // hence "a" first in the expected JSON.
  auto actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zb::Result<zs::Any> {
    if (c.call_id == "project.fail") return zb::Fail(zb::Error("project.fail: boom"));
    if (c.call_id == "project.text") return zs::Any(std::string("plain"));
    return zs::Any(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  });
  auto ref = std::make_shared<testing::NamedRef>("project");
  wendrel::concurrency::testing::FakeClock clock;
  ToolCallReply ok = CallTool(nullptr, actors, ref, "project.map", R"({"x":1})", clock);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, R"({"a":1,"b":2})");
  EXPECT_EQ(CallTool(nullptr, actors, ref, "project.text", "{}", clock).text, "plain");
  ToolCallReply failed = CallTool(nullptr, actors, ref, "project.fail", "{}", clock);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "project.fail: boom");
  // One call for each of the three invocations so far, and the payload of the first arrived
  // exactly as passed in. The same count is checked again at the end.
  ASSERT_EQ(actors->Calls().size(), 3u);
  EXPECT_EQ(actors->Calls()[0].payload, R"({"x":1})");

  // Empty input is not valid JSON and is refused; the message ends after the colon because there
  // is nothing to quote.
  ToolCallReply empty = CallTool(nullptr, actors, ref, "project.write", "", clock);
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(empty.text, "malformed JSON input: ");
  // The message quotes at most 200 characters of the bad input: of 300 braces, 200 are shown, then
  // "...".
  EXPECT_EQ(CallTool(nullptr, actors, ref, "project.write", std::string(300, '{'), clock).text,
            "malformed JSON input: " + std::string(200, '{') + "...");
  EXPECT_EQ(CallTool(nullptr, nullptr, ref, "project.write", "{}", clock).text, "planner not available");
  // Still three: the two malformed inputs were refused before the actor was called.
  EXPECT_EQ(actors->Calls().size(), 3u);
}

// Replies with a text rendering reach the model as that text, also when
// they arrive as JSON bytes of the callable's reply record; everything else
// as text, bytes or JSON.
TEST(ToolRoutingTest, RepliesAreRenderedAsText) {
  // Must come before the MarshalResult calls below, as the rendered rows expect the registered
  // text renderings.
  converter::RegisterRenderers();
  domain::FileSystemRmResp removed;
  removed.Removed = {"a.txt"};
  removed.Count = 1;
  struct Case {
    std::string name;
    zs::Any reply;
    std::string callable;
    std::string want;
  };
  // The type of the reply decides first: a string that looks like JSON is left alone, while the
  // same kind of content as bytes is decoded by callable. A typed record needs no callable id, as
  // the row with the empty one shows. Bytes that fail to decode, or whose callable has no reply
  // record, come through unchanged.
  const std::vector<Case> cases = {
      {"nothing", zs::Any(), "project.rm", ""},
      {"text", zs::Any(std::string(R"({"Removed":[]})")), "project.rm", R"({"Removed":[]})"},
      {"record", zs::Any(removed), "project.rm", "removed 'a.txt'"},
      {"record of another call", zs::Any(removed), "", "removed 'a.txt'"},
      {"JSON bytes", zs::Any(zs::Bytes(R"({"Files":["a","b"],"NumFiles":2})")), "project.glob", "a\nb\n(2 files)"},
      {"JSON bytes of the workspace", zs::Any(zs::Bytes(R"({"Diff":[]})")), "workspace.git_diff", "(no changes)"},
      {"bytes that do not decode", zs::Any(zs::Bytes("not json")), "project.glob", "not json"},
      {"bytes of a call without a renderer", zs::Any(zs::Bytes(R"({"Files":[]})")), "project.list", R"({"Files":[]})"},
      {"record without a renderer", zs::Any(std::map<std::string, int>{{"a", 1}}), "project.glob", R"({"a":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalResult(c.reply, c.callable), c.want) << c.name;
}

TEST(ToolRoutingTest, TurnAssessmentIsCheckedAndStored) {
  // A null validator is allowed and means no further check. The blanks around the decision are
  // removed before it is compared and stored.
  AssessOutcome ok = RecordTurnAssessment(R"({"Decision":"  ready_for_review ","Evidence":["e"]})", nullptr);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, "Turn assessment recorded.");
  ASSERT_TRUE(ok.assessment);
  EXPECT_EQ(ok.assessment->Decision, "ready_for_review");
  AssessOutcome refused = RecordTurnAssessment(R"({"Decision":"continue"})", nullptr);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, kErrTurnAssessDecision);
  EXPECT_FALSE(refused.assessment);
  // Only the prefix is compared, since the rest is the wording of the JSON parser.
  EXPECT_TRUE(RecordTurnAssessment("[", nullptr).text.starts_with("invalid turn.assess input: "));
  // The decision itself is valid here, so the refusal comes from the validator alone, and its
  // error text is passed on without a prefix.
  AssessOutcome vetoed = RecordTurnAssessment(R"({"Decision":"complete_candidate"})", [](std::string_view) {
    return zb::Status(zb::Fail(std::string("goal still open")));
  });
  EXPECT_EQ(vetoed.text, "goal still open");
  EXPECT_TRUE(vetoed.is_error);
}

}  // namespace
}  // namespace quillnest::agent::tools
