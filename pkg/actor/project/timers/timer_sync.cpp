// Scheduler upkeep and agent binding of scheduled cards (see timer_sync.h).
#include "pkg/actor/project/timers/timer_sync.h"

#include <chrono>
#include <set>
#include <utility>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/cardcheck/card_contract.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/timers/timers_wing.h"
#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/timers/names.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using cards::DataValue;
using zarvo::base::TrimSpace;
using namespace std::chrono_literals;

namespace {

using timers::kSchedulerLimit;
using timers::kSchedulerPrefix;
using timers::kSchedulerService;

// The first three are calls of the scheduler service; the two after them go to the agent bound to
// a card.
constexpr std::string_view kCallRegister = "scheduler.register";
constexpr std::string_view kCallUnregister = "scheduler.unregister";
constexpr std::string_view kCallList = "scheduler.list";
constexpr std::string_view kCallSchedulerBind = "scheduler_bind";
constexpr std::string_view kCallSchedulerUnbind = "scheduler_unbind";
constexpr std::string_view kErrNoAgentConstructor = "project: agents cannot be spawned here";

constexpr std::string_view kLogNoScheduler = "project: scheduler service not found, skipping timer sync";
constexpr std::string_view kLogUnbindSkipped = "project: scheduler unbind skipped (agent not addressable)";

// One-way: the answer is not read, and a call that cannot be made is dropped without a log line. A
// caller therefore cannot tell whether the scheduler took the request; ResyncAll sends the
// registrations again.
void Send(const wa::PureContextPtr& ctx, const wa::RefPtr& scheduler, std::string_view call_id, zs::Any request) {
  // The limit ends the context: the request must reach the service.
  if (zb::Result<wa::CallPtr> call = scheduler->Invoke(LimitedContext(ctx, kSchedulerLimit), call_id, request);
      call && *call) {
    (void)(*call)->Close();
  }
}

// `Enabled` plays no part. A card with a cron text and `enabled: false` is still registered, with
// the flag passed along, and keeps its agent bound; only a card with neither cron nor expression
// is unregistered.
bool Scheduled(const domain::TimerSchedule& s) { return !s.Cron.empty() || !s.Expression.empty(); }

// Takes off every leading and trailing quote of either kind without pairing them: `"'0 9 * * *'"`
// becomes `0 9 * * *`. Quotes inside the value stay.
std::string StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// Readers -----------------------------------------------------------------------

std::string StringValue(const DataValue* value) {
  // A missing key reads the same as an empty value, so callers need no check of their own.
  if (value == nullptr) return {};
  return std::string(TrimSpace(FormatDataValue(*value)));
}

// Matches whole words in just these spellings and does not trim, so callers pass trimmed text.
// Others, such as "yes", "off" or an empty text, give `fallback`; with a fallback of true,
// `enabled: off` read as text leaves the schedule on.
bool BoolText(std::string_view text, bool fallback) {
  static const std::set<std::string_view> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(text)) return true;
  if (kFalse.contains(text)) return false;
  return fallback;
}

// Takes a real boolean or a string that spells one, so `true` and `"true"` agree. Values of other
// kinds, a map for example, give `fallback`.
bool BoolValue(const DataValue* value, bool fallback) {
  if (value == nullptr) return fallback;
  if (value->kind == DataValue::Kind::kBool) return value->boolean;
  if (value->kind == DataValue::Kind::kString) return BoolText(TrimSpace(value->text), fallback);
  return fallback;
}

domain::TimerSchedule TimerScheduleFromData(const cards::DataMap& schedule) {
  // The pointer goes into `schedule` and is null for an absent key, which both readers accept.
  auto at = [&](std::string_view key) -> const DataValue* {
    auto it = schedule.find(key);
    return it == schedule.end() ? nullptr : &it->second;
  };
  domain::TimerSchedule out;
  out.Cron = StringValue(at("cron"));
  out.Expression = StringValue(at("expression"));
  out.Timezone = StringValue(at("timezone"));
  out.Enabled = BoolValue(at("enabled"), true);
  return out;
}

