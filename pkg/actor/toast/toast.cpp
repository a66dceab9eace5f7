// The toast service: checks of a new card, the queue and its events.
#include "pkg/actor/toast/toast.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::toast {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// Fixed texts. The first {} of a call's failure is its call id.
constexpr std::string_view kTitleRequired = "{}: title is required";
constexpr std::string_view kUnknownKind = "{}: unknown kind {}";
constexpr std::string_view kIDRequired = "{}: id is required";
constexpr std::string_view kUnknownID = "{}: unknown id {}";
constexpr std::string_view kNoAction = "{}: card {} carries no action";
// This text and the two below hold no call id; HandleShow puts it in front when it wraps the
// failure. This one has no placeholder either, so it is returned as it stands, without Failf.
constexpr std::string_view kActionWithoutCallable = "action_label/action_args/action_schema_id require action_callable";
constexpr std::string_view kCallableNotDotted =
    "action_callable {} must be a dotted callable ID (e.g. \"workflow.gate.approve\")";
constexpr std::string_view kCallableWithoutLabel = "action_callable {} requires action_label (button text)";

constexpr std::string_view kDescShow =
    "Queue one toast card and broadcast toast.card_added to subscribed windows (frontend toast overlay).";
constexpr std::string_view kDescDismiss = "Remove one toast card by id and broadcast toast.card_removed.";
constexpr std::string_view kDescState =
    "Return the active toast card queue (oldest first) so a freshly connected window can hydrate.";
constexpr std::string_view kDescAction =
    "Report an action-button click on a live card; re-broadcasts the card's action payload as "
    "toast.action_triggered to subscribed windows (the target callable is NOT executed here).";

// The match is exact and case-sensitive, so "error" passes and "Error" is refused.
constexpr std::string_view kKinds[] = {"info", "error", "success", "warning"};

// The format arrives as a parameter, not a compile-time constant, hence fmt::runtime. Placeholders
// are therefore not checked by the compiler: a text with more {} than arguments throws when it is
// formatted, so pick the overload that fits the text.
zb::Error Failf(std::string_view format, std::string_view a) { return zb::Error(fmt::format(fmt::runtime(format), a)); }
zb::Error Failf(std::string_view format, std::string_view a, std::string_view b) {
  return zb::Error(fmt::format(fmt::runtime(format), a, b));
}

// The button a card asks for: nothing, or a dotted call id with a label.
Status ValidateActionPayload(std::string_view callable, std::string_view label, std::size_t args,
                             std::uint64_t schema_id) {
  // Trimming first makes a label or callable of spaces count as missing. Only the local views
  // shrink; HandleShow trims again for the values it stores.
  callable = zb::TrimSpace(callable);
  label = zb::TrimSpace(label);
  // Any one of the extras means a button was wanted. With no callable, a label "Open" alone fails,
  // while all four left empty is a plain card and passes.
  const bool asked = !label.empty() || args > 0 || schema_id != 0;
  if (callable.empty()) {
    if (!asked) return {};
    return zb::Fail(std::string(kActionWithoutCallable));
  }
  // Only the presence of a dot is tested: "approve" fails, "workflow.gate.approve" passes. Whether
  // such a call exists is not looked up.
  if (callable.find('.') == std::string_view::npos) return zb::Fail(Failf(kCallableNotDotted, zb::Quote(callable)));
  if (label.empty()) return zb::Fail(Failf(kCallableWithoutLabel, zb::Quote(callable)));
  return {};
}

// Who queued a card, as the runtime reports the call: the signed-in
// account, else the calling actor under its role.
std::string CallerSource(const wa::PureContextPtr& ctx) {
  const wendrel::id::Identity who = ctx->Identity();
  // A subject wins over role and caller. Without one, an empty role and a caller whose id reads
  // "x" give "internal:x", and no caller at all gives just "internal".
  if (!who.Subject.empty()) return "user:" + who.Subject;
  const wa::RefPtr caller = ctx->Caller();
  const std::string role = who.Role.Empty() ? std::string("internal") : who.Role.Text();
  if (!caller) return role;
  return role + ":" + caller->ID().String();
}

std::string Trimmed(std::string_view s) { return std::string(zb::TrimSpace(s)); }

}  // namespace

Actor::Actor() = default;
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(); }

