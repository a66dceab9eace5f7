/*
 * Exercises the path from an edit request to a changed document: BuildEditCommand yields a typed
 * command or a refusal, CanExecute holds it against a document, and Execute applies it. Refusal
 * texts are compared in full, except the JSON parse error, where only the prefix is fixed, so
 * rewording a message breaks these tests. Documents are built inside the test or loop that uses
 * them, so no change carries over from one case to the next.
 */
#include "pkg/actor/puppeteditor/edit/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillnest::puppeteditor::edit {
namespace {

// The arm sets neither Enabled nor a z value; the summaries "false -> true" and "0 -> -7" further
// down rest on those defaults.
domain::PuppetDocument TwoNodeDoc() {
  domain::PuppetDocument doc;
  doc.Root.Guid = "node_root";
  doc.Root.Name = "Root";
  doc.Root.Kind = "group";
  doc.Root.Enabled = true;
  domain::PuppetNode arm;
  arm.Guid = "node_arm";
  arm.Name = "Arm";
  arm.Kind = "part";
  doc.Root.Children.push_back(arm);
  return doc;
}

domain::PuppetEditCommand Cmd(std::string kind, std::string target, std::map<std::string, std::string> params) {
  domain::PuppetEditCommand c;
  c.Kind = std::move(kind);
  c.TargetGuid = std::move(target);
  c.Params = std::move(params);
  return c;
}

struct RefusalCase {
  const char* name;
  domain::PuppetEditCommand command;
  std::string text;
};

// No document takes part, so these refusals come from the request alone. The boolean and number
// errors carry the wording of Go's strconv. 2147483648 is one more than the largest signed 32-bit
// value, and the four numbers of the last mesh make two (x,y) pairs, hence "got 2".
TEST(PuppetEditCommands, BuildRefusesWithTheReportedText) {
  const RefusalCase cases[] = {
      {"empty target", Cmd("set_node_name", "", {{"name", "x"}}), "puppet.edit: TargetGuid must not be empty"},
      {"capital kind", Cmd("SET_NODE_NAME", "node_arm", {{"name", "x"}}),
       "puppet.edit: unknown command kind \"SET_NODE_NAME\""},
      {"enabled yes", Cmd("set_node_enabled", "node_arm", {{"enabled", "yes"}}),
       "set_node_enabled: invalid param \"enabled\"=\"yes\": strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"enabled absent", Cmd("set_node_enabled", "node_arm", {}), "set_node_enabled: missing param \"enabled\""},
      {"z absent", Cmd("set_node_z", "node_arm", {}), "set_node_z: missing param \"z\""},
      {"z blank", Cmd("set_node_z", "node_arm", {{"z", " 1"}}),
       "set_node_z: invalid param \"z\"=\" 1\": strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"z too big", Cmd("set_node_z", "node_arm", {{"z", "2147483648"}}),
       "set_node_z: invalid param \"z\"=\"2147483648\": strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"empty name", Cmd("set_node_name", "node_arm", {{"name", ""}}),
       "set_node_name: missing or empty param \"name\""},
      {"blank mesh", Cmd("set_node_mesh", "node_arm", {{"mesh", "  "}}), "set_node_mesh: missing param \"mesh\""},
      {"two vertices", Cmd("set_node_mesh", "node_arm", {{"mesh", R"({"Vertices":[0,0,1,1]})"}}),
       "set_node_mesh: mesh needs at least 3 vertices, got 2"},
  };
  for (const auto& c : cases) {
    auto built = BuildEditCommand(c.command);
    // The assertion ends the whole test at the first request that is wrongly accepted, before
    // error() is asked of a result that has none.
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().Text(), c.text) << c.name;
  }
}

