/*
 * Runs one puppet's edit history as an actor: it loads the stored state, registers the calls,
 * answers them and writes the state back after a change. The history, the document handle and the
 * project roots are shared between calls and guarded by mu_. A changing call checks the caller's
 * role, takes the author's name, locks exclusively, lets the history do the work and then saves
 * the whole state before it replies. OnInit has to run before OnStart, since it opens the store
 * and fills the history that the registered handlers use.
 */
#include "pkg/actor/puppeteditor/puppeteditor.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/assets/texture_mesh.h"
#include "pkg/actor/puppeteditor/view/capture.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::puppeteditor {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zs = zarvo::schema;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kDescSnapshot =
    "Read-only projection of the puppet document: the full node tree plus derived staging/revision counts";
constexpr std::string_view kDescRevisionLog = "Immutable revision history (optionally limited to the most recent N)";
constexpr std::string_view kDescEdit =
    "Apply a whitelisted edit command (set_node_name, set_node_enabled, set_node_z, set_node_mesh, generate_node_mesh, "
    "param_create, param_update, param_remove, set_param_value, set_param_binding) to the puppet document, appending "
    "an immutable revision";
constexpr std::string_view kDescParamList =
    "Read-only list of the document's animatable params and their node-property bindings";
constexpr std::string_view kDescAssetList = "List staged, committed, or rejected puppet assets";
constexpr std::string_view kDescAssetStage = "Stage a texture or reference asset for review";
constexpr std::string_view kDescAssetCommit = "Commit a staged texture asset to an explicit target node";
constexpr std::string_view kDescAssetReject = "Reject a staged asset without changing the document";
constexpr std::string_view kDescAssetRead =
    "Resolve a committed asset's DataRef to a loadable data URL (sha256-verified, no raw paths exposed)";
constexpr std::string_view kDescRevertTo =
    "Rebuild the document to a historical revision as a new head revision (undo/redo); revision history is immutable "
    "and never deleted";
constexpr std::string_view kDescCapture =
    "Canvas snapshot; while the canvas lives in the frontend this returns an honest document-level reprojection (svg), "
    "never a fabricated raster image";

constexpr std::string_view kDescAgentSnapshot =
    "Agent Explore: document snapshot; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentRevisionLog =
    "Agent Read: revision log; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentAssetList =
    "Agent Read: staged asset list; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentEdit =
    "Agent Act: whitelisted draft edit only; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentAssetStage = "Agent Act: stage asset for review; does not commit";
constexpr std::string_view kDescAgentAssetReject =
    "Agent Act: reject staged asset; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentAssetRead =
    "Agent Read: resolve committed asset to data URL; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentQuery =
    "Agent Explore: parameterized node query with whitelisted filters (kind, name pattern, texture, mesh); read-only "
    "projection";
constexpr std::string_view kDescAgentRevertTo =
    "Agent Act: revert document to a historical revision; requires agent role and audited target envelope";
constexpr std::string_view kDescAgentCapture =
    "Agent Explore: viewport capture as document reprojection; requires agent role and audited target envelope";

// One allowance for the whole project list exchange, covering both sending the call and waiting
// for its answer.
constexpr auto kRootsTimeout = std::chrono::seconds(15);
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallListProject = "workspace.list_project";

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
  std::vector<domain::PuppetStagedAsset> Assets;
  std::map<std::string, domain::PuppetDocument> Snapshots;
  std::map<std::string, EditResult> ProcessedRequests;
};
ZARVO_RECORD(PuppetState, "puppeteditor", ZARVO_FIELD(Document, "Document", R"(json:"document")"),
             ZARVO_FIELD(Revisions, "Revisions", R"(json:"revisions")"),
             ZARVO_FIELD(Assets, "Assets", R"(json:"assets")"),
             ZARVO_FIELD(Snapshots, "Snapshots", R"(json:"snapshots,omitempty")"),
             ZARVO_FIELD(ProcessedRequests, "ProcessedRequests", R"(json:"processedRequests,omitempty")"));

