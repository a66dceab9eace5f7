// Keeping the scheduler service and the bound agents in step with the
// scheduled cards: after every save of a "scheduler:" card its schedule is
// registered (or removed when it has none) and its bound agent told that
// it serves the card (or no longer does). Nothing waits for an answer and
// nothing fails the card operation that triggered it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/project/cardcheck/card_effects.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/scheduler.h"
#include "wendrel/actor/context.h"

namespace quillnest::project {

class TimerAgents;

// A card text's schedule: the data block's `schedule` map when it has one,
// else the front matter's top-level `schedule:` block.
domain::TimerSchedule ParseScheduleFromFrontmatter(std::string_view text);
domain::TimerSchedule TimerScheduleFromData(const cards::DataMap& schedule);
domain::TimerSchedule ParseTopLevelSchedule(std::string_view text);
// A value in its text form, trimmed; "" when absent.
std::string StringValue(const cards::DataValue* value);
// A boolean, or a text in one of the standard boolean forms; `fallback`
// for anything else.
bool BoolValue(const cards::DataValue* value, bool fallback);
bool BoolText(std::string_view text, bool fallback);

class TimerSync {
 public:
  explicit TimerSync(std::shared_ptr<const TimerAgents> agents);

  void SyncSchedulerCard(const wendrel::actor::PureContextPtr& ctx, std::string_view id, std::string_view text) const;
  void UnregisterFromScheduler(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& scheduler,
                               std::string_view id) const;
  void ApplySchedulerBind(const wendrel::actor::PureContextPtr& ctx, std::string_view id, std::string_view text) const;
  void ApplySchedulerUnbind(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                            std::string_view text) const;
  void MaybeUnbindOldSchedulerAgent(const wendrel::actor::PureContextPtr& ctx, std::string_view old_text,
                                    std::string_view new_text) const;
  // Sends "scheduler_unbind" for `card_id` to the agent `ref` names, when
  // one runs.
  void UnbindSchedulerAgent(const wendrel::actor::PureContextPtr& ctx, std::string_view ref,
                            std::string_view card_id) const;
  // Registers every scheduled card of `cards` and removes the scheduler's
  // entries of this project that no such card has any more.
  void ResyncAll(const wendrel::actor::PureContextPtr& ctx, const std::vector<cards::CardRecord>& cards) const;

 private:
  const std::shared_ptr<const TimerAgents> agents_;
};

// The card effects of scheduled cards over `sync` and `agents`; every
// other effect goes to `inner` (may be null).
CardEffectsPtr NewTimerCardEffects(std::shared_ptr<const TimerSync> sync, std::shared_ptr<const TimerAgents> agents,
                                   CardEffectsPtr inner);

}  // namespace quillnest::project
