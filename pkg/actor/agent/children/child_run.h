// A delegated child's own side: its first step, the work it reports while
// it runs (counters, phase, the last tool call, the summary so far), when a
// progress report is due and what it carries, the summary prompt and the
// fixed texts of its start, delivery and end.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/time.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::children {

inline constexpr std::string_view kCallChildStartExplore = "child_start_explore";
inline constexpr std::string_view kCallExploreProgress = "explore_progress";
inline constexpr std::string_view kCallWorkspaceAgentTerminate = "workspace.agent_terminate";
inline constexpr std::string_view kCallProjectSpawnAgent = "project.spawn_agent";

inline constexpr std::string_view kPhaseSearching = "searching";
inline constexpr std::string_view kPhaseReading = "reading";
inline constexpr std::string_view kPhaseSummarizing = "summarizing";

// Progress goes out at most this often while something changed, and this
// often in any case. A change held back by the first interval goes out
// once it has passed, whatever the child does meanwhile.
inline constexpr std::chrono::milliseconds kProgressDirtyInterval{200};
inline constexpr std::chrono::seconds kProgressIdleInterval{15};
inline constexpr std::size_t kProgressSummaryLimit = 4096;
inline constexpr std::string_view kCutMark = "…\n";

// The result's delivery: three attempts, the waits before the second and
// the third, and each attempt's limit; the progress call's limit; the
// termination call's limit.
inline constexpr int kDeliveryAttempts = 3;
inline constexpr std::chrono::seconds kDeliveryWaits[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                          std::chrono::seconds(3)};
inline constexpr std::chrono::seconds kDeliveryAttemptLimit{8};
inline constexpr std::chrono::seconds kProgressCallLimit{15};
inline constexpr std::chrono::seconds kTerminateCallLimit{5};
inline constexpr std::chrono::seconds kSpawnCallLimit{15};
inline constexpr std::chrono::seconds kDiagnosticCallLimit{3};

// The first step's id and text.
inline constexpr std::string_view kFmtInitStepID = "child-init-{}";
inline constexpr std::string_view kFmtTaskText = "[Task: {}]\n{}";

inline constexpr std::string_view kErrNoMessages = "child agent: no messages to start exploration";
inline constexpr std::string_view kErrEmptyTask = "child agent: empty task text";
inline constexpr std::string_view kFmtNoResolvableSlot = "child agent: {} missing resolvable model slot";
inline constexpr std::string_view kFmtStartTurnFailed = "child startTurn failed: {}";
inline constexpr std::string_view kFmtFailedToStart = "Child agent failed to start: {}";
inline constexpr std::string_view kFmtRegisterChildCall = "agent: register {}: {}";
inline constexpr std::string_view kFmtRegisterChildSkill = "agent: register child skill.use: {}";
inline constexpr std::string_view kFmtSummaryNoTarget = "no planner or model target for summary dispatch: {}";
inline constexpr std::string_view kFmtSummaryPlan = "summary plan: {}";
inline constexpr std::string_view kFmtSummaryStart = "summary start: {}";
// A summary stream that broke off or ended with an error: its partial text
// is not a summary.
inline constexpr std::string_view kFmtSummaryStream = "summary stream: {}";

inline constexpr std::string_view kLogChildStartFailed = "agent: child start failed, reporting to parent";
inline constexpr std::string_view kLogProgressFailed = "agent: explore_progress delivery failed";
inline constexpr std::string_view kLogDeliveryFailed = "agent: explore_complete delivery failed";
inline constexpr std::string_view kLogDeliveryExhausted =
    "agent: explore_complete delivery exhausted retries; terminating child so parent idle-timeout can fire";
inline constexpr std::string_view kLogTerminateFailed =
    "agent: workspace.agent_terminate failed, falling back to ctx.Destroy";
