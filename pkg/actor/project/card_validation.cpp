// Card validation: the entry points, the checks common to every card, the
// table of per-type validators and the task-card checks.
#include "pkg/actor/project/card_validation.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/actor/project/card_metadata.h"
#include "pkg/actor/project/card_repair.h"
#include "pkg/actor/project/cards/cardstore_data.h"
#include "pkg/actor/project/cards/vars.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataValue;
using zarvo::base::Quote;
using zarvo::base::ToLowerAscii;
using zarvo::base::TrimSpace;

namespace {

// Counts bytes of the value alone. The mark is added on top, so a cut value is 512 + 14 = 526
// bytes long.
constexpr std::size_t kMessageValueLimit = 512;
constexpr std::string_view kTruncatedMark = "...(truncated)";

// Known executor kinds, in ascending byte order (the message lists them so).
constexpr std::array<std::string_view, 8> kExecKinds = {
    "crawl", "event_wait", "gate", "scatter", "script", "sub_map", "toolcall", "worker_task",
};
// Kinds that run without a worker, so a turn-end closing call cannot apply.
constexpr std::array<std::string_view, 3> kDeterministicExecKinds = {"crawl", "toolcall", "script"};
// Matched in the exact case. The message in ValidateCategory spells this list out by hand, so a
// change here has to be made there too.
constexpr std::array<std::string_view, 5> kTaskCategories = {"code", "explore", "execute", "research", "review"};
// Matched after trimming and lower-casing, so "Urgent" passes.
constexpr std::array<std::string_view, 4> kPriorities = {"low", "medium", "high", "urgent"};

// A linear search with exact comparison; callers trim or fold the case first where their field
// allows it.
template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// Code and field are copied into owned strings, so the caller may pass views; the message is moved
// in.
void Add(CardValidationErrors& out, std::string_view code, std::string_view field, std::string message) {
  out.push_back(CardValidationError{std::string(code), std::string(field), std::move(message)});
}

// The result points into the card's own data and is valid only while that card is alive and
// unchanged. A card without data and a missing key both give null.
const DataValue* DataAt(const CardRecord& card, std::string_view key) {
  if (!card.Data) return nullptr;
  auto it = card.Data->find(key);
  return it == card.Data->end() ? nullptr : &it->second;
}

// Accepts null and non-mappings, so lookups can be chained without a check at each level.
const DataValue* MapAt(const DataValue* map, std::string_view key) {
  if (map == nullptr || map->kind != DataValue::Kind::kMap) return nullptr;
  auto it = map->map->find(key);
  return it == map->map->end() ? nullptr : &it->second;
}

// A value of another kind reads as empty, just like a missing one. A boolean `callable`, for
// example, is reported as missing, not as having the wrong kind.
std::string StringOf(const DataValue* v) {
  return v != nullptr && v->kind == DataValue::Kind::kString ? v->text : std::string();
}

// The exec kind as written: the `kind` string of a mapping `exec`.
std::string ExecKindAsWritten(const CardRecord& card) {
  const DataValue* exec = DataAt(card, "exec");
  if (exec == nullptr || exec->kind != DataValue::Kind::kMap) return {};
  return StringOf(MapAt(exec, "kind"));
}

// Date, "T", time with seconds and an optional fraction, then "Z" or an
// offset: exactly the layout the time parser reads, with a literal "T".
bool IsRFC3339(std::string_view s) {
  // The shortest accepted form, "2025-03-01T09:00:00Z", has 20 characters with the "T" at index
  // 10. The size test comes first so that s[10] is never read past the end: "2025-03-01" has only
  // 10 characters and stops there.
  if (s.size() < 20 || s[10] != 'T') return false;
  return zarvo::base::Time::ParseRFC3339(s).has_value();
}

// An absent exec, one that is not a mapping, and a blank kind all pass without an error. The kind
// is trimmed but keeps its case, so "Script" is unknown while "script" is known.
void ValidateExecKind(const CardRecord& card, CardValidationErrors& out) {
  const DataValue* exec = DataAt(card, "exec");
  if (exec == nullptr || exec->kind != DataValue::Kind::kMap) return;
  std::string kind(TrimSpace(StringOf(MapAt(exec, "kind"))));
  if (kind.empty() || Contains(kExecKinds, kind)) return;
  Add(out, "task_exec_kind_unknown", "data.exec.kind",
      fmt::format("exec kind {} is not registered (known: {})", Quote(kind), fmt::join(kExecKinds, ", ")));
}

// Each step relies on the one before it and returns on failure, so a card gets at most one error
// about io.
void ValidateIO(const CardRecord& card, CardValidationErrors& out) {
  const DataValue* io = DataAt(card, "io");
  if (io == nullptr) return;
  if (io->kind != DataValue::Kind::kMap) {
    Add(out, "task_io_invalid", "data.io", "data.io must be a mapping of {callable, description?}");
    return;
  }
  if (TrimSpace(StringOf(MapAt(io, "callable"))).empty()) {
    Add(out, "task_io_callable_missing", "data.io.callable",
        "data.io.callable is required and must be the callable's dotted ID");
    return;
  }
  // The description is optional; only a present value that is not a string is an error.
  if (const DataValue* d = MapAt(io, "description"); d != nullptr && d->kind != DataValue::Kind::kString) {
    Add(out, "task_io_description_invalid", "data.io.description", "data.io.description must be a string");
    return;
  }
  // Reached only when io itself is well formed. Kind "toolcall" with callable "a.b" ends here with
  // task_io_exec_conflict, while a card without an exec kind yields "", which is not in the table,
  // and passes.
  if (std::string kind = ExecKindAsWritten(card); Contains(kDeterministicExecKinds, kind)) {
    Add(out, "task_io_exec_conflict", "data.io",
        fmt::format("data.io (turn-end forced toolcall) cannot be combined with the deterministic exec kind {}; "
                    "leave data.exec empty (worker_task) instead",
                    Quote(kind)));
  }
}

// An empty or absent category is allowed. The case is not folded: "review" passes and "Review" is
// unknown.
void ValidateCategory(const CardRecord& card, CardValidationErrors& out) {
  std::string category = CardDataString(&card, "category");
  if (category.empty() || Contains(kTaskCategories, category)) return;
  Add(out, "task_category_unknown", "data.category",
      fmt::format("category {} is not one of the known categories (code, explore, execute, research, review)",
                  Quote(category)));
}

// The flag is read through CardDataBool, so the quoted text "true" counts as set, but a plain
// `yes` does not and raises no conflict.
void ValidateTemplateRole(const CardRecord& card, CardValidationErrors& out) {
  if (CardDataBool(&card, "template") && !CardDataString(&card, "instance_of").empty()) {
    Add(out, "task_template_instance_conflict", "data.template",
        "a card cannot be both a template (data.template) and an instance (data.instance_of)");
  }
}

using CardTypeValidator = std::function<CardValidationErrors(const CardRecord&)>;

CardValidationErrors FindsNothing(const CardRecord&) { return {}; }

// Keyed by normalised type. Types whose own checks are not built yet run
// only the common checks.
const std::map<std::string, CardTypeValidator, std::less<>>& Validators() {
  using Table = std::map<std::string, CardTypeValidator, std::less<>>;
  // Filled once, on the first call, and then shared by later calls. Callers get a const reference,
  // so the table must not need changes after that.
  static zarvo::base::NoDestructor<Table> table([] {
    Table t;
    t.emplace(cards::kCardTypeTask, ValidateTaskCard);
    t.emplace(cards::kCardTypeConcept, FindsNothing);
    for (std::string_view wiki : {cards::kCardTypeWiki, cards::kCardTypeAgent, cards::kCardTypeWorkflow,
                                  cards::kCardTypeBundle}) {
      t.emplace(wiki, FindsNothing);
    }
    return t;
  }());
  return *table;
}

// The comparison keeps case, so the tag "Builtin" is not reserved while "builtin" is.
bool IsReservedTag(std::string_view tag) {
  return tag == "builtin" || (tag.size() >= 10 && tag.starts_with(cards::kBuiltinIDPrefix));
}

}  // namespace

