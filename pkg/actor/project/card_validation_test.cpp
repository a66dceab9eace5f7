/*
 * Runs small card texts through the decoder and checks what validation, repair, metadata and the
 * data accessors make of them. Validation is tested mostly by a table that compares whole lists of
 * error codes, so both the order of the checks and the absence of extra errors are part of what is
 * tested. Separate tests pin the exact wording, the field paths and the cut of long values. The
 * tests share no state and can run in any order.
 */
#include "pkg/actor/project/card_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/actor/project/card_metadata.h"
#include "pkg/actor/project/card_repair.h"
#include "pkg/actor/project/cards/cardstore_data.h"

namespace quillnest::project {
namespace {

using cards::CardRecord;
using cards::DecodeCard;

// Keeps order and duplicates, so two bad tags must show up as two equal codes.
std::vector<std::string> Codes(const CardValidationErrors& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Code);
  return out;
}

// An empty `codes` means that the card must pass without an error.
struct Case {
  const char* name;
  const char* id;
  std::string text;
  std::vector<std::string> codes;
};

// The closing marker follows `lines` directly, so `lines` must end with a newline or the marker
// would join the last field.
std::string Task(std::string lines) { return "---\ntype: task\n" + lines + "---\nbody\n"; }

// Several rows differ from a neighbour in one detail to mark a boundary. "reserved tags" lists
// three tags but expects two errors, because "Builtin" is allowed. "template yes" expects none,
// because `yes` does not read as true, unlike the quoted "true" in the row above it.
TEST(CardValidation, TableOfCards) {
  const std::vector<Case> cases = {
      {"empty", "c", "", {"missing_frontmatter"}},
      {"opener alone", "c", "---", {"missing_frontmatter"}},
      {"leading blank line", "c", "\n---\ntype: task\n---\n", {"missing_frontmatter"}},
      {"bare markers", "c", "---\n---\n", {}},
      {"unknown type", "c", "---\ntype: Foo\nstatus: Weird\n---\n", {"invalid_type"}},
      {"goal is a task", "c", "---\ntype: Goal\nstatus: Weird\n---\n", {"task_status_invalid"}},
      {"reserved tags", "c", "---\ntags: [builtin, Builtin, __builtin_todo__]\n---\n",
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
      {"io with toolcall", "c", Task("data:\n  exec:\n    kind: toolcall\n  io:\n    callable: a.b\n"),
       {"task_io_exec_conflict"}},
      {"category case", "c", Task("data:\n  category: Review\n"), {"task_category_unknown"}},
      {"category ok", "c", Task("data:\n  category: review\n"), {}},
      {"template instance", "c", Task("data:\n  template: \"true\"\n  instance_of: tpl-1\n"),
       {"task_template_instance_conflict"}},
      {"template yes", "c", Task("data:\n  template: yes\n  instance_of: tpl-1\n"), {}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(Codes(ValidateCardStructured(c.id, c.text)), c.codes) << c.name;
  }
}

TEST(CardValidation, MessagesAndFields) {
  auto errors = ValidateCardStructured("c", "");
  // ASSERT ends the test here if the count is off, so that errors[0] is not read from an empty
  // list.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (CardValidationError{"missing_frontmatter", "-", "card frontmatter is missing or malformed"}));

  // Two faults in one card: status is checked before the exec kind, so it must come first.
  errors = ValidateCardStructured("c", Task("status: Weird\ndata:\n  exec:\n    kind: Script\n"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Message, "task status \"Weird\" is not recognized");
  EXPECT_EQ(errors[1].Field, "data.exec.kind");
  EXPECT_EQ(errors[1].Message,
            "exec kind \"Script\" is not registered (known: crawl, event_wait, gate, scatter, script, sub_map, "
            "toolcall, worker_task)");

  // The message quotes the type as the card wrote it, not the normalised form.
  errors = ValidateCardStructured("c", "---\ntype: Foo\n---\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message, "invalid type \"Foo\"");
}

TEST(CardValidation, ValidateCardReportsTheFirstMessage) {
  EXPECT_TRUE(ValidateCard("c", "---\n---\n").has_value());
  // Both fields are bad, but only the status message may appear, since status is checked before
  // priority.
  auto r = ValidateCard("c", Task("status: Weird\npriority: p0\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "card \"c\": task status \"Weird\" is not recognized");
}

TEST(CardValidation, CutsLongValues) {
  EXPECT_EQ(CutForMessage("abc"), "abc");
  // 600 bytes are over the limit of 512, so the first 512 stay and the mark follows.
  std::string cut = CutForMessage(std::string(600, 'x'));
  EXPECT_EQ(cut, std::string(512, 'x') + "...(truncated)");
}

TEST(CardRepair, TaskStatusAndPriorityInACopy) {
  // The fields are set on the decoded record, so RepairCardRecord itself has to do the mapping.
  // "Kanban-Task" must be treated as a task, yet the type stays as written.
  CardRecord card = DecodeCard("c", "---\ntype: Kanban-Task\n---\n");
  card.Status = "WIP";
  card.Priority = "ASAP";
  CardRecord repaired = RepairCardRecord(card);
  EXPECT_EQ(repaired.Status, "doing");
  EXPECT_EQ(repaired.Priority, "urgent");
  EXPECT_EQ(repaired.Type, "Kanban-Task");
  // The input record must keep its values, since repair works on a copy.
  EXPECT_EQ(card.Status, "WIP");
  EXPECT_EQ(card.Priority, "ASAP");
}

TEST(CardMetadata, DefaultsAndOverrides) {
  struct MetaCase {
    const char* id;
    const char* text;
    // Rows fill this by position, so reordering the fields of CardMeta changes what each row
    // means.
    CardMeta want;
  };
  // The two rows with `protected` differ only in quoting: a plain `true` for `editable` takes
  // effect, the quoted one does not. The last row has no top-level type and takes "prompt" from
  // its data.
  const std::vector<MetaCase> cases = {
      {"__builtin_todo__", "---\n---\n", {"wiki", "builtin", "cardstore", "wiki", true, false, false}},
      {"s", "---\ntype: skill\n---\n", {"skill", "project", "cardstore", "component", false, true, true}},
      {"s", "---\ntype: skill\ndata:\n  storage: runtime\n---\n",
       {"skill", "project", "runtime", "runtime", false, true, true}},
      {"w", "---\ndata:\n  protected: true\n  editable: true\n---\n",
       {"wiki", "project", "cardstore", "wiki", true, true, false}},
      {"w", "---\ndata:\n  protected: true\n  editable: 'true'\n---\n",
       {"wiki", "project", "cardstore", "wiki", true, false, false}},
      {"w", "---\ndata:\n  type: prompt\n---\n", {"prompt", "project", "cardstore", "component", false, true, true}},
  };
  for (const MetaCase& c : cases) {
    // Prints the text, because several rows share an id.
    EXPECT_EQ(CardMetadata(DecodeCard(c.id, c.text)), c.want) << c.text;
  }
}

TEST(CardData, Accessors) {
  CardRecord card = DecodeCard("c",
                               "---\ndata:\n  s: \" x \"\n  b: true\n  t: ' TRUE '\n  y: yes\n  n: \" 42 \"\n"
                               "  f: \"4.5\"\n  l: \"[a, 'b', \\\"c\\\"]\"\n  e: \"[]\"\n  flow: [x, \"\", \" y \"]\n"
                               "  csv: a,b,c\n---\n");
  // Strings come back trimmed, and a boolean is not turned into text.
  EXPECT_EQ(CardDataString(&card, "s"), "x");
  EXPECT_EQ(CardDataString(&card, "b"), "");
  EXPECT_TRUE(CardDataBool(&card, "b"));
  // Text counts as true after trimming and in any case, but `yes` does not.
  EXPECT_TRUE(CardDataBool(&card, "t"));
  EXPECT_FALSE(CardDataBool(&card, "y"));
  // " 42 " is trimmed and parsed; "4.5" is not a whole number and gives 0 instead of 4.
  EXPECT_EQ(CardDataInt(&card, "n"), 42);
  EXPECT_EQ(CardDataInt(&card, "f"), 0);
  // A bracketed list inside a string, a real flow list and comma-separated text all give a list.
  // Items lose quotes and outer spaces, and blank ones are dropped: [x, "", " y "] becomes x, y.
  EXPECT_EQ(CardDataStrings(&card, "l"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(CardDataStrings(&card, "e").empty());
  EXPECT_EQ(CardDataStrings(&card, "flow"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(CardDataStrings(&card, "csv"), (std::vector<std::string>{"a", "b", "c"}));
  // A null card is allowed and reads as having no value.
  EXPECT_EQ(CardDataString(nullptr, "s"), "");
  const std::vector<std::string> tags = {" Component "};
  EXPECT_TRUE(HasCardTag(tags, "component"));
}

}  // namespace
}  // namespace quillnest::project
