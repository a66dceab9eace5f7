// Tests of the input injections and the generic call of a tool.
#include "pkg/actor/agent/tool_routing.h"

#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/agent/tool_fixture.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent {
namespace {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;

// Builds a pending call with the fixed ID "tu1". The service stays empty unless given; the
// injection tests that need one pass it explicitly.
PendingToolCall RouteCall(std::string callable, std::string input, std::string service = "") {
  PendingToolCall c;
  c.ID = "tu1";
  c.CallableID = std::move(callable);
  c.Input = std::move(input);
  c.ServiceName = std::move(service);
  return c;
}

TEST(ToolRoutingTest, ShellCallsRunInTheWorktree) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Each input is paired with the text expected after injection. "sub/../pkg//x" is joined to
  // "/wt" and normalized: "sub/.." cancels out and the double slash collapses, giving "/wt/pkg/x".
  // A missing or null Dir becomes the worktree itself, while an absolute path, a number and a
  // non-object input stay as written.
  const Case cases[] = {
      {R"({"Command":"ls","Dir":"sub/../pkg//x"})", R"({"Command":"ls","Dir":"/wt/pkg/x"})"},
      {R"({"Command":"ls"})", R"({"Command":"ls","Dir":"/wt"})"},
      {R"({"Dir":null})", R"({"Dir":"/wt"})"},
      {R"({"Dir":"/abs"})", R"({"Dir":"/abs"})"},
      {R"({"Dir":5})", R"({"Dir":5})"},
      {R"(["ls"])", R"(["ls"])"},
  };
  for (const Case& c : cases) {
    // The same input also goes in under a callable that is not a shell, which must come back byte
    // for byte.
    std::vector<PendingToolCall> calls = {RouteCall("shell.bash", c.input), RouteCall("project.read", c.input)};
    InjectShellDirs(calls, "/wt");
    EXPECT_EQ(calls[0].Input, c.want) << c.input;
    EXPECT_EQ(calls[1].Input, c.input) << c.input;
  }
  // With an empty worktree there is nothing to resolve against, so even an absent Dir is not
  // added.
  std::vector<PendingToolCall> none = {RouteCall("shell.exec", "{}")};
  InjectShellDirs(none, "");
  EXPECT_EQ(none[0].Input, "{}");
}

TEST(ToolRoutingTest, EngineFactsOverwriteTheModels) {
  std::vector<PendingToolCall> calls = {
      RouteCall("workspace.git_status", R"({"ProjectId":""})", "workspace"),
      RouteCall("workspace.git_commit", R"({"ProjectId":"other"})", "workspace"),
      RouteCall("appmanager.invoke", R"({"AgentId":"model-chosen","App":"x"})", "appmanager"),
      RouteCall("workspace.list_agents", "{}", "workspace"),
      RouteCall("project.review_changeset", R"({"CallerAgentId":"me"})", "project"),
      RouteCall("project.read", R"({"AgentId":"x"})", "project"),
  };
  // Both injections run over one vector, so each expected text also shows which calls the other
  // one left alone: git_status gains no caller id, and list_agents gains no project id.
  InjectProjectID(calls, "proj-1");
  InjectCallerAgentID(calls, "agent-1", "ws-1");
  EXPECT_EQ(calls[0].Input, R"({"ProjectId":"proj-1"})");
  EXPECT_EQ(calls[1].Input, R"({"ProjectId":"proj-1"})");
  // The agent id the model chose is replaced, and WorkspaceId is added although the input had
  // none.
  EXPECT_EQ(calls[2].Input, R"({"AgentId":"agent-1","App":"x","WorkspaceId":"ws-1"})");
  EXPECT_EQ(calls[3].Input, R"({"CallerAgentId":"agent-1"})");
  EXPECT_EQ(calls[4].Input, R"({"CallerAgentId":"agent-1"})");
  EXPECT_EQ(calls[5].Input, R"({"AgentId":"x"})");
  // InjectField on its own only fills a gap: null is replaced but "set" survives, unlike ProjectId
  // above, where "other" is overwritten.
  EXPECT_EQ(InjectField(R"({"A":null})", "A", "v"), R"({"A":"v"})");
  EXPECT_EQ(InjectField(R"({"A":"set"})", "A", "v"), R"({"A":"set"})");
}

TEST(ToolRoutingTest, ForkChildrenGetTheirParentLinks) {
  const ForkContext fork{"t1-tool-003", "t1", "tu9", "reviewer", "ship the feature"};
  // The comparison is exact, so it also pins the sorted key order. ReviewText doubles as the
  // Prompt because none was given, and the number 2 is dropped from PlanEvidence, which keeps only
  // strings.
  EXPECT_EQ(InjectForkChildContext(R"({"Description":"check","ReviewText":"look at x","PlanEvidence":["a",2,"b"]})",
                                   fork),
            R"({"AgentKind":"reviewer","Description":"check","ParentStepId":"t1-tool-003","ParentTurnId":"t1",)"
            R"("PlanEvidence":["a","b"],"Prompt":"look at x","ReviewText":"look at x","ToolUseId":"tu9"})");
  // With neither Prompt nor ReviewText, the last field of the fork context becomes the Prompt.
  EXPECT_NE(InjectForkChildContext(R"({"Description":"d"})", fork).find(R"("Prompt":"ship the feature")"),
            std::string::npos);

  ForkContext coder = fork;
  coder.kind = "coder";
  // 80 characters exceed the 60 that a derived description keeps, so the blank Description becomes
  // 60 of them plus "...". PlanEvidence, kept for the reviewer above, is removed for the coder.
  const std::string prompt(80, 'p');
  const std::string out = InjectForkChildContext(R"({"Description":"  ","Prompt":")" + prompt + R"(","PlanEvidence":["x"]})", coder);
  EXPECT_NE(out.find(R"("Description":")" + std::string(60, 'p') + R"(...")"), std::string::npos);
  EXPECT_EQ(out.find("PlanEvidence"), std::string::npos);

  // Input that does not parse is edited as text: the links are spliced in right after the first
  // "{", and everything around them, broken part included, is preserved.
  EXPECT_EQ(InjectForkChildContext(R"(x{"Prompt": broken)", coder),
            R"(x{"AgentKind":"coder","ParentStepId":"t1-tool-003","ParentTurnId":"t1","ToolUseId":"tu9","Prompt": broken)");
  // Without any brace to splice after, a fresh object is built with a fixed description and an
  // empty Prompt; the fork's own prompt is not used here.
  EXPECT_EQ(InjectForkChildContext("nothing", coder),
            R"({"AgentKind":"coder","ParentStepId":"t1-tool-003","ParentTurnId":"t1","ToolUseId":"tu9",)"
            R"("Description":"spawn_by_type","Prompt":""})");
  EXPECT_EQ(ForkDescriptionFallback("coder", "  "), "coder");
}

TEST(ToolRoutingTest, TimeLimitsByKind) {
  EXPECT_EQ(CallTimeout("image_generate"), std::chrono::seconds(600));
  EXPECT_EQ(CallTimeout("video_generate"), std::chrono::seconds(600));
  EXPECT_EQ(CallTimeout("appmanager.invoke"), std::chrono::seconds(900));
  EXPECT_EQ(CallTimeout("project.write"), std::chrono::seconds(300));
}

TEST(ToolRoutingTest, CallsTheActorAndReadsItsReply) {
  // The fake answers by call id: one error, one plain string, and a map for any other id.
  auto actors = std::make_shared<testing::FakeActors>([](const testing::SeenCall& c) -> zb::Result<zs::Any> {
    if (c.call_id == "project.fail") return zb::Fail(zb::Error("project.fail: boom"));
    if (c.call_id == "project.text") return zs::Any(std::string("plain"));
    return zs::Any(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  });
  auto ref = std::make_shared<testing::NamedRef>("project");
  wendrel::concurrency::testing::FakeClock clock;
  ToolCallReply ok = CallTool(nullptr, actors, ref, "project.map", R"({"x":1})", clock);
  EXPECT_FALSE(ok.is_error);
  // The reply is encoded with its keys in order, although the fake lists "b" first.
  EXPECT_EQ(ok.text, R"({"a":1,"b":2})");
  // A string reply is returned as its bare text, without JSON quotes.
  EXPECT_EQ(CallTool(nullptr, actors, ref, "project.text", "{}", clock).text, "plain");
  ToolCallReply failed = CallTool(nullptr, actors, ref, "project.fail", "{}", clock);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "project.fail: boom");
  // ASSERT stops the test here on a mismatch, so the index below cannot run past the recorded
  // calls.
  ASSERT_EQ(actors->Calls().size(), 3u);
  EXPECT_EQ(actors->Calls()[0].payload, R"({"x":1})");

  // Empty input is rejected as malformed and is not treated as "{}".
  ToolCallReply empty = CallTool(nullptr, actors, ref, "project.write", "", clock);
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(empty.text, "malformed JSON input: ");
  // The echoed input is cut to 200 characters plus "...", so a huge bad input cannot flood the
  // error text.
  EXPECT_EQ(CallTool(nullptr, actors, ref, "project.write", std::string(300, '{'), clock).text,
            "malformed JSON input: " + std::string(200, '{') + "...");
  EXPECT_EQ(CallTool(nullptr, nullptr, ref, "project.write", "{}", clock).text, "planner not available");
  // The count is still three: the malformed calls failed before reaching the actor.
  EXPECT_EQ(actors->Calls().size(), 3u);
}

TEST(ToolRoutingTest, TurnAssessmentIsCheckedAndStored) {
  // The decision is trimmed before it is checked and stored; a null second argument means no
  // further check is applied.
  AssessOutcome ok = RecordTurnAssessment(R"({"Decision":"  ready_for_review ","Evidence":["e"]})", nullptr);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, "Turn assessment recorded.");
  ASSERT_TRUE(ok.assessment);
  EXPECT_EQ(ok.assessment->Decision, "ready_for_review");
  AssessOutcome refused = RecordTurnAssessment(R"({"Decision":"continue"})", nullptr);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, kErrTurnAssessDecision);
  EXPECT_FALSE(refused.assessment);
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(RecordTurnAssessment("[", nullptr).text.starts_with("invalid turn.assess input: "));
  // "complete_candidate" gets as far as the callback, whose error text then becomes the reply
  // unchanged.
  AssessOutcome vetoed = RecordTurnAssessment(R"({"Decision":"complete_candidate"})", [](std::string_view) {
    return zb::Status(zb::Fail(std::string("goal still open")));
  });
  EXPECT_EQ(vetoed.text, "goal still open");
  EXPECT_TRUE(vetoed.is_error);
}

}  // namespace
}  // namespace quillnest::agent
