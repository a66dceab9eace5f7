// The scheduler service: entries, their nodes on the wheel, the stored
// document and the five calls.
#include "pkg/actor/scheduler/scheduler.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/schedule/schedule.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/canonical_id.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::scheduler {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The stored document. "Enabled" is always written and may be null; null
// or missing reads as enabled. "anchorAt" (RFC 3339) is when an interval
// began counting its periods; absent means the time it is loaded.
struct PersistedSchedule {
  std::string Cron;
  std::string Expression;
  std::string Timezone;
  std::optional<bool> Enabled;
};
ZARVO_RECORD(PersistedSchedule, "scheduler", ZARVO_FIELD(Cron, "Cron", R"(json:"Cron,omitempty")"),
             ZARVO_FIELD(Expression, "Expression", R"(json:"Expression,omitempty")"),
             ZARVO_FIELD(Timezone, "Timezone", R"(json:"Timezone,omitempty")"),
             ZARVO_FIELD(Enabled, "Enabled", R"(json:"Enabled")"));

struct PersistedEntry {
  std::string ProjectID;
  std::string CardID;
  PersistedSchedule Schedule;
  std::string AnchorAt;
};
ZARVO_RECORD(PersistedEntry, "scheduler", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"projectId")"),
             ZARVO_FIELD(CardID, "CardID", R"(json:"cardId")"), ZARVO_FIELD(Schedule, "Schedule", R"(json:"schedule")"),
             ZARVO_FIELD(AnchorAt, "AnchorAt", R"(json:"anchorAt,omitempty")"));

struct SchedulerState {
  std::vector<PersistedEntry> Entries;
};
ZARVO_RECORD(SchedulerState, "scheduler", ZARVO_FIELD(Entries, "Entries", R"(json:"entries")"));

// Fires posted by nodes and not yet handled, at most: half of what the
// owner lane queues (256 calls), leaving the rest to the other calls.
constexpr std::size_t kFiresInFlight = 128;

bool SameSchedule(const domain::TimerSchedule& a, const domain::TimerSchedule& b) {
  return a.Cron == b.Cron && a.Expression == b.Expression && a.Timezone == b.Timezone && a.Enabled == b.Enabled;
}

bool HasTimeText(const domain::TimerSchedule& s) { return !s.Cron.empty() || !s.Expression.empty(); }

// RFC 3339 to the second, in the machine's zone at that instant.
std::string LocalRFC3339(zb::Time t) {
  const zb::Time whole = zb::Time::Unix(t.UnixSeconds());
  std::int32_t offset = 0;
  if (const date::time_zone* zone = timer::Location().Zone()) {
    offset = static_cast<std::int32_t>(
        zone->get_info(date::sys_seconds{std::chrono::seconds(whole.UnixSeconds())}).offset.count());
  }
  return whole.In(offset).FormatRFC3339();
}

// The first instant after `now` that lies a whole number of periods (at
// least one) after `anchor`; an anchor ahead of now (the clock went back)
// counts from now.
zb::Time NextOnCadence(zb::Time anchor, std::chrono::nanoseconds period, zb::Time now) {
  if (anchor > now) anchor = now;
  const std::int64_t elapsed = now.Sub(anchor).count();
  const std::int64_t k = elapsed / period.count() + 1;
  return anchor.Add(period * k);
}

// The sender's jobs at most, and the fires each takes at a time.
constexpr std::size_t kSenderJobs = 8;
constexpr std::size_t kFiresPerTake = 32;

// UTC, to the second.
std::vector<std::string> UTCTexts(const std::vector<zb::Time>& times) {
  std::vector<std::string> out;
  out.reserve(times.size());
  for (const zb::Time& t : times) out.push_back(zb::Time::Unix(t.UnixSeconds()).UTC().FormatRFC3339());
  return out;
}

}  // namespace

