// The puppet editor's service name and call ids.
#pragma once

#include <string_view>

namespace quillnest::puppeteditor {

// Both names are views of string literals, which have static storage, so a view kept past any call
// stays valid.
inline constexpr std::string_view kActorType = "puppeteditor";
inline constexpr std::string_view kServiceName = "puppet";

// Each id, here and in the agents' group, spells out the service name and a dot as its prefix
// instead of building it from kServiceName, so a renamed service means editing each id as well.
inline constexpr std::string_view kCallSnapshot = "puppet.document.snapshot";
inline constexpr std::string_view kCallRevisionLog = "puppet.revision.log";
inline constexpr std::string_view kCallEdit = "puppet.edit";
inline constexpr std::string_view kCallParamList = "puppet.param.list";
inline constexpr std::string_view kCallAssetList = "puppet.asset.list";
inline constexpr std::string_view kCallAssetStage = "puppet.asset.stage";
// Stage and reject both have an id in the agents' group below, but commit has none.
inline constexpr std::string_view kCallAssetCommit = "puppet.asset.commit";
inline constexpr std::string_view kCallAssetReject = "puppet.asset.reject";
inline constexpr std::string_view kCallAssetRead = "puppet.asset.read";
inline constexpr std::string_view kCallRevertTo = "puppet.document.revert_to";
inline constexpr std::string_view kCallCapture = "puppet.viewport.capture";

// The agents' calls: internal, each behind the audited envelope.
inline constexpr std::string_view kCallAgentSnapshot = "puppet.agent.explore.snapshot";
// The word after "puppet.agent." sorts these calls into explore, read and act; edit, stage, reject
// and revert_to are the ones under act.
inline constexpr std::string_view kCallAgentRevisionLog = "puppet.agent.read.revision_log";
inline constexpr std::string_view kCallAgentAssetList = "puppet.agent.read.asset_list";
inline constexpr std::string_view kCallAgentEdit = "puppet.agent.act.edit";
inline constexpr std::string_view kCallAgentAssetStage = "puppet.agent.act.asset_stage";
inline constexpr std::string_view kCallAgentAssetReject = "puppet.agent.act.asset_reject";
inline constexpr std::string_view kCallAgentAssetRead = "puppet.agent.read.asset_read";
// This id has no plain counterpart in the list above.
inline constexpr std::string_view kCallAgentQuery = "puppet.agent.explore.query";
inline constexpr std::string_view kCallAgentRevertTo = "puppet.agent.act.revert_to";
inline constexpr std::string_view kCallAgentCapture = "puppet.agent.explore.capture";

}  // namespace quillnest::puppeteditor
