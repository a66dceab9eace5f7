// Calls an actor makes on behalf of its own caller (a client's request
// relayed to another actor): the call carries that caller's identity
// instead of the relaying actor's, and the target applies to it the
// visibility rules a call from outside meets, so that relaying reaches no
// more than the caller could reach directly.
#pragma once

#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "wendrel/id/identity.h"
#include "wendrel/message/frame.h"

namespace wendrel::actor {

// Present on a relayed call; the caller headers beside it name the caller.
inline constexpr std::string_view kHeaderCallerRelayed = "wendrel.caller_relayed";

// The headers of a call made for `caller`: its role (present even when
// empty, so that an anonymous caller is checked as one), its kind, its
// subject when it has one and, with `relayed`, the mark that subjects the
// call to the visibility rules of outside calls.
std::vector<message::Headers> CallerHeaders(const id::Identity& caller, bool relayed);

// Whether a caller from outside with `role` may reach a callable of
// `visibility`: public ones anyone, diagnostic and admin ones the role
// "admin" exactly, internal ones (and unknown visibilities) nobody.
bool VisibleToOutside(Visibility visibility, std::string_view role);

}  // namespace wendrel::actor
