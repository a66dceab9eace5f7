// The closing call of a task card: its instruction, the choice of the one
// call of the forced answer and the check of its arguments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/dispatch/forced_io.h"
#include "pkg/protocol/request_layout.h"
#include "pkg/protocol/testing/descriptor_builders.h"

namespace quillnest::agent::dispatch {
namespace {

namespace pt = quillnest::protocol::testing;

// Fixes the wording and the decisions of the closing-call helpers, using plain values and no
// running agent. The contract built here and the calls built by ForcedCall are the shared inputs,
// and every test makes fresh ones, so no state passes between tests. The choice of a call and the
// check of its arguments are driven by case tables, in which an empty error string means success.
// Full messages are compared where the helpers own the whole text, and prefixes where the tail may
// come from the JSON reader or the layout.
ForcedIOContract ForcedContract(std::string description = "") {
  ForcedIOContract c;
  c.card_id = "c";
  c.callable = "project.report_submit";
  c.description = std::move(description);
  c.tool.Name = "project_report_submit";
  c.tool.CallableID = "project.report_submit";
  return c;
}

// The defaults describe a well-formed call with an empty argument object, so a case spells out
// only what it changes. The input text plays no part in choosing a call; the malformed flag alone
// does.
tools::PendingToolCall ForcedCall(std::string name, std::string input = "{}", bool malformed = false) {
  tools::PendingToolCall p;
  p.ID = "tu1";
  p.LLMName = std::move(name);
  p.Input = std::move(input);
  p.MalformedArgs = malformed;
  return p;
}

TEST(ForcedIOTest, InstructionNamesCardToolAndCallable) {
  EXPECT_EQ(ForcedIOInstructionText(ForcedContract()),
            "[Turn-end IO contract] Task card \"c\" requires a final tool call before this turn ends: call tool "
            "\"project_report_submit\" (callable \"project.report_submit\") with arguments that satisfy its schema. "
            "This call is forced; your only job now is to produce the arguments.");
  // Only the ending is compared, since the fixed part is covered above. That comparison also shows
  // that an empty description adds no line.
  EXPECT_TRUE(ForcedIOInstructionText(ForcedContract("the weekly report"))
                  .ends_with("\nContract description: the weekly report"));
}

// The accepted names cover each form of "project.report_submit": tool name, dotted, upper case and
// last segment. "report" shows that a piece of a segment is not enough.
TEST(ForcedIOTest, ChoosesExactlyOneMatchingCall) {
  struct Case {
    std::vector<tools::PendingToolCall> calls;
    std::string error;  // empty: chosen
  } cases[] = {
      {{}, "forced dispatch produced no tool call (provider ignored forced ToolChoice)"},
      {{ForcedCall("project_report_submit"), ForcedCall("project_report_submit")},
       "forced dispatch produced 2 tool calls, want exactly 1"},
      {{ForcedCall("project_report_submit", "{}", true)}, "forced dispatch tool arguments malformed beyond repair"},
      {{ForcedCall("other_tool")}, R"(forced dispatch called "other_tool", want "project_report_submit")"},
      {{ForcedCall("Project_Report_Submit")}, ""},
      {{ForcedCall("project.report_submit")}, ""},
      {{ForcedCall("PROJECT_REPORT_SUBMIT")}, ""},
      {{ForcedCall("Report_Submit")}, ""},
      {{ForcedCall("report")}, R"(forced dispatch called "report", want "project_report_submit")"},
  };
  for (const Case& c : cases) {
    const auto got = ForcedIOPendingCall(c.calls, ForcedContract());
    // The label must test for the empty list first, because the first case has no calls[0] to
    // print.
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << (c.calls.empty() ? "none" : c.calls[0].LLMName);
  }
  // Around it, the turn's error names the card.
  const auto none = ForcedIOPendingCall({}, ForcedContract());
  // The card id appears in quotes and the cause's text follows unchanged after the colon.
  EXPECT_EQ(ForcedIODispatchError("c", none.error()).Text(),
            "forced IO dispatch for card \"c\": forced dispatch produced no tool call (provider ignored forced "
            "ToolChoice)");
}

TEST(ForcedIOTest, ArgumentsAreCheckedAgainstTheLayout) {
  // The third argument marks `note` as the field that may be left out: the first case omits it and
  // passes, while the case without `title` fails.
  const std::map<std::string, zarvo::schema::ObjectDesc> table = {
      {"Req", pt::Object("struct", "Req",
                         {pt::Field("title", pt::Scalar("string")), pt::Field("count", pt::Scalar("int32")),
                          pt::Field("note", pt::Scalar("string"), true)})}};
  const auto layout = protocol::LayoutFromObjectTable("Req", table);
  // Stops the test here, since the loop below dereferences the layout.
  ASSERT_TRUE(layout) << layout.error().Text();
  struct Case {
    bool with_layout;
    std::string args;
    std::string want;       // the arguments sent
    std::string error_has;  // non-empty: the error starts with it
  } cases[] = {
      {true, R"({"title":"t","count":3})", R"({"count":3,"title":"t"})", ""},
      {true, R"({"title":"t","count":"3","note":"n"})", R"({"count":3,"note":"n","title":"t"})", ""},
      {true, R"({"count":3})", "", "arguments failed schema validation: "},
      {true, "null", "", "arguments failed schema validation: payload must be a JSON object"},
      {true, "[1,2]", "", "arguments are not a JSON object: "},
      {false, "[1,2]", "", "arguments are not a JSON object: "},
      {false, R"({"z":1, "a":2})", R"({"z":1, "a":2})", ""},
  };
  // The second case follows a value through both steps: "3" for the int32 field is normalised to
  // the number 3, then the object is written with its keys in the order count, note, title. The
  // last case has no layout, so even the space after its comma must survive.
  for (const Case& c : cases) {
    // A null layout selects the path that only parses the arguments. Otherwise the raw pointer is
    // borrowed from `layout`, which outlives the loop.
    const auto got = ValidateForcedIOInput(c.with_layout ? layout->get() : nullptr, c.args);
    if (c.error_has.empty()) {
      // An ASSERT and not an EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.args << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      // Only the start is compared; the rest of the message can depend on the parser's or the
      // layout's own wording.
      EXPECT_TRUE(got.error().Text().starts_with(c.error_has)) << got.error().Text();
    }
  }
}

TEST(ForcedIOTest, ValidationErrorsAreSortedAndJoined) {
  // Given in reverse order, so that joining without sorting would fail the test.
  const std::vector<zarvo::base::Error> errors = {zarvo::base::Error("b missing"), zarvo::base::Error("a bad")};
  EXPECT_EQ(JoinForcedIOValidationErrors(errors), "a bad; b missing");
}

TEST(ForcedIOTest, ToolErrorCutsLongResults) {
  EXPECT_EQ(ForcedIOToolError("project.x", "boom").Text(), "forced IO toolcall project.x failed: boom");
  // 600 bytes is over the limit of 512, so 88 are dropped and the dots take their place.
  const std::string long_result(600, 'r');
  EXPECT_EQ(ForcedIOToolError("project.x", long_result).Text(),
            "forced IO toolcall project.x failed: " + std::string(512, 'r') + "...");
}

}  // namespace
}  // namespace quillnest::agent::dispatch
