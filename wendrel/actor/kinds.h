// The small enumerations of the actor programming model: how a handler runs
// (HandlerMode), who may see a callable, event or component (Visibility), and
// which lifecycle events a watcher asks for (WatchKind).
//
// HandlerMode and Visibility are named integers rather than C++ enums so that
// they keep their names in schema descriptions and travel inside described
// records (a script handler declaration carries its mode). Like the integers
// they are, they can hold values outside the named constants; such values
// have the empty text.
#pragma once

#include <cstdint>
#include <string_view>

#include "wendrel/events/watch_kind.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// How a handler runs: a stateful handler runs on the owner lane, one call at
// a time, and receives Context; a stateless one runs concurrently and
// receives PureContext.
ZARVO_NAMED(HandlerMode, zarvo::schema::Int, "actor");

inline constexpr HandlerMode kStateful{0};
inline constexpr HandlerMode kStateless{1};

// "stateful", "stateless"; empty for any other value.
std::string_view String(HandlerMode mode);

// Who may see a callable, an event kind or a component. Internal is the
// default everywhere.
ZARVO_NAMED(Visibility, zarvo::schema::Int, "actor");

inline constexpr Visibility kVisibilityInternal{0};
inline constexpr Visibility kVisibilityDiagnostic{1};
inline constexpr Visibility kVisibilityAdmin{2};
inline constexpr Visibility kVisibilityPublic{3};

// "internal", "diagnostic", "admin", "public"; empty for any other value.
std::string_view String(Visibility visibility);

// Lifecycle events of an actor, as bit flags: the runtime's one WatchKind,
// named here too because watching is part of the actor model.
using events::HasAny;
using events::String;
using events::WatchKind;

}  // namespace wendrel::actor
