// The SSH manager's caller checks.
#include "pkg/actor/sshmanager/client/access.h"

#include "pkg/policy/roles.h"

namespace quillnest::sshmanager::client {

namespace zb = zarvo::base;

zb::Result<std::string> RequireSSHCaller(const wendrel::id::Identity& who) {
  // The role is checked before the subject, so a caller failing both gets the role error.
  if (zb::Status st = policy::RequireAdmin(who.Role.Text()); !st) return zb::Fail(st.error());
  if (who.Subject.empty()) return zb::Fail(std::string(kErrSubjectRequired));
  return who.Subject;
}

zb::Result<std::string> RequireSSHToolCaller(const wendrel::id::Identity& who) {
  const std::string role = who.Role.Text();
  // Only a role that is present is checked; an empty one passes without asking the policy.
  if (!role.empty()) {
    if (zb::Status st = policy::RequireAgentOrHuman(role); !st) return zb::Fail(st.error());
  }
  return who.Subject.empty() ? std::string(kAnonymousCallerKey) : who.Subject;
}

bool IsAdminSSHCaller(const wendrel::id::Identity& who) {
  // The subject plays no part here: an administrator without one counts, though RequireSSHCaller
  // refuses it.
  return static_cast<bool>(policy::RequireAdmin(who.Role.Text()));
}

bool HostVisibleToCaller(const wendrel::id::Identity& who, std::span<const domain::SshHost> hosts,
                         std::string_view host_id) {
  if (IsAdminSSHCaller(who)) return true;
  for (const domain::SshHost& h : hosts) {
    // The first record with the id decides, and the search ends there.
    if (h.ID == host_id) return !h.AgentInvisible;
  }
  return true;
}

}  // namespace quillnest::sshmanager::client
