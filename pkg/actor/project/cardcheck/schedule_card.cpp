// Scheduled-card readers and the scheduled-card check.
#include "pkg/actor/project/cardcheck/schedule_card.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/project/cardcheck/card_contract.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/schedule/schedule.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataValue;
using zarvo::base::EqualFoldAscii;
using zarvo::base::Quote;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

// Only the action is folded to lower case; the target keeps its case and loses just the blanks
// around it. With " Pause " and " w1 " the result is {"pause", "w1"}. An unknown action or a blank
// target gives nullopt, which the list readers use to drop incomplete items.
std::optional<AgentAction> ParseAgentAction(std::string_view action, std::string_view target) {
  std::string a = ToLowerAscii(TrimSpace(action));
  std::string t(TrimSpace(target));
  if ((a != "pause" && a != "resume") || t.empty()) return std::nullopt;
  return AgentAction{std::move(a), std::move(t)};
}

namespace {

constexpr std::string_view kTypeTask = "task";
constexpr std::string_view kTypeWorkflow = "workflow";
constexpr std::string_view kTypePrompt = "prompt";
constexpr std::string_view kTypeAgentAction = "agent_action";
constexpr std::string_view kTypeAgentTask = "agent_task";
constexpr std::string_view kBound = "bound";
constexpr std::string_view kEphemeral = "ephemeral";

void AddError(CardValidationErrors& out, std::string_view code, std::string_view field, std::string message) {
  out.push_back(CardValidationError{std::string(code), std::string(field), std::move(message)});
}

// The pointer refers into the card's own data, so it must not outlive the card or a change to that
// data. A card without data and a card without the key both give nullptr.
const DataValue* DataValueAt(const CardRecord& card, std::string_view key) {
  if (!card.Data) return nullptr;
  auto it = card.Data->find(key);
  return it == card.Data->end() ? nullptr : &it->second;
}

// A schedule member written in its default text form and trimmed.
std::string ScheduleText(const CardRecord& card, std::string_view key) {
  // A schedule that is not a table reads as if it were absent. Callers see an empty text for an
  // absent schedule, an absent member and a blank member alike.
  const DataValue* schedule = DataValueAt(card, "schedule");
  if (schedule == nullptr || schedule->kind != DataValue::Kind::kMap) return {};
  auto it = schedule->map->find(key);
  if (it == schedule->map->end()) return {};
  return std::string(TrimSpace(FormatDataValue(it->second)));
}

// The schedule as the scheduler would be handed it, with one of its texts.
domain::TimerSchedule ScheduleOf(const CardRecord& card, std::string cron, std::string expr) {
  // Each caller passes only one of the two texts and leaves the other empty. A card that sets both
  // thus has each one judged by itself.
  domain::TimerSchedule schedule;
  schedule.Cron = std::move(cron);
  schedule.Expression = std::move(expr);
  schedule.Timezone = ScheduleText(card, "timezone");
  schedule.Enabled = true;
  return schedule;
}

// Removes one pair of equal quotes and leaves everything inside as written, with no escapes
// resolved. The size test keeps a lone quote character from being taken for both ends of a pair.
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// Parsing reports through the error code instead of throwing. Text that is not JSON, or not a
// list, gives an empty result, which lets AgentActionsOf go on to its next source.
std::vector<AgentAction> ActionsFromJSON(std::string_view text) {
  std::vector<AgentAction> out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_array()) return out;
  for (const boost::json::value& el : v.as_array()) {
    if (!el.is_object()) continue;
    std::string action, target;
    // Keys are matched without regard to case, so "Action" and "action" may both occur in one
    // object, and the later one then wins. Members that are not strings are passed over, which
    // leaves the text empty and makes ParseAgentAction drop the item.
    for (const auto& member : el.as_object()) {
      std::string_view key(member.key().data(), member.key().size());
      if (!member.value().is_string()) continue;
      std::string_view s(member.value().as_string().data(), member.value().as_string().size());
      if (EqualFoldAscii(key, "action")) action = s;
      if (EqualFoldAscii(key, "target")) target = s;
    }
    if (auto a = ParseAgentAction(action, target)) out.push_back(std::move(*a));
  }
  return out;
}

