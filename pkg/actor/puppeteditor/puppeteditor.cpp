#include "pkg/actor/puppeteditor/puppeteditor.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/actor/puppeteditor/view/capture.h"
#include "pkg/config/config.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::puppeteditor {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kDescSnapshot =
    "Read-only projection of the puppet document: the full node tree plus derived staging/revision counts";
constexpr std::string_view kDescRevisionLog = "Immutable revision history (optionally limited to the most recent N)";
constexpr std::string_view kDescEdit =
    "Apply a whitelisted edit command (set_node_name, set_node_enabled, set_node_z, set_node_mesh) to the puppet "
    "document, appending an immutable revision";
constexpr std::string_view kDescRevertTo =
    "Rebuild the document to a historical revision as a new head revision (undo/redo); revision history is immutable "
    "and never deleted";
constexpr std::string_view kDescCapture =
    "Canvas snapshot; while the canvas lives in the frontend this returns an honest document-level reprojection (svg), "
    "never a fabricated raster image";

// What a request id produced, as stored.
struct EditResult {
  std::string RevisionId;
  std::string Detail;
  std::vector<std::string> AffectedGuids;
};
ZARVO_RECORD(EditResult, "puppeteditor", ZARVO_FIELD(RevisionId, "RevisionId", R"(json:"revisionId")"),
             ZARVO_FIELD(Detail, "Detail", R"(json:"detail,omitempty")"),
             ZARVO_FIELD(AffectedGuids, "AffectedGuids", R"(json:"affectedGuids,omitempty")"));

// The whole state, stored as one document under the actor's id.
struct PuppetState {
  domain::PuppetDocument Document;
  std::vector<domain::PuppetRevision> Revisions;
  std::map<std::string, domain::PuppetDocument> Snapshots;
  std::map<std::string, EditResult> ProcessedRequests;
};
ZARVO_RECORD(PuppetState, "puppeteditor", ZARVO_FIELD(Document, "Document", R"(json:"document")"),
             ZARVO_FIELD(Revisions, "Revisions", R"(json:"revisions")"),
             ZARVO_FIELD(Snapshots, "Snapshots", R"(json:"snapshots,omitempty")"),
             ZARVO_FIELD(ProcessedRequests, "ProcessedRequests", R"(json:"processedRequests,omitempty")"));

PuppetState ToState(const edit::History& h) {
  PuppetState s{h.document, h.revisions, h.snapshots, {}};
  for (const auto& [key, r] : h.processed) s.ProcessedRequests[key] = EditResult{r.revision_id, r.detail, r.affected_guids};
  return s;
}

edit::History FromState(PuppetState s) {
  edit::History h;
  h.document = std::move(s.Document);
  h.revisions = std::move(s.Revisions);
  h.snapshots = std::move(s.Snapshots);
  for (auto& [key, r] : s.ProcessedRequests) {
    h.processed[key] = edit::Remembered{std::move(r.RevisionId), std::move(r.Detail), std::move(r.AffectedGuids)};
  }
  return h;
}

// The revision's author: the caller's subject, "unknown" when it has none.
std::string AuthorOf(const wa::PureContextPtr& ctx) {
  if (!ctx) return "system";
  std::string subject = ctx->Identity().Subject;
  return subject.empty() ? "unknown" : subject;
}