// The second case breaks two rules at once: one UV number is odd and also differs from six vertex
// numbers. Expecting the pair text pins the evenness check ahead of the length comparison. In the
// last case three vertices allow the indices 0 to 2, so 3 is the first one refused.
TEST(PuppetEditCommands, MeshChecksRunInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Vertices":[0,0,1]})", "set_node_mesh: Vertices length 3 is not an even (x,y) pair list"},
      {R"({"Vertices":[0,0,1,0,0,1],"UVs":[0]})", "set_node_mesh: UVs length 1 is not an even (u,v) pair list"},
      {R"({"Indices":[0,1,2]})", "set_node_mesh: mesh has UVs/Indices but no Vertices"},
      {R"({"Vertices":[0,0,1,0,0,1],"UVs":[0,0]})", "set_node_mesh: UVs length 2 does not match Vertices length 6"},
      {R"({"Vertices":[0,0,1,0,0,1],"Indices":[0,1]})",
       "set_node_mesh: Indices length 2 is not a triangle triple list"},
      {R"({"Vertices":[0,0,1,0,0,1],"Indices":[0,1,3]})", "set_node_mesh: index 3 out of range (0..2)"},
  };
  for (const auto& [json, text] : cases) {
    auto parsed = ParseMeshParam(json);
    ASSERT_FALSE(parsed) << json;
    EXPECT_EQ(parsed.error().Text(), text) << json;
  }
  auto bad = ParseMeshParam("[1,2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("set_node_mesh: param \"mesh\" is not valid PuppetMesh JSON: "));
  // Both texts parse successfully and set the flag, unlike the blank parameter above, which is
  // refused as missing.
  for (const char* clear : {"null", "{}"}) {
    auto parsed = ParseMeshParam(clear);
    ASSERT_TRUE(parsed) << clear;
    EXPECT_TRUE(parsed->clear) << clear;
  }
  // Member names match whatever their letter case.
  auto lower = ParseMeshParam(R"({"vertices":[0,0,1,0,0,1],"indices":[0,1,2]})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->mesh.Indices.size(), 3u);
}

// The accepted inputs sit at the edges: a single space counts as a name, "T" reads as true, twelve
// numbers without indices make six vertices and no triangles, and clearing works on a node that
// had no mesh.
TEST(PuppetEditCommands, AppliedCommandsChangeOnlyTheirNode) {
  struct Case {
    domain::PuppetEditCommand command;
    std::string summary;
  };
  const Case cases[] = {
      {Cmd("set_node_name", "node_arm", {{"name", " "}}), "set_node_name node_arm: \"Arm\" -> \" \""},
      {Cmd("set_node_enabled", "node_arm", {{"enabled", "T"}}), "set_node_enabled node_arm: false -> true"},
      {Cmd("set_node_z", "node_arm", {{"z", "-7"}}), "set_node_z node_arm: 0 -> -7"},
      {Cmd("set_node_mesh", "node_arm", {{"mesh", R"({"Vertices":[0,0,1,0,0,1,1,1,2,2,3,3]})"}}),
       "set_node_mesh node_arm: 6 vertices, 0 triangles"},
      {Cmd("set_node_mesh", "node_arm", {{"mesh", "null"}}), "set_node_mesh node_arm: cleared mesh"},
  };
  for (const auto& c : cases) {
    // A fresh document per case keeps the old value in each summary predictable.
    auto doc = TwoNodeDoc();
    auto built = BuildEditCommand(c.command);
    ASSERT_TRUE(built) << built.error().Text();
    ASSERT_TRUE((*built)->CanExecute(doc));
    Applied applied = (*built)->Execute(doc);
    EXPECT_EQ(applied.summary, c.summary);
    EXPECT_EQ(applied.affected_guids, std::vector<std::string>{"node_arm"});
    EXPECT_EQ((*built)->Kind(), c.command.Kind);
    // The root is looked at after every command, to catch one that lands on the wrong node.
    EXPECT_EQ(doc.Root.Name, "Root");
    EXPECT_TRUE(doc.Root.Enabled);
  }
}

TEST(PuppetEditCommands, MissingNodeIsRefusedBeforeAnyChange) {
  auto doc = TwoNodeDoc();
  // Building succeeds although no such node exists, because the builder is never given the
  // document; the lookup first happens in CanExecute.
  auto built = BuildEditCommand(Cmd("set_node_z", "node_leg", {{"z", "3"}}));
  ASSERT_TRUE(built);
  auto checked = (*built)->CanExecute(doc);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "set_node_z: node \"node_leg\" not found");
}

// The same Guid appears on the arm, on a child of the arm and on a later sibling. A walk that
// visited children before their parent would answer "Second".
TEST(PuppetEditCommands, FindNodeTakesTheFirstMatchInPreOrder) {
  auto doc = TwoNodeDoc();
  domain::PuppetNode dup;
  dup.Guid = "node_arm";
  dup.Name = "Second";
  doc.Root.Children[0].Children.push_back(dup);
  doc.Root.Children.push_back(dup);
  const domain::PuppetNode* hit = FindNode(doc.Root, "node_arm");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Name, "Arm");
  EXPECT_EQ(FindNode(doc.Root, "node_none"), nullptr);
}

}  // namespace
}  // namespace quillnest::puppeteditor::edit