PuppetState ToState(const edit::History& h) {
  // The initialiser goes by position, so its order has to follow the fields of PuppetState. The
  // request map starts empty and is filled by the loop, because its value type differs from the
  // one in the history.
  PuppetState s{h.document, h.revisions, h.assets, h.snapshots, {}};
  for (const auto& [key, r] : h.processed)
    s.ProcessedRequests[key] = EditResult{r.revision_id, r.detail, r.affected_guids};
  return s;
}

// Takes the state by value so that a caller can move it in and the documents, revisions and
// snapshots are handed on without copying. Together with ToState it must cover every stored field,
// since LoadLocked replaces the whole history with the result.
edit::History FromState(PuppetState s) {
  edit::History h;
  h.document = std::move(s.Document);
  h.revisions = std::move(s.Revisions);
  h.assets = std::move(s.Assets);
  h.snapshots = std::move(s.Snapshots);
  for (auto& [key, r] : s.ProcessedRequests) {
    h.processed[key] = edit::Remembered{std::move(r.RevisionId), std::move(r.Detail), std::move(r.AffectedGuids)};
  }
  return h;
}

// The revision's author: the caller's subject, "unknown" when it has none.
std::string AuthorOf(const wa::PureContextPtr& ctx) {
  // No context means that no caller stands behind the change, which is told apart from a caller
  // whose identity has an empty subject.
  if (!ctx) return "system";
  std::string subject = ctx->Identity().Subject;
  return subject.empty() ? "unknown" : subject;
}

// Who may change the document: people who edit (admin, developer,
// operator), agents and the system. A viewer, or a call that carries no
// role at all, only reads.
Status MayEdit(const wa::PureContextPtr& ctx, std::string_view call_id) {
  // A missing context is treated as an empty role and refused below. AuthorOf would call the same
  // case "system", so the author's name says nothing about the right to edit.
  const std::string role = ctx ? ctx->Identity().Role.Text() : std::string();
  for (std::string_view r :
       {policy::kRoleAdmin, policy::kRoleDeveloper, policy::kRoleOperator, policy::kRoleAgent, policy::kRoleSystem}) {
    if (role == r) return {};
  }
  return zb::Fail(fmt::format("{}: forbidden: requires an editing role, got {}", call_id, zb::Quote(role)));
}

// Committing an asset attaches it to the puppet; it is the user's decision
// and never an agent's, whatever reached the call.
Status MayCommit(const wa::PureContextPtr& ctx) {
  // This has to come first: it refuses a null context, so the next test can read the identity
  // without checking the pointer again. It also turns away viewers, leaving only the agent role to
  // be ruled out here.
  if (Status st = MayEdit(ctx, kCallAssetCommit); !st) return st;
  if (ctx->Identity().Role.Text() == policy::kRoleAgent) {
    return zb::Fail("puppet.asset.commit: committing an asset is a user decision");
  }
  return {};
}

// The project list's reply as JSON text, whatever form it arrived in.
std::string ReplyJSON(const zs::Any& v) {
  // Bytes are taken to be JSON already and pass through unchanged; encoding them again would wrap
  // the text in another layer. Other values are marshalled, and a failure there gives an empty
  // string instead of an error.
  if (const auto* bytes = v.Get<zs::Bytes>()) return bytes->str();
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(v);
  return json ? *json : std::string();
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kActorType);
  return o;
}

