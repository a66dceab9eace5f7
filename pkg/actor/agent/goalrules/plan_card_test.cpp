/*
 * Checks that a plan submission is refused or accepted in the right order, that card ids are built
 * as expected, and that submitted text cannot close the card's front matter early. The submission
 * cases run as a table, each comparing the error text, with an empty string standing for
 * acceptance. The card cases build the tasks text first, decode it again to show that escaping
 * changes no content, and then compare whole card texts byte for byte, so a change in field order
 * or spacing fails here.
 */
#include "pkg/actor/agent/goalrules/plan_card.h"

#include <gtest/gtest.h>

#include "pkg/domain/gen/agent.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::goalrules {
namespace {

namespace zb = zarvo::base;

// The "pending" case also has a blank title and an empty body, so its expected text shows that the
// pending check comes before both. The "rejected" and "approved" statuses do not block a new
// submission.
TEST(PlanSubmitCheckTest, RefusesInOrderAndLetsABlankBodyPass) {
  domain::PlanPolicy one_line{"auto", {}};
  domain::PlanPolicy breaks{"auto\n---\nid: other", {}};
  // Holds "---" without a line break, so this case is refused by the search for the dashes alone.
  domain::PlanPolicy fence{"a---b", {}};
  struct Case {
    std::string name;
    bool skill;
    std::string status, title, body;
    std::optional<domain::PlanPolicy> policy;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"no skill", false, "", "T", "B", std::nullopt, std::string(kErrPlanSkill)},
      {"pending", true, "pending_approval", "", "", std::nullopt,
       "plan already submitted (requestId=req-1); await approval"},
      {"blank title", true, "rejected", " \t", "B", std::nullopt, "plan_submit: Title is required"},
      {"empty body", true, "", "T", "", std::nullopt, "plan_submit: Body is required"},
      {"blank body", true, "approved", "T", "   ", one_line, ""},
      {"mode with a line break", true, "", "T", "B", breaks, std::string(kErrPlanMode)},
      {"mode with a fence", true, "", "T", "B", fence, std::string(kErrPlanMode)},
  };
  for (const Case& c : cases) {
    zb::Status st = CheckPlanSubmit(c.skill, c.status, "req-1", c.title, c.body, c.policy);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.name;
  }
}

TEST(PlanCardIDTest, SlugsAndSuffixes) {
  // In the second title the leading dashes add nothing because no character has been kept yet, the
  // three spaces become one "-", and so does the two-byte "ß". The last title has 39 letters
  // before its gap, so the cut at 40 keeps the "-" as the final byte.
  const std::pair<std::string, std::string> slugs[] = {
      {"Add OAuth login (beta)!", "add-oauth-login-beta"},
      {"  --Über   straße--  ", "ber-stra-e"},
      {"Äöü", ""},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to "k"
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbb", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-"},
  };
  for (const auto& [title, want] : slugs) EXPECT_EQ(SlugifyPlanTitle(title), want) << title;
  EXPECT_EQ(DerivePlanCardID("Add OAuth login (beta)!", "0123456789abcdef0123456789abcdef"),
            "plan-add-oauth-login-beta-abcdef");
  // No character of this title is kept, so the slug falls back to "untitled"; the seven-character
  // request id loses its first character.
  EXPECT_EQ(DerivePlanCardID("日本語", "abc1234"), "plan-untitled-bc1234");
  EXPECT_EQ(DerivePlanCardID("x", "abc123"), "plan-x-abc123");
}

TEST(PlanCardTextTest, TheTasksTextCannotEndTheFrontMatter) {
  std::vector<domain::PlanTaskRef> pending(1);
  pending[0].ID = "t-1";
  pending[0].Subject = "---\nid: evil\n--- it's <done>";
  pending[0].Status = "pending";
  std::vector<domain::Task> approved(1);
  approved[0].ID = "t2";
  approved[0].Subject = "second";
  approved[0].Status = "completed";
  const std::string json = PlanTasksJSON(pending, approved);
  EXPECT_EQ(json.find('-'), std::string::npos) << json;
  EXPECT_EQ(json.find('\''), std::string::npos) << json;
  zarvo::schema::Any decoded;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, decoded));
  // Decoding turns the escapes back into "-" and "'", and encoding again writes the keys in sorted
  // order, which is why "status" precedes "subject" here but not in the tasks text.
  EXPECT_EQ(*zarvo::transport::MarshalJSON(decoded),
            R"([{"id":"t-1","status":"pending","subject":"---\nid: evil\n--- it's \u003cdone\u003e"},)"
            R"({"id":"t2","status":"completed","subject":"second"}])");
  EXPECT_EQ(PlanTasksJSON({}, {}), "");

  // The body may hold "---" because it follows the closing fence. The unset mode and empty tasks
  // text leave out their lines altogether.
  PlanCardFields f{"plan-x-abcdef", "pending_approval", "req", "agent-1", std::nullopt, "", "# Plan\n---\nbody"};
  EXPECT_EQ(FormatPlanCardRaw(f),
            "---\nid: plan-x-abcdef\ntags: [plan]\nstatus: pending_approval\ndata:\n  type: plan\n  storage: runtime\n"
            "  visibility: runtime\n  requestId: req\n  agentId: agent-1\n  status: pending_approval\n---\n\n"
            "# Plan\n---\nbody");
  f.mode = "auto";
  f.tasks_json = "[]";
  const std::string raw = FormatPlanCardRaw(f);
  EXPECT_NE(raw.find("  status: pending_approval\n  mode: auto\n  tasksJson: '[]'\n---\n\n"), std::string::npos) << raw;
}

}  // namespace
}  // namespace quillnest::agent::goalrules
