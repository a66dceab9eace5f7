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

// Lifecycle events of an actor, as bit flags: a watch request may combine
// several, a runtime event record carries exactly one.
enum class WatchKind : std::uint32_t {
  kTerminated = 1,
  kStarted = 2,
  kRestarted = 4,
  kInvokeInStarted = 8,
  kInvokeInEnded = 16,
  kInvokeInPanicked = 32,
  kInvokeOutStarted = 64,
  kInvokeOutEnded = 128,
  kInvokeOutCancelled = 256,
  kChildSpawned = 512,
  kChildTerminated = 1024,
  kStopped = 2048,
  // Marks runtime event records of events an actor emitted; it has no text
  // and no watch request uses it.
  kEventEmitted = 4096,
  // Every bit.
  kAll = 0xFFFFFFFFu,
};

constexpr WatchKind operator|(WatchKind a, WatchKind b) {
  return static_cast<WatchKind>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr WatchKind operator&(WatchKind a, WatchKind b) {
  return static_cast<WatchKind>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
// True when `set` has any bit of `kind`.
constexpr bool HasAny(WatchKind set, WatchKind kind) {
  return static_cast<std::uint32_t>(set & kind) != 0;
}

// The text of a single kind ("terminated", ..., "stopped") or of kAll
// ("all"); empty for combinations, kEventEmitted and any other value.
std::string_view String(WatchKind kind);

}  // namespace wendrel::actor
