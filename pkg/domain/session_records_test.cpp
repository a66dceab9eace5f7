/*
 * Pins down the JSON text of several session and skill records. One test compares whole marshalled
 * strings, so key spelling, key order and the empty fields that still appear are all fixed; the
 * other reads a table of request texts and checks either the fields that result or the exact
 * error.
 */
#include "pkg/domain/session_records.h"

#include <gtest/gtest.h>

#include <string>

#include "zarvo/transport/json.h"

namespace quillnest::domain {
namespace {

using zarvo::transport::MarshalJSON;
using zarvo::transport::UnmarshalJSON;

TEST(SessionRecordsTest, KeysAsGiven) {
  CloneState clone;
  clone.SourceActorID = "x";
  EXPECT_EQ(*MarshalJSON(clone), R"({"SourceActorID":"x","SourceTotalTurns":0,"PendingHistory":false})");

  // BeforeTurnID is written under the key "BeforeTurnId", while SourceActorID above keeps its
  // capitals, so a key can't be derived from its member's name.
  AgentSessionExportRangeReq page;
  page.BeforeTurnID = "turn-9";
  EXPECT_EQ(*MarshalJSON(page), R"({"BeforeTurnId":"turn-9"})");
  EXPECT_EQ(*MarshalJSON(AgentSessionExportRangeResp{}), R"({"HasMore":false})");
  EXPECT_EQ(*MarshalJSON(AgentSessionImportTurnsResp{}), R"({"AcceptedTurns":0})");
  EXPECT_EQ(*MarshalJSON(AgentGetSessionResp{}), R"({"Turns":[]})");

  SkillManifest skill;
  skill.ID = "s";
  skill.ProjectID = "p";
  EXPECT_EQ(*MarshalJSON(skill),
            R"({"Id":"s","Name":"","Description":"","Tags":[],"Tools":[],"Params":[],"ProjectID":"p"})");

  // The space after the colon in the payload must survive, which parsing and writing it again
  // would not ensure.
  ProjectWikiForwardReq forward;
  ASSERT_TRUE(UnmarshalJSON(R"({"ProjectId":"p","Callable":"wiki_get_card","Payload":{"Id": 7}})", forward));
  EXPECT_EQ(forward.Payload.text(), R"({"Id": 7})") << "the forwarded request is passed on unparsed";
}

TEST(SessionRecordsTest, SkillMountRequestsAreReadLeniently) {
  struct Case {
    std::string json;
    std::string skill, args, context, turn, error;
  };
  // Keys match in any letter case, a number given for a text field leaves it empty without failing
  // the request, and an empty duplicate does not erase "s4".
  const Case cases[] = {
      {R"({"SkillId":"s1","Args":"a","Context":"c","TurnId":"t"})", "s1", "a", "c", "t", ""},
      {R"({"skillid":"s2","ARGS":"loud"})", "s2", "loud", "", "", ""},
      {R"({"SkillId":"s3","Args":7})", "s3", "", "", "", ""},
      {R"({"SkillId":"s4","skillid":""})", "s4", "", "", "", ""},
      {R"(["SkillId"])", "", "", "", "", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    AgentSkillMountReq req;
    auto st = UnmarshalJSON(c.json, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(req.SkillID, c.skill);
    EXPECT_EQ(req.Args, c.args);
    EXPECT_EQ(req.Context, c.context);
    EXPECT_EQ(req.TurnID, c.turn);
  }
}

}  // namespace
}  // namespace quillnest::domain