// A tab counts as one column, the same as a blank, so the result only serves to compare lines
// indented in the same manner.
std::size_t IndentOf(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// The text must be used up to its end, so "5m" and "1.5" fail, and so does a number too large for
// 64 bits. One leading plus sign is stripped, since std::from_chars does not take it.
bool ParseDecimal(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The length must fit exactly. The cast matters because std::isdigit is undefined for negative
// character values.
bool AllDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" in UTC, the hour in one or two digits.
std::optional<zarvo::base::Time> ParseAtTime(std::string_view s) {
  std::size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view date = s.substr(0, blank);
  std::string_view clock = s.substr(blank + 1);
  // The length is tested first, which makes the fixed positions after it valid to read. Only the
  // shape is checked here; a month of 13 is left for the RFC 3339 parser to refuse.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !AllDigits(date.substr(0, 4), 4) ||
      !AllDigits(date.substr(5, 2), 2) || !AllDigits(date.substr(8, 2), 2)) {
    return std::nullopt;
  }
  // The first colon ends the hour. Its position doubles as the number of hour digits, so it must
  // be 1 or 2.
  std::size_t colon = clock.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || !AllDigits(clock.substr(0, colon), colon)) {
    return std::nullopt;
  }
  std::string_view rest = clock.substr(colon + 1);
  if (rest.size() < 5 || rest[2] != ':' || !AllDigits(rest.substr(0, 2), 2) || !AllDigits(rest.substr(3, 2), 2)) {
    return std::nullopt;
  }
  std::string_view fraction = rest.substr(5);
  if (!fraction.empty()) {
    // A fraction is a point and one to nine digits, hence a size from 2 to 10.
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10 ||
        !AllDigits(fraction.substr(1), fraction.size() - 1)) {
      return std::nullopt;
    }
  }
  std::string hour(clock.substr(0, colon));
  // RFC 3339 wants a two-digit hour. "2030-01-02 7:05:09.5" is therefore rewritten as
  // "2030-01-02T07:05:09.5Z" before it is parsed, and the final Z is what makes the time UTC.
  if (hour.size() == 1) hour = "0" + hour;
  std::string rfc = fmt::format("{}T{}:{}{}Z", date, hour, rest.substr(0, 5), fraction);
  auto t = zarvo::base::Time::ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

// The three checks are independent, so one card can collect all three issues. The target may come
// from the data block or from the front matter.
void ValidateAgentActionCard(const CardRecord& card, CardValidationErrors& out) {
  std::string action = CardDataString(&card, "agent_action");
  if (action != "pause" && action != "resume") {
    AddError(out, "scheduler_agent_action_invalid", "data.agent_action",
             fmt::format("scheduler: agent_action {} must be pause or resume", Quote(action)));
  }
  if (TrimSpace(DataOrFrontmatterValue(card, "target_agent")).empty()) {
    AddError(out, "scheduler_target_agent_missing", "data.target_agent",
             "scheduler: target_agent is required for agent_action cards");
  }
  if (!CardDataString(&card, "executor").empty()) {
    AddError(out, "scheduler_executor_conflict", "data.executor",
             "scheduler: executor is not used by agent_action cards; set target_agent instead");
  }
}

// The bind mode is settled first, because the checks after it depend on it. A missing or unknown
// mode returns at once, so such a card gets that single issue and hears of the others only when
// the mode is valid.
void ValidateAgentTaskCard(const CardRecord& card, CardValidationErrors& out) {
  std::optional<std::string> mode = ExplicitBindMode(card);
  if (!mode) {
    AddError(out, "scheduler_bind_mode_missing", "data.bind_mode",
             "scheduler: schedule_type=agent_task requires an explicit data.bind_mode (bound or ephemeral)");
    return;
  }
  if (*mode != kBound && *mode != kEphemeral) {
    AddError(out, "scheduler_bind_mode_invalid", "data.bind_mode",
             fmt::format("scheduler: bind_mode {} must be bound or ephemeral", Quote(*mode)));
    return;
  }
  if (*mode == kEphemeral && !BoundAgentOf(card).empty()) {
    AddError(out, "scheduler_ephemeral_bound_agent_conflict", "data.bound_agent",
             "scheduler: bind_mode=ephemeral must not carry data.bound_agent");
  }
  if (!CardDataString(&card, "executor").empty()) {
    AddError(out, "scheduler_executor_conflict", "data.executor",
             "scheduler: executor is not used by agent_task cards; set data.bind_mode and data.bound_agent instead");
  }
}

}  // namespace

