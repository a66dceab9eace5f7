#include "pkg/actor/project/cardcheck/card_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_repair.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part2.h"

namespace quillnest::project {
namespace {

using cards::CardRecord;
using cards::DecodeCard;

std::vector<std::string> Codes(const CardValidationErrors& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Code);
  return out;
}

struct Case {
  const char* name;
  const char* id;
  std::string text;
  std::vector<std::string> codes;
};

std::string Task(std::string lines) { return "---\ntype: task\n" + lines + "---\nbody\n"; }

TEST(CardValidation, TableOfCards) {
  const std::vector<Case> cases = {
      {"empty", "c", "", {"missing_frontmatter"}},
      {"opener alone", "c", "---", {"missing_frontmatter"}},
      {"leading blank line", "c", "\n---\ntype: task\n---\n", {"missing_frontmatter"}},
      {"bare markers", "c", "---\n---\n", {}},
      {"unknown type", "c", "---\ntype: Foo\nstatus: Weird\n---\n", {"invalid_type"}},
      {"goal is a task", "c", "---\ntype: Goal\nstatus: Weird\n---\n", {"task_status_invalid"}},
      {"reserved tags",
       "c",
       "---\ntags: [builtin, Builtin, __builtin_todo__]\n---\n",
       {"forbidden_tag", "forbidden_tag"}},
      {"reserved tags on builtin", "__builtin_todo__", "---\ntags: [builtin]\n---\n", {}},
      {"reserved tags on outside id", "skill:x", "---\ntags: [builtin]\n---\n", {}},
      {"parent in tags", "c", "---\ntags: [p, q]\nparent: p\n---\n", {}},
      {"parent not in tags", "c", "---\ntags: [q]\nparent: p\n---\n", {"parent_not_in_tags"}},
      {"own parent", "c", "---\ntags: [q]\nparent: c\n---\n", {}},
      {"status alias", "c", Task("status: In Progress\n"), {}},
      {"status pending_review", "c", Task("status: pending_review\n"), {}},
      {"due offset", "c", Task("due: 2025-03-01T09:00:00+08:00\n"), {}},
      {"due fraction", "c", Task("due: 2025-03-01T09:00:00.5Z\n"), {}},
      {"due date alone", "c", Task("due: 2025-03-01\n"), {"task_due_invalid"}},
      {"priority case", "c", Task("priority: Urgent\n"), {}},
      {"priority shorthand", "c", Task("priority: crit\n"), {}},
      {"priority unknown", "c", Task("priority: p0\n"), {"task_priority_invalid"}},
      {"exec toolcall", "c", Task("data:\n  exec:\n    kind: toolcall\n"), {}},
      {"exec case", "c", Task("data:\n  exec:\n    kind: Script\n"), {"task_exec_kind_unknown"}},
      {"io ok", "c", Task("data:\n  io:\n    callable: project.report\n"), {}},
      {"io plain", "c", Task("data:\n  io: project.report\n"), {"task_io_invalid"}},
      {"io no callable", "c", Task("data:\n  io:\n    description: x\n"), {"task_io_callable_missing"}},
      {"io with script",
       "c",
       Task("data:\n  exec:\n    kind: script\n  io:\n    callable: a.b\n"),
       {"task_exec_script_capabilities_missing", "task_exec_script_body_missing_fence", "task_io_exec_conflict"}},
      {"io with toolcall",
       "c",
       Task("data:\n  exec:\n    kind: toolcall\n  io:\n    callable: a.b\n"),
       {"task_io_exec_conflict"}},
      {"category case", "c", Task("data:\n  category: Review\n"), {"task_category_unknown"}},
      {"category ok", "c", Task("data:\n  category: review\n"), {}},
      {"template instance",
       "c",
       Task("data:\n  template: \"true\"\n  instance_of: tpl-1\n"),
       {"task_template_instance_conflict"}},
      {"template yes", "c", Task("data:\n  template: yes\n  instance_of: tpl-1\n"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(ValidateCardStructured(c.id, c.text)), c.codes) << c.name;
  }
}

TEST(CardValidation, OtherCardTypes) {
  const std::vector<Case> cases = {
      {"placement case", "c", "---\ntype: prompt\ndata:\n  placement: System\n---\n", {}},
      {"placement unknown", "c", "---\ntype: prompt\ndata:\n  placement: header\n---\n", {"prompt_placement_invalid"}},
      {"requires empty piece", "c", "---\ntype: skill\ndata:\n  requires: a,,b\n---\n", {"skill_requires_empty"}},
      {"requires flow list", "c", "---\ntype: skill\ndata:\n  requires: [a, , b]\n---\n", {}},
      {"requires blanks", "c", "---\ntype: skill\ndata:\n  requires: a b\n---\n", {}},
      {"tools at top", "c", "---\ntype: skill\ntools: x,\n---\n", {"skill_tools_empty"}},
      {"module",
       "c",
       "---\ntype: capability_module\ndata:\n  callable: \",\"\n---\n",
       {"capability_module_source_missing", "capability_module_callable_empty", "capability_module_callable_empty"}},
      {"callable at top", "c", "---\ntype: callable\ncallable: project.read\n---\n", {}},
      {"callable missing", "c", "---\ntype: callable\n---\n", {"callable_id_missing"}},
      {"crawl bare",
       "c",
       "---\ntype: crawl\n---\n",
       {"crawl_seeds_missing", "crawl_max_depth_missing", "crawl_max_pages_missing", "crawl_mode_missing",
        "crawl_extract_schema_missing"}},
      {"crawl bad values",
       "c",
       "---\ntype: crawl\ndata:\n  seeds: []\n  max_depth: -1\n  max_pages: 0\n  mode: fast\n"
       "  extract:\n    schema: NoSuchStruct\n  rate_limit: 0s\n---\n",
       {"crawl_seeds_empty", "crawl_max_depth_invalid", "crawl_max_pages_invalid", "crawl_mode_invalid",
        "crawl_extract_schema_unknown", "crawl_rate_limit_invalid"}},
      {"crawl good",
       "c",
       "---\ntype: crawl\ndata:\n  seeds: [https://a.test]\n  max_depth: abc\n  max_pages: 3\n"
       "  mode: performance\n  extract:\n    schema: AgentStatusResp\n  rate_limit: 1m30s\n---\n",
       {}},
      {"crawl orchestration",
       "c",
       "---\ntype: crawl\nworkflow: wf-1\ndata:\n  seeds: [u]\n  max_depth: 1\n  max_pages: 1\n  mode: performance\n"
       "  extract:\n    schema: AgentStatusResp\n  depends_on: x\n---\n",
       {"crawl_orchestration_field_forbidden", "crawl_orchestration_field_forbidden"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(ValidateCardStructured(c.id, c.text)), c.codes) << c.name;
  }
  for (const char* rate : {"-1s", "fast", "0", "1.5h", "500ms"}) {
    auto errors = ValidateCardStructured(
        "c", std::string("---\ntype: crawl\ndata:\n  seeds: [u]\n  max_depth: 1\n  max_pages: 1\n"
                         "  mode: performance\n  extract:\n    schema: AgentStatusResp\n  rate_limit: ") +
                 rate + "\n---\n");
    bool valid = std::string_view(rate) == "1.5h" || std::string_view(rate) == "500ms";
    EXPECT_EQ(errors.empty(), valid) << rate;
  }
}

std::string ScriptCard(std::string exec, std::string body = "```zarvo\nexport fun main(): int { return 1 }\n```") {
  return "---\ntype: task\ndata:\n  exec:\n    kind: \" script \"\n" + exec + "---\n" + body + "\n";
}

TEST(CardValidation, ScriptCards) {
  const std::string caps = "    capabilities: [app.emit]\n";
  const std::vector<Case> cases = {
      {"valid", "c", ScriptCard(caps), {}},
      {"no capabilities",
       "c",
       ScriptCard("", "no fence"),
       {"task_exec_script_capabilities_missing", "task_exec_script_body_missing_fence"}},
      {"blank capabilities", "c", ScriptCard("    capabilities:\n"), {"task_exec_script_capabilities_empty"}},
      {"empty flow", "c", ScriptCard("    capabilities: []\n"), {"task_exec_script_capabilities_empty"}},
      {"single string",
       "c",
       ScriptCard("    capabilities: project.report\n"),
       {"task_exec_script_capabilities_invalid"}},
      {"bad entry", "c", ScriptCard("    capabilities: [app.emit, report]\n"), {"task_exec_script_capability_invalid"}},
      {"dup inputs", "c", ScriptCard(caps + "    inputs: [a, a]\n"), {"task_exec_script_inputs_invalid"}},
      {"outputs list", "c", ScriptCard(caps + "    outputs:\n      - a\n"), {"task_exec_script_outputs_invalid"}},
      {"gate empty", "c", ScriptCard(caps + "    gate_card: ''\n"), {"task_exec_script_gate_card_empty"}},
      {"budget",
       "c",
       ScriptCard(caps + "    budget:\n      max_host_calls: 65\n"),
       {"task_exec_script_budget_invalid"}},
      {"js fence", "c", ScriptCard(caps, "```js\nx\n```"), {"task_exec_script_body_missing_fence"}},
      {"unclosed",
       "c",
       ScriptCard(caps, "```zarvo\nexport fun main(): int { return 1 }"),
       {"task_exec_script_body_missing_fence"}},
      {"Zarvo fence", "c", ScriptCard(caps, "```Zarvo\nexport fun main(): int { return 1 }\n```"), {}},
      {"syntax error", "c", ScriptCard(caps, "```zarvo\nexport fun main( {\n```"), {"task_exec_script_compile_failed"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(ValidateCardStructured(c.id, c.text)), c.codes) << c.name;
  }
  auto errors = ValidateCardStructured("c", ScriptCard(caps + "    inputs: [a, a]\n"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, "data.exec.inputs: entry 1 duplicates \"a\"");
  errors = ValidateCardStructured("c", ScriptCard("    capabilities: [app.emit, report]\n"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].Message.find("\"report\""), std::string::npos);
  // A long compiler error is cut.
  std::string junk(2000, '@');
  errors = ValidateCardStructured("c", ScriptCard(caps, "```zarvo\n" + junk + "\n```"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Code, "task_exec_script_compile_failed");
  EXPECT_TRUE(errors[0].Message.starts_with("script body failed to compile: "));
  EXPECT_TRUE(errors[0].Message.ends_with("...(truncated)")) << errors[0].Message.size();
}

TEST(CardValidation, DottedCallableIDs) {
  for (const char* ok : {"app.emit", "project.report", "a.b-c.d_e"}) EXPECT_TRUE(IsDottedCallableID(ok)) << ok;
  for (const char* bad : {"report", "app.", "1app.x", "app..x", "", "a .b"})
    EXPECT_FALSE(IsDottedCallableID(bad)) << bad;
}

TEST(CardValidation, Contracts) {
  const std::vector<Case> cases = {
      {"scalars", "c", Task("data:\n  inputs:\n    a: string\n    b: Int\n"), {}},
      {"empty section", "c", Task("data:\n  inputs:\n"), {"task_contract_inputs_not_map"}},
      {"array without of", "c", Task("data:\n  outputs:\n    r:\n      type: array\n"), {"task_contract_of_missing"}},
      {"nested ok",
       "c",
       Task(
           "data:\n  outputs:\n    r:\n      type: map\n      of:\n        type: array\n        of: AgentStatusResp\n"),
       {}},
      {"struct case",
       "c",
       Task(
           "data:\n  outputs:\n    r:\n      type: map\n      of:\n        type: array\n        of: agentstatusresp\n"),
       {"task_contract_type_unknown"}},
      {"object no schema", "c", Task("data:\n  outputs:\n    r:\n      type: object\n"), {}},
      {"blank schema", "c", Task("data:\n  outputs:\n    r:\n      schema: \"\"\n"), {"task_contract_type_malformed"}},
      {"both malformed",
       "c",
       Task("data:\n  outputs: x\n  inputs: y\n"),
       {"task_contract_inputs_not_map", "task_contract_outputs_not_map"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(ValidateCardStructured(c.id, c.text)), c.codes) << c.name;
  }
  auto errors = ValidateCardStructured("c", Task("data:\n  outputs:\n    r:\n      type: array\n"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Field, "data.outputs.r");
  EXPECT_EQ(errors[0].Message, "outputs.r: array/map type requires an \"of\" element type");
  errors = ValidateCardStructured("c", Task("data:\n  outputs:\n    r: Foo\n    s:\n      type: object\n"
                                            "      schema: Foo\n"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Message, "outputs.r: type \"Foo\" is not a known zarvo scalar or codegen struct");
  EXPECT_EQ(errors[1].Message, "outputs.s: schema struct \"map[schema:Foo type:object]\" is not registered by codegen");
}

TEST(CardValidation, MessagesAndFields) {
  auto errors = ValidateCardStructured("c", "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (CardValidationError{"missing_frontmatter", "-", "card frontmatter is missing or malformed"}));

  errors = ValidateCardStructured("c", Task("status: Weird\ndata:\n  exec:\n    kind: Script\n"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Message, "task status \"Weird\" is not recognized");
  EXPECT_EQ(errors[1].Field, "data.exec.kind");
  EXPECT_EQ(errors[1].Message,
            "exec kind \"Script\" is not registered (known: crawl, event_wait, gate, scatter, script, sub_map, "
            "toolcall, worker_task)");

  errors = ValidateCardStructured("c", "---\ntype: Foo\n---\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, "invalid type \"Foo\"");
}

TEST(CardValidation, ValidateCardReportsTheFirstMessage) {
  EXPECT_TRUE(ValidateCard("c", "---\n---\n").has_value());
  auto r = ValidateCard("c", Task("status: Weird\npriority: p0\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "card \"c\": task status \"Weird\" is not recognized");
}

TEST(CardValidation, CallAnswersEveryErrorAndNeverFails) {
  domain::WikiValidateCardResp resp = ValidateCardCall({.ID = "c", .Raw = Task("status: Weird\npriority: p0\n")});
  EXPECT_FALSE(resp.Valid);
  ASSERT_EQ(resp.Errors.size(), 2u);
  EXPECT_EQ(resp.Errors[0].Code, "task_status_invalid");
  EXPECT_EQ(resp.Errors[1].Code, "task_priority_invalid");
  EXPECT_EQ(resp.Errors[1].Field, "priority");
  resp = ValidateCardCall({.ID = "c", .Raw = "---\n---\n"});
  EXPECT_TRUE(resp.Valid);
  EXPECT_TRUE(resp.Errors.empty());
}

TEST(CardValidation, CutsLongValues) {
  EXPECT_EQ(CutForMessage("abc"), "abc");
  std::string cut = CutForMessage(std::string(600, 'x'));
  EXPECT_EQ(cut, std::string(512, 'x') + "...(truncated)");
}

TEST(CardRepair, TaskStatusAndPriorityInACopy) {
  CardRecord card = DecodeCard("c", "---\ntype: Kanban-Task\n---\n");
  card.Status = "WIP";
  card.Priority = "ASAP";
  CardRecord repaired = RepairCardRecord(card);
  EXPECT_EQ(repaired.Status, "doing");
  EXPECT_EQ(repaired.Priority, "urgent");
  EXPECT_EQ(repaired.Type, "Kanban-Task");
  EXPECT_EQ(card.Status, "WIP");
  EXPECT_EQ(card.Priority, "ASAP");
}

TEST(CardMetadata, DefaultsAndOverrides) {
  struct MetaCase {
    const char* id;
    const char* text;
    CardMeta want;
  };
  const std::vector<MetaCase> cases = {
      {"__builtin_todo__", "---\n---\n", {"wiki", "builtin", "cardstore", "wiki", true, false, false}},
      {"s", "---\ntype: skill\n---\n", {"skill", "project", "cardstore", "component", false, true, true}},
      {"s",
       "---\ntype: skill\ndata:\n  storage: runtime\n---\n",
       {"skill", "project", "runtime", "runtime", false, true, true}},
      {"w",
       "---\ndata:\n  protected: true\n  editable: true\n---\n",
       {"wiki", "project", "cardstore", "wiki", true, true, false}},
      {"w",
       "---\ndata:\n  protected: true\n  editable: 'true'\n---\n",
       {"wiki", "project", "cardstore", "wiki", true, false, false}},
      {"w", "---\ndata:\n  type: prompt\n---\n", {"prompt", "project", "cardstore", "component", false, true, true}},
  };
  for (const MetaCase& c : cases) {
    EXPECT_EQ(CardMetadata(DecodeCard(c.id, c.text)), c.want) << c.text;
  }
}

TEST(CardMetadata, ListItems) {
  domain::DadaVaveListItem item = CardToListItem(
      DecodeCard("__builtin_todo__", "---\ntags: [a, b]\nlist: [x]\ncreated: not a time\ndata:\n  k: v\n---\n"));
  EXPECT_EQ(item.ID, "__builtin_todo__");
  EXPECT_EQ(item.Source, "builtin");
  EXPECT_EQ(item.Storage, "cardstore");
  EXPECT_EQ(item.Visibility, "wiki");
  EXPECT_TRUE(item.Protected);
  EXPECT_FALSE(item.Editable);
  EXPECT_FALSE(item.Deletable);
  EXPECT_EQ(item.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(item.List, (std::vector<std::string>{"x"}));
  EXPECT_EQ(item.Created, "not a time");
  ASSERT_TRUE(item.Data.contains("k"));
  EXPECT_EQ(*item.Data.at("k").Get<std::string>(), "v");

  domain::DadaVaveListItem external;
  NormalizeExternalCardMetadata(external);
  EXPECT_EQ(external.Type, "wiki");
  EXPECT_EQ(external.Source, "external");
  EXPECT_EQ(external.Storage, "external");
  EXPECT_EQ(external.Visibility, "component");
  EXPECT_FALSE(external.Protected);
  EXPECT_TRUE(external.Editable);
  EXPECT_TRUE(external.Deletable);
}

TEST(CardData, Accessors) {
  CardRecord card = DecodeCard("c",
                               "---\ndata:\n  s: \" x \"\n  b: true\n  t: ' TRUE '\n  y: yes\n  n: \" 42 \"\n"
                               "  f: \"4.5\"\n  l: \"[a, 'b', \\\"c\\\"]\"\n  e: \"[]\"\n  flow: [x, \"\", \" y \"]\n"
                               "  csv: a,b,c\n---\n");
  EXPECT_EQ(CardDataString(&card, "s"), "x");
  EXPECT_EQ(CardDataString(&card, "b"), "");
  EXPECT_TRUE(CardDataBool(&card, "b"));
  EXPECT_TRUE(CardDataBool(&card, "t"));
  EXPECT_FALSE(CardDataBool(&card, "y"));
  EXPECT_EQ(CardDataInt(&card, "n"), 42);
  EXPECT_EQ(CardDataInt(&card, "f"), 0);
  EXPECT_EQ(CardDataStrings(&card, "l"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(CardDataStrings(&card, "e").empty());
  EXPECT_EQ(CardDataStrings(&card, "flow"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(CardDataStrings(&card, "csv"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(CardDataString(nullptr, "s"), "");
  const std::vector<std::string> tags = {" Component "};
  EXPECT_TRUE(HasCardTag(tags, "component"));
}

}  // namespace
}  // namespace quillnest::project
