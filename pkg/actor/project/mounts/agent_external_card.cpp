// The agent card source: the workspace's agent list turned into card list
// items and generated card texts, with archive files that override them.
#include "pkg/actor/project/mounts/agent_external_card.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/timeutil/timeutil.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallListAgents = "workspace.list_agents";
// One limit covers both the call and the wait for its answer, as both use the same limited
// context.
constexpr auto kListAgentsLimit = std::chrono::seconds(5);

// The project's agents; empty on any failure.
std::vector<domain::AgentRef> ListAgents(const wa::PureContextPtr& ctx) {
  // Without a context or a workspace service there is nobody to ask. The empty list that results
  // looks the same to callers as a project without agents.
  if (!ctx) return {};
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return {};
  auto [limited, release] = LimitedContextWithRelease(ctx, kListAgentsLimit);
  domain::WorkspaceListAgentsReq req;
  req.ProjectID = SelfActorID(ctx);
  std::vector<domain::AgentRef> out;
  if (zb::Result<wa::CallPtr> call = workspace->Invoke(limited, kCallListAgents, zs::Any(std::move(req))); call) {
    // Close follows whether or not the answer arrived, so a call that timed out is closed as well.
    if (zb::Result<zs::Any> v = (*call)->Final(limited); v) {
      if (std::optional<domain::AgentRefListResp> list = ReplyAs<domain::AgentRefListResp>(*v))
        out = std::move(list->Items);
    }
    (void)(*call)->Close();
  }
  // Released only after the last use of `limited`; every path that created the limited context
  // passes here.
  release();
  return out;
}

// Builds the text Get returns when no archive exists: a front matter block between the "---"
// lines, an empty line, then the title as heading.
std::string AgentCardText(const domain::AgentRef& a) {
  // The first non-empty name wins: with no Title, DisplayName "Helper" and ID "a1", both the id
  // line and the heading say "Helper". The data lines still carry each field as it is, so
  // agentTitle stays empty and agentId is "a1".
  const std::string title = !a.Title.empty() ? a.Title : !a.DisplayName.empty() ? a.DisplayName : a.ID;
  std::string out;
  const std::string lines[] = {"---",
                               "id: " + title,
                               std::string("type: agent"),
                               std::string("tags: [agent]"),
                               std::string("data:"),
                               "  agentId: " + a.ID,
                               "  agentKind: " + a.AgentKind,
                               "  agentStatus: " + a.Status,
                               "  agentTitle: " + a.Title,
                               "  agentActorId: " + a.ActorID,
                               "  agentDisplayName: " + a.DisplayName,
                               std::string("---"),
                               std::string(),
                               "# " + title};
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

domain::DadaVaveListItem AgentItem(const domain::AgentRef& a, const std::string& now) {
  domain::DadaVaveListItem item;
  // Get finds the agent again by putting each agent's ID through the same function, so both places
  // must keep using it. The unchanged ID travels in the data as "agentId".
  item.ID = std::string(kAgentCardPrefix) + SanitizePathSegment(a.ID);
  item.Type = "agent";
  item.Source = "workspace";
  item.Storage = "external";
  item.Visibility = "component";
  item.Tags = {"agent"};
  item.List = {};
  item.Created = now;
  // An agent without recorded activity shows the listing time.
  item.Modified = a.LastActivity.empty() ? now : timeutil::ToLocalISO(a.LastActivity);
  item.Protected = true;
  item.Editable = false;
  item.Deletable = false;
  // Leaves out empty values, so a reader of the list item sees a missing key and not an empty
  // string.
  auto put = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) item.Data.emplace(std::string(key), zs::Any(value));
  };
  put("agentId", a.ID);
  put("agentActorId", a.ActorID);
  put("agentKind", a.AgentKind);
  put("agentStatus", a.Status);
  put("agentTitle", a.Title);
  put("agentDisplayName", a.DisplayName);
  item.Data.emplace("storage", zs::Any(std::string("external")));
  item.Data.emplace("visibility", zs::Any(std::string("component")));
  item.Data.emplace("protected", zs::Any(true));
  return item;
}

}  // namespace