// A line reader for just one list, not a general YAML parser. It finds the agent_actions key,
// takes the indentation of the first dash as that of the list, and collects items until a line
// falls outside. The lines "- action: pause" and "  target: w1" give the single action {"pause",
// "w1"}.
std::vector<AgentAction> ParseAgentActionsList(std::string_view raw) {
  std::vector<AgentAction> out;
  std::optional<cards::FrontmatterBlock> block = cards::FindFrontmatter(raw);
  if (!block) return out;
  const auto& lines = block->lines;
  std::size_t i = 0;
  while (i < lines.size() && TrimSpace(lines[i]) != "agent_actions" && TrimSpace(lines[i]) != "agent_actions:") ++i;
  if (i == lines.size()) return out;
  const std::size_t key_indent = IndentOf(lines[i]);
  ++i;
  while (i < lines.size() && TrimSpace(lines[i]).empty()) ++i;
  // The first line after the key that is not blank must open an item; otherwise the key has no
  // list in block form and the result is empty.
  if (i == lines.size() || !TrimSpace(lines[i]).starts_with("- ")) return out;
  const std::size_t item_indent = IndentOf(lines[i]);
  std::optional<std::pair<std::string, std::string>> item;  // action, target
  // Finishes the current item and keeps it only if its action and target are both usable. The
  // reset leaves no item behind, so one item is not added twice.
  auto close = [&] {
    if (item) {
      if (auto a = ParseAgentAction(item->first, item->second)) out.push_back(std::move(*a));
    }
    item.reset();
  };
  // Must be called with an item open, as it writes into it. The text is split at its first colon,
  // so a target such as "a:b" stays whole. Other member names are ignored.
  auto member = [&](std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = TrimSpace(text.substr(0, colon));
    std::string value = Unquote(TrimSpace(text.substr(colon + 1)));
    if (name == "action") item->first = value;
    if (name == "target") item->second = value;
  };
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    const std::size_t indent = IndentOf(line);
    if (trimmed.starts_with("- ")) {
      // A dash at another depth belongs to some other list, so this one ends there.
      if (indent != item_indent) break;
      close();
      item.emplace();
      member(trimmed.substr(2));
      continue;
    }
    // A member must be indented deeper than the dash of its item. Anything further left is the
    // next key of the front matter and ends the list.
    if (indent <= key_indent || indent <= item_indent) break;
    if (item) member(trimmed);
  }
  // Items are otherwise closed by the dash of the next one, which the last item does not have.
  // Without this call it would be lost.
  close();
  return out;
}

// The data block takes precedence; the front matter is read only when the data gives an empty
// text.
std::string DataOrFrontmatterValue(const CardRecord& card, std::string_view key) {
  std::string v = CardDataString(&card, key);
  if (v.empty()) v = FrontmatterValue(card.Raw, key);
  return v;
}

// A stated type is returned as it is, valid or not. Without one the type is deduced: a workflow if
// the card names a template, else a prompt. A deduced type is thus never task, agent_action or
// agent_task.
std::string ScheduleTypeOf(const CardRecord& card) {
  if (std::string st = CardDataString(&card, "schedule_type"); !st.empty()) return st;
  return std::string(WorkflowTemplate(card).empty() ? kTypePrompt : kTypeWorkflow);
}

std::string WorkflowTemplate(const CardRecord& card) { return DataOrFrontmatterValue(card, "workflow_template"); }
std::string BoundAgentOf(const CardRecord& card) { return DataOrFrontmatterValue(card, "bound_agent"); }

// Tells an unstated mode from a stated one and does not check the value, which is left to the
// callers.
std::optional<std::string> ExplicitBindMode(const CardRecord& card) {
  std::string mode = DataOrFrontmatterValue(card, "bind_mode");
  if (mode.empty()) return std::nullopt;
  return mode;
}

// The explicit type is enough whatever the bind mode, so that ValidateAgentTaskCard can report a
// bad mode. A prompt card, stated or deduced, counts only with a valid mode: "bound" makes it an
// agent task, and an unknown word leaves it a prompt.
bool IsAgentTaskCard(const CardRecord& card) {
  std::string st = ScheduleTypeOf(card);
  if (st == kTypeAgentTask) return true;
  if (st != kTypePrompt) return false;
  std::optional<std::string> mode = ExplicitBindMode(card);
  return mode && (*mode == kBound || *mode == kEphemeral);
}