// Only keeps the options. The store is opened in OnInit, which can report a failure as a Status,
// as a constructor cannot.
Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  // A store that is already set is kept, so a repeated init does not open a second one. A store
  // handed in through the options wins over the configured one.
  if (!store_) {
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      store_ = std::move(*opened);
    }
  }
  // The id is the key under which the document is stored. Without one, LoadLocked creates no
  // document handle and SaveLocked does nothing, so the editor then works in memory only.
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  logger_ = ctx->Logger();
  const wa::LoggerPtr& log = logger_;
  // Seeding a fresh puppet would write over the one that could not be
  // read: the editor stays up failed, each call answering the cause.
  if (Status st = LoadLocked(); !st) {
    log->Error("puppeteditor: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  // LoadLocked replaces the history only when the stored document has an id, so an empty id here
  // means that nothing was found. The unreadable case has already returned above and cannot be
  // mistaken for it.
  if (history_.document.ID.empty()) {
    history_ = edit::History::Seed();
    // A failed first save is only logged and the editor starts with the seed in memory. Each later
    // save writes the whole state, so the next successful one includes the seed too.
    if (Status st = SaveLocked(); !st)
      log->Error("puppeteditor: persist initial state failed", {"error", st.error().Text()});
  }
  return {};
}

// Asks the workspace service for its projects without holding mu_, as the answer may take up to 15
// seconds and other calls would be blocked meanwhile. The lock is taken only to swap in the
// result. The old roots are replaced even when the service is absent or fails, so stale roots do
// not stay in use.
void Actor::SyncProjectRoots(const wa::ContextPtr& ctx) {
  std::vector<std::string> roots;
  if (wa::RefPtr workspace = ctx->LookupService(kWorkspaceService)) {
    // The same deadline goes to Invoke and to Final, so the two waits share the 15 seconds instead
    // of getting 15 each. It derives from the actor's lifecycle, not from a caller's request.
    auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kRootsTimeout);
    zb::Result<wa::CallPtr> call = workspace->Invoke(deadline, kCallListProject, zs::Any());
    if (call && *call) {
      // A failed or late answer leaves the roots empty; calls that need them
      // then say so.
      if (zb::Result<zs::Any> value = (*call)->Final(deadline)) roots = assets::DecodeProjectRoots(ReplyJSON(*value));
      (void)(*call)->Close();
    }
    cancel();
  }
  std::unique_lock lk(mu_);
  project_roots_ = std::move(roots);
  if (!project_roots_.empty() && logger_) {
    logger_->Info("puppeteditor: synced project roots", {"count", std::to_string(project_roots_.size())});
  }
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  // Done before any call is registered, so the first mesh generation or asset read already finds
  // the roots. A failure here does not stop the start, since the function returns no status.
  SyncProjectRoots(ctx);
  using P = const wa::PureContextPtr&;
  // One row of the registration table. The short name in what goes into the error text when
  // registering fails; rows that leave it empty return the error as it came.
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    std::string_view description;
    wa::Visibility visibility;
    std::string_view effect = {};  // empty: registered without an effect class
  };
  const wa::Visibility pub = wa::kVisibilityPublic, internal = wa::kVisibilityInternal;
  // A revert only adds a head revision, so it can be reverted in turn; the
  // edits and the asset moves change the stored document and its assets.
  constexpr std::string_view kReads = "none", kReverts = "reversible", kChanges = "mutating";
  // The handlers capture this, so the actor has to outlive its registrations. The public rows that
  // change something pass the context on for the role check and the author, while the public reads
  // ignore it. The agent rows go to handlers of their own, pass the context each time and have
  // internal visibility.
  const Row rows[] = {
      {kCallSnapshot, "document.snapshot", [this](P, domain::PuppetDocumentSnapshotReq) { return HandleSnapshot(); },
       kDescSnapshot, pub, kReads},
      {kCallRevisionLog, "revision.log",
       [this](P, domain::PuppetRevisionLogReq r) { return HandleRevisionLog(static_cast<std::int64_t>(r.Limit)); },
       kDescRevisionLog, pub, kReads},
      {kCallEdit, "edit", [this](P c, domain::PuppetEditReq r) { return HandleEdit(c, r); }, kDescEdit, pub, kChanges},
      {kCallParamList, "param.list", [this](P, domain::PuppetParamListReq) { return HandleParamList(); },
       kDescParamList, pub, kReads},
      {kCallAssetList, "asset.list", [this](P, domain::PuppetAssetListReq r) { return HandleAssetList(r.State); },
       kDescAssetList, pub, kReads},
      {kCallAssetStage, "asset.stage", [this](P c, domain::PuppetAssetStageReq r) { return HandleAssetStage(c, r); },
       kDescAssetStage, pub, kChanges},
      {kCallAssetCommit, "asset.commit",
       [this](P c, domain::PuppetAssetCommitReq r) { return HandleAssetCommit(c, r); }, kDescAssetCommit, pub,
       kChanges},
      {kCallAssetReject, "asset.reject",
       [this](P c, domain::PuppetAssetRejectReq r) { return HandleAssetReject(c, r); }, kDescAssetReject, pub,
       kChanges},
      {kCallAssetRead, "asset.read", [this](P, domain::PuppetAssetReadReq r) { return HandleAssetRead(r.AssetID); },
       kDescAssetRead, pub, kReads},
      {kCallRevertTo, "document.revert_to",
       [this](P c, domain::PuppetDocumentRevertToReq r) { return HandleRevertTo(c, r); }, kDescRevertTo, pub, kReverts},
      {kCallCapture, "viewport.capture",
       [this](P, domain::PuppetViewportCaptureReq r) { return HandleCapture(r.Width, r.Height, r.Format); },
       kDescCapture, pub, kReads},
      {kCallAgentSnapshot, "", [this](P c, domain::PuppetAgentSnapshotReq r) { return HandleAgentSnapshot(c, r); },
       kDescAgentSnapshot, internal},
      {kCallAgentRevisionLog, "",
       [this](P c, domain::PuppetAgentRevisionLogReq r) { return HandleAgentRevisionLog(c, r); }, kDescAgentRevisionLog,
       internal},
      {kCallAgentAssetList, "", [this](P c, domain::PuppetAgentAssetListReq r) { return HandleAgentAssetList(c, r); },
       kDescAgentAssetList, internal},
      {kCallAgentEdit, "", [this](P c, domain::PuppetAgentEditReq r) { return HandleAgentEdit(c, r); }, kDescAgentEdit,
       internal},
      {kCallAgentAssetStage, "",
       [this](P c, domain::PuppetAgentAssetStageReq r) { return HandleAgentAssetStage(c, r); }, kDescAgentAssetStage,
       internal},
      {kCallAgentAssetReject, "",
       [this](P c, domain::PuppetAgentAssetRejectReq r) { return HandleAgentAssetReject(c, r); }, kDescAgentAssetReject,
       internal},
      {kCallAgentAssetRead, "", [this](P c, domain::PuppetAgentAssetReadReq r) { return HandleAgentAssetRead(c, r); },
       kDescAgentAssetRead, internal},
      {kCallAgentQuery, "", [this](P c, domain::PuppetAgentExploreQueryReq r) { return HandleAgentExploreQuery(c, r); },
       kDescAgentQuery, internal},
      {kCallAgentRevertTo, "", [this](P c, domain::PuppetAgentRevertToReq r) { return HandleAgentRevertTo(c, r); },
       kDescAgentRevertTo, internal},
      {kCallAgentCapture, "",
       [this](P c, domain::PuppetAgentExploreCaptureReq r) { return HandleAgentExploreCapture(c, r); },
       kDescAgentCapture, internal},
  };
  for (const Row& r : rows) {
    wa::RegisterOptions options{wa::WithVisibility(r.visibility), wa::WithDescription(std::string(r.description))};
    // The effect is attached only when the row names one, so the agent rows are registered with
    // visibility and description alone.
    if (!r.effect.empty()) options.push_back(wa::WithEffect(std::string(r.effect)));
    // The first failure ends the start, which means the service is not exposed with part of its
    // calls missing.
    if (Status st = ctx->Register(r.call_id, r.handler, options); !st) {
      if (r.what.empty()) return st;
      return zb::Fail(zb::Wrapf(st.error(), "puppeteditor: register {}: {}", r.what, st.error().Text()));
    }
  }
  // Comes after the loop so that the service is exposed only once each row has been registered.
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppeteditor: expose service: {}", st.error().Text()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  // The exclusive lock waits for a call that is still changing the history, so the final save
  // includes its result.
  std::unique_lock lk(mu_);
  // A document that could not be read has nothing of this run to keep.
  if (doc_ && doc_->Unreadable()) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, SaveLocked());
}