// Starts the base first, then registers the four calls, the three event kinds and finally the
// domain. The first failure ends the start and is returned, so later steps do not run. The
// handlers capture this and work on the actor's own queue.
Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  // Showing a card notifies every window and an action hands its payload
  // on to be acted upon; dismissing closes a card in the overlay.
  auto reg = [&](std::string_view call_id, std::string_view what, wa::Handler handler, std::string_view description,
                 std::string_view effect) -> Status {
    const wa::RegisterOptions options{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(effect)),
                                      wa::WithDescription(std::string(description))};
    if (Status st = ctx->Register(call_id, std::move(handler), options); !st) {
      // The short name tells which registration failed, as in "toast: register show: ..." followed
      // by the cause.
      return zb::Fail(zb::Wrapf(st.error(), "toast: register {}: {}", what, st.error().Text()));
    }
    return {};
  };
  if (Status st = reg(
          kCallShow, "show", [this](const wa::ContextPtr& c, domain::ToastShowReq req) { return HandleShow(c, req); },
          kDescShow, "irreversible");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallDismiss, "dismiss",
          [this](const wa::ContextPtr& c, domain::ToastDismissReq req) { return HandleDismiss(c, req); }, kDescDismiss,
          "reversible");
      !st) {
    return st;
  }
  // The state handler gets the pure context, in line with its "none" effect: it reads the queue
  // and emits nothing.
  if (Status st = reg(
          kCallState, "state", [this](const wa::PureContextPtr& c, domain::ToastStateReq) { return HandleState(c); },
          kDescState, "none");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallAction, "action",
          [this](const wa::ContextPtr& c, domain::ToastActionReq req) { return HandleAction(c, req); }, kDescAction,
          "irreversible");
      !st) {
    return st;
  }
  const wa::RegisterOptions public_event{wa::WithVisibility(wa::kVisibilityPublic)};
  // Each kind is registered with an empty record of the type the handlers emit for it. If a
  // handler's payload type changes, change the example here as well.
  const struct {
    std::string_view kind, what;
    zarvo::schema::Any example;
  } events[] = {
      {kEventCardAdded, "card_added", domain::ToastCard{}},
      {kEventCardRemoved, "card_removed", domain::ToastCardRemovedEvent{}},
      {kEventActionTriggered, "action_triggered", domain::ToastActionTriggeredEvent{}},
  };
  for (const auto& e : events) {
    if (Status st = ctx->RegisterEventKind(e.kind, e.example, public_event); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "toast: register event {}: {}", e.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "toast: expose domain: {}", st.error().Text()));
  }
  return {};
}