// Tries the sources in order and returns the first that gives at least one usable action. Results
// are not merged, and a source whose items are all unusable counts as empty.
std::vector<AgentAction> AgentActionsOf(const CardRecord& card) {
  // The card reader makes no lists of maps, so a data list arrives as the
  // front-matter list the third source reads.
  if (const DataValue* v = DataValueAt(card, "agent_actions"); v != nullptr && v->kind == DataValue::Kind::kString) {
    if (std::string_view text = TrimSpace(v->text); !text.empty()) {
      if (auto actions = ActionsFromJSON(text); !actions.empty()) return actions;
    }
  }
  if (auto actions = ParseAgentActionsList(card.Raw); !actions.empty()) return actions;
  // The single pair of members is read only for cards of type agent_action, so a stray
  // agent_action on another card starts nothing.
  if (ScheduleTypeOf(card) == kTypeAgentAction) {
    if (auto a = ParseAgentAction(CardDataString(&card, "agent_action"), CardDataString(&card, "target_agent"))) {
      return {std::move(*a)};
    }
  }
  return {};
}

// Returns an empty text for a valid expression, else the message. Everything is compared in lower
// case, so "Every 5 Minutes" is accepted, and messages quote the lower-cased text cut to length.
std::string ValidateScheduleExpression(std::string_view expr, const wendrel::concurrency::Clock& clock) {
  const std::string e = ToLowerAscii(TrimSpace(expr));
  const std::string q = Quote(CutForMessage(e));
  // The blank is part of the prefix. A lone "every" loses its trailing blanks to the trim and ends
  // up as unrecognised.
  if (e.starts_with("every ")) {
    // The fields are views into the lower-cased copy, which lives until the function returns. Runs
    // of blanks count as one separator, so "every  5   minutes" still gives "5" and "minutes".
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(e).substr(6);
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      std::size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    if (fields.size() < 2) return fmt::format("scheduler: expression {} must be \"every <n> <unit>\"", q);
    std::int64_t n = 0;
    // Zero, negative and fractional intervals are all refused here, as is a number beyond 64 bits.
    if (!ParseDecimal(fields[0], n) || n <= 0) {
      return fmt::format("scheduler: expression {} must use a positive interval", q);
    }
    static constexpr std::array<std::string_view, 8> kUnits = {"second", "seconds", "minute", "minutes",
                                                               "hour",   "hours",   "day",    "days"};
    if (std::find(kUnits.begin(), kUnits.end(), fields[1]) == kUnits.end()) {
      return fmt::format("scheduler: expression {} uses unsupported unit {}", q, Quote(CutForMessage(fields[1])));
    }
    return {};
  }
  if (e.starts_with("at ")) {
    std::optional<zarvo::base::Time> at = ParseAtTime(std::string_view(e).substr(3));
    if (!at) return fmt::format("scheduler: expression {} must be \"at YYYY-MM-DD HH:MM:SS\"", q);
    // The time must lie strictly after now; one equal to the clock's reading is already refused.
    // The clock is passed in, so the caller decides what now is.
    if (!(*at > clock.Now())) return fmt::format("scheduler: expression {} time is in the past", q);
    return {};
  }
  return fmt::format("scheduler: unrecognised expression {}", q);
}

