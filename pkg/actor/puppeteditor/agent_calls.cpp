// The agents' calls: each checks the audited envelope (role "agent" with a
// subject, the current document, a request id and an audit source) before
// any field of its operation, then runs the operation the user's call runs.
// No agent call commits an asset.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/puppeteditor.h"
#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::puppeteditor {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// Wraps the editor's operations for agents: once ValidateAgentRequest accepts the envelope, a
// handler calls the shared operation and moves its answer into the agent's response type. Edits,
// rejections and reverts also pass on the envelope's AuditSource. Staging, exploring and reverting
// do more work here, on state guarded by mu_. The validation takes mu_ itself and releases it on
// return, so a handler must not hold that lock when calling it, and takes its own afterwards.
constexpr std::array<std::string_view, 6> kNodeKinds = {"part", "composite", "mask", "bone", "group", "node"};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Flattens the tree with a parent before its children. A root R with child A, which has child B,
// gives R at depth 0 with no parent, A at 1 under R, and B at 2 under A.
void WalkNodeInfos(const domain::PuppetNode& node, std::int32_t depth, const std::string& parent,
                   std::vector<domain::PuppetNodeInfo>& out) {
  domain::PuppetNodeInfo info;
  info.Guid = node.Guid;
  info.Name = node.Name;
  info.Kind = node.Kind;
  info.Enabled = node.Enabled;
  info.Z = node.Z;
  info.TextureAssetID = node.TextureAssetID;
  info.HasMesh = node.Mesh.has_value();
  info.Depth = depth;
  info.ParentGuid = parent;
  out.push_back(std::move(info));
  // Reads the guid from node, because info has already been moved into the list.
  for (const auto& child : node.Children) WalkNodeInfos(child, depth + 1, node.Guid, out);
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: identity, then the envelope's
// fields, then the document. A null context fails in the first step, so handlers may use ctx once
// this succeeds.
Status Actor::ValidateAgentRequest(const wa::PureContextPtr& ctx, const domain::PuppetAgentRequest& envelope) {
  // Exactly "agent": a longer dotted role that begins with it is not one.
  if (!ctx || ctx->Identity().Subject.empty() || ctx->Identity().Role.Text() != policy::kRoleAgent) {
    return zb::Fail("puppet agent access denied: requires agent role");
  }
  if (envelope.TargetGuid.empty() || envelope.RequestID.empty() || envelope.AuditSource.empty()) {
    return zb::Fail("puppet agent request requires TargetGuid, RequestId, and AuditSource");
  }
  // Needed because the document id is shared state; the lock is taken only after the checks that
  // do not touch it.
  std::shared_lock lk(mu_);
  if (envelope.TargetGuid != history_.document.ID) {
    return zb::Fail(fmt::format("puppet agent target document {} not found", zb::Quote(envelope.TargetGuid)));
  }
  return {};
}

Result<domain::PuppetAgentSnapshotResp> Actor::HandleAgentSnapshot(const wa::PureContextPtr& ctx,
                                                                   const domain::PuppetAgentSnapshotReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  Result<domain::PuppetDocumentSnapshotResp> snap = HandleSnapshot();
  if (!snap) return zb::Fail(snap.error());
  return domain::PuppetAgentSnapshotResp{std::move(snap->Snapshot)};
}

// Only Limit goes to the shared call; the envelope has done its work once validated.
Result<domain::PuppetAgentRevisionLogResp> Actor::HandleAgentRevisionLog(const wa::PureContextPtr& ctx,
                                                                         const domain::PuppetAgentRevisionLogReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  Result<domain::PuppetRevisionLogResp> log = HandleRevisionLog(req.Limit);
  if (!log) return zb::Fail(log.error());
  return domain::PuppetAgentRevisionLogResp{std::move(log->Revisions)};
}

Result<domain::PuppetAgentAssetListResp> Actor::HandleAgentAssetList(const wa::PureContextPtr& ctx,
                                                                     const domain::PuppetAgentAssetListReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  Result<domain::PuppetAssetListResp> list = HandleAssetList(req.State);
  if (!list) return zb::Fail(list.error());
  return domain::PuppetAgentAssetListResp{std::move(list->Assets)};
}

Result<domain::PuppetAgentEditResp> Actor::HandleAgentEdit(const wa::PureContextPtr& ctx,
                                                           const domain::PuppetAgentEditReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  // The two TargetGuid fields differ in meaning: the envelope's names the document, the command's
  // names a node in it. An envelope with request id "r1" and a command with "r2" is refused before
  // any edit, so one id stands for the whole request.
  if (req.Command.TargetGuid.empty() || req.Command.RequestID != req.Envelope.RequestID) {
    return zb::Fail(
        "puppet agent edit command node target and RequestId must be present and RequestId must match envelope");
  }
  // The context and audit source go along with the command, so the edit can be put down to the
  // agent's request.
  Result<domain::PuppetEditResp> resp = EditAs(ctx, req.Envelope.AuditSource, req.Command);
  if (!resp) return zb::Fail(resp.error());
  return domain::PuppetAgentEditResp{std::move(*resp)};
}

Result<domain::PuppetAgentAssetStageResp> Actor::HandleAgentAssetStage(const wa::PureContextPtr& ctx,
                                                                       const domain::PuppetAgentAssetStageReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  // A copy, because the request is const and DataRef is replaced below.
  domain::PuppetAssetStageReq op = req.Operation;
  // Trimming is only for this test: a summary of spaces is refused, and an accepted one is staged
  // exactly as sent.
  if (zb::TrimSpace(op.GenParamsSummary).empty()) {
    return zb::Fail("puppet agent asset stage requires GenParamsSummary for generation provenance");
  }
  std::vector<std::string> roots;
  {
    // The roots are copied so that resolving the path and hashing the file run without the lock; a
    // large file would otherwise hold up writers.
    std::shared_lock lk(mu_);
    roots = project_roots_;
  }
  Result<std::string> path = assets::ResolveGeneratedFilePath(roots, op.SourceRef);
  if (!path) return zb::Fail(path.error());
  // Hashes the resolved path, not the SourceRef text the agent sent.
  Result<std::string> digest = assets::ComputeSHA256(*path);
  if (!digest) {
    return zb::Fail(zb::Wrapf(digest.error(), "puppet agent asset stage: hash failed: {}", digest.error().Text()));
  }
  // The digest of the file as found, whatever the agent claimed.
  op.DataRef = std::move(*digest);
  // Reached only with a resolved path and a computed digest, so a failure in either stages
  // nothing.
  Result<domain::PuppetAssetStageResp> staged = Stage(op);
  if (!staged) return zb::Fail(staged.error());
  return domain::PuppetAgentAssetStageResp{std::move(*staged)};
}

Result<domain::PuppetAgentAssetRejectResp> Actor::HandleAgentAssetReject(const wa::PureContextPtr& ctx,
                                                                         const domain::PuppetAgentAssetRejectReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  // Takes the context and audit source besides the asset and reason, as the edit does.
  Result<domain::PuppetAssetRejectResp> rejected = RejectAs(ctx, req.AssetID, req.Reason, req.Envelope.AuditSource);
  if (!rejected) return zb::Fail(rejected.error());
  return domain::PuppetAgentAssetRejectResp{std::move(*rejected)};
}

Result<domain::PuppetAgentAssetReadResp> Actor::HandleAgentAssetRead(const wa::PureContextPtr& ctx,
                                                                     const domain::PuppetAgentAssetReadReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  Result<domain::PuppetAssetReadResp> read = HandleAssetRead(req.AssetID);
  if (!read) return zb::Fail(read.error());
  return domain::PuppetAgentAssetReadResp{std::move(*read)};
}

Result<domain::PuppetAgentExploreQueryResp> Actor::HandleAgentExploreQuery(
    const wa::PureContextPtr& ctx, const domain::PuppetAgentExploreQueryReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  // An empty Kind means no filter. Otherwise the match is exact, so "Part" is refused, and a
  // misspelled kind gives an error rather than an empty answer that looks like "no such nodes".
  if (!req.Kind.empty() && std::find(kNodeKinds.begin(), kNodeKinds.end(), req.Kind) == kNodeKinds.end()) {
    return zb::Fail(fmt::format(
        "puppet agent explore: unknown Kind filter {} (whitelist: part, composite, mask, bone, group, node)",
        zb::Quote(req.Kind)));
  }
  // Lowered once here and compared with each lowered name below, so "EYE" finds "LeftEye".
  const std::string pattern = Lower(req.NamePattern);
  std::vector<domain::PuppetNodeInfo> all;
  {
    // Held only while the tree is copied into flat records; the filtering works on those copies.
    std::shared_lock lk(mu_);
    WalkNodeInfos(history_.document.Root, 0, "", all);
  }
  domain::PuppetAgentExploreQueryResp resp;
  // A node must pass every filter that is set, and tree order is kept. A returned ParentGuid may
  // name a node that was itself filtered out.
  for (auto& info : all) {
    if (!req.Kind.empty() && info.Kind != req.Kind) continue;
    if (!pattern.empty() && Lower(info.Name).find(pattern) == std::string::npos) continue;
    // False means "do not filter", not "only nodes without a texture"; HasMesh works the same way.
    if (req.HasTexture && info.TextureAssetID.empty()) continue;
    if (req.HasMesh && !info.HasMesh) continue;
    // Moving out of the list is fine because each record is visited once.
    resp.Nodes.push_back(std::move(info));
  }
  return resp;
}

Result<domain::PuppetAgentRevertToResp> Actor::HandleAgentRevertTo(const wa::PureContextPtr& ctx,
                                                                   const domain::PuppetAgentRevertToReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  const std::string author = ctx->Identity().Subject;
  // Exclusive from before the revert until after the save, so the revision count compared below
  // can change only through this call and no other edit comes between change and save.
  std::unique_lock lk(mu_);
  // AgentRevertTo does not say directly whether it added a revision, so the size before and after
  // tells.
  const std::size_t before = history_.revisions.size();
  bool remembered = false;
  Result<edit::RevertResult> reverted =
      history_.AgentRevertTo(req.Envelope.RequestID, req.RevisionID, author, req.Envelope.AuditSource, remembered);
  if (!reverted) return zb::Fail(reverted.error());
  domain::PuppetAgentRevertToResp resp;
  resp.Result = domain::PuppetDocumentRevertToResp{true, std::move(reverted->document), std::move(reverted->revision),
                                                   std::move(reverted->detail)};
  // A new revision means the document history changed and has to be saved. That save comes first,
  // and the remembered flag is looked at only when no revision was added.
  if (history_.revisions.size() != before) {
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "puppet.document.revert_to: persist failed: {}", st.error().Text()));
    }
  } else if (remembered) {
    // No revision was added, but the request was newly remembered, and that entry has to be saved
    // as well. When neither happened, nothing is written.
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(
          zb::Wrapf(st.error(), "puppet.agent.act.revert_to: persist idempotency entry failed: {}", st.error().Text()));
    }
  }
  return resp;
}

Result<domain::PuppetAgentExploreCaptureResp> Actor::HandleAgentExploreCapture(
    const wa::PureContextPtr& ctx, const domain::PuppetAgentExploreCaptureReq& req) {
  if (Status st = ValidateAgentRequest(ctx, req.Envelope); !st) return zb::Fail(st.error());
  // Size and format are passed on as the agent sent them.
  Result<domain::PuppetViewportCaptureResp> capture = HandleCapture(req.Width, req.Height, req.Format);
  if (!capture) return zb::Fail(capture.error());
  return domain::PuppetAgentExploreCaptureResp{std::move(*capture)};
}

}  // namespace quillnest::puppeteditor