inline constexpr std::string_view kLogStaleProgress = "agent: ignoring stale child progress";
inline constexpr std::string_view kLogFlushProgressFailed = "agent: flush explore progress failed";
inline constexpr std::string_view kLogChildSpawned = "agent: child spawned via project.spawn_agent";
inline constexpr std::string_view kLogChildUnresolved = "agent: child spawned but ref not resolvable";
inline constexpr std::string_view kProgressEventKind = "step.execution_progress";

inline constexpr std::string_view kErrSpawnNoProject = "spawnChild: project service not available";
inline constexpr std::string_view kErrSpawnUnavailable = "spawnChild: project.spawn_agent not available";
inline constexpr std::string_view kFmtSpawnFailed = "spawnChild: project.spawn_agent failed: {}";
inline constexpr std::string_view kFmtSpawnMarshal = "spawnChild: marshal response: {}";
inline constexpr std::string_view kFmtSpawnUnmarshal = "spawnChild: unmarshal response: {}";
inline constexpr std::string_view kErrSpawnEmptyID = "spawnChild: project.spawn_agent returned empty ActorID";

// The child's one step: a closed user text step with "[Task: %s]\n%s".
domain::Step ChildInitStep(std::string_view task, std::string_view prompt, const zarvo::base::Time& now);

// The target a work item shows for a tool call: the first non-empty string
// of "path", "Path", "pattern", ..., "Cmd" in the JSON object `input`, else
// the callable id after its last dot (the whole id without one, or when it
// ends with one).
std::string WorkItemTarget(std::string_view callable_id, std::string_view input);

// A summary text as a report carries it: past kProgressSummaryLimit bytes,
// the cut mark and the last bytes, less a cut character's leading
// continuation bytes.
std::string ProgressSummaryText(std::string_view text);

// The task of a child's summary: the first non-empty text block of the
// first user step; none without.
std::optional<std::string> SummaryTask(zarvo::base::ListRef<domain::Step> steps);
// The summary prompt from `tmpl`: without a task the "Original task" part
// is cut; then every task marker, then every findings marker, replaced.
std::string ExploreSummaryPrompt(std::string_view tmpl, const std::optional<std::string>& task,
                                 std::string_view findings);

// What a child is doing, written by its turn and read by its reports.
// Thread-safe; `mu_` guards every member.
class ChildWork {
 public:
  // Counts a tool call that ran, replaces the work item and moves the
  // phase; marks the state changed.
  void ToolExecuted(std::string_view callable_id, std::string_view input);
  void StartSummary();
  // The summary so far; marks the state changed.
  void SetSummaryText(std::string text);
  void AddUsage(const domain::UsageData& usage);
  // The report due at `now`, if any: at least kProgressIdleInterval since
  // the last, or kProgressDirtyInterval with a change; taking it restarts
  // the interval and clears the change.
  std::optional<domain::ForkChildProgress> TakeDueReport(const zarvo::base::Time& now, std::string_view step_id);
  // A change held back by kProgressDirtyInterval that nobody is to send
  // yet: how long from `now` until it is due, and its sending is the
  // caller's from now on (until DropHeldChange or the next report taken).
  // None when nothing is held or its sending is taken already.
  std::optional<std::chrono::nanoseconds> TakeHeldChange(const zarvo::base::Time& now);
  // The caller that took a held change gives its sending up.
  void DropHeldChange();
  // The counters and tokens as a result (summary, iterations and file
  // changes left to the caller).
  domain::ForkResult Counters() const;
  std::string Phase() const;

 private:
  mutable std::mutex mu_;
  std::int32_t search_ = 0;
  std::int32_t read_ = 0;
  std::int32_t input_tokens_ = 0;
  std::int32_t output_tokens_ = 0;
  std::int32_t cache_creation_ = 0;
  std::int32_t cache_read_ = 0;
  std::vector<domain::WorkItem> active_;
  std::string summary_;
  std::string phase_;
  std::optional<zarvo::base::Time> last_flush_;  // none: never reported
  bool dirty_ = false;
  bool held_taken_ = false;  // a held change has someone to send it
};

}  // namespace quillnest::agent::children
