// The page's and the agents' view of the scheduled cards: the list of
// registered cards with their next fire times, switching one on or off
// (only the `enabled` flag of its schedule changes), firing one at once, and
// a card's run history.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "pkg/actor/project/timers/timer_fire.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class TimerFires;

inline constexpr std::string_view kCallWikiListTimers = "project.wiki_list_timers";
inline constexpr std::string_view kCallWikiToggleTimer = "project.wiki_toggle_timer";
inline constexpr std::string_view kCallWikiTriggerTimerCard = "project.wiki_trigger_timer_card";
inline constexpr std::string_view kCallWikiTimerRuns = "project.wiki_timer_runs";

struct WikiTimerRunsReq {
  std::string ID;
};
ZARVO_RECORD_DECLARE(WikiTimerRunsReq);

// The card's recorded fires, newest first.
struct WikiTimerRunsResp {
  std::string ID;
  std::vector<TimerRun> Runs;
};
ZARVO_RECORD_DECLARE(WikiTimerRunsResp);

// The card text with its schedule's `enabled` line set to `enabled`: the
// data block's schedule, else a top-level one; one is added (in the data
// block when there is one) when the card has none. A text without front
// matter comes back unchanged.
std::string SetScheduleEnabled(std::string_view text, bool enabled);

// Whether the data block holds a `schedule` map with a cron or an
// expression.
bool HasScheduleData(const cards::DataMap& data);

zarvo::base::Result<domain::WikiListTimersResp> ListTimers(const wendrel::actor::PureContextPtr& ctx,
                                                           cards::FSCardStore& store);
zarvo::base::Result<domain::WikiToggleTimerResp> ToggleTimer(const wendrel::actor::PureContextPtr& ctx,
                                                             cards::FSCardStore& store,
                                                             const domain::WikiToggleTimerReq& req);
zarvo::base::Result<WikiTimerRunsResp> TimerRuns(cards::FSCardStore& store, const WikiTimerRunsReq& req);
zarvo::base::Result<domain::WikiTriggerTimerCardResp> TriggerTimerCard(const wendrel::actor::PureContextPtr& ctx,
                                                                       cards::FSCardStore& store, TimerFires& fires,
                                                                       const domain::WikiTriggerTimerCardReq& req);

}  // namespace quillnest::project
