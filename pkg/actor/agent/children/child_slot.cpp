// Child slots and names.
#include "pkg/actor/agent/children/child_slot.h"

#include <fmt/format.h>

#include <random>

namespace quillnest::agent::children {

// Chooses the model slots a delegated child tries, draws or formats its names, and folds an
// exploration result into a list the caller owns. The record definitions pair message fields with
// their JSON tags. Slot order and display name each branch on the kind string independently, and
// the only state kept between calls is the random engine behind the name draw.
ZARVO_RECORD_DEFINE(ResolveChildSlotReq, "agent", ZARVO_FIELD(ChildKind, "ChildKind", R"(json:"ChildKind")"),
                    ZARVO_FIELD(Unit, "Unit", R"(json:"Unit,omitempty")"));
ZARVO_RECORD_DEFINE(ResolveChildSlotResp, "agent", ZARVO_FIELD(Slot, "Slot", R"(json:"Slot")"),
                    ZARVO_FIELD(Fast, "Fast", R"(json:"Fast")"),
                    ZARVO_FIELD(Execution, "Execution", R"(json:"Execution")"),
                    ZARVO_FIELD(Review, "Review", R"(json:"Review")"),
                    ZARVO_FIELD(Summary, "Summary", R"(json:"Summary")"),
                    ZARVO_FIELD(PermissionMode, "PermissionMode", R"(json:"PermissionMode,omitempty")"));

ZARVO_RECORD_DEFINE(ExploreCompleteReq, "agent", ZARVO_FIELD(ParentTurnID, "ParentTurnID", R"(json:"ParentTurnID")"),
                    ZARVO_FIELD(ParentStepID, "ParentStepID", R"(json:"ParentStepID")"),
                    ZARVO_FIELD(ToolUseID, "ToolUseID", R"(json:"ToolUseID")"),
                    ZARVO_FIELD(Result, "Result", R"(json:"Result")"));

namespace {

std::string Pick(const std::array<std::string_view, 30>& table) {
  // One engine per thread, seeded on that thread's first draw, so concurrent callers need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 30 names give indexes 0 to 29.
  std::uniform_int_distribution<std::size_t> pick(0, table.size() - 1);
  return std::string(table[pick(gen)]);
}

}  // namespace

std::vector<SlotName> ChildSlotOrder(std::string_view kind) {
  if (kind == kKindDreamer || kind == kKindExplorer || kind == kKindScout) {
    return {SlotName::kFast, SlotName::kPrimary};
  }
  if (kind == kKindReviewer) return {SlotName::kReview, SlotName::kFast, SlotName::kPrimary};
  // Unknown or empty kinds also land here; every order includes the primary slot.
  return {SlotName::kExecution, SlotName::kPrimary, SlotName::kFast};
}

void RecordExploreResult(std::vector<domain::ExploreResult>& results, std::string_view turn_id,
                         std::string_view step_id, std::string_view summary, const domain::ForkResult& result,
                         std::string_view timestamp) {
  domain::ExploreResult* entry = nullptr;
  for (domain::ExploreResult& r : results) {
    // No early exit, so if several entries match, the last one is updated.
    if (r.TurnID == turn_id && r.StepID == step_id) entry = &r;
  }
  if (!entry) {
    // The pointer is taken after the append, so a reallocation cannot leave it dangling.
    entry = &results.emplace_back();
    entry->TurnID = std::string(turn_id);
    entry->StepID = std::string(step_id);
  }
  entry->Summary = std::string(summary);
  // Counts are replaced, not summed: a repeat for the same step with 3 searches, then 5, leaves 5.
  entry->SearchCount = result.SearchCount;
  entry->ReadCount = result.ReadCount;
  entry->InputTokens = result.InputTokens;
  entry->OutputTokens = result.OutputTokens;
  entry->Timestamp = std::string(timestamp);
}

std::string PickExplorerName() { return Pick(kExplorerNames); }
std::string PickGeneralName() { return Pick(kGeneralNames); }
std::string PickChildDisplayName(std::string_view kind) {
  // Scouts and dreamers draw from the general table, although they share the explorer's slot
  // order.
  return kind == kKindExplorer ? PickExplorerName() : PickGeneralName();
}

std::string ChildSpawnName(std::string_view prefix, std::uint64_t n, std::string_view tool_use_id) {
  // The tool-use id may itself contain hyphens, so splitting the name on them does not reliably
  // give three parts.
  return fmt::format("{}-{}-{}", prefix, n, tool_use_id);
}

}  // namespace quillnest::agent::children
