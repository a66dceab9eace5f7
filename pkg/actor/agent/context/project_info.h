// What an agent is told of the world around its conversation: the static
// environment (the kind's environment lines and today's date, the project's
// roots and execution environment, the project guide file), the parent
// context handed to a forked child, and the conversable block that lists
// the chat peers and browser windows mounted for it.
//
// The pure builders format what the remote readers fetched; the readers
// call the parent project or the workspace, each call for at most 15 s, and
// read every failure as nothing found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/project_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::context {

inline constexpr std::size_t kGuideLimit = 32768;
inline constexpr std::string_view kGuideTruncated = "\n...(truncated)";
inline constexpr std::string_view kPrefixBrowserChat = "browser-chat:";
inline constexpr std::string_view kPrefixAgentChat = "agent-chat:";

// The worktree an agent is bound to, as its worktree state tells it.
struct WorktreeBinding {
  std::string name, status, path;
  bool Bound() const { return !status.empty() && status != "none" && !path.empty(); }
};

// "Environment:" over the kind's "%s: %s" lines and "Current date: %s",
// sorted together by bytes.
std::string EnvironmentPart(const std::map<std::string, std::string>& environment, std::string_view date);
// The local date of `unix_seconds` as YYYY-MM-DD.
std::string LocalDate(std::int64_t unix_seconds);
// The project roots and the execution environment; empty without roots.
std::string RootsPart(const std::vector<domain::ProjectInfoRoot>& roots, const WorktreeBinding& worktree);
// A guide cut to at most kGuideLimit bytes on a whole character, then
// kGuideTruncated; shorter guides stay.
std::string LimitGuide(std::string content);
// The parts joined with a blank line; empty roots and no guide are left out.
std::string ComposeStaticEnvironment(std::string environment_part, std::string roots_part,
                                     const std::optional<std::pair<std::string, std::string>>& guide);

// The parent context of a forked child from the parent's steps (see the
// algorithm in project_info.cpp); empty when there is nothing to hand on.
std::string BuildParentContext(const std::vector<domain::Step>& steps);

// The value of the first "name:" line, trimmed and unquoted; empty without
// one.
std::string CardField(std::string_view text, std::string_view name);

// The agent-chat section: every peer "status unavailable" when `agents` is
// none, else the loaded peers found by agent or actor id; empty when none
// of them is.
std::string BuildAgentChatSection(const std::vector<std::string>& peers,
                                  const std::optional<std::vector<domain::AgentRef>>& agents);
std::string BuildBrowserWindowsSection(const std::vector<std::string>& instance_ids);
// The conversable block of the enabled "agent-chat:" and "browser-chat:"
// references; none when no section has anything. `list_agents` is asked
// only when there are peers.
std::optional<domain::ContentBlock> BuildConversableBlock(
    const std::vector<domain::CardRef>& card_refs,
    const std::function<std::optional<std::vector<domain::AgentRef>>()>& list_agents);

// ---- Remote reads ----
// The parent's actor id as 32 lowercase hex digits; empty without a parent.
std::string ParentProjectID(const wendrel::actor::PureContextPtr& ctx);
// The parent project's roots; none without parent or planner or when the
// call fails.
std::optional<std::vector<domain::ProjectInfoRoot>> FetchProjectRoots(const wendrel::actor::PureContextPtr& ctx,
                                                                      const wendrel::actor::ClockPtr& clock);
// ("AGENTS.md" or "CLAUDE.md", its trimmed and limited content): the first
// that reads non-empty; none otherwise.
std::optional<std::pair<std::string, std::string>> FetchProjectGuideFile(const wendrel::actor::PureContextPtr& ctx,
                                                                         const wendrel::actor::ClockPtr& clock);
// The workspace's agent list; none when it cannot be had.
std::optional<std::vector<domain::AgentRef>> ListWorkspaceAgents(const wendrel::actor::PureContextPtr& ctx,
                                                                 const wendrel::actor::ClockPtr& clock);

}  // namespace quillnest::agent::context
