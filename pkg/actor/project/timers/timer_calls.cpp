// The timer list, switch and manual trigger, and the registration of the
// scheduled-card calls (see timer_calls.h and timer_fire.h).
#include "pkg/actor/project/timers/timer_calls.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/timers/timers_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/cardcheck/schedule_card.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/schedule/timer_fields.h"
#include "pkg/actor/project/timers/timer_fire.h"
#include "pkg/actor/project/timers/timer_sync.h"
#include "pkg/actor/project/workflows/workflow_templates.h"
#include "pkg/actor/project/workflows/workflows_wing.h"
#include "pkg/actor/project/timers/names.h"
#include "pkg/domain/gen/scheduler.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using cards::CardRecord;
using cards::DataValue;
using namespace std::chrono_literals;

namespace {

using timers::kSchedulerLimit;
using timers::kSchedulerService;

constexpr std::string_view kCallSchedulerList = "scheduler.list";
constexpr std::string_view kCallSchedulerSetEnabled = "scheduler.set_enabled";

constexpr std::string_view kErrListNoScheduler = "project.wiki.list_timers: scheduler service not found";
constexpr std::string_view kErrListNil = "project.wiki.list_timers: scheduler.list returned nil";
constexpr std::string_view kErrListFailed = "project.wiki.list_timers: scheduler.list: {}";
constexpr std::string_view kErrListType = "project.wiki.list_timers: unexpected scheduler.list response type {}";
constexpr std::string_view kErrToggleNotScheduler = "project.wiki.toggle_timer: {} is not a scheduler card";
constexpr std::string_view kErrToggleGet = "project.wiki.toggle_timer: get card: {}";
constexpr std::string_view kErrToggleSave = "project.wiki.toggle_timer: save card: {}";
constexpr std::string_view kErrToggleNoScheduler = "project.wiki.toggle_timer: scheduler service not found";
constexpr std::string_view kErrToggleNil = "project.wiki.toggle_timer: scheduler.set_enabled returned nil";
constexpr std::string_view kErrToggleFailed = "project.wiki.toggle_timer: scheduler.set_enabled: {}";
constexpr std::string_view kErrTriggerNoID = "project.wiki.trigger_timer_card: card id is required";
constexpr std::string_view kErrTriggerRead = "project.wiki.trigger_timer_card: {}";
constexpr std::string_view kErrTriggerNotScheduled = "project.wiki.trigger_timer_card: card is not scheduled";
constexpr std::string_view kErrRunsNoID = "project.wiki.timer_runs: card id is required";
constexpr std::string_view kErrRunsRead = "project.wiki.timer_runs: {}";

constexpr std::string_view kSchedulerTag = "scheduler";
constexpr std::string_view kLogFireFailed = "project: timer fire failed";

// A reply as the list, used as it is or through its JSON form (a reply from
// another process arrives encoded).
std::optional<domain::SchedulerListResp> AsListResp(const zs::Any& v) {
  if (const auto* t = v.Get<domain::SchedulerListResp>()) return *t;
  // Anything other than the typed list or bytes that decode to one gives nullopt, which ListTimers
  // reports as an unexpected response type.
  const zs::Bytes* b = v.Get<zs::Bytes>();
  if (b == nullptr) return std::nullopt;
  domain::SchedulerListResp out;
  if (!zarvo::transport::UnmarshalJSON(b->str(), out)) return std::nullopt;
  return out;
}

// One frontmatter line cut into the parts the rewrite needs. The views point into the text given
// to SetScheduleEnabled and are valid only as long as it is.
struct Line {
  std::string_view text;
  // Spaces and tabs count as one each.
  std::size_t indent = 0;
  std::string_view trimmed;
  std::string_view key;  // empty without a colon
};

// "    enabled: true" gives indent 4, trimmed "enabled: true" and key "enabled".
Line Scan(std::string_view text) {
  Line l;
  l.text = text;
  while (l.indent < text.size() && (text[l.indent] == ' ' || text[l.indent] == '\t')) ++l.indent;
  l.trimmed = zb::TrimSpace(text);
  // Only the first colon splits, so a value may hold more of them. A commented-out "# data: x"
  // gets the key "# data" and is not taken for the real one.
  if (std::size_t colon = l.trimmed.find(':'); colon != std::string_view::npos) {
    l.key = zb::TrimSpace(l.trimmed.substr(0, colon));
  }
  return l;
}

// The end of the block under line `at`: the first later line that is not
// indented deeper than it (a blank line ends it too).
std::size_t BlockEnd(const std::vector<Line>& lines, std::size_t at) {
  std::size_t i = at + 1;
  while (i < lines.size() && !lines[i].trimmed.empty() && lines[i].indent > lines[at].indent) ++i;
  return i;
}

}  // namespace

