#include "pkg/actor/project/workflowgraph/card_editors.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/transport/codec.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::workflowgraph {
namespace {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
using cards::DataValue;
using cards::DecodeCard;

struct EditCase {
  std::string name;
  std::function<std::string(const std::string&)> edit;
  std::string in;
  std::string want;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
};

class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, ChangesOnlyItsLines) {
  const EditCase& c = GetParam();
  EXPECT_EQ(c.edit(c.in), c.want);
}

std::function<std::string(const std::string&)> SetStatus(std::string s) {
  return [s](const std::string& t) { return SetCardStatusInRaw(t, s); };
}
std::function<std::string(const std::string&)> Key(std::string k, std::string v) {
  return [k, v](const std::string& t) { return SetKeyInDataBlock(t, k, v); };
}
std::function<std::string(const std::string&)> RemoveKey(std::string k) {
  return [k](const std::string& t) { return RemoveKeyFromDataBlock(t, k); };
}
std::function<std::string(const std::string&)> Field(std::string k, std::string v) {
  return [k, v](const std::string& t) { return SetDataBlockField(t, k, v); };
}
std::function<std::string(const std::string&)> Deps(std::vector<std::string> ids) {
  return [ids](const std::string& t) { return SetDependsOnInDataBlock(t, ids); };
}
std::function<std::string(const std::string&)> Append(std::vector<std::string> ids) {
  return [ids](const std::string& t) {
    std::string out = t;
    for (const std::string& id : ids) out = AppendIncludeID(out, id);
    return out;
  };
}
std::function<std::string(const std::string&)> RemoveInclude(std::string id) {
  return [id](const std::string& t) { return RemoveFromScopeInclude(t, id); };
}
std::function<std::string(const std::string&)> IncludeList(std::vector<std::string> ids) {
  return [ids](const std::string& t) { return SetIncludeListInDataBlock(t, ids); };
}
std::function<std::string(const std::string&)> DataField(std::string k, std::string v) {
  return [k, v](const std::string& t) { return SetCardDataFieldInRaw(t, k, v); };
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditTest,
    ::testing::Values(
        EditCase{"StatusReplaced", SetStatus("done"), "---\nid: t\nstatus: todo\ndata:\n  status: x\n---\nbody",
                 "---\nid: t\nstatus: done\ndata:\n  status: x\n---\nbody"},
        EditCase{"StatusAppended", SetStatus("todo"), "---\nid: t\n---\n", "---\nid: t\n\nstatus: todo\n---\n"},
        EditCase{"StatusNoFrontmatter", SetStatus("todo"), "just text", "---\nstatus: todo\n---\njust text"},
        EditCase{"KeyNoDataBlock", Key("ownerAgentId", "a1"), "---\ntags: []\n---\n",
                 "---\ntags: []\n\ndata:\n  ownerAgentId: a1\n---\n"},
        EditCase{"KeyRewrittenInPlace", Key("ownerAgentId", "a2"), "---\ndata:\n  ownerAgentId: a1\n  x: 1\n---\n",
                 "---\ndata:\n  ownerAgentId: a2\n  x: 1\n---\n"},
        EditCase{"KeyBeforeClosingEmptyLine", Key("ownerAgentId", "a1"), "---\ndata:\n  x: 1\n\n---\n",
                 "---\ndata:\n  x: 1\n  ownerAgentId: a1\n\n---\n"},
        EditCase{"KeyNoFrontmatter", Key("k", "v"), "body", "---\ndata:\n  k: v\n---\nbody"},
        EditCase{"RemoveKeyKeepsNested", RemoveKey("ownerWorktreeId"),
                 "---\ndata:\n  ownerWorktreeId: w\n    nested: 1\n  x: 1\n---\n",
                 "---\ndata:\n    nested: 1\n  x: 1\n---\n"},
        EditCase{"RemoveKeyMissingUnchanged", RemoveKey("nope"), "---\ndata:\n  x: 1\n---\n",
                 "---\ndata:\n  x: 1\n---\n"},
        EditCase{"FieldAfterEmptyLines", Field("task_outputs", "{}"), "---\ndata:\n  x: 1\n\n---\n",
                 "---\ndata:\n  x: 1\n\n\n  task_outputs: {}\n---\n"},
        EditCase{"FieldReplaced", Field("task_outputs", "null"), "---\ndata:\n    task_outputs: {}\nz: 1\n---\n",
                 "---\ndata:\n    task_outputs: null\nz: 1\n---\n"},
        EditCase{"DependsOnInlineToBlock", Deps({"a", "b"}), "---\ndata:\n  depends_on: [a]\n  x: 1\n---\n",
                 "---\ndata:\n  depends_on: \n    - a\n    - b\n\n  x: 1\n---\n"},
        EditCase{"DependsOnEmpty", Deps({}), "---\ndata:\n  depends_on:\n    - a\n---\n",
                 "---\ndata:\n  depends_on: []\n---\n"},
        EditCase{"IncludeEmptyInline", Append({"t1"}), "---\ndata:\n  scope:\n    include: []\n---\n",
                 "---\ndata:\n  scope:\n    include:\n      - t1\n---\n"},
        EditCase{"IncludeSecondIdFirst", Append({"t1", "t2"}), "---\ndata:\n  scope:\n    include: []\n---\n",
                 "---\ndata:\n  scope:\n    include:\n      - t2\n      - t1\n---\n"},
        EditCase{"IncludeInlineTwoItems", Append({"c"}), "---\ndata:\n  scope:\n    include: [a, b]\n---\n",
                 "---\ndata:\n  scope:\n    include:\n      - a\n      - b\n      - c\n---\n"},
        EditCase{"IncludeOtherValue", Append({"c"}), "---\ndata:\n  include: x\n    - a\n---\n",
                 "---\ndata:\n  include: x\n    - a\n    - c\n---\n"},
        EditCase{"IncludeMadeUnderData", Append({"t"}), "---\ndata:\n  scope:\n    other: 1\n---\n",
                 "---\ndata:\n  scope:\n    include:\n      - t\n  scope:\n    other: 1\n---\n"},
        EditCase{"IncludeMadeWithData", Append({"t"}), "---\nid: m\n---\n",
                 "---\nid: m\n\ndata:\n  scope:\n    include:\n      - t\n---\n"},
        EditCase{"RemoveOnlyInlineItem", RemoveInclude("a"), "---\ndata:\n  scope:\n    include: [a]\n---\n",
                 "---\ndata:\n  scope:\n    include: []\n---\n"},
        EditCase{"RemoveBlockItem", RemoveInclude("a"),
                 "---\ndata:\n  scope:\n    include:\n      - b\n      - a\n  x: 1\n---\n",
                 "---\ndata:\n  scope:\n    include:\n      - b\n  x: 1\n---\n"},
        EditCase{
            "IncludeListReplacesScope", IncludeList({"x", "y"}),
            "---\nid: m\ndata:\n  a: 1\n  scope:\n    include: [q]\n    extra: 2\n  include: [z]\n  b: 2\nc: 3\n---\n",
            "---\nid: m\ndata:\n  scope:\n    include:\n      - x\n      - y\n  a: 1\n  b: 2\nc: 3\n---\n"},
        EditCase{"IncludeListEmpty", IncludeList({}), "---\ndata:\n  scope:\n    include:\n      - q\n---\n",
                 "---\ndata:\n  scope:\n    include: []\n---\n"},
        EditCase{"DataFieldReplaced", DataField("workflowTopo", "{\"rev\":2}"),
                 "---\ndata:\n  workflowTopo: '{\"rev\":1}'\n  x: 1\n---\nbody",
                 "---\ndata:\n  workflowTopo: '{\"rev\":2}'\n  x: 1\n---\nbody"},
        EditCase{"DataFieldAddedAtBlockEnd", DataField("k", "v"), "---\ndata:\n  x: 1\nstatus: todo\n---\n",
                 "---\ndata:\n  x: 1\n  k: 'v'\nstatus: todo\n---\n"},
        EditCase{"DataFieldNewBlock", DataField("k", "v"), "---\nid: a\n\n---\n", "---\nid: a\ndata:\n  k: 'v'\n---\n"},
        EditCase{"DataFieldNoFrontmatter", DataField("k", "v"), "body", "---\ndata:\n  k: 'v'\n---\n\nbody"},
        EditCase{"DataStringAndInt",
                 [](const std::string& t) { return SetCardDataIntInRaw(SetCardDataStringInRaw(t, "s", "v"), "n", -7); },
                 "---\ndata:\n  n: 1\n---\n", "---\ndata:\n  n: -7\n  s: \"v\"\n---\n"},
        EditCase{"DataFieldRemovedAlone", [](const std::string& t) { return RemoveCardDataFieldInRaw(t, "k"); },
                 "---\ndata:\n  k: 'v'\n    deep: 1\n---\n", "---\ndata:\n    deep: 1\n---\n"},
        EditCase{"DataFieldRemovedAtTheBlockIndentation",
                 [](const std::string& t) { return RemoveCardDataFieldInRaw(t, "k"); }, "---\ndata:\n   k: 1\n\n---\n",
                 "---\ndata:\n\n---\n"},
        EditCase{"DataFieldRemoveMissing", [](const std::string& t) { return RemoveCardDataFieldInRaw(t, "k"); },
                 "---\ndata:\n  x:\n    k: 1\n\n---\n", "---\ndata:\n  x:\n    k: 1\n\n---\n"}),
    [](const auto& info) { return info.param.name; });

