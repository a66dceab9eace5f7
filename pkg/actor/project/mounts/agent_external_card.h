// The workspace's agents as read-only cards ("agent:<id>"): listed from the
// workspace on demand, each with an optional archive file in the data
// folder whose text wins over the generated one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/core/hooks.h"

namespace quillnest::project {

inline constexpr std::string_view kAgentCardPrefix = "agent:";

namespace msg {
inline constexpr std::string_view kAgentCardInvalidID = "agent external card: invalid id {}";
inline constexpr std::string_view kAgentCardReadArchive = "agent external card: read archive: {}";
inline constexpr std::string_view kAgentCardNotFound = "agent external card: agent not found";
inline constexpr std::string_view kAgentCardCreateDir = "agent external card: create dir: {}";
inline constexpr std::string_view kAgentCardWriteArchive = "agent external card: write archive: {}";
inline constexpr std::string_view kAgentCardDeleteArchive = "agent external card: delete archive: {}";
}  // namespace msg

// The time of a listing: now, in local time to the second with the zone's
// offset.
std::string ListingTime(const wendrel::actor::PureContextPtr& ctx);

class AgentExternalCardProvider final : public ExternalCardProvider {
 public:
  // `data_dir` is the resolved data folder; archive files live in its
  // "data/agents" folder.
  explicit AgentExternalCardProvider(std::string data_dir);

  std::string_view Prefix() const override { return kAgentCardPrefix; }
  // Never fails: no workspace or a failed listing gives no cards.
  zarvo::base::Result<std::vector<domain::DadaVaveListItem>> List(const wendrel::actor::PureContextPtr& ctx) override;
  zarvo::base::Result<std::string> Get(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                           std::string_view text) override;
  zarvo::base::Status Delete(const wendrel::actor::PureContextPtr& ctx, std::string_view id) override;

  // The archive file of a card id: always directly inside the archive
  // folder; fails for an id without the prefix or without a rest.
  zarvo::base::Result<std::string> ArchivePath(std::string_view id) const;

 private:
  const std::string archive_dir_;
};

}  // namespace quillnest::project
