// Who may message, read, pause or resume an agent through the workspace.
// A person (role "admin" or "developer") always may; an agent may act on
// itself, on the agents it owns directly, on its direct owner (messages and
// reads only) and on any agent it holds an "agent-chat:" component mount
// for. Every relation compares texts exactly: a registry id matches only a
// registry id, an actor id only an actor id.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_component.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

// The card prefix of a mount that lets its agent converse with another.
inline constexpr std::string_view kAgentChatCardPrefix = "agent-chat:";
// How long the calling agent may take to list its mounts.
inline constexpr std::chrono::seconds kComponentListTimeout{15};

enum class ConversationOp {
  kMessaging,    // send and read
  kPauseResume,  // pause and resume
};

// What a grant decision reads.
struct GrantFacts {
  std::string_view call_id;  // named by every refusal
  std::string_view role;     // the role of the caller's identity
  std::string_view caller;   // the calling agent, a registry id or an actor id; empty when none
  const domain::AgentRef& target;
  std::span<const domain::AgentRef> registry;
};

// The rows in order: a person, no calling agent, owner or self, direct
// child, chat mount, none. `chat_mount` is asked only when every cheaper row
// failed to decide; it answers whether the caller holds a chat mount for the
// target.
zarvo::base::Status DecideConversationGrant(ConversationOp op, const GrantFacts& facts,
                                            const std::function<bool()>& chat_mount);

// Whether one of the mounts is an agent-chat mount for the target, by its
// registry id or its actor id; every other field of a mount is ignored.
bool HoldsChatMount(const domain::AgentComponentListResp& mounts, const domain::AgentRef& target);

}  // namespace quillnest::workspace