ZARVO_RECORD_DEFINE(SchedulerCheckReq, "scheduler", ZARVO_FIELD(Schedule, "Schedule", R"(json:"Schedule")"));
ZARVO_RECORD_DEFINE(SchedulerFireTimes, "scheduler",
                    ZARVO_FIELD(NextFireTimes, "NextFireTimes", R"(json:"NextFireTimes")"));
ZARVO_RECORD_DEFINE(SchedulerUpcomingReq, "scheduler", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"ProjectID")"));
ZARVO_RECORD_DEFINE(SchedulerUpcomingEntry, "scheduler", ZARVO_FIELD(CardID, "CardID", R"(json:"CardID")"),
                    ZARVO_FIELD(Schedule, "Schedule", R"(json:"Schedule")"),
                    ZARVO_FIELD(NextFireTimes, "NextFireTimes", R"(json:"NextFireTimes")"));
ZARVO_RECORD_DEFINE(SchedulerUpcomingResp, "scheduler", ZARVO_FIELD(Entries, "Entries", R"(json:"Entries")"));

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

std::string EntryKey(std::string_view project_id, std::string_view card_id) {
  return fmt::format("{}:{}", project_id, card_id);
}

Actor::Actor(Options options) : options_(std::move(options)) {}

Actor::~Actor() = default;

zb::Time Actor::Now() const { return clock_ != nullptr ? clock_->Now() : zb::Time::Now(); }

// Store and document ------------------------------------------------------------