// Line scan for cards that keep `schedule:` at the top level and not under `data`. Given
// `schedule:` followed by `  cron: "0 9 * * *"`, the first line sets `inside` and the second fills
// Cron with `0 9 * * *`. Indentation depth is not compared, so a known key nested deeper is taken
// as well, and a key given twice keeps its last value.
domain::TimerSchedule ParseTopLevelSchedule(std::string_view text) {
  domain::TimerSchedule out;
  out.Enabled = true;
  std::optional<cards::FrontmatterBlock> block = cards::FindFrontmatter(text);
  // Text without front matter yields an empty schedule, which the sync treats as a card to
  // unregister.
  if (!block) return out;
  bool inside = false;
  for (std::string_view line : block->lines) {
    std::string_view trimmed = TrimSpace(line);
    // A blank line closes the block, so keys indented below it are no longer read as part of the
    // schedule.
    if (trimmed.empty() || trimmed == "---") {
      inside = false;
      continue;
    }
    if (trimmed.size() == line.size()) {  // a top-level key line
      std::size_t colon = line.find(':');
      // Every unindented line decides anew, so the next top-level key ends the block. A line
      // without a colon is compared whole.
      inside = TrimSpace(line.substr(0, colon == std::string_view::npos ? line.size() : colon)) == "schedule";
      continue;
    }
    if (!inside) continue;
    // Splits at the first colon only; later ones, as in a time of day, remain in the value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string value = StripQuotes(TrimSpace(line.substr(colon + 1)));
    if (key == "cron") out.Cron = value;
    if (key == "expression") out.Expression = value;
    if (key == "timezone") out.Timezone = value;
    if (key == "enabled") out.Enabled = BoolText(value, true);
  }
  return out;
}

// A `data.schedule` map wins as a whole: once it is there the top-level lines are not consulted,
// even when the map sets neither cron nor expression. A `schedule` of another kind, such as plain
// text, falls through to them.
domain::TimerSchedule ParseScheduleFromFrontmatter(std::string_view text) {
  const cards::CardRecord card = cards::DecodeCard("", text);
  if (card.Data) {
    auto it = card.Data->find("schedule");
    if (it != card.Data->end() && it->second.kind == DataValue::Kind::kMap)
      return TimerScheduleFromData(*it->second.map);
  }
  return ParseTopLevelSchedule(text);
}

// Synchronisation ---------------------------------------------------------------

TimerSync::TimerSync(std::shared_ptr<const TimerAgents> agents) : agents_(std::move(agents)) {}

// Brings the scheduler and the bound agent in line with the card's text. A card with a time is
// registered and then bound, one without is unregistered and unbound. Without a scheduler service
// neither side is touched, binding included.
void TimerSync::SyncSchedulerCard(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) const {
  if (!ctx || !id.starts_with(kSchedulerPrefix)) return;
  wa::RefPtr scheduler = ctx->LookupService(kSchedulerService);
  if (!scheduler) {
    ctx->Logger()->Warn(kLogNoScheduler, {"card", std::string(id)});
    return;
  }
  domain::TimerSchedule schedule = ParseScheduleFromFrontmatter(text);
  if (Scheduled(schedule)) {
    domain::SchedulerRegisterReq req;
    // Project and card id together name the entry; unregistering has to send the same pair, and
    // ResyncAll uses the project part to tell its own entries from the others.
    req.ProjectID = SelfActorID(ctx);
    req.CardID = std::string(id);
    req.Schedule = std::move(schedule);
    Send(ctx, scheduler, kCallRegister, zs::Any(std::move(req)));
    ApplySchedulerBind(ctx, id, text);
    return;
  }
  // Sent whether or not the card was ever registered, as nothing here keeps track of that.
  UnregisterFromScheduler(ctx, scheduler, id);
  ApplySchedulerUnbind(ctx, id, text);
}

// `scheduler` must not be null: Send calls through it unchecked, and both callers return early
// when the lookup finds no service.
void TimerSync::UnregisterFromScheduler(const wa::PureContextPtr& ctx, const wa::RefPtr& scheduler,
                                        std::string_view id) const {
  domain::SchedulerUnregisterReq req;
  req.ProjectID = SelfActorID(ctx);
  req.CardID = std::string(id);
  Send(ctx, scheduler, kCallUnregister, zs::Any(std::move(req)));
}

// Tells a running agent that the card is bound to it. Nothing is sent unless the card states the
// bind mode "bound" itself and names an agent that is registered with an actor id.
void TimerSync::ApplySchedulerBind(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) const {
  const cards::CardRecord card = cards::DecodeCard(id, text);
  std::optional<std::string> mode = ExplicitBindMode(card);
  const std::string bound = BoundAgentOf(card);
  if (!mode || *mode != "bound" || bound.empty()) return;
  std::optional<domain::AgentRef> agent = agents_->AgentRegistryEntry(ctx, bound);
  if (!agent || agent->ActorID.empty()) return;
  // An agent that is not running is bound when the card fires.
  wa::RefPtr live = agents_->LiveAgentRef(ctx, agent->ActorID);
  if (!live) return;
  // A card without a title is shown to the agent under its id.
  std::string name = FrontmatterValue(text, "title");
  if (name.empty()) name = std::string(id);
  agents_->FireAndForgetAgentCall(ctx, live, kCallSchedulerBind, SchedulerBindRequest(id, name));
}

