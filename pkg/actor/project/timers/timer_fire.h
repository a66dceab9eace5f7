// Firing a scheduled card: deciding from its settings what a fire means,
// starting that work on agents (a prompt to the executor, a new instance of
// the bound template started by the executor, a pause or resume of another
// agent, the body run by a bound or a fresh agent), and writing the run's
// state into the card. A fire never waits for the work to end.
//
// Concurrency: fires run as stateless calls, beside each other and every
// other call of the project. One card has at most one fire in flight: a
// fire that finds another of the same card still running is skipped at
// once, so a scheduler fire and a manual trigger never both start a run.
// Each write of a fire reads the stored card again under its lock, so an
// edit saved meanwhile (or the tick's own state writes) is kept.
//
// Every fire that starts a run (and so moves the card's `last_run` on) is
// recorded in the card's run history (the data text `run_history`, newest
// first, at most kRunHistoryLimit runs): when it began, what started it and
// whether its start failed after all. A fire refused or skipped before a
// run began still writes nothing. The history is what the card keeps of its past runs; the
// run state keys say only how the latest one stands.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class TimerAgents;
class WorkflowTemplates;

inline constexpr std::string_view kCallExecuteTimerCard = "project.execute_timer_card";

// The run history's key and bound, what may start a fire and how its start
// ended.
inline constexpr std::string_view kTimerRunHistory = "run_history";
inline constexpr std::size_t kRunHistoryLimit = 20;
inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kRunStarted = "started";
inline constexpr std::string_view kRunFailed = "failed";

// One recorded fire.
struct TimerRun {
  std::string At;       // RFC 3339 in UTC, to the second
  std::string Trigger;  // kTriggerSchedule or kTriggerManual
  std::string Outcome;  // kRunStarted or kRunFailed
  std::string Error;    // the failure's text; empty when it started
};
ZARVO_RECORD_DECLARE(TimerRun);

// The card's run history, newest first; none when the text is absent or
// does not decode.
std::vector<TimerRun> RunHistoryOf(const cards::CardRecord& card);

// What a fire of a card does.
enum class FireBranch { kPlain, kWorkflow, kAgentAction, kAgentTask };

struct FireChoice {
  FireBranch branch = FireBranch::kPlain;
  std::string template_id;  // the workflow branch's template
};

// The branch of `card` from its schedule type, template, body and bind mode.
zarvo::base::Result<FireChoice> TimerFireBranch(const cards::CardRecord& card);

struct AgentRefs {
  std::string executor;
  std::string reviewer;  // may be empty
};
// The card's executor and reviewer: data texts, else top-level front-matter
// lines; an absent executor fails.
zarvo::base::Result<AgentRefs> ResolveAgentRefs(const cards::CardRecord& card);

// Reads the stored card `id` under its lock, lets `edit` change its text,
// and saves it; the store's errors are returned unchanged.
zarvo::base::Status UpdateCardLocked(cards::FSCardStore& store, std::string_view id,
                                     const std::function<void(cards::CardRecord&)>& edit);

class TimerFires {
 public:
  struct Deps {
    cards::FSCardStore* store = nullptr;
    std::shared_ptr<const TimerAgents> agents;
    // Set once the template calls exist; read at each workflow fire.
    std::function<WorkflowTemplates*()> templates;
  };
  explicit TimerFires(Deps deps);

  // The whole fire of `req.CardID` in this project (`req.ProjectID` is not
  // read), recorded in the card's run history as started by `trigger`.
  zarvo::base::Status Execute(const wendrel::actor::PureContextPtr& ctx, const domain::ProjectExecuteTimerCardReq& req,
                              std::string_view trigger = kTriggerSchedule);

 private:
  class InFlight;

  zarvo::base::Status Fire(const wendrel::actor::PureContextPtr& ctx, std::string_view id);
  // Puts `run` first in the stored card's history; a card that cannot be
  // read or saved is logged and left as it is.
  void RecordRun(const wendrel::actor::PureContextPtr& ctx, std::string_view id, TimerRun run);
  zarvo::base::Status ExecutorRun(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                  const AgentRefs& refs, bool& skipped);
  zarvo::base::Status WorkflowFire(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                   const std::string& template_id, const AgentRefs& refs);
  // Records a failed start on the card: its instance (when one was made)
  // marked failed and named in `current_instance`, `run_status` "failed".
  zarvo::base::Error FailWorkflowFire(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                      std::string_view instance, const zarvo::base::Error& failure);
  zarvo::base::Status AgentActionCard(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);
  zarvo::base::Status SingleAgentAction(const wendrel::actor::PureContextPtr& ctx, std::string_view card_id,
                                        std::string_view action, std::string_view target);
  zarvo::base::Status AgentActions(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card,
                                   const std::vector<AgentAction>& actions);
  zarvo::base::Status AgentTask(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);
  zarvo::base::Status BoundTask(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);
  zarvo::base::Status EphemeralTask(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord& card);
  // `run_status` "idle", `last_run` now and `run_count` one up, over the
  // stored card; with `only_if_idle`, nothing unless it is still idle.
  zarvo::base::Status CountIdleRun(const wendrel::actor::PureContextPtr& ctx, std::string_view id, bool only_if_idle);

  const Deps deps_;
  std::mutex mu_;
  std::set<std::string, std::less<>> in_flight_;  // card ids with a fire running; guarded by mu_
};

}  // namespace quillnest::project