// A value of exactly 512 bytes comes back whole and without the mark.
std::string CutForMessage(std::string_view value) {
  if (value.size() <= kMessageValueLimit) return std::string(value);
  std::string out(value.substr(0, kMessageValueLimit));
  out += kTruncatedMark;
  return out;
}

// The search for the second marker starts at offset 3 so that the opener cannot match itself:
// "---" alone fails and "---\n---\n" passes. The opener must be at the very first byte, so a
// leading blank line fails as well.
bool HasFrontmatter(std::string_view text) {
  return text.size() > 2 && text.starts_with("---") && text.find("---", 3) != std::string_view::npos;
}

// An id with a colon anywhere, such as "skill:x", counts here just like one with the builtin
// prefix. For both, ValidateCardStructured skips the tag and parent checks.
bool IsSystemCardID(std::string_view id) {
  return (id.size() >= 10 && id.starts_with(cards::kBuiltinIDPrefix)) || id.find(':') != std::string_view::npos;
}

// The checks are independent and all of them run. Their order fixes the order of the errors, and
// ValidateCard reports only the first, so moving a check can change the message a caller sees.
CardValidationErrors ValidateTaskCard(const CardRecord& card) {
  CardValidationErrors out;
  // Blank means not set and passes. The test uses the trimmed, lower-cased copy, but the message
  // quotes the field as the record holds it.
  if (std::string s = ToLowerAscii(TrimSpace(card.Status)); !s.empty() && !cards::IsCanonicalTaskStatus(s)) {
    Add(out, "task_status_invalid", "status", fmt::format("task status {} is not recognized", Quote(card.Status)));
  }
  if (std::string_view due = TrimSpace(card.Due); !due.empty() && !IsRFC3339(due)) {
    Add(out, "task_due_invalid", "due", "task due date must be ISO8601/RFC3339");
  }
  if (std::string p = ToLowerAscii(TrimSpace(card.Priority)); !p.empty() && !Contains(kPriorities, p)) {
    Add(out, "task_priority_invalid", "priority",
        fmt::format("task priority {} is not recognized", Quote(card.Priority)));
  }
  ValidateExecKind(card, out);
  ValidateIO(card, out);
  ValidateCategory(card, out);
  ValidateTemplateRole(card, out);
  return out;
}

