// The static environment, the parent context and the conversable block.
#include "pkg/actor/agent/context/project_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "pkg/actor/agent/context/replies.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::context {

namespace {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

// Builds the text blocks that tell an agent about its surroundings: environment, project roots,
// guide, parent conversation, and the agents and browser windows it can reach. The builders work
// only on the values they are given, while the fetch functions at the end ask the parent actor or
// the workspace service for such values. Missing data travels as an empty string or an empty
// optional, and the composing functions then leave that part out. Where a fetch can fail, an empty
// optional and an empty list mean different things, so the two must be kept apart.
constexpr std::string_view kRoleTool = "tool";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kBlockText = "text";
constexpr std::string_view kBlockToolUse = "tool_use";
// Counts entries that end up with text, not steps looked at.
constexpr std::size_t kParentContextEntries = 3;
constexpr std::string_view kLoaded = "loaded";
// Order is preference: the first file that yields content is used and the other is not read.
constexpr std::array<std::string_view, 2> kGuideFiles{"AGENTS.md", "CLAUDE.md"};

// Ends with a line break because the list lines are appended directly after it. The same holds for
// the browser heading.
constexpr std::string_view kAgentChatHeading =
    "## Conversable Agents\n"
    "\n"
    "You have direct conversational channels to the agents listed below ONLY.\n"
    "- Send messages with workspace.agent_send_message(ToAgentId=...).\n"
    "- Read their recent steps with workspace.agent_read_message.\n"
    "- Pause or resume them with workspace.agent_pause / workspace.agent_resume.\n"
    "- ToAgentId must be one of the listed ids.\n"
    "- Always read replies after sending.\n"
    "- Messages wake idle agents and queue on busy ones.\n";
constexpr std::string_view kBrowserHeading =
    "## Mounted Browser Windows\n"
    "\n"
    "Visible, reusable browser windows are mounted for you. Drive them with the crawl.* callables; pin the window on "
    "every call with Config.InstanceID.\n"
    "- crawl.start begins a task on the window, crawl.status polls it, crawl.results reads the collected pages, "
    "crawl.cancel stops it, crawl.handoff hands a login-walled task back to the user.\n";

// Returns a reference to one of its arguments, so the result must not be kept when an argument is
// a temporary.
const std::string& Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

std::string EnvironmentPart(const std::map<std::string, std::string>& environment, std::string_view date) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : environment) lines.push_back(fmt::format("{}: {}", key, value));
  lines.push_back(fmt::format("Current date: {}", date));
  // The map is already ordered by key; sorting again puts the date line in its place among the
  // others. Keys "Arch" and "OS" give Arch, Current date, OS. The comparison is by bytes, so
  // capitals come before small letters.
  std::sort(lines.begin(), lines.end());
  std::string out = "Environment:";
  for (const std::string& line : lines) out += "\n" + line;
  return out;
}

