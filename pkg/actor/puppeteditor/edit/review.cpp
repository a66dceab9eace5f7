// Asset review over the history: staging, commit to a node, rejection.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/puppeteditor/edit/history.h"
#include "zarvo/base/text.h"

namespace quillnest::puppeteditor::edit {

namespace zb = zarvo::base;

namespace {

bool IsAssetState(std::string_view s) { return s == "staged" || s == "committed" || s == "rejected"; }
bool IsAssetKind(std::string_view k) { return k == "texture" || k == "reference"; }

}  // namespace

// The pointer leads straight into the assets vector, so it holds only until that vector grows, as
// it does in Stage. An unknown id gives nullptr, which callers have to test.
const domain::PuppetStagedAsset* History::FindAsset(std::string_view id) const {
  for (const auto& a : assets) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

std::int32_t History::StagedAssetCount() const {
  return static_cast<std::int32_t>(std::count_if(
      assets.begin(), assets.end(), [](const domain::PuppetStagedAsset& a) { return a.State == "staged"; }));
}

// An empty state means no filter, while an unknown one is refused, so a caller can tell a wrong
// filter from a list without matches. Entries keep the order of the assets vector.
zb::Result<std::vector<domain::PuppetStagedAsset>> History::ListAssets(std::string_view state) const {
  if (!state.empty() && !IsAssetState(state)) {
    return zb::Fail(fmt::format("puppet.asset.list: invalid state {}", zb::Quote(state)));
  }
  std::vector<domain::PuppetStagedAsset> out;
  for (const auto& a : assets) {
    if (state.empty() || a.State == state) out.push_back(a);
  }
  return out;
}

zb::Result<domain::PuppetStagedAsset> History::Stage(const domain::PuppetAssetStageReq& req) {
  // Both checks come before the new id and the append, so a refused request leaves no entry
  // behind.
  if (!IsAssetKind(req.Kind)) return zb::Fail(fmt::format("puppet.asset.stage: invalid kind {}", zb::Quote(req.Kind)));
  if (req.DataRef.empty()) return zb::Fail("puppet.asset.stage: DataRef must not be empty");
  domain::PuppetStagedAsset a;
  a.ID = NewID("asset");
  a.DocumentID = document.ID;
  a.State = "staged";
  a.Kind = req.Kind;
  a.DataRef = req.DataRef;
  a.Name = req.Name;
  a.Width = req.Width;
  a.Height = req.Height;
  a.SourceRef = req.SourceRef;
  a.GenParamsSummary = req.GenParamsSummary;
  a.CreatedAt = NowText();
  assets.push_back(a);
  return a;
}

// Every check, the node lookup included, runs before the first write, so a refusal leaves both the
// document and the asset as they were.
zb::Result<domain::PuppetAssetCommitResp> History::Commit(std::string_view asset_id, std::string_view node_guid,
                                                          std::string_view author) {
  constexpr std::string_view kPrefix = "puppet.asset.commit: ";
  if (asset_id.empty()) return zb::Fail(std::string(kPrefix) + "AssetId must not be empty");
  if (node_guid.empty()) return zb::Fail(std::string(kPrefix) + "NodeGuid must not be empty");
  // The cast only undoes the const that FindAsset adds; this method is not const, so its assets
  // may be changed.
  auto* asset = const_cast<domain::PuppetStagedAsset*>(FindAsset(asset_id));
  if (asset == nullptr) return zb::Fail(fmt::format("{}asset {} not found", kPrefix, zb::Quote(asset_id)));
  if (asset->State != "staged") {
    return zb::Fail(fmt::format("{}asset {} is {}, not staged", kPrefix, zb::Quote(asset_id), asset->State));
  }
  // A reference asset can be staged and rejected but stops here, since the steps below write the
  // id into the node's texture field.
  if (asset->Kind != "texture") {
    return zb::Fail(fmt::format("{}asset {} kind {} cannot attach as a texture", kPrefix, zb::Quote(asset_id),
                                zb::Quote(asset->Kind)));
  }
  domain::PuppetNode* node = FindNode(document.Root, node_guid);
  if (node == nullptr) return zb::Fail(fmt::format("{}node {} not found", kPrefix, zb::Quote(node_guid)));
  node->TextureAssetID = asset->ID;
  asset->State = "committed";
  asset->NodeGuid = std::string(node_guid);
  asset->ReviewedAt = NowText();
  domain::PuppetAssetCommitResp resp;
  // Copied after the state, node and review time are set, so the reply shows the asset as
  // committed.
  resp.Asset = *asset;
  resp.Revision = Append("commit_asset", author, "", fmt::format("committed asset {} to node {}", asset->ID, node_guid),
                         {std::string(node_guid)});
  return resp;
}

zb::Result<domain::PuppetAssetRejectResp> History::Reject(std::string_view asset_id, std::string_view reason,
                                                          std::string_view author, std::string_view audit_source) {
  constexpr std::string_view kPrefix = "puppet.asset.reject: ";
  if (asset_id.empty()) return zb::Fail(std::string(kPrefix) + "AssetId must not be empty");
  auto* asset = const_cast<domain::PuppetStagedAsset*>(FindAsset(asset_id));
  if (asset == nullptr) return zb::Fail(fmt::format("{}asset {} not found", kPrefix, zb::Quote(asset_id)));
  // Review runs one way: a second rejection cannot replace the first reason, and a committed asset
  // cannot be rejected afterwards.
  if (asset->State != "staged") {
    return zb::Fail(fmt::format("{}asset {} is {}, not staged", kPrefix, zb::Quote(asset_id), asset->State));
  }
  asset->State = "rejected";
  asset->ReviewedAt = NowText();
  asset->ReviewReason = std::string(reason);
  domain::PuppetAssetRejectResp resp;
  resp.Asset = *asset;
  // The node list is empty because a rejection touches no node, unlike a commit, which names its
  // target.
  Append("reject_asset", author, audit_source, fmt::format("rejected asset {}: {}", asset->ID, reason), {});
  return resp;
}

}  // namespace quillnest::puppeteditor::edit