Status Actor::Load() {
  // Takes mu_ itself and then uses the Locked variant. Code that already holds mu_ has to call
  // LoadLocked directly, because the lock is not recursive and a second attempt would wait for
  // itself. Save and SaveLocked follow the same rule.
  std::unique_lock lk(mu_);
  return LoadLocked();
}

Status Actor::Save() {
  std::unique_lock lk(mu_);
  return SaveLocked();
}

Status Actor::LoadLocked() {
  // Having no store or no id counts as success with nothing loaded. The handle then stays null,
  // which is also the sign for SaveLocked to skip writing.
  if (!store_ || actor_id_.empty()) return {};
  // The handle is created once and kept, since OnStop later asks it whether the stored document
  // was unreadable.
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kActorType), store_, actor_id_);
  PuppetState state;
  if (doc_->Load(persist::ValueRef::Of(state), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  // With nothing stored, the state keeps its default empty id and the current history is left
  // alone. OnInit relies on this to decide whether to seed.
  if (!state.Document.ID.empty()) history_ = FromState(std::move(state));
  return {};
}

Status Actor::SaveLocked() {
  if (!doc_) return {};
  // Builds a full copy of the history for each save, so the cost grows with the number of
  // revisions and snapshots. The caller holds mu_, which keeps the copy consistent.
  const PuppetState state = ToState(history_);
  return doc_->Save(persist::ConstValueRef::Of(state));
}

Result<domain::PuppetDocumentSnapshotResp> Actor::HandleSnapshot() {
  // The document and both counts are taken under one shared lock, so they describe the same
  // moment. Other readers may run alongside, but no edit can fall between them.
  std::shared_lock lk(mu_);
  domain::PuppetDocumentSnapshotResp resp;
  resp.Snapshot.Document = history_.Projected();
  resp.Snapshot.StagedAssetCount = history_.StagedAssetCount();
  resp.Snapshot.RevisionCount = static_cast<std::int64_t>(history_.revisions.size());
  return resp;
}

Result<domain::PuppetRevisionLogResp> Actor::HandleRevisionLog(std::int64_t limit) {
  std::shared_lock lk(mu_);
  return domain::PuppetRevisionLogResp{history_.Tail(limit)};
}

Result<domain::PuppetEditResp> Actor::HandleEdit(const wa::PureContextPtr& ctx, const domain::PuppetEditReq& req) {
  if (Status st = MayEdit(ctx, kCallEdit); !st) return zb::Fail(st.error());
  // The empty audit source marks an edit made through the public call; EditAs takes it as a
  // parameter so that other callers can pass their own.
  return EditAs(ctx, "", req.Command);
}

Result<domain::PuppetEditResp> Actor::EditAs(const wa::PureContextPtr& ctx, std::string_view audit_source,
                                             const domain::PuppetEditCommand& command) {
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  // Mesh generation reads the asset list and the texture file while the
  // command is built, under this same exclusive section.
  const edit::MeshGenerator generate = [this](std::string_view target, std::string_view preset) {
    return assets::GenerateNodeMesh(history_.document, history_.assets, project_roots_, target, preset);
  };
  const std::size_t before = history_.revisions.size();
  domain::PuppetEditResp resp = history_.Edit(author, audit_source, command, generate);
  // A refusal comes back inside the response and not as an error, so the response type cannot tell
  // whether anything changed. The revision count can: an applied edit adds a revision, and an
  // unchanged count skips the save.
  if (history_.revisions.size() == before) return resp;  // refused or replayed: nothing to save
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.edit: persist failed: {}", st.error().Text()));
  }
  return resp;
}