Status Actor::OpenStoreLocked() {
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

Status Actor::Load() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (actor_id_.empty()) return {};  // no document before the actor has its id
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
  SchedulerState doc;
  if (doc_->Load(persist::ValueRef::Of(doc), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  std::map<std::string, ScheduledEntry> loaded;
  for (PersistedEntry& p : doc.Entries) {
    ScheduledEntry e;
    e.ProjectID = std::move(p.ProjectID);
    e.CardID = std::move(p.CardID);
    e.Schedule.Cron = std::move(p.Schedule.Cron);
    e.Schedule.Expression = std::move(p.Schedule.Expression);
    e.Schedule.Timezone = std::move(p.Schedule.Timezone);
    e.Schedule.Enabled = p.Schedule.Enabled.value_or(true);
    if (!p.AnchorAt.empty()) {
      if (Result<zb::Time> at = zb::Time::ParseRFC3339(p.AnchorAt)) e.anchor = *at;
    }
    std::string key = EntryKey(e.ProjectID, e.CardID);
    loaded.insert_or_assign(std::move(key), std::move(e));  // a later one replaces an earlier one
  }
  std::lock_guard lk(mu_);
  entries_ = std::move(loaded);
  return {};
}

Status Actor::Save() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (!doc_) return {};  // nothing to write before OnInit
  SchedulerState doc;
  {
    std::lock_guard lk(mu_);
    doc.Entries.reserve(entries_.size());
    for (const auto& [key, e] : entries_) {
      PersistedEntry p;
      p.ProjectID = e.ProjectID;
      p.CardID = e.CardID;
      p.Schedule = PersistedSchedule{e.Schedule.Cron, e.Schedule.Expression, e.Schedule.Timezone, e.Schedule.Enabled};
      if (e.anchor) p.AnchorAt = e.anchor->UTC().FormatRFC3339Nano();
      doc.Entries.push_back(std::move(p));
    }
  }
  return doc_->Save(persist::ConstValueRef::Of(doc));
}

// Arming -----------------------------------------------------------------------

Status Actor::ScheduleEntryLocked(const std::string& key, ScheduledEntry& e, bool keep_anchor) {
  if (e.node) {
    e.node.Stop();
    e.node = timer::TimeNoder();
  }
  if (!e.Schedule.Enabled) return {};
  const zb::Time now = Now();
  Result<schedule::SchedulePlan> plan = schedule::PlanSchedule(e.Schedule, now);
  if (!plan) return zb::Fail(plan.error());
  // Runs on the wheel's firing task: it only posts the self-call, so that
  // the check and the project call run on the owner lane.
  timer::Callback callback = [pacer = pacer_,
                              req = domain::ProjectExecuteTimerCardReq{e.CardID, e.ProjectID}](timer::TimeNoder) {
    if (pacer) pacer->Due(req);
  };
  switch (plan->kind) {
    case schedule::SchedulePlan::Kind::kCron: {
      const schedule::CronFields& f = plan->cron;
      Result<timer::TimeNoder> node = time_handler_.Cron(f.second, f.minute, f.hour, f.monthday, f.month, f.weekday,
                                                         std::move(callback), {timer::WithLocation(plan->loc)});
      if (!node) {
        return zb::Fail(zb::Wrapf(node.error(), "scheduler: cron {}: {}", zb::Quote(e.Schedule.Cron), node.error()));
      }
      e.node = *node;
      e.anchor.reset();
      return {};
    }
    case schedule::SchedulePlan::Kind::kInterval: {
      std::chrono::nanoseconds first = plan->delay;
      if (keep_anchor && e.anchor) {
        first = NextOnCadence(*e.anchor, plan->delay, now).Sub(now);
      } else {
        e.anchor = now;
      }
      e.node = time_handler_.Schedule(plan->delay, std::move(callback), {timer::WithDelay(first)});
      return {};
    }
    case schedule::SchedulePlan::Kind::kOnce:
      e.node = time_handler_.Schedule(plan->delay, std::move(callback), {timer::WithLoop(1)});
      e.anchor.reset();
      return {};
    case schedule::SchedulePlan::Kind::kNone: break;
  }
  return zb::Fail(zb::Errorf("scheduler: entry {} has neither cron nor expression", key));
}

// Hooks ------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  {
    std::lock_guard order(save_mu_);
    if (Status st = OpenStoreLocked(); !st) return st;
  }
  logger_ = ctx->Logger();
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  if (options_.clock != nullptr) {
    clock_ = options_.clock;
  } else {
    runtime_clock_ = ctx->Clock();
    clock_ = runtime_clock_.get();
  }
  // The callbacks only hand a fire to the pacer: one lane runs them all, so
  // a burst of due entries costs one drain job instead of a job per entry,
  // and the runner stays free for the calls to the projects.
  auto callbacks = std::make_shared<wendrel::concurrency::SerialExecutor>();
  time_wheel_ =
      timer::NewTimeWheel(timer::WheelOptions{.clock = clock_, .executor = [callbacks](wendrel::concurrency::Job job) {
                                                (void)callbacks->Post(std::move(job));
                                              }});
  time_handler_ = time_wheel_->NewHandler();
  // Starting empty would drop every schedule at the first change, so the
  // scheduler stays up failed: each call answers with the cause.
  if (Status st = Load(); !st) {
    logger_->Error("scheduler: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  actor_ctx_ = ctx;
  pacer_ = std::make_shared<FirePacer>(kFiresInFlight, [ctx](const domain::ProjectExecuteTimerCardReq& req) {
    return ctx->After(std::chrono::nanoseconds(0), kCallFire, req).has_value();
  });
  // Sent without waiting: the project runs the card and reports its own
  // failures, and a slow one holds up no other entry.
  sender_ = std::make_shared<FireSender>(
      kSenderJobs, kFiresPerTake,
      [lifecycle = ctx->Lifecycle()](const OutgoingFire& f) {
        if (Result<wa::CallPtr> call = f.project->Invoke(lifecycle, kCallExecuteTimerCard, f.req); call && *call) {
          (void)(*call)->Close();
        }
      },
      [](wendrel::concurrency::Job job) { wendrel::concurrency::Go(std::move(job)); });
  std::size_t count = 0;
  {
    std::lock_guard lk(mu_);
    count = entries_.size();
  }
  ctx->Logger()->Info("scheduler: starting", {"id", actor_id_, "entries", static_cast<std::int64_t>(count)});

  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  auto reg = [&](std::string_view call_id, std::string_view what, wa::Handler handler) -> Status {
    if (Status st = ctx->Register(call_id, std::move(handler), internal); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "scheduler: register {}: {}", what, st.error()));
    }
    return {};
  };
  if (Status st = reg(kCallRegister, "register",
                      [this](const wa::ContextPtr& c, domain::SchedulerRegisterReq req) -> Status {
                        return HandleRegister(c, req);
                      });
      !st) {
    return st;
  }
  if (Status st = reg(kCallUnregister, "unregister",
                      [this](const wa::ContextPtr& c, domain::SchedulerUnregisterReq req) -> Status {
                        return HandleUnregister(c, req);
                      });
      !st) {
    return st;
  }
  if (Status st = reg(kCallFire, "fire",
                      [this](const wa::ContextPtr& c, domain::ProjectExecuteTimerCardReq req) -> Status {
                        return HandleFire(c, req);
                      });
      !st) {
    return st;
  }
  if (Status st = reg(kCallList, "list",
                      [this](const wa::ContextPtr& c, domain::SchedulerListReq) -> Result<domain::SchedulerListResp> {
                        return HandleList(c);
                      });
      !st) {
    return st;
  }
  if (Status st = reg(kCallSetEnabled, "set_enabled",
                      [this](const wa::ContextPtr& c, domain::SchedulerSetEnabledReq req)
                          -> Result<domain::SchedulerSetEnabledResp> { return HandleSetEnabled(c, req); });
      !st) {
    return st;
  }
  // Read-only and public: the page checks a schedule as it is typed and
  // shows when the project's cards fire.
  const wa::RegisterOptions reader{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  if (Status st = ctx->Register(
          kCallCheck,
          [this](const wa::PureContextPtr&, SchedulerCheckReq req) -> Result<SchedulerFireTimes> {
            return HandleCheck(req);
          },
          reader);
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "scheduler: register check: {}", st.error()));
  }
  if (Status st = ctx->Register(
          kCallUpcoming,
          [this](const wa::PureContextPtr&, SchedulerUpcomingReq req) -> Result<SchedulerUpcomingResp> {
            return HandleUpcoming(req);
          },
          reader);
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "scheduler: register upcoming: {}", st.error()));
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "scheduler: expose service: {}", st.error()));
  }

  time_wheel_->Start();

  struct Skipped {
    std::string project, card, error;
  };
  std::vector<Skipped> skipped;
  bool anchored = false;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, e] : entries_) {
      if (!HasTimeText(e.Schedule)) continue;
      const bool had_anchor = e.anchor.has_value();
      if (Status st = ScheduleEntryLocked(key, e, true); !st) {
        skipped.push_back({e.ProjectID, e.CardID, st.error().Text()});
      }
      anchored = anchored || (!had_anchor && e.anchor.has_value());
    }
  }
  for (const Skipped& s : skipped) {
    ctx->Logger()->Error("scheduler: skipping invalid loaded schedule",
                         {"project", s.project, "card", s.card, "error", s.error});
  }
  // An interval stored without its anchor counts from this start; keeping
  // that anchor keeps its cadence over the next restart too.
  if (anchored) {
    if (Status st = Save(); !st) ctx->Logger()->Error("scheduler: save state failed", {"error", st.error().Text()});
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  {
    std::lock_guard lk(mu_);
    if (time_wheel_) time_wheel_->Stop();
  }
  {
    // A document that could not be read has nothing of this run to keep.
    std::lock_guard order(save_mu_);
    if (doc_ && doc_->Unreadable()) return {};
  }
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Calls ------------------------------------------------------------------------

Status Actor::HandleRegister(const wa::ContextPtr& ctx, const domain::SchedulerRegisterReq& req) {
  ctx->Logger()->Info("scheduler: register", {"project", req.ProjectID, "card", req.CardID});
  Status result = [&]() -> Status {
    const std::string key = EntryKey(req.ProjectID, req.CardID);
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      const bool unchanged = it != entries_.end() && it->second.node && SameSchedule(it->second.Schedule, req.Schedule);
      if (!unchanged) {
        ScheduledEntry e{req.ProjectID, req.CardID, req.Schedule, {}, {}};
        if (HasTimeText(e.Schedule)) {
          if (Status st = ScheduleEntryLocked(key, e, false); !st) {
            if (e.node) e.node.Stop();
            return st;
          }
        }
        if (it != entries_.end() && it->second.node) it->second.node.Stop();
        entries_.insert_or_assign(key, std::move(e));
      }
    }
    return Save();
  }();
  // The project does not read this reply, so a refusal is only seen here.
  if (!result) {
    ctx->Logger()->Warn("scheduler: register failed",
                        {"project", req.ProjectID, "card", req.CardID, "error", result.error().Text()});
  }
  return result;
}

