// The conversation grants' rows, cheapest first: the role, the three text
// comparisons, one pass over the registry copy, and only then the question
// to the calling agent about its mounts.
#include "pkg/actor/workspace/messaging/workspace_grants.h"

#include <fmt/format.h>

#include "pkg/policy/roles.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;

namespace {

bool NamesTarget(std::string_view id, const domain::AgentRef& target) {
  return !id.empty() && (id == target.ActorID || id == target.ID);
}

}  // namespace

bool HoldsChatMount(const domain::AgentComponentListResp& mounts, const domain::AgentRef& target) {
  const std::string by_id = std::string(kAgentChatCardPrefix) + target.ID;
  const std::string by_actor = std::string(kAgentChatCardPrefix) + target.ActorID;
  for (const domain::AgentComponentMount& m : mounts.Items) {
    if (m.CardID == by_id || m.CardID == by_actor) return true;
  }
  return false;
}

zb::Status DecideConversationGrant(ConversationOp op, const GrantFacts& f, const std::function<bool()>& chat_mount) {
  if (policy::RequireDeveloper(f.role)) return {};
  if (f.caller.empty()) {
    return zb::Fail(fmt::format("{}: caller identity is not trusted (role={}) and no CallerAgentId was injected",
                                f.call_id, zb::Quote(f.role)));
  }
  const domain::AgentRef& t = f.target;
  if (f.caller == t.ParentAgentID || NamesTarget(f.caller, t)) return {};
  for (const domain::AgentRef& r : f.registry) {
    if (f.caller != r.ActorID && f.caller != r.ID) continue;
    if (!NamesTarget(r.ParentAgentID, t)) continue;
    // A child may talk to its parent, but stopping it is its owner's call,
    // whatever mounts the child holds.
    if (op == ConversationOp::kMessaging) return {};
    return zb::Fail(fmt::format(
        "{}: a direct child may not pause/resume its parent agent (an agent-chat mount grants messaging only)",
        f.call_id));
  }
  if (chat_mount && chat_mount()) return {};
  if (op == ConversationOp::kPauseResume) {
    return zb::Fail(fmt::format("{}: only the target agent or its direct owner may perform this operation", f.call_id));
  }
  return zb::Fail(fmt::format(
      "{}: caller agent {} is not allowed to send/read messages for {}: only the target agent itself, its direct "
      "owner {}, a direct child of the target, or an agent holding an agent-chat:{} or agent-chat:{} component "
      "mount may do so",
      f.call_id, zb::Quote(f.caller), zb::Quote(t.ID), zb::Quote(t.ParentAgentID), t.ID, t.ActorID));
}

}  // namespace quillnest::workspace
