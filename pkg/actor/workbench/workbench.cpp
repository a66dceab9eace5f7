// The workbench actor: its store, its calls, the activity it follows and
// the drift tick.
#include "pkg/actor/workbench/workbench.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::workbench {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// The one loop that OnStart registers and that the ingestion calls, the drift tick and the board
// operations name in their options. Their handlers therefore run one after another.
constexpr std::string_view kLoop = "workbench_score";
constexpr std::chrono::seconds kDriftEvery{6};
// Events returned by the attention report when the request's limit is zero or negative.
constexpr std::int64_t kDefaultReportEvents = 32;

// These ids tie the event callbacks to their handlers: Dispatch sends by id, and OnStart registers
// a handler under the same id.
constexpr std::string_view kCallIngestLifecycle = "workbench.ingest_lifecycle";
constexpr std::string_view kCallIngestStep = "workbench.ingest_step";
constexpr std::string_view kCallIngestTurn = "workbench.ingest_turn";
constexpr std::string_view kCallIngestAgentList = "workbench.ingest_agent_list";
constexpr std::string_view kCallDriftTick = "workbench.drift_tick";

// The events followed, and who emits them.
constexpr std::string_view kEventAppLifecycle = "app_lifecycle";  // the app manager
constexpr std::string_view kEventStep = "step";                   // every agent
constexpr std::string_view kEventTurn = "turn";                   // every agent
constexpr std::string_view kEventAgentList = "agent_list_state";  // the workspace

constexpr std::string_view kDescSnapshot =
    "Return the current workbench attention/layout snapshot: every card with its id, kind, attention score and "
    "assigned slot (main/side/term/hidden). Set IncludeHidden to keep retired cards.";
constexpr std::string_view kDescPromote =
    "Promote a workbench card to the top of the attention ordering (user click / explicit promotion). Score "
    "becomes max + HYSTERESIS + 1.";
constexpr std::string_view kDescSetHidden =
    "Retire or restore a workbench card (terminal summon / retreat). Restoring bumps the card's attention score.";
constexpr std::string_view kDescSetPinned =
    "Pin or unpin a workbench card. A pinned card is forced to the head of the ordering (main slot).";
constexpr std::string_view kDescUpsertCard =
    "Declare or update a workbench card's static metadata (title, kind, icon, color, status text, visual, hidden). "
    "The actor owns score and slot.";
constexpr std::string_view kDescSetFrozen =
    "Freeze or unfreeze the workbench layout (the ❄ mode). While frozen, score/hidden/descriptor churn no longer "
    "reflows the board — placement is held until unfrozen.";
constexpr std::string_view kDescSetMaximized =
    "Enter or release a full capture: with a card id the card takes the whole field until released (empty id "
    "releases). Use when the user asks to focus one thing completely.";
constexpr std::string_view kDescAttentionReport =
    "Global awareness report: the full workbench board (every card, attention score, slot and why — hidden cards "
    "included) plus the most recent system-wide activity events (agent steps/turns, app lifecycle, user board "
    "operations). Use this to understand where the user's attention currently is before promoting/pinning/hiding "
    "cards.";

// Effect label that board_op puts on each call that changes the board; the two readers carry
// "none".
constexpr std::string_view kEffectReversible = "reversible";