std::string LocalDate(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // Uses the process's time zone, so the date can differ from the UTC date around midnight. The
  // re-entrant form fills a local struct instead of a shared one.
  localtime_r(&t, &local);
  // The struct counts years from 1900 and months from 0: 124 and 0 print as 2024-01.
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string RootsPart(const std::vector<domain::ProjectInfoRoot>& roots, const WorktreeBinding& worktree) {
  // The empty result makes the composer skip this part, and the early return also protects the use
  // of the first root further down.
  if (roots.empty()) return {};
  std::vector<std::string> lines{"Project roots:"};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string path = util::NormalizePath(roots[i].Path);
    // The position alone decides which root is primary, so the caller's order matters.
    lines.push_back(i == 0 ? fmt::format("  - {} (primary, default): {}", roots[i].Name, path)
                           : fmt::format("  - {}: {}", roots[i].Name, path));
  }
  // An empty element becomes a blank line once the lines are joined.
  lines.emplace_back();
  lines.emplace_back("Execution environment:");
  // The binding changes both the working directory and the path rules, so the two branches must
  // stay consistent with each other.
  if (worktree.Bound()) {
    lines.push_back(fmt::format("  - Agent shell/working directory: {}", util::NormalizePath(worktree.path)));
    lines.push_back(fmt::format("  - Bound to worktree {}: the main-repo roots above are off-limits.",
                                zarvo::base::Quote(worktree.name)));
    lines.emplace_back();
    lines.emplace_back("Path rules:");
    lines.emplace_back("  - Relative paths resolve against your worktree root.");
    lines.emplace_back("  - Absolute paths outside your worktree and `..` escapes are rejected (worktree isolation).");
  } else {
    lines.push_back(fmt::format("  - Agent shell/working directory: {}", util::NormalizePath(roots[0].Path)));
    lines.emplace_back();
    lines.emplace_back("Path rules:");
    lines.emplace_back("  - Relative paths resolve against the primary root.");
    lines.emplace_back("  - Absolute paths can access any root.");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string LimitGuide(std::string content) {
  // The limit is in bytes. The truncation note is added on top, so a shortened guide can end up
  // longer than the limit.
  if (content.size() <= kGuideLimit) return content;
  // If a three-byte character starts one byte before the limit, the byte at the cut is its second
  // one. The loop steps back to the lead byte and the whole character is dropped. Reading at the
  // cut is in range because the content is longer than the limit.
  std::size_t cut = kGuideLimit;
  // Back to the first byte of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  content.resize(cut);
  content += kGuideTruncated;
  return content;
}

std::string ComposeStaticEnvironment(std::string environment_part, std::string roots_part,
                                     const std::optional<std::pair<std::string, std::string>>& guide) {
  std::string out = std::move(environment_part);
  // The blank line belongs to the part being added, so a missing part leaves no gap.
  if (!roots_part.empty()) out += "\n\n" + roots_part;
  if (guide) out += fmt::format("\n\nProject Guide ({}):\n{}", guide->first, guide->second);
  return out;
}

std::string BuildParentContext(const std::vector<domain::Step>& steps) {
  std::vector<std::string> entries;
  // Only the newest assistant step with a tool call is passed over. Older ones still contribute
  // whatever text they hold.
  bool skipped_tool_call = false;
  // Walks from the newest step back and stops at three entries. For user A, assistant B, user C
  // and a final assistant tool call, it skips the call and collects C, B, A.
  for (auto it = steps.rbegin(); it != steps.rend() && entries.size() < kParentContextEntries; ++it) {
    const domain::Step& step = *it;
    if (step.Role == kRoleTool) continue;
    if (!skipped_tool_call && step.Role == kRoleAssistant &&
        std::any_of(step.Content.begin(), step.Content.end(),
                    [](const domain::ContentBlock& b) { return b.Type == kBlockToolUse; })) {
      skipped_tool_call = true;
      continue;
    }
    std::string joined;
    for (const domain::ContentBlock& b : step.Content) {
      if (b.Type != kBlockText || b.Text.empty()) continue;
      if (!joined.empty()) joined += "\n";
      joined += b.Text;
    }
    // A step without text takes up none of the three places.
    if (!joined.empty()) entries.push_back(fmt::format("[{}]: {}", step.Role, joined));
  }
  if (entries.empty()) return {};
  // Entries were collected newest first; this restores the order of the conversation.
  std::reverse(entries.begin(), entries.end());
  std::string body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += "\n\n";
    body += entries[i];
  }
  // The leading blank line lets the result be appended directly to other text; with no entries
  // nothing at all is added.
  return "\n\n<parent_context>\n" + body + "\n</parent_context>";
}

std::string CardField(std::string_view text, std::string_view name) {
  for (std::string_view line : zarvo::base::Split(text, '\n')) {
    line = zarvo::base::TrimSpace(line);
    // The character after the name must be a colon, so looking for "title" does not match "titles:
    // x". The prefix test has to come first, since taking a substring past the end of a shorter
    // line would throw.
    if (!line.starts_with(name) || line.substr(name.size()).substr(0, 1) != ":") continue;
    // Spaces are trimmed before the quotes are removed, so spaces inside the quotes stay. Quotes
    // of both kinds are stripped from each end, however many there are, without checking that they
    // pair up.
    std::string_view value = zarvo::base::TrimSpace(line.substr(name.size() + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // The first matching line decides, even with an empty value; the caller cannot tell that from
    // a missing field.
    return std::string(value);
  }
  return {};
}

std::string BuildAgentChatSection(const std::vector<std::string>& peers,
                                  const std::optional<std::vector<domain::AgentRef>>& agents) {
  std::string out(kAgentChatHeading);
  // No list means the agents' state is unknown, so every peer is named by its id. An empty list
  // means the answer is known and no peer is found in it.
  if (!agents) {
    for (const std::string& peer : peers) out += fmt::format("- {} (id: {}, status unavailable)\n", peer, peer);
    return out;
  }
  // Holds pointers into the caller's list, under both ids, so a card may name an agent by either
  // one.
  std::map<std::string, const domain::AgentRef*> index;
  for (const domain::AgentRef& a : *agents) {
    // Inserting does not overwrite: when two agents share an id, the first in the list keeps it.
    if (!a.ID.empty()) index.emplace(a.ID, &a);
    if (!a.ActorID.empty()) index.emplace(a.ActorID, &a);
  }
  bool any = false;
  for (const std::string& peer : peers) {
    auto it = index.find(peer);
    // Unknown and unloaded peers are dropped without a note.
    if (it == index.end() || it->second->LoadState != kLoaded) continue;
    const domain::AgentRef& a = *it->second;
    const std::string_view kind = a.AgentKind.empty() ? std::string_view("agent") : std::string_view(a.AgentKind);
    const std::string_view status = a.Status.empty() ? std::string_view("unknown") : std::string_view(a.Status);
    // The printed id is the agent's ID even when the card used its ActorID. The name falls back
    // from display name to ID to the card's own id.
    out += fmt::format("- {} (id: {}, kind: {}, project: {}, status: {})\n", Or(a.DisplayName, Or(a.ID, peer)),
                       Or(a.ID, peer), kind, Or(a.ProjectName, a.ProjectID), status);
    any = true;
  }
  // Without a listed peer the heading would stand alone, so the whole section is dropped.
  return any ? out : std::string();
}

std::string BuildBrowserWindowsSection(const std::vector<std::string>& instance_ids) {
  std::string out(kBrowserHeading);
  for (const std::string& id : instance_ids) {
    // The id appears plain as the label and quoted as the value to pass in the call.
    out += fmt::format("- {} (Config.InstanceID = {})\n", id, zarvo::base::Quote(id));
  }
  return out;
}

std::optional<domain::ContentBlock> BuildConversableBlock(
    const std::vector<domain::CardRef>& card_refs,
    const std::function<std::optional<std::vector<domain::AgentRef>>()>& list_agents) {
  std::vector<std::string> peers, browsers;
  for (const domain::CardRef& ref : card_refs) {
    if (ref.Disabled) continue;
    // The browser prefix is tested first, so an id that fitted both would count as a browser. Ids
    // with neither prefix are ignored.
    if (ref.ID.starts_with(kPrefixBrowserChat)) {
      // An id made of the prefix alone names no window and is skipped.
      if (ref.ID.size() > kPrefixBrowserChat.size()) browsers.push_back(ref.ID.substr(kPrefixBrowserChat.size()));
    } else if (ref.ID.starts_with(kPrefixAgentChat)) {
      if (ref.ID.size() > kPrefixAgentChat.size()) peers.push_back(ref.ID.substr(kPrefixAgentChat.size()));
    }
  }
  std::vector<std::string> sections;
  if (!peers.empty()) {
    // The list is requested only when there is at least one peer. A missing function counts as a
    // failed listing and leads to the "status unavailable" lines.
    std::string chat = BuildAgentChatSection(peers, list_agents ? list_agents() : std::nullopt);
    if (!chat.empty()) sections.push_back(std::move(chat));
  }
  if (!browsers.empty()) sections.push_back(BuildBrowserWindowsSection(browsers));
  // Returns no block at all instead of one with empty text.
  if (sections.empty()) return std::nullopt;
  domain::ContentBlock block;
  block.Type = std::string(kBlockText);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) block.Text += "\n\n";
    block.Text += sections[i];
  }
  return block;
}

std::string ParentProjectID(const wa::PureContextPtr& ctx) {
  wa::RefPtr parent = ctx->Parent();
  return parent ? parent->ID().String() : std::string();
}

std::optional<std::vector<domain::ProjectInfoRoot>> FetchProjectRoots(const wa::PureContextPtr& ctx,
                                                                      const wa::ClockPtr& clock) {
  wa::RefPtr parent = ctx->Parent();
  // Without a parent or a planner no call is attempted, and the result is the same as for a call
  // without a reply.
  if (!parent || !ctx->Planner()) return std::nullopt;
  std::optional<zs::Any> reply = CallWithin(ctx, parent, kCallProjectInfo, zs::Any(), clock);
  if (!reply) return std::nullopt;
  std::optional<domain::ProjectInfoResp> info = DecodeReply<domain::ProjectInfoResp>(*reply);
  // A reply that cannot be decoded counts as an answer without roots, unlike no reply, which gives
  // an empty optional.
  if (!info) return std::vector<domain::ProjectInfoRoot>{};
  return std::move(info->Roots);
}

std::optional<std::pair<std::string, std::string>> FetchProjectGuideFile(const wa::PureContextPtr& ctx,
                                                                         const wa::ClockPtr& clock) {
  wa::RefPtr parent = ctx->Parent();
  if (!parent || !ctx->Planner()) return std::nullopt;
  for (std::string_view name : kGuideFiles) {
    domain::FileSystemReadReq req;
    req.Path = std::string(name);
    std::optional<zs::Any> reply = CallWithin(ctx, parent, kCallProjectRead, zs::Any(req), clock);
    // Every failure for one name only moves on to the next: no reply, an undecodable one, or a
    // blank file.
    if (!reply) continue;
    std::optional<domain::FileSystemReadResp> read = DecodeReply<domain::FileSystemReadResp>(*reply);
    if (!read) continue;
    // Trimming comes before the empty check and the size limit, so a file of blanks counts as
    // empty and outer blanks use up none of the limit.
    std::string content(zarvo::base::TrimSpace(read->Content));
    if (content.empty()) continue;
    return std::make_pair(std::string(name), LimitGuide(std::move(content)));
  }
  return std::nullopt;
}

std::optional<std::vector<domain::AgentRef>> ListWorkspaceAgents(const wa::PureContextPtr& ctx,
                                                                 const wa::ClockPtr& clock) {
  wa::RefPtr workspace = ctx->LookupService(kServiceWorkspace);
  if (!workspace || !ctx->Planner()) return std::nullopt;
  std::optional<zs::Any> reply =
      CallWithin(ctx, workspace, kCallWorkspaceListAgents, zs::Any(domain::WorkspaceListAgentsReq{}), clock);
  if (!reply) return std::nullopt;
  std::optional<domain::AgentRefListResp> list = DecodeReply<domain::AgentRefListResp>(*reply);
  // An undecodable reply is treated as a failed listing here, not as an empty one. An empty list
  // would make the chat section drop every peer.
  if (!list) return std::nullopt;
  return std::move(list->Items);
}

}  // namespace quillnest::agent::context