// Collects every issue instead of stopping at the first, so the order of the blocks below is the
// order in which issues are listed.
CardValidationErrors ValidateSchedulerCard(const CardRecord& card, const wendrel::concurrency::Clock& clock) {
  CardValidationErrors out;
  const std::string cron = ScheduleText(card, "cron");
  const std::string expr = ScheduleText(card, "expression");
  // Two views of the type are kept apart. This one is the type as stated and is empty if the card
  // has none, while the effective one below is deduced when needed. Checks on the stated type do
  // not touch cards that left it out.
  const std::string st(TrimSpace(CardDataString(&card, "schedule_type")));
  const std::string_view body = TrimSpace(card.Body);
  const std::string effective = ScheduleTypeOf(card);
  const bool agent_task = IsAgentTaskCard(card);

  if (!cron.empty()) {
    // Counts runs of characters that are not blank: "0 9 * * 1" gives 5.
    std::size_t fields = 0;
    for (std::size_t i = 0; i < cron.size();) {
      while (i < cron.size() && std::isspace(static_cast<unsigned char>(cron[i]))) ++i;
      if (i == cron.size()) break;
      ++fields;
      while (i < cron.size() && !std::isspace(static_cast<unsigned char>(cron[i]))) ++i;
    }
    // The scheduler's own check runs only once the field count is right, so a cron text yields at
    // most one issue. The fixed message covers the count, the scheduler's text the rest.
    if (fields != 5) {
      AddError(out, "scheduler_cron_invalid", "data.schedule.cron", "scheduler: cron must contain 5 fields");
    } else if (auto armed = schedule::CheckSchedule(ScheduleOf(card, cron, {}), clock.Now()); !armed) {
      // Five fields the scheduler still would not arm (a value out of
      // range): refused with the scheduler's own text.
      AddError(out, "scheduler_cron_invalid", "data.schedule.cron", CutForMessage(armed.error().Text()));
    }
  }
  // Added to whatever the separate checks of the two texts report, not in place of it.
  if (!cron.empty() && !expr.empty()) {
    AddError(out, "scheduler_cron_expression_conflict", "data.schedule",
             "scheduler: set either cron or expression, not both");
  }
  if (!expr.empty()) {
    // The wording check goes first because its messages name the exact rule broken. The scheduler
    // is asked only about expressions that pass it, and its refusal is reported under the same
    // code.
    if (std::string msg = ValidateScheduleExpression(expr, clock); !msg.empty()) {
      AddError(out, "scheduler_expression_invalid", "data.schedule.expression", std::move(msg));
    } else if (auto armed = schedule::CheckSchedule(ScheduleOf(card, {}, expr), clock.Now()); !armed) {
      AddError(out, "scheduler_expression_invalid", "data.schedule.expression", CutForMessage(armed.error().Text()));
    }
  }
  // Cards of type agent_action, task and agent task are exempt. All others need an executor from
  // the data or the front matter, including cards with no stated type or an unknown one.
  if (st != kTypeAgentAction && st != kTypeTask && !agent_task &&
      TrimSpace(DataOrFrontmatterValue(card, "executor")).empty()) {
    AddError(out, "scheduler_executor_missing", "data.executor", "scheduler: executor is required");
  }
  static constexpr std::array<std::string_view, 5> kScheduleTypes = {kTypeTask, kTypeWorkflow, kTypePrompt,
                                                                     kTypeAgentAction, kTypeAgentTask};
  // An empty type is no issue, since ScheduleTypeOf then deduces one.
  if (!st.empty() && std::find(kScheduleTypes.begin(), kScheduleTypes.end(), st) == kScheduleTypes.end()) {
    AddError(out, "scheduler_schedule_type_invalid", "data.schedule_type",
             fmt::format("scheduler: schedule_type {} must be task, workflow, prompt, agent_action, or agent_task",
                         Quote(st)));
  }
  if (st == kTypePrompt && body.empty()) {
    AddError(out, "scheduler_prompt_body_empty", "body",
             "scheduler: schedule_type=prompt requires a non-empty card body");
  }
  // A task may do its work through a template, through agent actions or through its body, and only
  // a card with none of these is refused. The actions come last in the test because finding them
  // may mean parsing JSON and the front matter.
  if (effective == kTypeTask && WorkflowTemplate(card).empty() && body.empty() && AgentActionsOf(card).empty()) {
    AddError(
        out, "scheduler_task_body_empty", "body",
        "scheduler: schedule_type=task without a bound workflow_template or agent_actions requires a non-empty card "
        "body");
  }
  if (agent_task && body.empty()) {
    AddError(out, "scheduler_agent_task_body_empty", "body",
             "scheduler: schedule_type=agent_task requires a non-empty card body");
  }
  if (agent_task) ValidateAgentTaskCard(card, out);
  // Only a stated workflow can lack its template, as a deduced one exists because the template was
  // found.
  if (st == kTypeWorkflow && WorkflowTemplate(card).empty()) {
    AddError(out, "scheduler_workflow_template_missing", "data.workflow_template",
             "scheduler: schedule_type=workflow requires workflow_template");
  }
  if (st == kTypeAgentAction) ValidateAgentActionCard(card, out);
  return out;
}

}  // namespace quillnest::project