// Differs from the bind in two ways. The bind mode is not asked, so naming an agent is enough; and
// the agent is loaded first if need be, so that one that is not running also learns it was
// unbound. A failed load is logged and the call is not sent.
void TimerSync::ApplySchedulerUnbind(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) const {
  const cards::CardRecord card = cards::DecodeCard(id, text);
  const std::string bound = BoundAgentOf(card);
  if (bound.empty()) return;
  std::optional<domain::AgentRef> agent = agents_->AgentRegistryEntry(ctx, bound);
  if (!agent || agent->ActorID.empty()) return;
  zb::Result<wa::RefPtr> live = agents_->EnsureSchedulerAgentLoaded(ctx, *agent);
  if (!live) {
    ctx->Logger()->Warn(kLogUnbindSkipped, {"card", std::string(id), "agent", bound, "error", live.error().Text()});
    return;
  }
  agents_->FireAndForgetAgentCall(ctx, *live, kCallSchedulerUnbind, SchedulerBindRequest(id, ""));
}

// Compares the agents named by the two texts and lets go of the old one when they differ. From
// agent a to b, or to none, a is unbound; from a to a, or from none to b, nothing happens. Binding
// the new agent is left to SyncSchedulerCard.
void TimerSync::MaybeUnbindOldSchedulerAgent(const wa::PureContextPtr& ctx, std::string_view old_text,
                                             std::string_view new_text) const {
  const cards::CardRecord before = cards::DecodeCard("", old_text);
  const cards::CardRecord after = cards::DecodeCard("", new_text);
  const std::string old_agent = BoundAgentOf(before);
  if (old_agent.empty() || old_agent == BoundAgentOf(after)) return;
  ApplySchedulerUnbind(ctx, before.Title, old_text);
}

// For callers that hold the agent's reference and not the card's text. An agent the lookup does
// not find is passed over without a log line.
void TimerSync::UnbindSchedulerAgent(const wa::PureContextPtr& ctx, std::string_view ref,
                                     std::string_view card_id) const {
  if (wa::RefPtr agent = agents_->LookupAgentRef(ctx, ref)) {
    agents_->FireAndForgetAgentCall(ctx, agent, kCallSchedulerUnbind, SchedulerBindRequest(card_id, ""));
  }
}

// Makes the scheduler's entries for this project match `all`. Every scheduled card is registered
// first, then entries of cards that no longer have a schedule are removed: with A and B scheduled
// and A, B and C listed, C is unregistered. `all` must be the full set of cards, since a scheduled
// card left out of it loses its entry. Agents are neither bound nor unbound here.
void TimerSync::ResyncAll(const wa::PureContextPtr& ctx, const std::vector<cards::CardRecord>& all) const {
  if (!ctx) return;
  wa::RefPtr scheduler = ctx->LookupService(kSchedulerService);
  if (!scheduler) return;
  const std::string self = SelfActorID(ctx);
  std::set<std::string, std::less<>> scheduled;
  for (const cards::CardRecord& card : all) {
    if (!std::string_view(card.Title).starts_with(kSchedulerPrefix)) continue;
    domain::TimerSchedule schedule = ParseScheduleFromFrontmatter(card.Raw);
    if (!Scheduled(schedule)) continue;
    // Filled even though the outcome of Send is unknown; what counts for the removal below is that
    // the card has a schedule, not that its registration arrived.
    scheduled.insert(card.Title);
    domain::SchedulerRegisterReq req;
    req.ProjectID = self;
    req.CardID = card.Title;
    req.Schedule = std::move(schedule);
    Send(ctx, scheduler, kCallRegister, zs::Any(std::move(req)));
  }
  // The one call whose answer is waited for; making it and waiting share a single limit. If it
  // fails, the registrations already sent stand and stale entries stay until the next resync.
  wc::ContextPtr limited = LimitedContext(ctx, kSchedulerLimit);
  zb::Result<wa::CallPtr> call = scheduler->Invoke(limited, kCallList, zs::Any(domain::SchedulerListReq{}));
  if (!call || !*call) return;
  zb::Result<zs::Any> v = (*call)->Final(limited);
  (void)(*call)->Close();
  if (!v) return;
  const auto* list = v->Get<domain::SchedulerListResp>();
  if (list == nullptr) return;
  for (const domain::SchedulerEntryInfo& e : list->Entries) {
    // The request names no project, so entries of others may be in the list and must be left
    // alone.
    if (e.ProjectID == self && !scheduled.contains(e.CardID)) UnregisterFromScheduler(ctx, scheduler, e.CardID);
  }
}

// Card effects ------------------------------------------------------------------

