// Who may call the SSH manager, decided from the caller identity the
// runtime hands every handler.
//
// Administrator calls (hosts, folders, snippets, history) pass only the
// exact role "admin" with a subject. The calls agents may use pass the
// roles "admin", "agent", "developer" and "system", and callers without a
// role. For every caller that is not an administrator, a host marked
// hidden from agents does not exist. The checks keep no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::client {

inline constexpr std::string_view kErrSubjectRequired = "forbidden: SSH caller subject is required";
// The caller key of a tool caller that names no subject.
inline constexpr std::string_view kAnonymousCallerKey = "agent";

// The subject of an administrator, or the access error.
zarvo::base::Result<std::string> RequireSSHCaller(const wendrel::id::Identity& who);
// The caller key (the subject, or "agent" without one), or the access error.
zarvo::base::Result<std::string> RequireSSHToolCaller(const wendrel::id::Identity& who);
bool IsAdminSSHCaller(const wendrel::id::Identity& who);
// Whether the host `host_id` may be shown to and used by `who`. An id that
// names no saved host is visible: the caller's own lookup reports it
// missing. REQUIRES: the lock that guards `hosts` held.
bool HostVisibleToCaller(const wendrel::id::Identity& who, std::span<const domain::SshHost> hosts,
                         std::string_view host_id);

}  // namespace quillnest::sshmanager::client
