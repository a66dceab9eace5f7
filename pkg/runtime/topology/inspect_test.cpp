// Inspection documents' parts that need no running actor.
#include "pkg/runtime/topology/inspect.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {
namespace {

namespace zs = zarvo::schema;

// Every form goes through the same decoder and is judged by its page count; input that holds no
// pages must come back as an empty list, not as an error.
TEST(InspectTest, PagesDecodeFromEveryFormTheAnswerTakes) {
  const std::string json = R"({"Items":[{"Id":"turn-history","Label":"Turn History","Icon":"MessageSquare"}]})";
  // Parsing the same text without the record's type gives a plain map of values, the form that has
  // to be read as a record through JSON. Both forms come from one text, so each must yield one
  // page.
  std::map<std::string, zs::Any> generic;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, generic));
  struct Case {
    std::string name;
    zs::Any value;
    std::size_t pages;
  };
  const std::vector<Case> cases = {
      {"raw bytes", zs::Bytes(json.data(), json.size()), 1},
      {"record", domain::InspectPagesResp{.Items = {{.ID = "a", .Label = "A"}, {.ID = "b", .Label = "B"}}}, 2},
      {"generic map", generic, 1},
      {"empty bytes", zs::Bytes(), 0},
      {"bad bytes", zs::Bytes("nope", 4), 0},
      {"text", std::string("pages"), 0},
      {"nil", zs::Any(), 0},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case name
  // tells which form broke.
  for (const Case& c : cases) EXPECT_EQ(DecodeInspectPages(c.value).size(), c.pages) << c.name;
  // The counts above would not notice a page whose fields were lost, so one field is read back
  // too.
  EXPECT_EQ(DecodeInspectPages(zs::Bytes(json.data(), json.size()))[0].Icon, "MessageSquare");
}

TEST(InspectTest, CardRowsConvertToAnyDepthWithoutTruncate) {
  // The rows nest three deep, "a.b" over "request" over "x", so a conversion that stopped after
  // the first level of expanded rows would lose "x".
  domain::TopologyCard card{
      .DetailSections = {{.Key = "callables",
                          .Title = "Callables (1)",
                          .Rows = {{.Label = "a.b",
                                    .Value = "R",
                                    .Truncate = true,
                                    .Badge = "I",
                                    .ExpandedRows = {{.Label = "request",
                                                      .Value = "Req",
                                                      .Mono = true,
                                                      .ExpandedRows = {{.Label = "x", .Value = "int"}}}},
                                    .Tooltip = "callable: a.b"}}}}};
  std::vector<domain::InspectSection> sections = CardToInspectSections(card);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].Type, "kv");
  EXPECT_EQ(sections[0].ID, "callables");
  const domain::InspectRow& row = sections[0].Rows[0];
  EXPECT_EQ(row.Badge, "I");
  EXPECT_EQ(row.Tooltip, "callable: a.b");
  // ASSERT stops the test here, since the lines below index into this list.
  ASSERT_EQ(row.ExpandedRows.size(), 1u);
  EXPECT_TRUE(row.ExpandedRows[0].Mono);
  EXPECT_EQ(row.ExpandedRows[0].ExpandedRows[0].Value, "int");
  // A card without sections gives no sections at all, not one empty section.
  EXPECT_TRUE(CardToInspectSections({}).empty());
}

TEST(InspectTest, PlaceholderForOtherKinds) {
  // The scope is handed through into the document's reference, where the view is looked up below.
  domain::InspectDocument doc = PlaceholderDocument("card", "42", {{"view", "board"}});
  EXPECT_EQ(doc.Title, "42 (card)");
  EXPECT_EQ(doc.Summary, "Inspector not yet implemented for kind \"card\"");
  EXPECT_EQ(doc.Ref.Scope.at("view"), "board");
  EXPECT_TRUE(doc.Sections.empty());
  EXPECT_FALSE(doc.Status);
}

}  // namespace
}  // namespace quillnest::topology
