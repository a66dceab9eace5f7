/*
 * Checks the messages for schedule expressions, the error codes a whole scheduler card yields, and
 * the agent actions read from a front-matter list. Cards are written as text and go through
 * DecodeCard, so decoding and the readers are covered together. The validators get a fake clock,
 * which decides whether an "at" time has passed. Results are compared in order, so an extra code
 * or reordered checks fail a case.
 */
#include "pkg/actor/project/cardcheck/schedule_card.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::project {
namespace {

using cards::DecodeCard;

// Mid-2025, so the "at" cases do not depend on when the tests run.
const zarvo::base::Time kNow = zarvo::base::Time::Unix(1750000000);

// Keeps the order in which the errors were reported, so a table row pins their number and order
// but not their messages.
std::vector<std::string> ScheduleCodes(const CardValidationErrors& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Code);
  return out;
}

TEST(ScheduleExpression, Messages) {
  wendrel::concurrency::testing::FakeClock clock(kNow);
  struct Case {
    const char* expr;
    const char* want;
  };
  // Expressions are lower-cased before they are parsed and quoted: "EVERY 1 Day" passes, and the
  // "T" in an "at" time comes back as "t". Words after the unit are ignored, as in "every 2 hours
  // later".
  const std::vector<Case> cases = {
      {"every 5 minutes", ""},
      {"EVERY 1 Day", ""},
      {"every 2 hours later", ""},
      {"every +5 seconds", ""},
      {"every 0 minutes", "scheduler: expression \"every 0 minutes\" must use a positive interval"},
      {"every x minutes", "scheduler: expression \"every x minutes\" must use a positive interval"},
      {"every 5", "scheduler: expression \"every 5\" must be \"every <n> <unit>\""},
      {"every 5 min", "scheduler: expression \"every 5 min\" uses unsupported unit \"min\""},
      {"at 2999-01-01 08:00:00", ""},
      {"at 2999-01-01 8:00:00.25", ""},
      {"at 2000-01-01 08:00:00", "scheduler: expression \"at 2000-01-01 08:00:00\" time is in the past"},
      {"at 2999-01-01T08:00:00", "scheduler: expression \"at 2999-01-01t08:00:00\" must be \"at YYYY-MM-DD HH:MM:SS\""},
      {"tomorrow", "scheduler: unrecognised expression \"tomorrow\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateScheduleExpression(c.expr, clock), c.want) << c.expr;
  // The present moves with the injected clock.
  wendrel::concurrency::testing::FakeClock late(zarvo::base::Time::Unix(32503680000 + 86400 * 366));
  // The same time passed under the earlier clock; here only some message is required, not its
  // wording.
  EXPECT_NE(ValidateScheduleExpression("at 2999-01-01 08:00:00", late), "");
}

TEST(SchedulerCard, Table) {
  wendrel::concurrency::testing::FakeClock clock(kNow);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> codes;
  };
  // Lines in `data` need their own two-space indent and final newline, since they are pasted
  // straight under "data:". An empty `body` leaves just a newline, which counts as no body.
  auto card = [](std::string data, std::string body = "do it") {
    return "---\ntype: scheduler\ndata:\n" + data + "---\n" + body + "\n";
  };
  // One failure does not hide the next: the cron and expression row gets a code for the four-field
  // cron, one for setting both, and one for the zero interval. With bind mode "bound" and no
  // schedule type, a card is an agent task and needs no executor. "Task" and "Bound" are refused
  // because these values are matched with their case.
  const std::vector<Case> cases = {
      {"five cron fields", card("  executor: a\n  schedule:\n    cron: \"*/5 * * * *\"\n"), {}},
      {"four cron fields", card("  executor: a\n  schedule:\n    cron: \"* * * *\"\n"), {"scheduler_cron_invalid"}},
      {"cron and expression",
       card("  executor: a\n  schedule:\n    cron: \"* * * *\"\n    expression: every 0 minutes\n"),
       {"scheduler_cron_invalid", "scheduler_cron_expression_conflict", "scheduler_expression_invalid"}},
      {"cron value out of range",
       card("  executor: a\n  schedule:\n    cron: \"99 * * * *\"\n"),
       {"scheduler_cron_invalid"}},
      {"prompt without body", card("  schedule_type: prompt\n  executor: a\n", ""), {"scheduler_prompt_body_empty"}},
      {"no executor", card("  x: y\n"), {"scheduler_executor_missing"}},
      {"bound agent task", card("  bind_mode: bound\n"), {}},
      {"agent task no mode",
       card("  schedule_type: agent_task\n", ""),
       {"scheduler_agent_task_body_empty", "scheduler_bind_mode_missing"}},
      {"agent task bad mode",
       card("  schedule_type: agent_task\n  bind_mode: Bound\n"),
       {"scheduler_bind_mode_invalid"}},
      {"ephemeral with agent",
       card("  schedule_type: agent_task\n  bind_mode: ephemeral\n  bound_agent: a\n  executor: e\n"),
       {"scheduler_ephemeral_bound_agent_conflict", "scheduler_executor_conflict"}},
      {"agent action",
       card("  schedule_type: agent_action\n  agent_action: stop\n  executor: a\n"),
       {"scheduler_agent_action_invalid", "scheduler_target_agent_missing", "scheduler_executor_conflict"}},
      {"task with actions",
       card("  schedule_type: task\n  agent_actions: '[{\"action\":\"pause\",\"target\":\"a\"}]'\n", ""),
       {}},
      {"task without anything", card("  schedule_type: task\n", ""), {"scheduler_task_body_empty"}},
      {"type as written",
       card("  schedule_type: Task\n"),
       {"scheduler_executor_missing", "scheduler_schedule_type_invalid"}},
      {"workflow without template",
       card("  schedule_type: workflow\n  executor: a\n"),
       {"scheduler_workflow_template_missing"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScheduleCodes(ValidateSchedulerCard(DecodeCard("s", c.text), clock)), c.codes) << c.name;
  }
}

// Without a data block the reader falls back to the front-matter list. "jump" is dropped without
// affecting its neighbours, "Resume" is lower-cased, and the quotes around "c" are removed.
TEST(SchedulerCard, AgentActionsFromTheFrontmatterList) {
  auto card = DecodeCard("s",
                         "---\ntype: scheduler\nagent_actions:\n  - action: pause\n    target: a\n"
                         "  - action: jump\n    target: b\n  - action: Resume\n    target: \"c\"\n---\n");
  EXPECT_EQ(AgentActionsOf(card), (std::vector<AgentAction>{{"pause", "a"}, {"resume", "c"}}));
}

}  // namespace
}  // namespace quillnest::project