// The field is ID in code but "Id" in JSON; callers see the JSON name, so changing the tag changes
// the call's format.
ZARVO_RECORD_DEFINE(WikiTimerRunsReq, "project", ZARVO_FIELD(ID, "ID", R"(json:"Id")"));
ZARVO_RECORD_DEFINE(WikiTimerRunsResp, "project", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                    ZARVO_FIELD(Runs, "Runs", R"(json:"Runs")"));

// Changes the switch by editing lines and not by writing the frontmatter anew, so the other lines,
// their order and their comments stay as the user wrote them. Text without an opening and a
// closing marker comes back unchanged.
std::string SetScheduleEnabled(std::string_view text, bool enabled) {
  if (!text.starts_with("---")) return std::string(text);
  const std::size_t closer = text.find("---", 3);
  if (closer == std::string_view::npos) return std::string(text);
  // The head runs up to the closing marker, and rest begins with that marker. For
  // "---\ndata:\n---\nbody" the head splits into "---", "data:" and an empty last piece; that
  // piece restores the newline before the closer when the lines are joined again.
  const std::string_view head = text.substr(0, closer);
  const std::string_view rest = text.substr(closer);

  std::vector<Line> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = head.find('\n', start);
    lines.push_back(Scan(head.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Only an unindented "data" counts, so a key of the same name nested elsewhere is passed over.
  std::optional<std::size_t> data;
  for (std::size_t i = 0; i < lines.size() && !data; ++i) {
    if (lines[i].indent == 0 && lines[i].key == "data") data = i;
  }
  std::optional<std::size_t> schedule;
  if (data) {
    // Looks at every depth inside the data block and takes the first match.
    for (std::size_t i = *data + 1; i < BlockEnd(lines, *data); ++i) {
      if (lines[i].key == "schedule") {
        schedule = i;
        break;
      }
    }
  }
  // A top-level schedule is used only when the data block holds none, so with both present the one
  // under data is changed.
  for (std::size_t i = 0; i < lines.size() && !schedule; ++i) {
    if (lines[i].indent == 0 && lines[i].key == "schedule") schedule = i;
  }

  const std::string word = enabled ? "true" : "false";
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  // out and lines share their indexes until something is inserted. Block ends are therefore worked
  // out from lines, and each branch below makes a single insertion.
  for (const Line& l : lines) out.emplace_back(l.text);
  if (schedule) {
    // Placed two columns deeper than the schedule key: for "  schedule:" under data the new line
    // starts with four spaces.
    const std::string line = std::string(lines[*schedule].indent + 2, ' ') + "enabled: " + word;
    const std::size_t end = BlockEnd(lines, *schedule);
    for (std::size_t i = *schedule + 1; i < end; ++i) {
      if (lines[i].key == "enabled") {
        // The whole line is replaced, including anything that followed the old value, and the line
        // count stays the same.
        out[i] = line;
        return fmt::format("{}{}", fmt::join(out, "\n"), rest);
      }
    }
    // No switch yet, so it becomes the last line of the schedule block, before a blank line or the
    // next key.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), line);
  } else if (data) {
    // There is data but no schedule in either place, so a new block with only the switch goes at
    // the end of data's block.
    const std::size_t end = BlockEnd(lines, *data);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), {"  schedule:", "    enabled: " + word});
  } else {
    // With neither key, the block goes after the last non-blank line, ahead of the empty last
    // piece. Disabling "---\ntitle: A\n---\n" finds last = 1, inserts at 2 and gives "---\ntitle:
    // A\nschedule:\n  enabled: false\n---\n".
    std::size_t last = 0;  // the opening marker's line
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].trimmed.empty()) last = i;
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(last + 1), {"schedule:", "  enabled: " + word});
  }
  return fmt::format("{}{}", fmt::join(out, "\n"), rest);
}

// True only for a schedule map with a non-empty "cron" or "expression". A schedule holding just
// "enabled", as SetScheduleEnabled can create, does not count.
bool HasScheduleData(const cards::DataMap& data) {
  auto it = data.find("schedule");
  if (it == data.end() || it->second.kind != DataValue::Kind::kMap) return false;
  const cards::DataMap& schedule = *it->second.map;
  for (std::string_view key : {"cron", "expression"}) {
    auto v = schedule.find(key);
    if (v != schedule.end() && !StringValue(&v->second).empty()) return true;
  }
  return false;
}

