// A delegated child's model slot and name: which of the parent's slots a
// child of each kind tries, in order; the request and answer of
// "resolve_child_slot"; and the display-name tables a child's name is
// drawn from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/api.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::children {

inline constexpr std::string_view kKindGeneral = "general";
inline constexpr std::string_view kKindExplorer = "explorer";
inline constexpr std::string_view kKindReviewer = "reviewer";
inline constexpr std::string_view kKindScout = "scout";
inline constexpr std::string_view kKindDreamer = "dreamer";
// The dream child's spawn-name parts.
inline constexpr std::string_view kDreamNamePrefix = "dream";
inline constexpr std::string_view kDreamTask = "Consolidate memory";

inline constexpr std::string_view kFmtNoChildTarget = "agent: no model target available for child kind {:?}";
inline constexpr std::string_view kFmtChildNotActive = "child {} is not active";
inline constexpr std::string_view kFmtChildStatusUnavailable = "child {} status call unavailable";
inline constexpr std::string_view kFmtChildStatusType = "child {} status response has type {}";
inline constexpr std::string_view kFmtChildNoActivity = "child {} has no activity timestamp";
inline constexpr std::string_view kLogForkChildUnresolved = "agent: fork child spawned but ref not resolvable";
inline constexpr std::string_view kLogTrackedForkChild = "agent: tracked fork child";
inline constexpr std::string_view kCallExploreComplete = "explore_complete";
inline constexpr std::string_view kNoFindings = "Exploration completed with no findings.";
inline constexpr std::string_view kLogExplorationComplete = "agent: exploration complete";
inline constexpr std::string_view kLogResultPersisted =
    "agent: parent turn no longer active, explore result persisted to RawSession";
inline constexpr std::string_view kLogNoTurnForResult = "agent: no active inline turn for child result";

// A child's final result, sent to its parent.
struct ExploreCompleteReq {
  std::string ParentTurnID;
  std::string ParentStepID;
  std::string ToolUseID;
  domain::ForkResult Result;
};
ZARVO_RECORD_DECLARE(ExploreCompleteReq);

// Records a child step's result in `results`: the entry of the turn and
// step gets the summary, counts, tokens and `timestamp`, else one is added.
void RecordExploreResult(std::vector<domain::ExploreResult>& results, std::string_view turn_id,
                         std::string_view step_id, std::string_view summary, const domain::ForkResult& result,
                         std::string_view timestamp);

enum class SlotName { kPrimary, kFast, kExecution, kReview };

// The parent's slots a child of `kind` tries, first to last: explorers,
// scouts and dreamers want a quick model, reviewers the review slot, every
// other kind the execution slot.
std::vector<SlotName> ChildSlotOrder(std::string_view kind);

inline constexpr std::array<std::string_view, 30> kExplorerNames = {
    "Scout Ant",   "Probe Bee",   "Radar Moth",   "Compass Spider", "Trail Beetle", "Sonar Bat",
    "Range Owl",   "Patrol Hawk", "Drift Fox",    "Roam Wolf",      "Seeker Cat",   "Glance Fish",
    "Gaze Frog",   "Browse Deer", "Scan Crow",    "Survey Ape",     "Chart Whale",  "Map Rabbit",
    "Trace Hound", "Path Lynx",   "Signal Raven", "Scope Seal",     "Loom Crab",    "Grid Eel",
    "Mark Dove",   "Hint Wren",   "Clue Mink",    "Trek Pony",      "Venture Boar", "Pioneer Bear"};
inline constexpr std::array<std::string_view, 30> kGeneralNames = {
    "Surge Ant",   "Forge Bee",   "Pulse Moth", "Anvil Spider", "Spark Beetle", "Bolt Bat",
    "Gear Owl",    "Rivet Hawk",  "Flux Fox",   "Hammer Wolf",  "Drill Cat",    "Mesh Fish",
    "Switch Frog", "Toggle Deer", "Cache Crow", "Weld Ape",     "Tinker Whale", "Latch Rabbit",
    "Wire Hound",  "Node Lynx",   "Cog Raven",  "Pivot Seal",   "Grit Crab",    "Helix Eel",
    "Beam Dove",   "Solder Wren", "Frame Mink", "Latch Pony",   "Piston Boar",  "Atlas Bear"};

// A name drawn at random (repeats allowed) from the explorer table for an
// explorer, from the general table for every other kind.
std::string PickExplorerName();
std::string PickGeneralName();
std::string PickChildDisplayName(std::string_view kind);

// The spawn name of the n-th child an actor spawned itself: "%s-%d-%s" of
// prefix, n and the tool-use id (dream-1-memory-sleep).
std::string ChildSpawnName(std::string_view prefix, std::uint64_t n, std::string_view tool_use_id);

}  // namespace quillnest::agent::children