Result<domain::PuppetParamListResp> Actor::HandleParamList() {
  std::shared_lock lk(mu_);
  return domain::PuppetParamListResp{history_.document.Params, history_.document.Bindings};
}

Result<domain::PuppetAssetListResp> Actor::HandleAssetList(std::string_view state) {
  std::shared_lock lk(mu_);
  // An empty state lists the assets in every state. An unknown one comes back as an error, which
  // is passed on with its text unchanged.
  Result<std::vector<domain::PuppetStagedAsset>> list = history_.ListAssets(state);
  if (!list) return zb::Fail(list.error());
  return domain::PuppetAssetListResp{std::move(*list)};
}

Result<domain::PuppetAssetStageResp> Actor::HandleAssetStage(const wa::PureContextPtr& ctx,
                                                             const domain::PuppetAssetStageReq& req) {
  // The role is checked before the lock is taken, so a refused caller does not hold up others.
  if (Status st = MayEdit(ctx, kCallAssetStage); !st) return zb::Fail(st.error());
  return Stage(req);
}

// Does no role check of its own, so a caller has to make one first. It takes no author because
// staging adds no revision. For the same reason there is no revision count to compare: each
// success has added an asset and is saved.
Result<domain::PuppetAssetStageResp> Actor::Stage(const domain::PuppetAssetStageReq& req) {
  std::unique_lock lk(mu_);
  Result<domain::PuppetStagedAsset> staged = history_.Stage(req);
  if (!staged) return zb::Fail(staged.error());
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.asset.stage: persist failed: {}", st.error().Text()));
  }
  return domain::PuppetAssetStageResp{std::move(*staged)};
}