Status Actor::HandleUnregister(const wa::ContextPtr& ctx, const domain::SchedulerUnregisterReq& req) {
  ctx->Logger()->Info("scheduler: unregister", {"project", req.ProjectID, "card", req.CardID});
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(EntryKey(req.ProjectID, req.CardID)); it != entries_.end()) {
      if (it->second.node) it->second.node.Stop();
      entries_.erase(it);
    }
  }
  return Save();
}

Status Actor::HandleFire(const wa::ContextPtr& ctx, const domain::ProjectExecuteTimerCardReq& req) {
  std::vector<domain::ProjectExecuteTimerCardReq> fires{req};
  // A fire a node posted (this actor's own call) frees its place at once
  // and brings along the fires that came due while it was queued.
  const wa::RefPtr caller = ctx->Caller();
  const bool posted = pacer_ && caller && ctx->Self() && caller->ID() == ctx->Self()->ID();
  if (posted) {
    std::vector<domain::ProjectExecuteTimerCardReq> kept = pacer_->Handled();
    fires.insert(fires.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  const wa::LoggerPtr log = ctx->Logger();
  // 0: no such entry, 1: disabled, 2: enabled.
  std::vector<char> state(fires.size(), 0);
  {
    std::string key;  // one buffer for every key of the batch
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < fires.size(); ++i) {
      key.assign(fires[i].ProjectID).append(":").append(fires[i].CardID);
      if (auto it = entries_.find(key); it != entries_.end()) state[i] = it->second.Schedule.Enabled ? 2 : 1;
    }
  }
  // A burst is thousands of fires: their lines are built only when kept.
  const bool log_fires = log->Enabled(wa::kLevelInfo);
  // Checked fires go to the sender a chunk at a time, so that sending
  // starts while the rest of a large batch is checked.
  std::vector<OutgoingFire> ready;
  auto hand_over = [&] {
    if (sender_) sender_->Add(std::move(ready));
    ready.clear();
  };
  // A burst is mostly one project's cards: its id is read and looked up once.
  std::string last_project;
  wa::RefPtr last_ref;
  for (std::size_t i = 0; i < fires.size(); ++i) {
    domain::ProjectExecuteTimerCardReq& f = fires[i];
    if (log_fires) log->Info("scheduler: fire", {"project", f.ProjectID, "card", f.CardID});
    if (state[i] == 0) continue;
    if (state[i] == 1) {
      log->Info("scheduler: fire skipped (disabled)", {"project", f.ProjectID, "card", f.CardID});
      continue;
    }
    if (!last_ref || f.ProjectID != last_project) {
      last_ref = nullptr;
      last_project = f.ProjectID;
      Result<zarvo::identity::CanonicalID> id = zarvo::identity::ParseCanonicalID(f.ProjectID);
      if (!id) {
        log->Error("scheduler: invalid project id", {"project", f.ProjectID, "error", id.error().Text()});
        continue;
      }
      last_ref = ctx->LookupID(wendrel::id::From(*id));
      if (!last_ref) {
        log->Error("scheduler: project not found", {"project", f.ProjectID});
        continue;
      }
    }
    ready.push_back(OutgoingFire{last_ref, std::move(f)});
    if (ready.size() == kFiresPerTake) hand_over();
  }
  hand_over();
  return {};
}

Result<domain::SchedulerListResp> Actor::HandleList(const wa::ContextPtr&) {
  domain::SchedulerListResp resp;
  std::lock_guard lk(mu_);
  resp.Entries.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    domain::SchedulerEntryInfo info;
    info.ProjectID = e.ProjectID;
    info.CardID = e.CardID;
    info.Schedule = e.Schedule;
    if (e.node && e.Schedule.Enabled) {
      if (const zb::Time next = e.node.Next(); !next.IsZero()) info.NextFireAt = LocalRFC3339(next);
    }
    resp.Entries.push_back(std::move(info));
  }
  return resp;
}

