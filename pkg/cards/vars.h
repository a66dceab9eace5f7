// The vocabulary every handler of cards shares: card types, task statuses
// with their aliases and built-in status cards, priorities, the visuals of
// the built-in type cards and the scalar names of task-card contracts.
//
// Everything here is a fixed table or a pure function over text; nothing
// holds state, so any thread may call anything.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillnest::cards {

struct CardRecord;
struct DataValue;

// Card types ----------------------------------------------------------------

inline constexpr std::string_view kCardTypeAgent = "agent";
inline constexpr std::string_view kCardTypeCallable = "callable";
inline constexpr std::string_view kCardTypeCapabilityModule = "capability_module";
inline constexpr std::string_view kCardTypeConcept = "concept";
inline constexpr std::string_view kCardTypeCrawl = "crawl";
inline constexpr std::string_view kCardTypePrompt = "prompt";
inline constexpr std::string_view kCardTypeScheduler = "scheduler";
inline constexpr std::string_view kCardTypeSkill = "skill";
inline constexpr std::string_view kCardTypeTask = "task";
inline constexpr std::string_view kCardTypeWiki = "wiki";
inline constexpr std::string_view kCardTypeWorkflow = "workflow";
inline constexpr std::string_view kCardTypeBundle = "bundle";

// The known card types; a card without a type is a wiki card.
inline constexpr std::array<std::string_view, 12> kCardTypes = {
    kCardTypeAgent, kCardTypeCallable, kCardTypeCapabilityModule, kCardTypeConcept,
    kCardTypeCrawl, kCardTypePrompt,   kCardTypeScheduler,        kCardTypeSkill,
    kCardTypeTask,  kCardTypeWiki,     kCardTypeWorkflow,         kCardTypeBundle,
};

// Lower-cased and trimmed, with the older names folded onto today's types
// ("goal", "plan", "kanban-task" are tasks; "note", "comment", "knowledge"
// and "" are wiki cards; "reminder" is a scheduler card). Unknown types stay
// as lower-cased and trimmed.
std::string NormalizeCardType(std::string_view type);

// The first tag that names a type older cards carried as a tag ("goal",
// "plan", "skill", "prompt", "concept", "callable", "capability_module"),
// lower-cased and trimmed but not normalised; "" when none does.
std::string LegacyCardTypeFromTags(std::span<const std::string> tags);

// Task statuses -------------------------------------------------------------

inline constexpr std::string_view kStatusBacklog = "backlog";
inline constexpr std::string_view kStatusTodo = "todo";
inline constexpr std::string_view kStatusDoing = "doing";
inline constexpr std::string_view kStatusPendingReview = "pending_review";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusFailed = "failed";

// A canonical status with its built-in status card and that card's look.
struct TaskStatusInfo {
  std::string_view status;
  std::string_view card_id;
  std::string_view accent;
  std::string_view icon;
};

inline constexpr std::array<TaskStatusInfo, 8> kTaskStatuses = {{
    {kStatusBacklog, "__builtin_backlog__", "slate", "archive"},
    {kStatusTodo, "__builtin_todo__", "blue", "circle"},
    {kStatusDoing, "__builtin_doing__", "amber", "refresh-cw"},
    {kStatusPendingReview, "__builtin_pending_review__", "orange", "eye"},
    {kStatusDone, "__builtin_done__", "green", "check-circle"},
    {kStatusBlocked, "__builtin_blocked__", "red", "shield-alert"},
    {kStatusCancelled, "__builtin_cancelled__", "purple", "trash-2"},
    {kStatusFailed, "__builtin_failed__", "rose", "x-octagon"},
}};

struct StatusAlias {
  std::string_view alias;
  std::string_view status;
};