// The payload as a T; nullopt when it is another type.
template <class T>
std::optional<T> Decode(const zs::Any& v) {
  // A payload already held as T is copied out directly, with no trip through JSON.
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    // Bytes are taken to be JSON text already, so they go to the decoder as they are instead of
    // being marshalled first.
    json = b->str();
  } else if (Result<std::string> m = zarvo::transport::MarshalJSON(v)) {
    json = std::move(*m);
  } else {
    return std::nullopt;
  }
  // Value-initialised, so plain fields start at zero rather than indeterminate. If decoding fails,
  // whatever was filled in is dropped with it.
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// Gate for the six board operations. Each calls it before anything else, so a refused caller gets
// the error even with an empty card id, and the board is not touched. Snapshot and report do not
// ask.
Status MayChange(const wa::PureContextPtr& ctx) {
  return policy::RequireOperatorOrInternal(ctx->Identity().Role.Text());
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  // Leaves `opened` null, which makes OnInit open the store from this configuration.
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// Unix time in nanoseconds, and the one source of time handed to the board. The actor's clock is
// used once OnInit has set it; without a clock the system time stands in.
std::int64_t Actor::Now() const { return (clock_ ? clock_->Now() : zb::Time::Now()).UnixNano(); }

// Reads only members that OnInit set, so it needs no lock and can be called from event callbacks.
// The call runs under the actor's lifecycle context, not the event's. Its handle is closed at
// once, so neither a failed Invoke nor the handler's result reaches the event's sender.
void Actor::Dispatch(std::string_view call_id, const zs::Any& payload) const {
  if (!self_ || !lifecycle_) return;
  if (Result<wa::CallPtr> call = self_->Invoke(lifecycle_, call_id, payload); call && *call) (void)(*call)->Close();
}

domain::WorkbenchSnapshot Actor::Board() const {
  // The returned copy is complete before the lock is released. Do not call this while holding mu_:
  // a shared_mutex must not be locked twice by one thread. Handlers that hold the lock return
  // board_.Snapshot() instead.
  std::shared_lock lk(mu_);
  return board_.Snapshot();
}

// Store -------------------------------------------------------------------------

Status Actor::Load() {
  std::lock_guard order(save_mu_);
  // Without a store or an id there is nothing to read. This counts as success, doc_ stays null,
  // and OnInit goes on to seed a board that Save will not write.
  if (!store_ || actor_id_.empty()) return {};
  // Made once and kept, because Save writes through the same document and Unreadable asks it later
  // how the load went.
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
  board::PersistedState state;
  // Only an unreadable document stops here, with the board left as it was. Every other outcome
  // goes on to apply `state`.
  if (doc_->Load(persist::ValueRef::Of(state), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  // Taken only after the document has been read, so readers of the board do not wait for the
  // store.
  std::unique_lock lk(mu_);
  board_.ApplyPersisted(state);
  return {};
}

Status Actor::Save() {
  // Held from the copy to the end of the write. Otherwise a save that copied the board first but
  // wrote last could put an older state over a newer one.
  std::lock_guard order(save_mu_);
  // No document means no load had both a store and an id; there is nowhere to write, and that is
  // not an error.
  if (!doc_) return {};
  board::PersistedState state;
  {
    // Covers the copy alone. Since Save locks mu_ itself, a caller must have released it first,
    // which is why the handlers change the board in an inner block and save after it.
    std::shared_lock lk(mu_);
    state = board_.Persisted();
  }
  return doc_->Save(persist::ConstValueRef::Of(state));
}

bool Actor::Unreadable() {
  // Load and Save hold this same non-recursive mutex, so neither may call Unreadable; they use
  // doc_ directly.
  std::lock_guard order(save_mu_);
  return doc_ && doc_->Unreadable();
}

Result<domain::WorkbenchSnapshot> Actor::SavedBoard(std::string_view call_id) {
  // The change is already in the board when this runs, and a failed save does not take it back.
  // The caller gets the error in place of the board.
  if (Status st = Save(); !st) return zb::Fail(zb::Wrapf(st.error(), "{}: save: {}", call_id, st.error().Text()));
  return Board();
}

// Hooks ---------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  // A context without a self reference leaves the id empty, and Load and Save then do nothing and
  // succeed.
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  self_ = ctx->Self();
  lifecycle_ = ctx->Lifecycle();
  clock_ = ctx->Clock();
  logger_ = ctx->Logger();
  {
    // The block ends before Load is called, because Load locks save_mu_ again and std::mutex
    // cannot be taken twice by one thread.
    std::lock_guard order(save_mu_);
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      // A store that cannot be opened fails the init outright, unlike an unreadable document
      // below, which marks the actor failed.
      if (!opened) return zb::Fail(zb::Wrapf(opened.error(), "workbench: persist init: {}", opened.error().Text()));
      store_ = std::move(*opened);
    }
  }
  // Seeding a fresh board would write over the one that could not be read:
  // the board stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    logger_->Error("workbench: load failed", {"err", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  // Load has released its own hold on mu_ by now. Seeding comes after it, so it works on the board
  // as restored.
  std::unique_lock lk(mu_);
  board_.Seed();
  // Refresh follows a change to the board under the same exclusive lock, so no reader can see the
  // change without it. New handlers should keep this pairing.
  board_.Refresh();
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx->Logger()->Info("workbench: starting", {"id", actor_id_});
  // Comes before the calls are registered, since their options refer to the loop by name.
  if (Status st = ctx->RegisterLoop(kLoop, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "workbench: register loop {}: {}", kLoop, st.error().Text()));
  }
  auto reg = [&](std::string_view call_id, wa::Handler handler, wa::RegisterOptions options) -> Status {
    if (Status st = ctx->Register(call_id, std::move(handler), options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workbench: register {}: {}", call_id, st.error().Text()));
    }
    return {};
  };
  // Shared by the five calls the actor sends to itself; on the loop, but not public.
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(std::string(kLoop))};
  auto board_op = [](std::string_view description) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithLoop(std::string(kLoop)),
                               wa::WithEffect(std::string(kEffectReversible)),
                               wa::WithDescription(std::string(description))};
  };
  // No loop is named here, so these calls can run while a change is in progress. Their handlers
  // therefore rely on mu_ alone and take it shared.
  auto reader = [](std::string_view description) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"),
                               wa::WithDescription(std::string(description))};
  };

  // Id, handler and options stand together, so adding a call means adding one row. The handlers
  // capture `this`.
  const struct {
    std::string_view call_id;
    wa::Handler handler;
    wa::RegisterOptions options;
  } calls[] = {
      {kCallIngestLifecycle,
       [this](const wa::ContextPtr&, domain::WorkbenchLifecycleIngestReq req) -> Status {
         // Declared outside the locked block so that the save can be decided after mu_ is
         // released. Saving inside it would lock mu_ a second time.
         bool changed = false;
         {
           std::unique_lock lk(mu_);
           changed = board_.IngestLifecycle(req.Event, Now());
           if (changed) board_.Refresh();
         }
         // An event that changed nothing costs neither a refresh nor a write. A failed save is
         // only logged, as the sender of the event is not waiting for an answer.
         if (changed) {
           if (Status st = Save(); !st)
             logger_->Warn("workbench: persist lifecycle ingest failed", {"err", st.error().Text()});
         }
         return {};
       },
       internal},
      {kCallIngestStep,
       [this](const wa::ContextPtr&, domain::WorkbenchStepIngestReq req) -> Status {
         // Can be held to the end because nothing is saved here. Whatever part of a step belongs
         // to the persisted state goes out with the next save.
         std::unique_lock lk(mu_);
         board_.IngestStep(req.EmitterID, req.Step, Now());
         board_.Refresh();
         return {};
       },
       internal},
      {kCallIngestTurn,
       [this](const wa::ContextPtr&, domain::WorkbenchTurnIngestReq req) -> Status {
         std::unique_lock lk(mu_);
         // The emitter comes from the event's envelope, not from the turn itself, and is passed
         // beside it.
         board_.IngestTurn(req.EmitterID, req.Turn, Now());
         board_.Refresh();
         return {};
       },
       internal},
      {kCallIngestAgentList,
       [this](const wa::ContextPtr&, domain::WorkbenchAgentListIngestReq req) -> Status {
         bool changed = false;
         {
           std::unique_lock lk(mu_);
           // A list that brings no change skips both the refresh and the save.
           changed = board_.IngestAgentList(req.Items, Now());
           if (changed) board_.Refresh();
         }
         if (changed) (void)Save();  // the next save takes it along
         return {};
       },
       internal},
      {kCallDriftTick,
       [this](const wa::ContextPtr& c, domain::WorkbenchSnapshotReq) -> Status {
         {
           // The lock is released before the next tick is scheduled. Each tick schedules its
           // successor after its own work, so ticks do not pile up when one is slow; the interval
           // is six seconds plus the time a tick takes. Without that last step the drift would
           // stop after one tick.
           std::unique_lock lk(mu_);
           if (board_.DriftTick(Now())) board_.Refresh();
         }
         (void)c->After(kDriftEvery, kCallDriftTick, domain::WorkbenchSnapshotReq{});
         return {};
       },
       internal},
      {kCallSnapshot,
       [this](const wa::PureContextPtr&, domain::WorkbenchSnapshotReq req) -> Result<domain::WorkbenchSnapshot> {
         // A private copy, so removing cards from it leaves the published board whole.
         domain::WorkbenchSnapshot out = Board();
         if (!req.IncludeHidden) {
           // The test is the slot the card was given, so whatever put a card in the hidden slot,
           // it is left out.
           std::erase_if(out.Cards, [](const domain::WorkbenchCardState& c) { return c.Slot == board::kSlotHidden; });
         }
         return out;
       },
       reader(kDescSnapshot)},
      {kCallPromote,
       [this](const wa::ContextPtr& c, domain::WorkbenchCardRefReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         // An empty id is not an error: the caller gets the present board, and nothing is
         // refreshed or saved.
         if (req.ID.empty()) return Board();
         {
           std::unique_lock lk(mu_);
           // The pointer leads into the board, so it is used only while the lock is held. A
           // refused id returns here, before the refresh and the save.
           Result<board::Card*> card = board_.CallerCard(kCallPromote, req.ID, board::kKindApp);
           if (!card) return zb::Fail(card.error());
           board_.Promote(**card, Now());
           board_.Refresh();
         }
         return SavedBoard(kCallPromote);
       },
       board_op(kDescPromote)},
      {kCallSetHidden,
       [this](const wa::ContextPtr& c, domain::WorkbenchSetHiddenReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         {
           std::unique_lock lk(mu_);
           // False means nothing changed, so the reply needs no refresh or save. The snapshot is
           // copied straight from the board because Board() would lock mu_ again.
           if (!board_.SetHidden(req.ID, req.Hidden, Now())) return board_.Snapshot();
           board_.Refresh();
         }
         return SavedBoard(kCallSetHidden);
       },
       board_op(kDescSetHidden)},
      {kCallSetPinned,
       [this](const wa::ContextPtr& c, domain::WorkbenchSetPinnedReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         if (req.ID.empty()) return Board();
         {
           std::unique_lock lk(mu_);
           Result<board::Card*> card = board_.CallerCard(kCallSetPinned, req.ID, board::kKindApp);
           if (!card) return zb::Fail(card.error());
           // Nothing here tests for a change, so repeating the same pin still refreshes and saves.
           board_.SetPinned(**card, req.Pinned, Now());
           board_.Refresh();
         }
         return SavedBoard(kCallSetPinned);
       },
       board_op(kDescSetPinned)},
      {kCallUpsertCard,
       [this](const wa::ContextPtr& c, domain::WorkbenchUpsertCardReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         if (req.ID.empty()) return Board();
         {
           std::unique_lock lk(mu_);
           // A request without a kind is looked up as an app card; a given kind is passed on as it
           // is. The view points into `req`, which outlives the call.
           Result<board::Card*> card = board_.CallerCard(
               kCallUpsertCard, req.ID, req.Kind.empty() ? board::kKindApp : std::string_view(req.Kind));
           if (!card) return zb::Fail(card.error());
           board_.Upsert(**card, req, Now());
           board_.Refresh();
         }
         return SavedBoard(kCallUpsertCard);
       },
       board_op(kDescUpsertCard)},
      {kCallSetFrozen,
       [this](const wa::ContextPtr& c, domain::WorkbenchSetFrozenReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         {
           std::unique_lock lk(mu_);
           // Asking for the state the board already has ends here, without a write.
           if (!board_.SetFrozen(req.Frozen, Now())) return board_.Snapshot();
           board_.Refresh();
         }
         return SavedBoard(kCallSetFrozen);
       },
       board_op(kDescSetFrozen)},
      {kCallSetMaximized,
       [this](const wa::ContextPtr& c, domain::WorkbenchSetMaximizedReq req) -> Result<domain::WorkbenchSnapshot> {
         if (Status st = MayChange(c); !st) return zb::Fail(st.error());
         // Held through the reply, which is possible because this operation does not call Save.
         std::unique_lock lk(mu_);
         // Three outcomes: an error goes to the caller, false replies with the board unchanged,
         // and true refreshes it first.
         Result<bool> changed = board_.SetMaximized(req.ID, req.Reason, Now());
         if (!changed) return zb::Fail(changed.error());
         if (*changed) board_.Refresh();
         return board_.Snapshot();  // the capture is never stored
       },
       board_op(kDescSetMaximized)},
      {kCallAttentionReport,
       [this](const wa::PureContextPtr&,
              domain::WorkbenchAttentionReportReq req) -> Result<domain::WorkbenchAttentionReportResp> {
         const std::int64_t limit = req.LimitEvents > 0 ? req.LimitEvents : kDefaultReportEvents;
         domain::WorkbenchAttentionReportResp out;
         // One lock covers cards, events and flags, so the report shows a single moment. `s` and
         // `ring` refer into the board and are valid only under it.
         std::shared_lock lk(mu_);
         const domain::WorkbenchSnapshot& s = board_.Snapshot();
         out.Cards = s.Cards;
         const auto& ring = board_.Recent();
         // Keeps the range below within the ring. With a limit of 0 and 20 events, the default of
         // 32 applies and n is 20.
         const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(limit), ring.size());
         // Copies from the back of the ring towards the front. With 5 events and a limit of 2, the
         // reply holds elements 4 and 3, in that order.
         out.Recent.assign(ring.rbegin(), ring.rbegin() + static_cast<std::ptrdiff_t>(n));
         out.Frozen = s.Frozen;
         out.Maximized = s.Maximized;
         return out;
       },
       reader(kDescAttentionReport)},
  };
  // The first failure ends the start, before the service is exposed or any event is followed.
  for (const auto& c : calls) {
    if (Status st = reg(c.call_id, c.handler, c.options); !st) return st;
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "workbench: expose service: {}", st.error().Text()));
  }
  // Subscribed last, because a callback may fire at once and the call it dispatches must already
  // be registered.
  if (Status st = SubscribeEvents(ctx); !st) return st;
  (void)ctx->After(kDriftEvery, kCallDriftTick, domain::WorkbenchSnapshotReq{});
  return {};
}