Result<SchedulerFireTimes> Actor::HandleCheck(const SchedulerCheckReq& req) {
  const zb::Time now = Now();
  // The plan the entries are armed through: what it refuses, a save of
  // the card is refused with too.
  Result<schedule::SchedulePlan> plan = schedule::PlanSchedule(req.Schedule, now);
  if (!plan) return zb::Fail(plan.error());
  if (!req.Schedule.Enabled) return SchedulerFireTimes{};
  Result<std::vector<zb::Time>> times = schedule::FireTimes(*plan, schedule::FirstFire(*plan, now), kUpcomingFires);
  if (!times) return zb::Fail(times.error());
  return SchedulerFireTimes{UTCTexts(*times)};
}

Result<SchedulerUpcomingResp> Actor::HandleUpcoming(const SchedulerUpcomingReq& req) {
  struct Armed {
    std::string card;
    domain::TimerSchedule schedule;
    zb::Time next;  // zero while unarmed
  };
  std::vector<Armed> armed;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, e] : entries_) {
      if (e.ProjectID != req.ProjectID) continue;
      armed.push_back({e.CardID, e.Schedule, e.node && e.Schedule.Enabled ? e.node.Next() : zb::Time()});
    }
  }
  // The times are worked out without the lock: a cron search walks the
  // calendar, and a project may hold many entries.
  const zb::Time now = Now();
  SchedulerUpcomingResp resp;
  resp.Entries.reserve(armed.size());
  for (Armed& a : armed) {
    SchedulerUpcomingEntry out{std::move(a.card), std::move(a.schedule), {}};
    if (!a.next.IsZero()) {
      // Counted from the node's own next fire (to its second, as the wheel
      // rounds a cron fire past it), so that an interval shows its cadence
      // rather than one starting now.
      const zb::Time first = zb::Time::Unix(a.next.UnixSeconds());
      if (Result<schedule::SchedulePlan> plan = schedule::PlanSchedule(out.Schedule, now)) {
        if (Result<std::vector<zb::Time>> times = schedule::FireTimes(*plan, first, kUpcomingFires)) {
          out.NextFireTimes = UTCTexts(*times);
        }
      }
    }
    resp.Entries.push_back(std::move(out));
  }
  return resp;
}

Result<domain::SchedulerSetEnabledResp> Actor::HandleSetEnabled(const wa::ContextPtr& ctx,
                                                                const domain::SchedulerSetEnabledReq& req) {
  ctx->Logger()->Info("scheduler: set_enabled", {"project", req.ProjectID, "card", req.CardID, "enabled", req.Enabled});
  const std::string key = EntryKey(req.ProjectID, req.CardID);
  bool enabled = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return zb::Fail(zb::Errorf("scheduler: entry not found: {}", key));
    ScheduledEntry& e = it->second;
    e.Schedule.Enabled = req.Enabled;
    if (Status st = ScheduleEntryLocked(key, e, false); !st) {
      e.Schedule.Enabled = false;
      return zb::Fail(zb::Wrapf(st.error(), "scheduler: set_enabled: {}", st.error()));
    }
    enabled = e.Schedule.Enabled;
  }
  if (Status st = Save(); !st) return zb::Fail(zb::Wrapf(st.error(), "scheduler: save: {}", st.error()));
  return domain::SchedulerSetEnabledResp{enabled};
}

}  // namespace quillnest::scheduler
