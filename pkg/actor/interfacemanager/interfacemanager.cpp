// The interface manager: control requests, the tutorial library, the
// interaction log and their stored document.
#include "pkg/actor/interfacemanager/interfacemanager.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/interfacemanager/guides/guides.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::interfacemanager {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// The stored document: the ring (all its slots, none before the first
// report), the count of reports ever made, and the library by id.
struct InteractionSnapshot {
  std::vector<domain::UiInteractionRecord> Interactions;
  // Counts on without wrapping; the slot of the next report is this number modulo the ring's
  // length.
  std::int64_t InteractionsIdx = 0;
  std::vector<domain::TutorialSpec> Tutorials;
};
// These JSON names are what stored documents carry, so a renamed one would leave the value in an
// existing document unread. The count has no omitempty, unlike the two lists.
ZARVO_RECORD(InteractionSnapshot, "interfacemanager",
             ZARVO_FIELD(Interactions, "Interactions", R"(json:"Interactions,omitempty")"),
             ZARVO_FIELD(InteractionsIdx, "InteractionsIdx", R"(json:"interactionsIdx")"),
             ZARVO_FIELD(Tutorials, "Tutorials", R"(json:"Tutorials,omitempty")"));

constexpr std::string_view kLoopInteractions = "interaction_ops";
constexpr std::string_view kEffectMutating = "mutating";
// Used when a query leaves Limit at 0; a larger request is cut to the maximum below.
constexpr std::int32_t kDefaultQueryLimit = 50;
constexpr std::int32_t kMaxQueryLimit = 200;

// Formatted through fmt::runtime, so the compiler does not match its one placeholder against the
// argument.
constexpr std::string_view kReportForbidden =
    "interfacemanager.report_interaction: forbidden: interactions are reported by the user's page, got role {}";

// The modes, categories, interactions and limits are written out by hand from the sets in
// guides.cpp and have to be changed together with them.
constexpr std::string_view kDescControl =
    "Drive the user interface (fire-and-forget). Action set_view needs Mode (conversation, topology, files, "
    "problems, notes, ssh, multiconsole); open_settings needs Category (general, account, voice, model, agent, "
    "skills, prompts, frp, mcp, plugins, commands, index, developer); switch_project needs ProjectId; focus_agent "
    "needs AgentId; show_guide needs Steps and hide_guide none; interact needs GuideId and Interaction (click, "
    "focus, input with Text, scroll_into_view, guide_progress) and works on page elements annotated with "
    "data-guide-id, never on the send button or the permission selector, which only the user operates; "
    "anchor_catalog lists the anchors. Every guide step's TargetGuideId is checked against the anchor whitelist "
    "(anchor_catalog). create_tutorial (Title, Steps, optional TutorialId, Description, AutoPlay) upserts a "
    "tutorial into the persisted library of at most 32 tutorials of at most 12 steps; delete_tutorial needs "
    "TutorialId; tutorial_catalog lists the library and emits no event. A refused request answers Accepted false "
    "with the reason in Error. Verify the effect with interfacemanager.query_interactions.";
// The default of 50 and the maximum of 200 repeat the two constants above.
constexpr std::string_view kDescQuery =
    "Read user (or remote-action) UI interactions from the 500-entry ring buffer. Optional filters: Since "
    "(RFC3339), GuideId, Kind (click|input|navigate|guide_error|remote_ack|guide_progress), Limit (default 50, max "
    "200). Returns records newest-first. Use to verify the effect of interfacemanager.control actions.";

// Who may report what the page did: its signed-in users and the system,
// never an agent (which would then forge the user's answers).
bool MayReport(std::string_view role) {
  // A list of the roles let in, so a role that is not named here is refused. An empty role counts
  // as allowed.
  return role.empty() || role == policy::kRoleAdmin || role == policy::kRoleDeveloper ||
         role == policy::kRoleOperator || role == policy::kRoleSystem || role == policy::kRoleViewer;
}