// The built-in aliases, each mapped to its canonical status.
inline constexpr std::array<StatusAlias, 36> kTaskStatusAliases = {{
    {"open", kStatusTodo},           {"draft", kStatusTodo},         {"approved", kStatusTodo},
    {"to-do", kStatusTodo},          {"to_do", kStatusTodo},         {"pending", kStatusTodo},
    {"wait", kStatusTodo},           {"waiting", kStatusTodo},       {"in_progress", kStatusDoing},
    {"in progress", kStatusDoing},   {"inprogress", kStatusDoing},   {"in-progress", kStatusDoing},
    {"in_gress", kStatusDoing},      {"in gress", kStatusDoing},     {"wip", kStatusDoing},
    {"progress", kStatusDoing},      {"active", kStatusDoing},       {"ongoing", kStatusDoing},
    {"experimental", kStatusDoing},  {"completed", kStatusDone},     {"complete", kStatusDone},
    {"finished", kStatusDone},       {"finish", kStatusDone},        {"closed", kStatusDone},
    {"resolved", kStatusDone},       {"back log", kStatusBacklog},   {"back_log", kStatusBacklog},
    {"rejected", kStatusCancelled},  {"canceled", kStatusCancelled}, {"aborted", kStatusCancelled},
    {"withdrawn", kStatusCancelled}, {"error", kStatusFailed},       {"errored", kStatusFailed},
    {"failure", kStatusFailed},      {"crashed", kStatusFailed},     {"dead", kStatusFailed},
}};

// The card whose data value "aliases" extends a project's alias table.
inline constexpr std::string_view kTaskStatusMapCardID = "__builtin_task_status_map__";
inline constexpr std::string_view kTaskStatusMapAliasesKey = "aliases";

// Alias (lower case) to target status.
using StatusAliasTable = std::map<std::string, std::string, std::less<>>;

// The built-in alias table as a map.
const StatusAliasTable& BuiltinStatusAliases();
bool IsCanonicalTaskStatus(std::string_view status);

// The canonical status of a canonical status or a built-in alias (compared
// trimmed and lower-cased); anything else is returned exactly as given.
std::string NormalizeTaskStatus(std::string_view status);
// As NormalizeTaskStatus over `aliases` (whose targets need not be
// canonical: an alias to anything else is ignored), with "backlog" for
// whatever is not recognised.
std::string CanonicalTaskStatus(std::string_view status, const StatusAliasTable& aliases);
// The built-in table, extended and overridden by the "aliases" data value of
// the task-status map card when `cards` holds it.
StatusAliasTable ResolveTaskStatusAliases(std::span<const CardRecord> cards);
// Adds the entries of an "aliases" data value ("alias: status" each): a list
// of texts, or one text with an entry on each line. Other values add nothing.
void ParseAliasEntries(const DataValue& value, StatusAliasTable& table);
// One "alias: status" entry: split at the first ":" (which must not lead),
// both sides trimmed and lower-cased; added when both are non-empty.
void AddAliasEntry(std::string_view entry, StatusAliasTable& table);

// Priorities ----------------------------------------------------------------

// The sort rank of a priority (0 first), looked up lower-cased; nullopt for a
// value outside the vocabulary.
std::optional<int> TaskPriorityRank(std::string_view priority);
// Folds shorthand priorities onto the vocabulary ("hi" -> "high"; "mid",
// "normal", "moderate" -> "medium"; "asap", "crit", "blocker", "blocking",
// "critical" -> "urgent"); any other value is returned exactly as given.
std::string RepairTaskPriority(std::string_view priority);

// Built-in type cards -------------------------------------------------------

struct TypeCardVisual {
  std::string_view card_id;
  std::string_view icon;
  std::string_view accent;
  std::string_view emphasis;
};

inline constexpr std::array<TypeCardVisual, 9> kTypeCardVisuals = {{
    {"__builtin_skill__", "zap", "amber", "normal"},
    {"__builtin_prompt__", "terminal", "blue", "normal"},
    {"__builtin_agent__", "users", "blue", "normal"},
    {"__builtin_callable__", "play", "green", "normal"},
    {"__builtin_capability_module__", "shield", "purple", "normal"},
    {"__builtin_scheduler__", "clock", "amber", "normal"},
    {"__builtin_concept__", "lightbulb", "amber", "normal"},
    {"__builtin_bundle__", "package", "cyan", "normal"},
    {"__builtin_workflow__", "map", "cyan", "strong"},
}};

// Contract scalar types -----------------------------------------------------

// The scalar names that task-card input and output contracts may use.
inline constexpr std::array<std::string_view, 14> kContractScalarTypes = {
    "bool",  "byte",  "short",  "ushort", "int",   "uint",   "long",
    "ulong", "float", "double", "string", "bytes", "object", "any",
};

}  // namespace quillnest::cards