// The scheduler decides which timers exist, when they fire next and whether they are enabled; the
// store only adds what the card says about its runs and task.
zb::Result<domain::WikiListTimersResp> ListTimers(const wa::PureContextPtr& ctx, cards::FSCardStore& store) {
  wa::RefPtr scheduler = ctx->LookupService(kSchedulerService);
  if (!scheduler) return zb::Fail(zb::Error(std::string(kErrListNoScheduler)));
  // The same limited context serves the sending and the waiting, so kSchedulerLimit covers both
  // together.
  const wc::ContextPtr limited = LimitedContext(ctx, kSchedulerLimit);
  zb::Result<wa::CallPtr> call = scheduler->Invoke(limited, kCallSchedulerList, zs::Any(domain::SchedulerListReq{}));
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrListNil)));
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), kErrListFailed, reply.error().Text()));
  std::optional<domain::SchedulerListResp> list = AsListResp(*reply);
  if (!list) return zb::Fail(zb::Errorf(kErrListType, reply->TypeName()));

  const std::string self = SelfActorID(ctx);
  domain::WikiListTimersResp out;
  for (const domain::SchedulerEntryInfo& e : list->Entries) {
    // The reply can carry other projects' entries, which are skipped. An entry without a project
    // id is kept.
    if (!e.ProjectID.empty() && e.ProjectID != self) continue;
    domain::WikiTimerListItem item;
    item.ID = e.CardID;
    item.NextFireAt = e.NextFireAt;
    item.Enabled = e.Schedule.Enabled;
    // An entry whose card cannot be read is still listed, with only its id, next fire time and
    // switch filled in.
    if (zb::Result<CardRecord> card = store.Get(e.CardID); card) {
      item.LastRunAt = DataOrFrontmatterValue(*card, "last_run");
      item.LastStatus = TimerRuntimeField(*card, kTimerRunStatus);
      // A card that has no recorded status yet is shown as idle and not as an empty string.
      if (item.LastStatus.empty()) item.LastStatus = kTimerRunIdle;
      item.CurrentInstance = CurrentInstance(*card);
      item.ScheduleType = ScheduleTypeOf(*card);
      // For "agent_action" the template, task mode and agent kind stay empty. For other types the
      // mode follows from the template: one bound gives "template", none gives "prompt".
      if (item.ScheduleType != "agent_action") {
        item.BoundTemplate = WorkflowTemplate(*card);
        item.TaskMode = item.BoundTemplate.empty() ? "prompt" : "template";
        item.AgentKind = CardDataString(&*card, "agent_kind");
      }
    }
    out.Timers.push_back(std::move(item));
  }
  return out;
}

// Writes the card first and tells the scheduler second. An error from the scheduler part therefore
// comes after the card is already saved with the new value; calling again with the same value
// writes the same switch and tells the scheduler again.
zb::Result<domain::WikiToggleTimerResp> ToggleTimer(const wa::PureContextPtr& ctx, cards::FSCardStore& store,
                                                    const domain::WikiToggleTimerReq& req) {
  // Refused before the store is touched, so only scheduler cards can be rewritten here.
  if (!req.ID.starts_with(kSchedulerCardPrefix)) {
    return zb::Fail(zb::Errorf(kErrToggleNotScheduler, zb::Quote(req.ID)));
  }
  {
    // Rewritten over the stored text under the card's lock, so an edit
    // saved between a read and this write is kept.
    std::lock_guard lock(store.LockTitle(req.ID));
    zb::Result<CardRecord> card = store.Get(req.ID);
    if (!card) return zb::Fail(zb::Wrapf(card.error(), kErrToggleGet, card.error().Text()));
    card->Raw = SetScheduleEnabled(card->Raw, req.Enabled);
    // SaveLocked, because this scope already holds the title's lock.
    if (zb::Status st = store.SaveLocked(*card); !st) {
      return zb::Fail(zb::Wrapf(st.error(), kErrToggleSave, st.error().Text()));
    }
  }
  // The card's lock is released by now, so a slow scheduler does not block other edits of the
  // card.
  wa::RefPtr scheduler = ctx->LookupService(kSchedulerService);
  if (!scheduler) return zb::Fail(zb::Error(std::string(kErrToggleNoScheduler)));
  const wc::ContextPtr limited = LimitedContext(ctx, kSchedulerLimit);
  zb::Result<wa::CallPtr> call =
      scheduler->Invoke(limited, kCallSchedulerSetEnabled,
                        zs::Any(domain::SchedulerSetEnabledReq{SelfActorID(ctx), req.ID, req.Enabled}));
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrToggleNil)));
  zb::Result<zs::Any> reply = (*call)->Final(limited);
  (void)(*call)->Close();
  // The scheduler may end this call without a value, which reads as kEOF and counts as success.
  // ListTimers has no such exception, since it needs the answer.
  if (!reply && !reply.error().Is(zb::kEOF)) {
    return zb::Fail(zb::Wrapf(reply.error(), kErrToggleFailed, reply.error().Text()));
  }
  return domain::WikiToggleTimerResp{req.ID, req.Enabled};
}