// Whether a record stamped `ts` is before `since`: as times when both
// parse, else as text.
bool Before(const std::string& ts, const std::string& since) {
  Result<zb::Time> a = zb::Time::ParseRFC3339(ts);
  Result<zb::Time> b = zb::Time::ParseRFC3339(since);
  if (a && b) return *a < *b;
  return ts < since;
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// The context's clock is taken over in OnInit; until then the system time is used.
zb::Time Actor::Now() const { return clock_ ? clock_->Now() : zb::Time::Now(); }

// Store -----------------------------------------------------------------------------

Status Actor::OpenStoreLocked() {
  // Runs with save_mu_ held by the caller. A store that is already open is kept, and one handed in
  // through the options is used in place of opening another. After a failure store_ stays empty,
  // so the next call tries again.
  if (store_) return {};
  if (options_.opened) {
    store_ = options_.opened;
    return {};
  }
  Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
  if (!opened) return zb::Fail(opened.error());
  store_ = std::move(*opened);
  return {};
}

// Replaces the state in memory by the stored document. save_mu_ is taken first and the two data
// locks after it, one at a time; code that changes the data must release its lock before it saves,
// or the order would turn round.
Status Actor::Load() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  // Without an id there is no document to read. state_loaded_ stays false here, so OnStop writes
  // nothing either.
  if (actor_id_.empty()) return {};
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
  InteractionSnapshot doc;
  // Only an unreadable document is an error. With any other outcome the load goes on with what doc
  // holds, which is empty lists and a count of 0 where nothing was filled in.
  if (doc_->Load(persist::ValueRef::Of(doc), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  {
    std::lock_guard lk(interactions_mu_);
    interactions_ = std::move(doc.Interactions);
    interactions_idx_ = doc.InteractionsIdx;
  }
  {
    std::lock_guard lk(tutorials_mu_);
    tutorials_.clear();
    for (domain::TutorialSpec& t : doc.Tutorials) {
      // The id is copied out first, because t is moved away in the same call that uses it as the
      // key.
      std::string id = t.TutorialID;
      tutorials_.insert_or_assign(std::move(id), std::move(t));  // a later one replaces an earlier one
    }
  }
  // Set only once everything is in place, as it is what permits the final save.
  state_loaded_ = true;
  return {};
}

// save_mu_ is held from the copying to the end of the write. Two saves therefore cannot cross,
// with an older copy written over a newer one.
Status Actor::Save() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  // The document exists only after a Load with an actor id; before that there is nothing to write
  // to.
  if (!doc_) return {};
  InteractionSnapshot doc;
  {
    std::lock_guard lk(interactions_mu_);
    // The ring is copied under its lock and written after the lock is released, so reports and
    // queries do not wait for the store.
    doc.Interactions = interactions_;
    doc.InteractionsIdx = interactions_idx_;
  }
  doc.Tutorials = TutorialCatalog();
  return doc_->Save(persist::ConstValueRef::Of(doc));
}

// A failed save does not fail the call that caused it: the change stays in memory, and the next
// save writes the whole document again.
void Actor::SaveOrLog() {
  if (Status st = Save(); !st && logger_)
    logger_->Error("interfacemanager: save state failed", {"error", st.error().Text()});
}

// Returns copies, so the caller can use the list without holding the lock.
std::vector<domain::TutorialSpec> Actor::TutorialCatalog() {
  std::lock_guard lk(tutorials_mu_);
  std::vector<domain::TutorialSpec> out;
  out.reserve(tutorials_.size());
  for (const auto& [id, t] : tutorials_) out.push_back(t);  // the map keeps byte order
  return out;
}

// Hooks -------------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  {
    // The scope gives save_mu_ back before Load, which takes it again itself.
    std::lock_guard order(save_mu_);
    // A store that cannot be opened fails the start-up itself, unlike an unreadable document,
    // which goes through MarkFailed below.
    if (Status st = OpenStoreLocked(); !st) return st;
  }
  // Must be set before Load, which names the document by this id.
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  clock_ = ctx->Clock();
  logger_ = ctx->Logger();
  // Starting empty would write over the interactions and tutorials at the
  // first change: the manager stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    logger_->Error("interfacemanager: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // The base class starts first, and each later step returns at its first failure, so the domain
  // is exposed only when all the registrations have succeeded.
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx->Logger()->Info("interfacemanager: starting", {"id", actor_id_});
  // Comes before report_interaction is registered, since that call names this loop.
  if (Status st = ctx->RegisterLoop(kLoopInteractions, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: register interaction_ops loop: {}", st.error().Text()));
  }
  if (Status st = ctx->Register(
          kCallControl,
          [this](const wa::ContextPtr& c, domain::InterfaceManagerControlReq req) { return HandleControl(c, req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(kEffectMutating)),
           wa::WithDescription(std::string(kDescControl))});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: register control: {}", st.error().Text()));
  }
  if (Status st = ctx->Register(
          kCallReportInteraction,
          [this](const wa::ContextPtr& c, domain::ReportInteractionReq req) { return HandleReportInteraction(c, req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(kEffectMutating)),
           wa::WithLoop(std::string(kLoopInteractions))});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: register report_interaction: {}", st.error().Text()));
  }
  // The handler gets a pure context and declares the effect "none", as it only reads the ring.
  if (Status st = ctx->Register(kCallQueryInteractions,
                                [this](const wa::PureContextPtr& c, domain::QueryInteractionsReq req) {
                                  return HandleQueryInteractions(c, req);
                                },
                                {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none"),
                                 wa::WithDescription(std::string(kDescQuery))});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: register query_interactions: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterEventKind(kEventInterfaceManager, domain::InterfaceManagerEvent{},
                                         {wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: register event kind {}: {}", kEventInterfaceManager,
                              st.error().Text()));
  }
  // Last on purpose: the calls and the event kind are already registered by now.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "interfacemanager: expose: {}", st.error().Text()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // After a failed load the memory is empty, and saving it would replace the stored interactions
  // and tutorials.
  if (!state_loaded_) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

// Calls ---------------------------------------------------------------------------------

Result<domain::InterfaceManagerControlResp> Actor::HandleControl(const wa::ContextPtr& ctx,
                                                                 const domain::InterfaceManagerControlReq& req) {
  // A caller without the role gets a failed call, whereas a request refused by the checks below
  // gets a normal answer with Accepted false and the reason.
  if (Status st = policy::RequireOperatorOrInternal(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  // The ids are copied so that the checks run without the lock. The library's function refers to
  // this set, which therefore has to outlive it.
  std::set<std::string, std::less<>> ids;
  {
    std::lock_guard lk(tutorials_mu_);
    for (const auto& [id, t] : tutorials_) ids.insert(id);
  }
  const guides::Library library{[&ids](std::string_view id) { return ids.contains(id); }, ids.size()};
  if (Status st = guides::ValidateControl(req, library); !st) {
    domain::InterfaceManagerControlResp refused;
    refused.Accepted = false;
    refused.Error = st.error().Text();
    return refused;
  }
  // The event repeats the request's fields whatever the action, so those the action does not use
  // arrive as the caller left them.
  domain::InterfaceManagerEvent ev;
  ev.Action = req.Action;
  ev.Mode = req.Mode;
  ev.Category = req.Category;
  ev.ProjectID = req.ProjectID;
  ev.AgentID = req.AgentID;
  ev.Steps = req.Steps;
  ev.Interaction = req.Interaction;
  ev.Text = req.Text;
  ev.GuideID = req.GuideID;
  ev.AppID = req.AppID;
  ev.ViewID = req.ViewID;
  domain::InterfaceManagerControlResp resp;
  resp.Accepted = true;
  if (req.Action == "create_tutorial") {
    domain::TutorialSpec tutorial;
    {
      std::lock_guard lk(tutorials_mu_);
      // The id is picked and stored under one hold of the lock, so two requests with the same
      // title cannot get the same generated id. The callback reads the map without locking because
      // the lock is already held. With "hello-world" stored, the title "Hello, World!" gives
      // "hello-world-2".
      tutorial.TutorialID =
          !req.TutorialID.empty() ? req.TutorialID : guides::GenerateTutorialID(req.Title, [this](std::string_view id) {
            return tutorials_.contains(std::string(id));
          });
      tutorial.Title = req.Title;
      tutorial.Description = req.Description;
      tutorial.Steps = req.Steps;
      // Going through whole seconds drops the fraction. A tutorial that replaces another gets a
      // new time.
      tutorial.CreatedAt = zb::Time::Unix(Now().UnixSeconds()).UTC().FormatRFC3339();
      tutorials_.insert_or_assign(tutorial.TutorialID, tutorial);
    }
    // Called after the lock is released, because Save takes tutorials_mu_ itself to copy the
    // library.
    SaveOrLog();
    resp.TutorialID = tutorial.TutorialID;
    // The event carries the id actually used, which the page could not know when it was generated.
    ev.TutorialID = tutorial.TutorialID;
    ev.AutoPlay = req.AutoPlay;
    ev.Tutorial = std::move(tutorial);
  } else if (req.Action == "delete_tutorial") {
    {
      std::lock_guard lk(tutorials_mu_);
      // Erasing an id that has gone since the check does nothing, and the call still succeeds.
      tutorials_.erase(req.TutorialID);
    }
    SaveOrLog();
    ev.TutorialID = req.TutorialID;
  } else if (req.Action == "tutorial_catalog") {
    resp.Tutorials = TutorialCatalog();
    return resp;  // a listing changes nothing on the page
  } else if (req.Action == "anchor_catalog") {
    // Unlike the tutorial listing, this one goes on to emit the event.
    resp.Anchors = guides::GuideAnchorCatalog();
  }
  (void)ctx->EmitEvent(kEventInterfaceManager, ev);  // a window that missed it has nothing to undo
  return resp;
}

Result<domain::ReportInteractionResp> Actor::HandleReportInteraction(const wa::ContextPtr& ctx,
                                                                     const domain::ReportInteractionReq& req) {
  const std::string role = ctx->Identity().Role.Text();
  if (!MayReport(role)) return zb::Fail(fmt::format(fmt::runtime(kReportForbidden), zb::Quote(role)));
  domain::UiInteractionRecord rec;
  // The id is never empty, and the query relies on that to tell a filled slot from an unused one.
  rec.ID = fmt::format("uir-{}", Now().UnixNano());
  rec.Ts = Now().UTC().FormatRFC3339Nano();
  rec.Kind = req.Kind;
  rec.GuideID = req.GuideID;
  rec.Label = req.Label;
  rec.View = req.View;
  rec.Detail = req.Detail;
  {
    std::lock_guard lk(interactions_mu_);
    // A stored ring of another length is brought to the ring's own.
    if (interactions_.size() != kRingSlots) interactions_.resize(kRingSlots);
    // The count picks the slot, so a full ring overwrites its oldest record. In a ring of 500,
    // counts 0 to 499 fill the slots in turn and count 500 goes back to slot 0.
    interactions_[static_cast<std::size_t>(interactions_idx_ % static_cast<std::int64_t>(kRingSlots))] = std::move(rec);
    ++interactions_idx_;
  }
  // Outside the lock, since Save takes interactions_mu_ to copy the ring. Each report writes the
  // whole document.
  SaveOrLog();
  return domain::ReportInteractionResp{true};
}

Result<domain::QueryInteractionsResp> Actor::HandleQueryInteractions(const wa::PureContextPtr&,
                                                                     const domain::QueryInteractionsReq& req) {
  // A limit of 0 means the default of 50, 1000 becomes 200, and a negative one becomes 0, which
  // returns no records.
  const std::int32_t limit = req.Limit == 0 ? kDefaultQueryLimit : std::clamp(req.Limit, 0, kMaxQueryLimit);
  domain::QueryInteractionsResp resp;
  std::lock_guard lk(interactions_mu_);
  // Before the ring has filled, only as many slots as there were reports can hold anything.
  const std::int64_t n = std::min<std::int64_t>(interactions_idx_, static_cast<std::int64_t>(kRingSlots));
  for (std::int64_t k = 1; k <= n && static_cast<std::int32_t>(resp.Items.size()) < limit; ++k) {
    // Walks back from the newest. With 500 slots and a count of 502, k = 1 gives slot 1, the
    // newest, and k = 500 gives slot 2, the oldest. As k never exceeds the count, the difference
    // is not negative.
    const std::size_t slot = static_cast<std::size_t>((interactions_idx_ - k) % static_cast<std::int64_t>(kRingSlots));
    // A loaded ring can be shorter than the full length until the next report resizes it.
    if (slot >= interactions_.size()) continue;
    const domain::UiInteractionRecord& r = interactions_[slot];
    // Slots added by the resize have no id and are no records.
    if (r.ID.empty()) continue;
    // A record stamped exactly at Since is kept. Records that a filter drops do not count towards
    // the limit, so the search goes on to older ones.
    if (!req.Since.empty() && Before(r.Ts, req.Since)) continue;
    if (!req.GuideID.empty() && r.GuideID != req.GuideID) continue;
    if (!req.Kind.empty() && r.Kind != req.Kind) continue;
    resp.Items.push_back(r);
  }
  return resp;
}

}  // namespace quillnest::interfacemanager
