// Relayed calls (see relay.h).
#include "wendrel/actor/relay.h"

#include <string>

namespace wendrel::actor {

namespace {

// Compared as exact text, so another spelling or case of the role does not match.
constexpr std::string_view kRoleAdmin = "admin";

}  // namespace

std::vector<message::Headers> CallerHeaders(const id::Identity& caller, bool relayed) {
  message::Headers h;
  h.emplace(std::string(message::kHeaderCallerRole), caller.Role.Text());
  // A caller without a subject gets no subject header at all, while role and kind are written in
  // every case.
  if (!caller.Subject.empty()) h.emplace(std::string(message::kHeaderCallerSubject), caller.Subject);
  h.emplace(std::string(message::kHeaderCallerKind), std::string(id::String(caller.Kind)));
  if (relayed) h.emplace(std::string(kHeaderCallerRelayed), "1");
  return {std::move(h)};
}

bool VisibleToOutside(Visibility visibility, std::string_view role) {
  if (visibility == kVisibilityPublic) return true;
  // Both levels open to the admin role alone. Internal, and any number without a constant, such as
  // 7, falls through to false, even for an admin.
  if (visibility == kVisibilityDiagnostic || visibility == kVisibilityAdmin) return role == kRoleAdmin;
  return false;
}

}  // namespace wendrel::actor