// Runs the card now through the same TimerFires the scheduler's calls use. It returns after
// Execute does, so a failed start reaches the caller.
zb::Result<domain::WikiTriggerTimerCardResp> TriggerTimerCard(const wa::PureContextPtr& ctx, cards::FSCardStore& store,
                                                              TimerFires& fires,
                                                              const domain::WikiTriggerTimerCardReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(kErrTriggerNoID)));
  zb::Result<CardRecord> card = store.Get(req.ID);
  if (!card) return zb::Fail(zb::Wrapf(card.error(), kErrTriggerRead, card.error().Text()));
  // Either sign is enough: the scheduler tag without a schedule, or a schedule with an expression
  // without the tag. Data may be absent, so it is tested before it is read.
  if (!HasCardTag(card->Tags, kSchedulerTag) && !(card->Data && HasScheduleData(*card->Data))) {
    return zb::Fail(zb::Error(std::string(kErrTriggerNotScheduled)));
  }
  // kTriggerManual tells this run from a scheduled one. The error is passed on unchanged, without
  // a prefix of this call.
  if (zb::Status st = fires.Execute(ctx, domain::ProjectExecuteTimerCardReq{req.ID, SelfActorID(ctx)}, kTriggerManual);
      !st) {
    return zb::Fail(st.error());
  }
  return domain::WikiTriggerTimerCardResp{req.ID};
}

// Reads the history from the card itself and does not ask the scheduler, so it also works when
// that service is absent.
zb::Result<WikiTimerRunsResp> TimerRuns(cards::FSCardStore& store, const WikiTimerRunsReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(kErrRunsNoID)));
  zb::Result<CardRecord> card = store.Get(req.ID);
  if (!card) return zb::Fail(zb::Wrapf(card.error(), kErrRunsRead, card.error().Text()));
  return WikiTimerRunsResp{req.ID, RunHistoryOf(*card)};
}

// Registers all five calls or none: without a store or agents even the plain listing is left out,
// so the handlers need no null checks.
void TimersWing::AppendFireHandlers(std::vector<Registration>& out) {
  if (!core_.store_ || !timer_agents_) return;
  // Copied into the handlers that read cards directly, which keeps the store alive for them.
  // TimerFires gets a plain pointer instead, so core_.store_ must also outlive the handler that
  // captures only fires.
  std::shared_ptr<cards::FSCardStore> store = core_.store_;
  // One object serves both the scheduled and the manual handler, so whatever it tracks is common
  // to the two. The templates are handed over as a function and fetched when a fire needs them.
  auto fires = std::make_shared<TimerFires>(TimerFires::Deps{
      core_.store_.get(), timer_agents_, [templates = workflows_.Templates()] { return templates.get(); }});
  using wa::PureContextPtr;
  // Stateless: a fire waits on agents and the workspace, and the scheduler
  // sends a burst of due cards at once; on the owner lane they would queue
  // behind each other and past its bound be dropped.
  out.push_back({kCallExecuteTimerCard,
                 [fires](const PureContextPtr& c, domain::ProjectExecuteTimerCardReq r) -> Status {
                   // No trigger is named here, unlike in TriggerTimerCard, so Execute's default
                   // applies. The request is passed without a move because the warning below still
                   // reads its card id.
                   Status st = fires->Execute(c, r);
                   // The scheduler closes the call unread: the failure is
                   // seen only here.
                   if (!st) c->Logger()->Warn(kLogFireFailed, {"card", r.CardID, "error", st.error().Text()});
                   return st;
                 },
                 {}});
  // Shares fires with the handler above; the failure goes back to the caller, so it is not logged
  // here.
  out.push_back({kCallWikiTriggerTimerCard,
                 [store, fires](const PureContextPtr& c, domain::WikiTriggerTimerCardReq r) {
                   return TriggerTimerCard(c, *store, *fires, r);
                 },
                 {wa::WithDescription("Trigger a scheduled wiki card immediately without changing its schedule.")}});
  out.push_back({kCallWikiListTimers,
                 [store](const PureContextPtr& c) { return ListTimers(c, *store); },
                 {wa::WithDescription("List all scheduled timer cards and their next fire times.")}});
  out.push_back({kCallWikiToggleTimer,
                 [store](const PureContextPtr& c, domain::WikiToggleTimerReq r) { return ToggleTimer(c, *store, r); },
                 {wa::WithDescription("Enable or disable a scheduled timer card.")}});
  // Needs only the store, so the context is left unnamed.
  out.push_back({kCallWikiTimerRuns,
                 [store](const PureContextPtr&, WikiTimerRunsReq r) { return TimerRuns(*store, r); },
                 {wa::WithDescription("A scheduled card's recent runs, newest first: when each began, whether the "
                                      "schedule or a manual trigger started it, and whether its start failed.")}});
}

}  // namespace quillnest::project