Result<domain::PuppetAssetCommitResp> Actor::HandleAssetCommit(const wa::PureContextPtr& ctx,
                                                               const domain::PuppetAssetCommitReq& req) {
  // Uses the stricter check: an agent may stage and reject through the other calls but is stopped
  // here.
  if (Status st = MayCommit(ctx); !st) return zb::Fail(st.error());
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  // A successful commit always adds a revision, so the save below needs no test for a change.
  Result<domain::PuppetAssetCommitResp> committed = history_.Commit(req.AssetID, req.NodeGuid, author);
  if (!committed) return zb::Fail(committed.error());
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.asset.commit: persist failed: {}", st.error().Text()));
  }
  return committed;
}

Result<domain::PuppetAssetRejectResp> Actor::HandleAssetReject(const wa::PureContextPtr& ctx,
                                                               const domain::PuppetAssetRejectReq& req) {
  if (Status st = MayEdit(ctx, kCallAssetReject); !st) return zb::Fail(st.error());
  return RejectAs(ctx, req.AssetID, req.Reason, "");
}

// Leaves the role check to its caller. The audit source is handed to the history and ends up with
// the revision; the public call passes an empty one.
Result<domain::PuppetAssetRejectResp> Actor::RejectAs(const wa::PureContextPtr& ctx, std::string_view asset_id,
                                                      std::string_view reason, std::string_view audit_source) {
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  Result<domain::PuppetAssetRejectResp> rejected = history_.Reject(asset_id, reason, author, audit_source);
  if (!rejected) return zb::Fail(rejected.error());
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.asset.reject: persist failed: {}", st.error().Text()));
  }
  return rejected;
}

