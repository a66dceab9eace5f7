// The automatic links of the card tree: the mount table of the built-in
// grouping cards, the built-in card list that seeding writes into every
// project, the rule that picks a card's grouping card, and the two steps
// that hang cards under their grouping card and loose wiki pages under the
// table of contents when the card index is built.
//
// Everything here is a fixed table or a pure function; any thread may call
// anything.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cards/vars.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

// One built-in grouping card: its id, the card type it groups, the task
// status it groups (task rows only) and whether cards are hung under it
// automatically.
struct MountRow {
  std::string_view card_id;
  std::string_view mount_type;
  std::string_view mount_status;
  bool auto_mount;
};

inline constexpr std::array<MountRow, 17> kMountTable = {{
    {"__builtin_backlog__", "task", "backlog", true},
    {"__builtin_todo__", "task", "todo", true},
    {"__builtin_doing__", "task", "doing", true},
    {"__builtin_pending_review__", "task", "pending_review", true},
    {"__builtin_done__", "task", "done", true},
    {"__builtin_blocked__", "task", "blocked", true},
    {"__builtin_cancelled__", "task", "cancelled", true},
    {"__builtin_failed__", "task", "failed", true},
    {"__builtin_prompt__", "prompt", "", true},
    {"__builtin_skill__", "skill", "", true},
    {"__builtin_agent__", "agent", "", true},
    {"__builtin_concept__", "concept", "", false},
    {"__builtin_callable__", "callable", "", true},
    {"__builtin_capability_module__", "capability_module", "", true},
    {"__builtin_scheduler__", "scheduler", "", true},
    {"__builtin_bundle__", "bundle", "", true},
    {"__builtin_workflow__", "workflow", "", true},
}};

inline constexpr std::string_view kTocCardID = "toc";
inline constexpr std::string_view kTaskAggregatorCardID = "__builtin_task__";
inline constexpr std::string_view kBuiltinIDPrefix = "__builtin_";

// Data keys of the grouping cards.
inline constexpr std::string_view kDataBuiltinRole = "builtinRole";
inline constexpr std::string_view kDataMountType = "mountType";
inline constexpr std::string_view kDataMountStatus = "mountStatus";
inline constexpr std::string_view kDataAutoMount = "autoMount";
inline constexpr std::string_view kDataVisual = "visual";
inline constexpr std::string_view kBuiltinRoleMount = "mount";
inline constexpr std::string_view kBuiltinRoleAggregator = "aggregator";

// A card's data as seeding writes it: texts, booleans, integers
// (zarvo::schema::Int) and nested maps of the same.
using BuiltinCardData = std::map<std::string, zarvo::schema::Any>;

// A built-in card before it is written as a card.
struct BuiltinCard {
  std::string Title;  // its card id
  std::vector<std::string> Tags;
  std::vector<std::string> List;
  BuiltinCardData Data;  // empty: the card has no data block
  std::string Parent;
  std::string Body;
};

// The data keys of a grouping card of the table.
BuiltinCardData MountData(const MountRow& row);

// Merges the mount data of their rows into the named cards
// "__builtin_skill__" and "__builtin_prompt__" (no other named card).
void ApplyMountDataToNamedBuiltins(std::vector<BuiltinCard>& named);

// The aggregator card "__builtin_task__" followed by the grouping cards of
// the table not already named (16 cards in all).
std::vector<BuiltinCard> VirtualMountBuiltinCards();

// The whole list seeding writes, in order: the six named cards (mount data
// merged) and then the 16 cards above. "__builtin_agent__" comes twice, the
// grouping card last, so a project ends up with the grouping card.
const std::vector<BuiltinCard>& BuiltinCards();

// The grouping card a card of `type` and `status` hangs under: the status
// card for a task (an unknown status gives the backlog card), else the
// automatic row of its type; "" when there is none. Null `aliases` means
// the built-in aliases.
std::string MountTargetForCard(std::string_view type, std::string_view status,
                               const cards::StatusAliasTable* aliases = nullptr);

// The project's alias table: the built-in one extended by the "aliases"
// of the task-status map card among `items`.
cards::StatusAliasTable ResolveItemStatusAliases(std::span<const domain::DadaVaveListItem> items);

// The card tree: cards by id and the links in both directions, each list
// in the order the links were added.
struct CardIndex {
  std::map<std::string, domain::DadaVaveListItem, std::less<>> by_id;
  std::map<std::string, std::vector<std::string>, std::less<>> children_of;
  std::map<std::string, std::vector<std::string>, std::less<>> parents_of;
};

// Hangs every card that is not built-in under its grouping card; a link
// already present is not added again, so building twice gives the same
// tree. The grouping card need not be in the index.
void ApplyTypeMounting(CardIndex& index, std::span<const domain::DadaVaveListItem> items);

// When the index has "toc": hangs every loose wiki page (no parent link
// yet, not standalone, not a component or runtime card, not built-in)
// under it.
void ApplyDefaultTocMounting(CardIndex& index, std::span<const domain::DadaVaveListItem> items);

}  // namespace quillnest::project
