/*
 * Tests the text rules for workflow maps on small card texts: reading a key's value, building the
 * frontier summary and start text, classifying categories, and writing a boolean into front
 * matter. The expected strings are complete, so spacing and blank lines count as much as the
 * values. The table cases are named or tagged in their failure output to show which row broke.
 */
#include "pkg/actor/agent/goalrules/workflow_rules.h"

#include <gtest/gtest.h>

namespace quillnest::agent::goalrules {
namespace {

TEST(WorkflowRulesTest, DestinationSummaryAndStartText) {
  EXPECT_EQ(CardLineValue("---\nid: m\n  destination: \"'Ship it'\" \n---\n", "destination"), "Ship it");
  EXPECT_EQ(CardLineValue("---\nid: m\n---\n", "destination"), "");
  // The body the project writes for a map names its destination in bold.
  EXPECT_EQ(CardLineValue("# m\n\n**Destination:** a shipped release\n", "destination"), "a shipped release");
  // Bold text without the colon is not a key line, so nothing is read.
  EXPECT_EQ(CardLineValue("**Destination** a shipped release\n", "destination"), "");
  // A longer key that merely begins with the wanted one is passed over, and the search goes on to
  // the next line.
  EXPECT_EQ(CardLineValue("**Destinations:** x\ndestination: y\n", "destination"), "y");
  EXPECT_EQ(FrontierSummary({}), "No frontier tasks yet.");
  std::vector<domain::FrontierTaskCard> cards(2);
  cards[0].ID = "a";
  cards[0].Status = "todo";
  cards[1].ID = "b";
  cards[1].Status = "backlog";
  EXPECT_EQ(FrontierSummary(cards), "- a (todo)\n- b (backlog)");
  EXPECT_EQ(WorkflowStartText("m", "m", "No frontier tasks yet."),
            "Start workflow map m.\nDestination: m\n\nInitial frontier:\nNo frontier tasks yet.");
}

TEST(WorkflowRulesTest, OnlyAllNonCodingCategoriesMakeANonCodingMap) {
  struct Case {
    std::vector<std::string> categories;
    bool coding;
  };
  // Case and surrounding blanks are ignored, a tab included, while a single empty or other
  // category turns the map into coding work.
  const Case cases[] = {
      {{}, true},
      {{" Research ", "EXPLORE", "review\t"}, false},
      {{"research", ""}, true},
      {{"research", "build"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(CodingWorkflow(c.categories), c.coding) << c.categories.size();
}

TEST(WorkflowRulesTest, SetsABooleanInTheDataBlock) {
  struct Case {
    std::string name, raw;
    bool value;
    std::string want;
  };
  // The rows cover each way out of the function: a new block for missing or unclosed front matter,
  // an added data block, an unchanged text, a replaced line and an inserted one. In the replaced
  // row the neighbouring key "x" must survive, and in the last row the four-space key stays as it
  // is while a two-space line is added.
  const Case cases[] = {
      {"no front matter", "# Map\n", true, "---\ndata:\n  coding: true\n---\n\n# Map\n"},
      {"unclosed", "---\nid: m\n", false, "---\ndata:\n  coding: false\n---\n\n---\nid: m\n"},
      {"no data block", "---\nid: m\n\n\n---\nbody", true, "---\nid: m\ndata:\n  coding: true\n---\nbody"},
      {"already true", "---\ndata:\n  coding: true\n---\n", true, "---\ndata:\n  coding: true\n---\n"},
      {"replaced", "---\ndata:\n  coding:  true \n  x: 1\n---\n", false, "---\ndata:\n  coding: false\n  x: 1\n---\n"},
      {"before the next key", "---\ndata:\n  type: workflow\n\nstatus: doing\n---\nb", true,
       "---\ndata:\n  type: workflow\n\n  coding: true\nstatus: doing\n---\nb"},
      {"nested key is not the key", "---\ndata:\n    coding: true\n---\n", true,
       "---\ndata:\n    coding: true\n\n  coding: true\n---\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetCardDataBoolInRaw(c.raw, "coding", c.value), c.want) << c.name;
}

}  // namespace
}  // namespace quillnest::agent::goalrules