// Prefers the actor's clock, so that listings follow the time the actor runs on. A null context or
// a context without a clock falls back to the system time.
std::string ListingTime(const wa::PureContextPtr& ctx) {
  wa::ClockPtr clock = ctx ? ctx->Clock() : nullptr;
  const zb::Time now = clock ? clock->Now() : zb::Time::FromSysTime(std::chrono::system_clock::now());
  return timeutil::ToLocalISO(now.UTC().FormatRFC3339());
}

// Only joins the path; the folder itself is not created until the first Save.
AgentExternalCardProvider::AgentExternalCardProvider(std::string data_dir)
    : archive_dir_((fs::path(std::move(data_dir)) / "data" / "agents").string()) {}

zb::Result<std::string> AgentExternalCardProvider::ArchivePath(std::string_view id) const {
  // A bare "agent:" is refused because it would name no agent. Get relies on this check when it
  // cuts off the prefix, and Get, Save and Delete all return early on its failure.
  if (!id.starts_with(kAgentCardPrefix) || id.size() == kAgentCardPrefix.size()) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kAgentCardInvalidID), id)));
  }
  // The safe form has no separator, so the file is always directly inside
  // the folder whatever the id holds.
  return (fs::path(archive_dir_) / (SanitizePathSegment(id.substr(kAgentCardPrefix.size())) + ".md")).string();
}

zb::Result<std::vector<domain::DadaVaveListItem>> AgentExternalCardProvider::List(const wa::PureContextPtr& ctx) {
  // Read once, so all cards of one listing carry the same creation time.
  const std::string now = ListingTime(ctx);
  std::vector<domain::DadaVaveListItem> out;
  // The list comes from the agents alone. An archive whose agent is gone is not listed, though Get
  // still returns its text.
  for (const domain::AgentRef& a : ListAgents(ctx)) out.push_back(AgentItem(a, now));
  return out;
}

zb::Result<std::string> AgentExternalCardProvider::Get(const wa::PureContextPtr& ctx, std::string_view id) {
  zb::Result<std::string> path = ArchivePath(id);
  if (!path) return zb::Fail(path.error());
  zb::Result<std::optional<std::string>> archived = ReadOptionalFile(*path);
  // An archive that exists but cannot be read is reported. Falling back to the generated text
  // would hide the saved one from the user.
  if (!archived) return zb::Fail(WrapError(msg::kAgentCardReadArchive, archived.error()));
  // With an archive present the workspace is not asked at all, so the card opens even when the
  // workspace gives no answer.
  if (*archived) return std::move(**archived);
  const std::string_view rest = id.substr(kAgentCardPrefix.size());
  for (const domain::AgentRef& a : ListAgents(ctx)) {
    // The rest of the id is compared as it came, so it must already be in the sanitized form
    // AgentItem hands out. If two agent IDs share that form, the first one listed wins.
    if (SanitizePathSegment(a.ID) == rest) return AgentCardText(a);
  }
  return zb::Fail(zb::Error(std::string(msg::kAgentCardNotFound)));
}

// Writes the text without asking whether the agent exists. From then on Get returns this text and
// no longer follows changes to the agent.
zb::Status AgentExternalCardProvider::Save(const wa::PureContextPtr&, std::string_view id, std::string_view text) {
  zb::Result<std::string> path = ArchivePath(id);
  if (!path) return zb::Fail(path.error());
  std::error_code ec;
  fs::create_directories(archive_dir_, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kAgentCardCreateDir), ec.message())));
  // The mode is set explicitly because the process umask may have narrowed it at creation. The
  // result is not looked at, so a failure here does not stop the save.
  fs::permissions(archive_dir_, fs::perms(0755), ec);
  {
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    if (f) f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) {
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kAgentCardWriteArchive), std::strerror(errno))));
    }
  }
  // Runs after the inner block has closed the stream. As with the folder, a failure to set the
  // mode still counts as a successful save.
  fs::permissions(*path, fs::perms(0644), ec);
  return {};
}

// Removes only the archive, never the agent: the next Get goes back to the generated text while
// the workspace still lists the agent.
zb::Status AgentExternalCardProvider::Delete(const wa::PureContextPtr&, std::string_view id) {
  zb::Result<std::string> path = ArchivePath(id);
  if (!path) return zb::Fail(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  // Deleting a card that has no archive succeeds, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(msg::kAgentCardDeleteArchive), ec.message())));
  }
  return {};
}

}  // namespace quillnest::project
