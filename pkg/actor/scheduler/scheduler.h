// The scheduler service: one system actor, published as the global service
// "scheduler", that keeps the schedule of every scheduled card of every
// project. Projects register, replace, remove, switch and list schedules;
// the service keeps them in memory and in one document of its own store,
// arms one node per enabled schedule on its timing wheel, and when a node
// comes due asks the card's project to run the card with
// "project.execute_timer_card", without waiting for the answer.
//
// Guarantees:
//   - every registration, removal and switch is saved at once; firing
//     changes nothing that is saved;
//   - a failed registration leaves that key's earlier schedule as it was,
//     still armed;
//   - registering a schedule unchanged keeps its armed node (card edits
//     re-register, and must not push an interval's next firing back);
//   - an interval keeps its cadence across restarts: its next firing after
//     a start is its anchor plus a whole number of periods; missed firings
//     are never caught up, and a cron entry fires at its next match;
//   - a one-time entry fires once and stays registered; after a restart its
//     time has passed, it is logged and left unarmed;
//   - a project that is slow or never answers holds up no other entry.
//
// Two read-only calls serve the page: "scheduler.check" answers whether a
// schedule would be armed (the same plan the entries are armed through, so
// its refusal is the one a save would meet) and its next fire times, and
// "scheduler.upcoming" a project's entries with theirs, counted from each
// armed node's next fire so that an interval keeps its cadence.
//
// Concurrency: the five calls that change entries are stateful, one at a time on the owner
// lane. `mu_` guards the entries and their nodes against the hooks. The
// wheel's callbacks touch no entry: they only hand the self-call
// "scheduler.fire" to the pacer (fire_pacer.h), which keeps a burst of due
// entries from overflowing the owner lane's queue; the handler of a posted
// fire takes the fires kept meanwhile along and checks them all in one
// step; the sender (fire_sender.h) sends them from a few runner jobs that
// hold no state of the actor. Writes are ordered by `save_mu_` (taken before `mu_`); no lock
// is held while the store writes, nor across a call to another actor.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/scheduler/fire_pacer.h"
#include "pkg/actor/scheduler/fire_sender.h"
#include "pkg/domain/gen/project_part2.h"
#include "pkg/domain/gen/scheduler.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "pkg/timer/timer.h"
#include "wendrel/actor/host.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::scheduler {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kServiceName = "scheduler";
inline constexpr std::string_view kStorePrefix = "scheduler";

// Call ids, in the order they are registered.
inline constexpr std::string_view kCallRegister = "scheduler.register";
inline constexpr std::string_view kCallUnregister = "scheduler.unregister";
inline constexpr std::string_view kCallFire = "scheduler.fire";
inline constexpr std::string_view kCallList = "scheduler.list";
inline constexpr std::string_view kCallSetEnabled = "scheduler.set_enabled";
inline constexpr std::string_view kCallCheck = "scheduler.check";
inline constexpr std::string_view kCallUpcoming = "scheduler.upcoming";
// What a due entry asks of its project.
inline constexpr std::string_view kCallExecuteTimerCard = "project.execute_timer_card";

// How many fire times the read-only calls list.
inline constexpr std::size_t kUpcomingFires = 5;

// A schedule to check, as a card would hold it.
struct SchedulerCheckReq {
  domain::TimerSchedule Schedule;
};
ZARVO_RECORD_DECLARE(SchedulerCheckReq);

// Fire times in UTC, RFC 3339 to the second, soonest first; none for a
// disabled schedule or one with neither cron nor expression.
struct SchedulerFireTimes {
  std::vector<std::string> NextFireTimes;
};
ZARVO_RECORD_DECLARE(SchedulerFireTimes);

struct SchedulerUpcomingReq {
  std::string ProjectID;
};
ZARVO_RECORD_DECLARE(SchedulerUpcomingReq);

struct SchedulerUpcomingEntry {
  std::string CardID;
  domain::TimerSchedule Schedule;
  std::vector<std::string> NextFireTimes;
};
ZARVO_RECORD_DECLARE(SchedulerUpcomingEntry);