// Each editor's result read back by the card reader: the edited entry is
// what the reader finds, and nothing else changes its meaning (a data entry
// never becomes a key of the card, nor a key a data entry).
struct ReadBackCase {
  std::string name;
  std::function<std::string(const std::string&)> edit;
  std::string in;
  std::string status;
  std::string parent;
  cards::DataMap data;
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }
};

class ReadBackTest : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBackTest, ReadsAsWritten) {
  const ReadBackCase& c = GetParam();
  const cards::CardRecord card = DecodeCard("c", c.edit(c.in));
  EXPECT_EQ(card.Status, c.status);
  EXPECT_EQ(card.Parent, c.parent);
  ASSERT_TRUE(card.Data.has_value());
  EXPECT_EQ(*card.Data, c.data);
}

DataValue S(std::string s) { return DataValue::String(std::move(s)); }
DataValue Scope(std::vector<std::string> ids) {
  return DataValue::Map(cards::DataMap{{"include", DataValue::StringList(std::move(ids))}});
}

INSTANTIATE_TEST_SUITE_P(
    Editors, ReadBackTest,
    ::testing::Values(
        ReadBackCase{"KeyIntoUnindentedBlock",
                     Key("ownerAgentId", "a1"),
                     "---\nid: c\ndata:\nparent: y\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"ownerAgentId", S("a1")}}},
        ReadBackCase{"KeyIntoDeepBlock",
                     Key("ownerAgentId", "a1"),
                     "---\ndata:\n    x: 1\n  parent: p\n---\n",
                     "",
                     "p",
                     {{"x", S("1")}, {"ownerAgentId", S("a1")}}},
        ReadBackCase{"StatusLastOfTwo",
                     SetStatus("done"),
                     "---\nstatus: todo\nstatus: doing\ndata:\n  k: v\n---\n",
                     "done",
                     "",
                     {{"k", S("v")}}},
        ReadBackCase{"StatusIndentedLast",
                     SetStatus("done"),
                     "---\nstatus: todo\nid: c\n  status: doing\ndata:\n---\n",
                     "done",
                     "",
                     {}},
        ReadBackCase{"StatusAboveUnindentedBlock",
                     SetStatus("done"),
                     "---\nid: c\ndata:\nk: v\n---\n",
                     "done",
                     "",
                     {{"k", S("v")}}},
        ReadBackCase{
            "StatusListReplacedWhole", SetStatus("done"), "---\nstatus:\n  parent: p\ndata:\n---\n", "done", "", {}},
        ReadBackCase{"FieldIntoUnindentedBlock",
                     Field("task_outputs", "null"),
                     "---\ndata:\nparent: y\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"task_outputs", S("null")}}},
        ReadBackCase{"FieldReplacedInDeepBlock",
                     Field("task_outputs", "null"),
                     "---\ndata:\n    a: 1\n    task_outputs: {}\n---\n",
                     "",
                     "",
                     {{"a", S("1")}, {"task_outputs", S("null")}}},
        ReadBackCase{"DependsOnIntoUnindentedBlock",
                     Deps({"a"}),
                     "---\ndata:\nparent: y\ndepends_on:\n- b\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"depends_on", DataValue::StringList({"a"})}}},
        ReadBackCase{"IncludeIntoUnindentedBlock",
                     Append({"t"}),
                     "---\ndata:\nparent: y\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"scope", Scope({"t"})}}},
        ReadBackCase{"IncludeListIntoUnindentedBlock",
                     IncludeList({"x"}),
                     "---\ndata:\nparent: y\ninclude:\n- q\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"scope", Scope({"x"})}}},
        ReadBackCase{"DataFieldIntoUnindentedBlock",
                     DataField("k", "v"),
                     "---\ndata:\nparent: y\n---\n",
                     "",
                     "",
                     {{"parent", S("y")}, {"k", S("v")}}},
        ReadBackCase{"IncludeOutsideTheBlockIsNotTheMaps",
                     Append({"t"}),
                     "---\ninclude: [q]\ndata:\n  x: 1\n---\n",
                     "",
                     "",
                     {{"scope", Scope({"t"})}, {"x", S("1")}}}),
    [](const auto& info) { return info.param.name; });

// Removing an id named many times takes one pass over the list.
TEST(RemoveFromScopeInclude, ManyCopiesOfOneId) {
  std::string text = "---\ndata:\n  scope:\n    include:\n      - keep\n";
  for (int i = 0; i < 30000; ++i) text += "      - gone\n";
  text += "      - last\n---\n";
  const cards::CardRecord card = DecodeCard("m", RemoveFromScopeInclude(text, "gone"));
  EXPECT_EQ(ScopeIncludeIDs(&card), (std::vector<std::string>{"keep", "last"}));
}

TEST(ExecBlock, WritesSortedScalarsAndReadsBack) {
  EXPECT_EQ(DataExecBlock(std::nullopt), "");
  EXPECT_EQ(DataExecBlock(ValueTable{}), "");
  EXPECT_EQ(DataExecBlock(ValueTable{{"opts", zt::AnyMap{}}}), "  exec:\n    opts: {}\n");

  ValueTable exec{
      {"zeta", std::string("text with \"q\"")},
      {"flag", true},
      {"alpha", zt::AnyMap{{"n", std::int64_t{-3}}, {"f", 0.1}, {"big", 1e21}}},
      {"list", zt::AnyList{zs::Any(std::string("a")), zs::Any(2.5f), zs::Any()}},
      {"none", zt::AnyList{}},
      {"width", std::uint8_t{7}},
      {"num", zt::JSONNumber{std::string("12.50")}},
      {"inject", std::string("x\nstatus: done")},
  };
  const std::string block = DataExecBlock(exec);
  EXPECT_EQ(block,
            "  exec:\n"
            "    alpha:\n"
            "      big: 1000000000000000000000\n"
            "      f: 0.1\n"
            "      n: -3\n"
            "    flag: true\n"
            "    inject: \"x status: done\"\n"
            "    list:\n"
            "      - \"a\"\n"
            "      - 2.5\n"
            "      - null\n"
            "    none: []\n"
            "    num: 12.50\n"
            "    width: \"7\"\n"
            "    zeta: \"text with \"q\"\"\n");

  // The card reader gives texts, booleans and tables back as they were.
  const cards::CardRecord card = DecodeCard("t", "---\nid: t\ndata:\n" + block + "---\n");
  ASSERT_TRUE(card.Data);
  const DataValue& e = card.Data->at("exec");
  ASSERT_EQ(e.kind, DataValue::Kind::kMap);
  EXPECT_EQ(e.map->at("zeta"), DataValue::String("text with \"q\""));
  EXPECT_EQ(e.map->at("flag"), DataValue::Bool(true));
  EXPECT_EQ(e.map->at("list"), DataValue::StringList({"a", "2.5", "null"}));
  EXPECT_EQ(e.map->at("inject"), DataValue::String("x status: done"));
  ASSERT_EQ(e.map->at("alpha").kind, DataValue::Kind::kMap);
  EXPECT_EQ(e.map->at("alpha").map->at("n"), DataValue::String("-3"));
}

TEST(TaskOutputs, OneLineOfSortedJSON) {
  EXPECT_EQ(SetTaskOutputsInDataBlock("---\ndata:\n---\n", ValueTable{{"b", 1.5}, {"a", std::string("x")}}),
            "---\ndata:\n\n  task_outputs: {\"a\":\"x\",\"b\":1.5}\n---\n");
  EXPECT_EQ(SetTaskOutputsInDataBlock("---\ndata:\n  task_outputs: {}\n---\n", std::nullopt),
            "---\ndata:\n  task_outputs: null\n---\n");
}

TEST(ListReaders, InlineAndBlockListsAgree) {
  struct Case {
    DataValue value;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {DataValue::String("  [ a , , b ]  "), {"a", "b"}},
      {DataValue::String("a,'b'"), {"a", "'b'"}},
      {DataValue::String("[]"), {}},
      {DataValue::StringList({"x", "y"}), {"x", "y"}},
      {DataValue::FlowList({"x"}), {"x"}},
      {DataValue::Bool(true), {}},
      {DataValue::Map({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToStringSlice(&c.value), c.want);
  EXPECT_TRUE(ToStringSlice(nullptr).empty());

  const cards::CardRecord inline_map = DecodeCard("m", "---\ndata:\n  scope:\n    include: [a, b]\n---\n");
  const cards::CardRecord block_map =
      DecodeCard("m", "---\ndata:\n  scope:\n    include:\n      - a\n      - b\n---\n");
  const cards::CardRecord top_level =
      DecodeCard("m", "---\ndata:\n  scope:\n    include: []\n  include: [a, b]\n---\n");
  const std::vector<std::string> want{"a", "b"};
  EXPECT_EQ(ScopeIncludeIDs(&inline_map), want);
  EXPECT_EQ(ScopeIncludeIDs(&block_map), want);
  EXPECT_EQ(ScopeIncludeIDs(&top_level), want);
  EXPECT_TRUE(ScopeIncludeIDs(nullptr).empty());
  const cards::CardRecord no_data = DecodeCard("m", "---\nid: m\n---\n");
  EXPECT_TRUE(ScopeIncludeIDs(&no_data).empty());
}

}  // namespace
}  // namespace quillnest::project::workflowgraph