// Returns a committed asset's file as a data URL after a chain of checks: the id, the state, the
// roots, the path, the size and last the content hash. The lock is held to the end because asset
// points into the history's vector, which a concurrent Stage could reallocate.
Result<domain::PuppetAssetReadResp> Actor::HandleAssetRead(std::string_view asset_id) {
  constexpr std::string_view kPrefix = "puppet.asset.read: ";
  if (asset_id.empty()) return zb::Fail(std::string(kPrefix) + "AssetId must not be empty");
  std::unique_lock lk(mu_);
  const domain::PuppetStagedAsset* asset = history_.FindAsset(asset_id);
  if (asset == nullptr) return zb::Fail(fmt::format("{}asset {} not found", kPrefix, zb::Quote(asset_id)));
  // Staged and rejected assets are refused here, so content can be read through this call only
  // after a commit.
  if (asset->State != "committed") {
    return zb::Fail(fmt::format("{}asset {} is {}, not committed", kPrefix, zb::Quote(asset_id), asset->State));
  }
  if (project_roots_.empty()) return zb::Fail(std::string(kPrefix) + "no project roots available");
  // The file is located through SourceRef, while DataRef is used only as the expected digest
  // further down.
  Result<std::string> path = assets::ResolveGeneratedFilePath(project_roots_, asset->SourceRef);
  if (!path) return zb::Fail(zb::Wrapf(path.error(), "{}{}", kPrefix, path.error().Text()));
  Result<std::string> bytes = assets::ReadFileAtMost(*path, assets::kMaxAssetReadBytes);
  if (!bytes) return zb::Fail(zb::Wrapf(bytes.error(), "{}read failed: {}", kPrefix, bytes.error().Text()));
  // The digest of exactly the bytes served.
  const std::string digest = assets::DigestOf(*bytes);
  // Staging requires only that DataRef is not empty, so this is where it is compared with the
  // content. A file edited after staging fails here and is not served with the new bytes.
  if (digest != asset->DataRef) {
    return zb::Fail(fmt::format("{}content hash mismatch (expected {}, got {})", kPrefix, asset->DataRef, digest));
  }
  // The type comes from the source reference alone, not from the bytes, and the width and height
  // in the reply are the values given at staging.
  const std::string mime = assets::GuessMimeType(asset->SourceRef);
  return domain::PuppetAssetReadResp{asset->ID, assets::BuildDataURL(mime, *bytes), mime, asset->Width, asset->Height};
}

Result<domain::PuppetDocumentRevertToResp> Actor::HandleRevertTo(const wa::PureContextPtr& ctx,
                                                                 const domain::PuppetDocumentRevertToReq& req) {
  if (Status st = MayEdit(ctx, kCallRevertTo); !st) return zb::Fail(st.error());
  const std::string author = AuthorOf(ctx);
  std::unique_lock lk(mu_);
  // The count before the call shows whether the revert added a head revision. If it did not, the
  // reply is still a success but there is nothing new to save.
  const std::size_t before = history_.revisions.size();
  Result<edit::RevertResult> reverted = history_.RevertTo(req.RevisionID, author, "");
  if (!reverted) return zb::Fail(reverted.error());
  // The parts of the result are moved out here, so reverted must not be read after this point.
  domain::PuppetDocumentRevertToResp resp{true, std::move(reverted->document), std::move(reverted->revision),
                                          std::move(reverted->detail)};
  if (history_.revisions.size() == before) return resp;
  if (Status st = SaveLocked(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "puppet.document.revert_to: persist failed: {}", st.error().Text()));
  }
  return resp;
}

Result<domain::PuppetViewportCaptureResp> Actor::HandleCapture(std::int32_t width_req, std::int32_t height_req,
                                                               std::string_view format) {
  // The format is checked before any rendering, so an unsupported one costs neither the lock nor
  // the drawing.
  if (Status st = view::CheckCaptureFormat(format); !st) return zb::Fail(st.error());
  const std::int32_t width = view::CaptureSide(width_req, 800);
  const std::int32_t height = view::CaptureSide(height_req, 600);
  std::string svg;
  {
    // The inner scope ends the shared lock once the SVG text exists, so encoding it as a data URI
    // does not hold up edits. The revision count and the projected document are read under the
    // same lock and belong together.
    std::shared_lock lk(mu_);
    svg = view::RenderDocumentReprojection(history_.revisions.size(), width, height, history_.Projected());
  }
  // Reports the sides that were used for drawing, which may differ from those requested.
  return domain::PuppetViewportCaptureResp{view::CaptureDataUri(svg), width, height,
                                           std::string(view::kCaptureMimeType), std::string(view::kCaptureSource)};
}

}  // namespace quillnest::puppeteditor