struct SchedulerUpcomingResp {
  std::vector<SchedulerUpcomingEntry> Entries;
};
ZARVO_RECORD_DECLARE(SchedulerUpcomingResp);

struct Options {
  // How to open the service's store.
  persist::PersistConfig store;
  // Time for the wheel and for "at" expressions; the runtime's clock when
  // null. Must outlive the actor.
  wendrel::concurrency::Clock* clock = nullptr;
};

// Options from the installation's settings: the store "scheduler" of the
// configured backend under the actors' data folder.
Options OptionsFromConfig();

// The entry key of a project's card.
std::string EntryKey(std::string_view project_id, std::string_view card_id);

// Its type name is empty.
class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  // Opens the store, makes the wheel (not yet ticking) and loads the
  // entries unarmed; fails only when the store cannot be opened (a document
  // that cannot be read is logged and leaves no entries).
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the calls, exposes "scheduler", starts the wheel and arms the
  // loaded entries (one that cannot be armed is logged and stays unarmed).
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Stops the wheel and saves; the save's result.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // Reads the document into unarmed entries; fails with the cause when it
  // exists and cannot be read, after which nothing is written over it.
  Status Load() override;
  // Writes every entry as the document named by the actor's id.
  Status Save() override;

 private:
  struct ScheduledEntry {
    std::string ProjectID;
    std::string CardID;
    domain::TimerSchedule Schedule;
    timer::TimeNoder node;  // empty while unarmed
    // When the interval last began counting; empty for other schedules
    // and for an interval not armed since it was made.
    std::optional<zarvo::base::Time> anchor;
  };

  // REQUIRES: save_mu_ held.
  Status OpenStoreLocked();
  // Arms `e` (stopping its node first); a disabled entry ends unarmed.
  // With `keep_anchor`, an interval resumes its stored cadence.
  // REQUIRES: mu_ held.
  Status ScheduleEntryLocked(const std::string& key, ScheduledEntry& e, bool keep_anchor);
  zarvo::base::Time Now() const;

  Status HandleRegister(const wendrel::actor::ContextPtr& ctx, const domain::SchedulerRegisterReq& req);
  Status HandleUnregister(const wendrel::actor::ContextPtr& ctx, const domain::SchedulerUnregisterReq& req);
  Status HandleFire(const wendrel::actor::ContextPtr& ctx, const domain::ProjectExecuteTimerCardReq& req);
  Result<domain::SchedulerListResp> HandleList(const wendrel::actor::ContextPtr& ctx);
  Result<SchedulerFireTimes> HandleCheck(const SchedulerCheckReq& req);
  Result<SchedulerUpcomingResp> HandleUpcoming(const SchedulerUpcomingReq& req);
  Result<domain::SchedulerSetEnabledResp> HandleSetEnabled(const wendrel::actor::ContextPtr& ctx,
                                                           const domain::SchedulerSetEnabledReq& req);

  const Options options_;
  std::mutex save_mu_;                       // orders loads and writes; taken before mu_
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_; opened on first use
  // The document named by the actor's id; guarded by save_mu_, made by the
  // first Load that knows the id.
  std::unique_ptr<persist::document::Document> doc_;
  std::mutex mu_;
  std::string actor_id_;                           // set by OnInit
  std::map<std::string, ScheduledEntry> entries_;  // guarded by mu_
  wendrel::actor::ContextPtr actor_ctx_;           // set by OnStart
  std::shared_ptr<FirePacer> pacer_;               // set by OnStart
  std::shared_ptr<FireSender> sender_;             // set by OnStart
  wendrel::actor::ClockPtr runtime_clock_;         // set by OnInit; keeps the clock alive
  wendrel::concurrency::Clock* clock_ = nullptr;   // set by OnInit
  std::unique_ptr<timer::TimeWheel> time_wheel_;   // set by OnInit
  timer::TimeHandler time_handler_;                // set by OnInit
  wendrel::actor::LoggerPtr logger_;               // set by OnInit
};

}  // namespace quillnest::scheduler