Result<domain::ToastShowResp> Actor::HandleShow(const wa::ContextPtr& ctx, const domain::ToastShowReq& req) {
  if (Status st = policy::RequireOperatorOrInternal(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const std::string title = Trimmed(req.Title);
  if (title.empty()) return zb::Fail(Failf(kTitleRequired, kCallShow));
  // A blank kind has to become "info" before the lookup, since the empty string is not in kKinds
  // and would be refused.
  std::string kind = Trimmed(req.Kind);
  if (kind.empty()) kind = "info";
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return zb::Fail(Failf(kUnknownKind, kCallShow, zb::Quote(req.Kind)));
  }
  if (Status st = ValidateActionPayload(req.ActionCallable, req.ActionLabel, req.ActionArgs.size(), req.ActionSchemaID);
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "{}: {}", kCallShow, st.error().Text()));
  }
  domain::ToastCard card;
  // The id is made here, not taken from the request. It goes back to the caller, and dismiss and
  // action find the card by it.
  card.ID = zarvo::identity::NewUUID();
  card.Title = title;
  card.Body = Trimmed(req.Body);
  card.Kind = std::move(kind);
  card.Source = CallerSource(ctx);
  card.ActionLabel = Trimmed(req.ActionLabel);
  card.ActionCallable = Trimmed(req.ActionCallable);
  card.ActionArgs = req.ActionArgs;
  card.ActionSchemaID = req.ActionSchemaID;
  card.DurationMs = req.DurationMs;
  // The context's clock is preferred, with system time as the fallback when there is none.
  const wa::ClockPtr clock = ctx->Clock();
  const zb::Time now = clock ? clock->Now() : zb::Time::Now();
  card.CreatedAt = now.UTC().FormatRFC3339Nano();

  // Ids of cards pushed out by the limit are collected under the lock and announced after it is
  // released, so the mutex is not held while events go out.
  std::vector<std::string> cut;
  {
    std::lock_guard lk(mu_);
    cards_.push_back(card);
    if (cards_.size() > kMaxCards) {
      // New cards go to the back, so the front holds the oldest. One push onto a full queue leaves
      // kMaxCards + 1 cards, drop is 1 and cards_[0] goes. The ids must be copied before erase
      // destroys the cards.
      const std::size_t drop = cards_.size() - kMaxCards;
      for (std::size_t i = 0; i < drop; ++i) cut.push_back(cards_[i].ID);
      cards_.erase(cards_.begin(), cards_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
  const wa::LoggerPtr log = ctx->Logger();
  // The card is already queued, so a failed emit is logged and the call still succeeds; windows
  // can still read the card through toast.state. The addition is announced before the removals it
  // caused.
  if (Status st = ctx->EmitEvent(kEventCardAdded, card); !st) {
    log->Error("toast: emit card_added", {"err", st.error().Text()});
  }
  for (const std::string& id : cut) {
    if (Status st = ctx->EmitEvent(kEventCardRemoved, domain::ToastCardRemovedEvent{id}); !st) {
      log->Error("toast: emit card_removed (overflow)", {"err", st.error().Text(), "id", id});
    }
  }
  return domain::ToastShowResp{card.ID};
}

Result<domain::ToastDismissResp> Actor::HandleDismiss(const wa::ContextPtr& ctx, const domain::ToastDismissReq& req) {
  if (Status st = policy::RequireOperatorOrInternal(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  if (zb::TrimSpace(req.ID).empty()) return zb::Fail(Failf(kIDRequired, kCallDismiss));
  bool removed = false;
  {
    std::lock_guard lk(mu_);
    // remove_if keeps the remaining cards in their order, so the queue stays oldest first.
    const auto end =
        std::remove_if(cards_.begin(), cards_.end(), [&](const domain::ToastCard& c) { return c.ID == req.ID; });
    // Must be read before the erase, which invalidates the iterator.
    removed = end != cards_.end();
    cards_.erase(end, cards_.end());
  }
  // A card already dismissed or dropped by the limit ends here too, so no second removal event is
  // sent for it.
  if (!removed) return zb::Fail(Failf(kUnknownID, kCallDismiss, zb::Quote(req.ID)));
  if (Status st = ctx->EmitEvent(kEventCardRemoved, domain::ToastCardRemovedEvent{req.ID}); !st) {
    ctx->Logger()->Error("toast: emit card_removed", {"err", st.error().Text(), "id", req.ID});
  }
  return domain::ToastDismissResp{};
}

Result<domain::ToastStateResp> Actor::HandleState(const wa::PureContextPtr&) {
  domain::ToastStateResp resp;
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so the reply is one consistent snapshot that later changes do
  // not touch.
  resp.Cards = cards_;
  return resp;
}

Result<domain::ToastActionResp> Actor::HandleAction(const wa::ContextPtr& ctx, const domain::ToastActionReq& req) {
  if (Status st = policy::RequireOperatorOrInternal(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  if (zb::TrimSpace(req.ID).empty()) return zb::Fail(Failf(kIDRequired, kCallAction));
  domain::ToastActionTriggeredEvent ev;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    for (const domain::ToastCard& c : cards_) {
      if (c.ID != req.ID) continue;
      // The payload comes from the stored card, not from the request, and is copied because the
      // card may be erased once the lock is released. The card stays queued, so its action can be
      // reported again until it is removed.
      ev = domain::ToastActionTriggeredEvent{c.ID, c.ActionCallable, c.ActionLabel, c.ActionArgs, c.ActionSchemaID};
      found = true;
      break;
    }
  }
  if (!found) return zb::Fail(Failf(kUnknownID, kCallAction, zb::Quote(req.ID)));
  // An empty callable marks a card without a button; ValidateActionPayload has made sure that such
  // a card has no label, arguments or schema id.
  if (ev.ActionCallable.empty()) return zb::Fail(Failf(kNoAction, kCallAction, zb::Quote(req.ID)));
  if (Status st = ctx->EmitEvent(kEventActionTriggered, ev); !st) {
    ctx->Logger()->Error("toast: emit action_triggered", {"err", st.error().Text(), "id", req.ID});
  }
  return domain::ToastActionResp{};
}

}  // namespace quillnest::toast