// Without frontmatter there is nothing to decode, so that error is returned alone. Otherwise
// errors gather in a fixed order: type, checks of that type, tags, parent.
CardValidationErrors ValidateCardStructured(std::string_view id, std::string_view text) {
  CardValidationErrors out;
  if (!HasFrontmatter(text)) {
    Add(out, "missing_frontmatter", "-", "card frontmatter is missing or malformed");
    return out;
  }
  // Repair runs before the checks so that aliases are judged by their canonical form: status "In
  // Progress" and priority "crit" both pass. The caller's text is not changed.
  const CardRecord card = RepairCardRecord(cards::DecodeCard(id, text));
  const std::string type = cards::NormalizeCardType(card.Type);
  // An unknown type does not end the run. With type "Foo" and status "Weird" only invalid_type is
  // reported, as no validator is found for it, but the tag and parent checks still apply.
  if (!Contains(cards::kCardTypes, type)) {
    Add(out, "invalid_type", "type", fmt::format("invalid type {}", Quote(card.Type)));
  }
  const auto& validators = Validators();
  if (auto it = validators.find(type); it != validators.end()) {
    CardValidationErrors typed = it->second(card);
    out.insert(out.end(), std::make_move_iterator(typed.begin()), std::make_move_iterator(typed.end()));
  }
  if (!IsSystemCardID(id)) {
    for (const std::string& tag : card.Tags) {
      if (IsReservedTag(tag)) {
        Add(out, "forbidden_tag", "tags", fmt::format("forbidden tag {} (builtin tags are reserved)", Quote(tag)));
      }
    }
    // A parent equal to the card's own id is exempt. With tags [q], parent "p" is an error, and
    // parent "c" on card "c" is not.
    if (!card.Parent.empty() && card.Parent != id &&
        std::find(card.Tags.begin(), card.Tags.end(), card.Parent) == card.Tags.end()) {
      Add(out, "parent_not_in_tags", "parent",
          fmt::format("parent {} must be one of the card's tags", Quote(card.Parent)));
    }
  }
  return out;
}

// Only the first message is kept; callers that need every error, or its code and field, use
// ValidateCardStructured.
zarvo::base::Result<void> ValidateCard(std::string_view id, std::string_view text) {
  CardValidationErrors errors = ValidateCardStructured(id, text);
  if (errors.empty()) return {};
  return zarvo::base::Fail(fmt::format("card {}: {}", Quote(id), errors.front().Message));
}

}  // namespace quillnest::project