// Who may change the document: people who edit (admin, developer,
// operator), agents and the system. A viewer, or a call that carries no
// role at all, only reads.
Status MayEdit(const wa::PureContextPtr& ctx, std::string_view call_id) {
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  for (std::string_view r : {policy::kRoleAdmin, policy::kRoleDeveloper, policy::kRoleOperator, policy::kRoleAgent,
                             policy::kRoleSystem}) {
    if (role == r) return {};
  }
  return zb::Fail(fmt::format("{}: forbidden: role {} may not change the puppet", call_id, zb::Quote(role)));
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kActorType);
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (!store_) {
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      store_ = std::move(*opened);
    }
  }
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  logger_ = ctx->Logger();
  const wa::LoggerPtr& log = logger_;
  if (Status st = LoadLocked(); !st) log->Error("puppeteditor: load state failed", {"error", st.error().Text()});
  if (history_.document.ID.empty()) {
    history_ = edit::History::Seed();
    if (Status st = SaveLocked(); !st) log->Error("puppeteditor: persist initial state failed", {"error", st.error().Text()});
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  using P = const wa::PureContextPtr&;
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    std::string_view description;
  };
  const Row rows[] = {
      {kCallSnapshot, "document.snapshot", [this](P, domain::PuppetDocumentSnapshotReq) { return HandleSnapshot(); },
       kDescSnapshot},
      {kCallRevisionLog, "revision.log",
       [this](P, domain::PuppetRevisionLogReq r) { return HandleRevisionLog(r); }, kDescRevisionLog},
      {kCallEdit, "edit", [this](P c, domain::PuppetEditReq r) { return HandleEdit(c, r); }, kDescEdit},
      {kCallRevertTo, "document.revert_to",
       [this](P c, domain::PuppetDocumentRevertToReq r) { return HandleRevertTo(c, r); }, kDescRevertTo},
      {kCallCapture, "viewport.capture",
       [this](P, domain::PuppetViewportCaptureReq r) { return HandleCapture(r); }, kDescCapture},
  };
  for (const Row& r : rows) {
    const wa::RegisterOptions options{wa::WithVisibility(wa::kVisibilityPublic),
                                      wa::WithDescription(std::string(r.description))};
    if (Status st = ctx->Register(r.call_id, r.handler, options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "puppeteditor: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppeteditor: expose service: {}", st.error().Text()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  std::unique_lock lk(mu_);
  return SaveLocked();
}

Status Actor::Load() {
  std::unique_lock lk(mu_);
  return LoadLocked();
}

Status Actor::Save() {
  std::unique_lock lk(mu_);
  return SaveLocked();
}

Status Actor::LoadLocked() {
  if (!store_ || actor_id_.empty()) return {};
  PuppetState state;
  const Status loaded = persist::LoadOrZero(*store_, actor_id_, state);
  // A document that could not be read is kept aside before the seeded one
  // is written over it.
  Result<std::string> kept = unreadable_.AfterLoad(*store_, actor_id_, loaded);
  if (logger_ && !kept) logger_->Error("puppeteditor: unreadable state could not be kept aside", {"error", kept.error().Text()});
  if (logger_ && kept && !kept->empty()) logger_->Warn("puppeteditor: kept unreadable state aside", {"path", *kept});
  if (!loaded) return loaded;
  if (!state.Document.ID.empty()) history_ = FromState(std::move(state));
  return {};
}

Status Actor::SaveLocked() {
  if (!store_ || actor_id_.empty()) return {};
  if (Status st = unreadable_.MayWrite(); !st) return st;
  return store_->Save(actor_id_, ToState(history_));
}

Result<domain::PuppetDocumentSnapshotResp> Actor::HandleSnapshot() {
  std::shared_lock lk(mu_);
  domain::PuppetDocumentSnapshotResp resp;
  resp.Snapshot.Document = history_.document;
  resp.Snapshot.RevisionCount = static_cast<std::int64_t>(history_.revisions.size());
  return resp;
}

Result<domain::PuppetRevisionLogResp> Actor::HandleRevisionLog(const domain::PuppetRevisionLogReq& req) {
  std::shared_lock lk(mu_);
  return domain::PuppetRevisionLogResp{history_.Tail(static_cast<std::int64_t>(req.Limit))};
}

Result<domain::PuppetEditResp> Actor::HandleEdit(const wa::PureContextPtr& ctx, const domain::PuppetEditReq& req) {
  if (Status st = MayEdit(ctx, kCallEdit); !st) return zb::Fail(st.error());
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  const std::size_t before = history_.revisions.size();
  domain::PuppetEditResp resp = history_.Edit(author, "", req.Command);
  if (history_.revisions.size() == before) return resp;  // refused or replayed: nothing to save
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.edit: persist failed: {}", st.error().Text()));
  }
  return resp;
}

Result<domain::PuppetDocumentRevertToResp> Actor::HandleRevertTo(const wa::PureContextPtr& ctx,
                                                                 const domain::PuppetDocumentRevertToReq& req) {
  if (Status st = MayEdit(ctx, kCallRevertTo); !st) return zb::Fail(st.error());
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  const std::size_t before = history_.revisions.size();
  Result<edit::RevertResult> reverted = history_.RevertTo(req.RevisionID, author, "");
  if (!reverted) return zb::Fail(reverted.error());
  domain::PuppetDocumentRevertToResp resp{true, std::move(reverted->document), std::move(reverted->revision),
                                          std::move(reverted->detail)};
  if (history_.revisions.size() == before) return resp;
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.document.revert_to: persist failed: {}", st.error().Text()));
  }
  return resp;
}

Result<domain::PuppetViewportCaptureResp> Actor::HandleCapture(const domain::PuppetViewportCaptureReq& req) {
  if (Status st = view::CheckCaptureFormat(req.Format); !st) return zb::Fail(st.error());
  const std::int32_t width = view::CaptureSide(req.Width, 800);
  const std::int32_t height = view::CaptureSide(req.Height, 600);
  std::string svg;
  {
    std::shared_lock lk(mu_);
    svg = view::RenderDocumentReprojection(history_.revisions.size(), width, height, history_.document);
  }
  return domain::PuppetViewportCaptureResp{view::CaptureDataUri(svg), width, height, std::string(view::kCaptureMimeType),
                                           std::string(view::kCaptureSource)};
}

}  // namespace quillnest::puppeteditor
