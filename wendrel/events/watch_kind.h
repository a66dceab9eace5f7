// The lifecycle events of an actor, as bit flags: what a watcher asks to hear
// of (a watch request may combine several) and what a runtime event record is
// about (a record carries exactly one). Defined here, at the bottom of the
// runtime, so that the event store, the system messages and the actor model
// all name the one type.
#pragma once

#include <cstdint>
#include <string_view>

namespace wendrel::events {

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
constexpr bool HasAny(WatchKind set, WatchKind kind) { return static_cast<std::uint32_t>(set & kind) != 0; }

// The text of a single kind ("terminated", ..., "stopped") or of kAll
// ("all"); empty for combinations, kEventEmitted and any other value.
std::string_view String(WatchKind kind);

}  // namespace wendrel::events