Status Actor::SubscribeEvents(const wa::ContextPtr& ctx) {
  const struct {
    std::string_view kind;
    wa::EventCallback callback;
  } subs[] = {
      {kEventAppLifecycle,
       [this](const wa::EventEnvelope& e) {
         // A payload that does not decode is skipped without a trace; the other callbacks do the
         // same.
         if (auto ev = Decode<domain::AppLifecycleEvent>(e.Payload)) {
           Dispatch(kCallIngestLifecycle, domain::WorkbenchLifecycleIngestReq{std::move(*ev)});
         }
       }},
      {kEventStep,
       [this](const wa::EventEnvelope& e) {
         if (auto ev = Decode<domain::StepEvent>(e.Payload)) {
           Dispatch(kCallIngestStep, domain::WorkbenchStepIngestReq{e.ActorId, std::move(*ev)});
         }
       }},
      {kEventTurn,
       [this](const wa::EventEnvelope& e) {
         if (auto ev = Decode<domain::TurnEvent>(e.Payload)) {
           Dispatch(kCallIngestTurn, domain::WorkbenchTurnIngestReq{e.ActorId, std::move(*ev)});
         }
       }},
      {kEventAgentList,
       [this](const wa::EventEnvelope& e) {
         // A full list holds every agent: it is read where it lies, not
         // copied, when it comes as the record itself.
         const auto* ev = e.Payload.Get<domain::WorkspaceAgentListStateEvent>();
         // Lives outside the branch because `ev` may point to it until the loop below is done.
         std::optional<domain::WorkspaceAgentListStateEvent> decoded;
         if (ev == nullptr) {
           decoded = Decode<domain::WorkspaceAgentListStateEvent>(e.Payload);
           if (!decoded) return;
           ev = &*decoded;
         }
         domain::WorkbenchAgentListIngestReq req;
         for (const domain::AgentListItem& item : ev->State.Items) {
           // An entry without an actor id could not be matched to an agent, so it is left out.
           if (item.ActorID.empty()) continue;
           // Each flag needs both a mode and a non-empty card id. A mode with an empty
           // ActiveWorkflowMapCardID and a BoundTaskCardID of "t1" gives false, then true; no mode
           // gives false twice.
           req.Items.push_back(domain::WorkbenchAgentModeInfo{
               item.ActorID, item.AgentKind, item.DisplayName,
               item.Mode.has_value() && !item.Mode->ActiveWorkflowMapCardID.empty(),
               item.Mode.has_value() && !item.Mode->BoundTaskCardID.empty(), item.ParentAgentID});
         }
         // Sent even when no item is left, so an empty list also reaches the board.
         Dispatch(kCallIngestAgentList, req);
       }},
  };
  if (Unreadable()) return {};  // a failed board takes in nothing
  for (const auto& s : subs) {
    Result<wendrel::concurrency::CancelFunc> cancel = ctx->SubscribeEventKind(s.kind, s.callback);
    if (!cancel) return zb::Fail(cancel.error());
    // Stored one by one, so if a later subscription fails, OnStop can still cancel the earlier
    // ones.
    cancel_subs_.push_back(std::move(*cancel));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // Cancelling comes before the final save, so that events stop feeding the board first. An empty
  // cancel function is skipped, and clearing the list keeps a second stop from cancelling again.
  for (wendrel::concurrency::CancelFunc& cancel : cancel_subs_) {
    if (cancel) cancel();
  }
  cancel_subs_.clear();
  // A document that could not be read has nothing of this run to keep.
  if (Unreadable()) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Components ----------------------------------------------------------------------

std::vector<wendrel::projection::DeclaredComponent> Actor::Components() {
  // Hands out a pointer into board_ and a generation reader, neither of which locks. Both are
  // meant to be used inside ReadComponents, which holds mu_ for them.
  return {
      wendrel::projection::DeclareValue(std::string(kComponentSnapshot), wa::kVisibilityPublic, &board_.Snapshot(),
                                        [this] { return static_cast<std::uint64_t>(board_.Snapshot().Generation); })};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  // Held for the whole of `read`, so value and generation belong together. The callback must not
  // call anything that locks mu_ again, such as Board() or Save().
  std::shared_lock lk(mu_);
  read();
}

}  // namespace quillnest::workbench