namespace {

// Wraps another CardEffects. Where timers have a part to play, their step runs first and the
// wrapped effect follows with the same arguments; the remaining effects are handed straight on. An
// effect added to the base class needs an override here too, or the wrapped object will not see
// it.
class TimerCardEffects final : public CardEffects {
 public:
  TimerCardEffects(std::shared_ptr<const TimerSync> sync, std::shared_ptr<const TimerAgents> agents,
                   CardEffectsPtr inner)
      : sync_(std::move(sync)),
        agents_(std::move(agents)),
        inner_(inner ? std::move(inner) : std::make_shared<CardEffects>()) {}

  void SyncSchedulerCard(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) override {
    sync_->SyncSchedulerCard(ctx, id, text);
    inner_->SyncSchedulerCard(ctx, id, text);
  }
  void HealTaskCardMapMembership(const wa::PureContextPtr& ctx, const cards::CardRecord& card) override {
    inner_->HealTaskCardMapMembership(ctx, card);
  }
  void MaybeUnbindOldSchedulerAgent(const wa::PureContextPtr& ctx, std::string_view old_text,
                                    std::string_view new_text) override {
    sync_->MaybeUnbindOldSchedulerAgent(ctx, old_text, new_text);
    inner_->MaybeUnbindOldSchedulerAgent(ctx, old_text, new_text);
  }
  void SyncCardMirrorToTopo(const wa::PureContextPtr& ctx, std::string_view id) override {
    inner_->SyncCardMirrorToTopo(ctx, id);
  }
  void ApplySchedulerUnbind(const wa::PureContextPtr& ctx, std::string_view id, std::string_view text) override {
    sync_->ApplySchedulerUnbind(ctx, id, text);
    inner_->ApplySchedulerUnbind(ctx, id, text);
  }
  // Stopping the run is the agents' work and not the sync's, which is why this class holds both.
  void CancelSchedulerCardRun(const wa::PureContextPtr& ctx, const cards::CardRecord& card) override {
    agents_->CancelSchedulerCardRun(ctx, &card);
    inner_->CancelSchedulerCardRun(ctx, card);
  }
  void RemoveCardNodeFromTopo(const wa::PureContextPtr& ctx, std::string_view parent, std::string_view id) override {
    inner_->RemoveCardNodeFromTopo(ctx, parent, id);
  }
  zb::Status RemoveTemplateRunsByInstance(const std::vector<std::string>& map_ids) override {
    return inner_->RemoveTemplateRunsByInstance(map_ids);
  }
  CardValidationErrors ValidateOutputsAgainstContract(const cards::CardRecord& card,
                                                      const std::map<std::string, zs::Any>& outputs) override {
    return inner_->ValidateOutputsAgainstContract(card, outputs);
  }
  void SyncGateNotice(const wa::PureContextPtr& ctx, const cards::CardRecord* before,
                      const cards::CardRecord* after) override {
    inner_->SyncGateNotice(ctx, before, after);
  }

 private:
  const std::shared_ptr<const TimerSync> sync_;
  const std::shared_ptr<const TimerAgents> agents_;
  // Not null: the constructor puts a plain CardEffects in place of a missing one, so the overrides
  // call it unchecked.
  const CardEffectsPtr inner_;
};

}  // namespace

// `inner` may be null; the timer steps then run with the base effects behind them.
CardEffectsPtr NewTimerCardEffects(std::shared_ptr<const TimerSync> sync, std::shared_ptr<const TimerAgents> agents,
                                   CardEffectsPtr inner) {
  return std::make_shared<TimerCardEffects>(std::move(sync), std::move(agents), std::move(inner));
}

// Wiring -----------------------------------------------------------------------

CardEffectsPtr TimersWing::InitCards() {
  TimerAgents::Deps deps;
  // A plain pointer, so the core's store has to exist before this runs and must outlive the timer
  // agents. The two callbacks below capture the wing itself and put the same demand on it.
  deps.store = core_.store_.get();
  deps.spawn = [this](const wa::PureContextPtr& ctx,
                      domain::ProjectSpawnAgentReq req) -> zb::Result<domain::ProjectSpawnAgentResp> {
    // Asked at each spawn and not while wiring, so a project without an agent constructor still
    // gets its timers; only a fire that needs a new agent fails, with this error.
    if (!core_.options_.agents) return zb::Fail(zb::Error(std::string(kErrNoAgentConstructor)));
    return core_.SpawnAgent(ctx, std::move(req));
  };
  deps.bound_worktree = [this](std::string_view actor_id) { return core_.tables_.BoundWorktree(actor_id); };
  timer_agents_ = std::make_shared<TimerAgents>(std::move(deps));
  // Built after the agents because it shares them; the effects below then share both, so all three
  // work on the same TimerAgents.
  timer_sync_ = std::make_shared<TimerSync>(timer_agents_);
  return NewTimerCardEffects(timer_sync_, timer_agents_, core_.options_.card_effects);
}

}  // namespace quillnest::project
