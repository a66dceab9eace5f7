/*
 * Maps a watch kind to fixed text by comparing the whole value, not its bits; the views point at
 * string literals, so they never dangle.
 */
#include "wendrel/events/watch_kind.h"

namespace wendrel::events {

std::string_view String(WatchKind kind) {
  switch (kind) {
    case WatchKind::kTerminated: return "terminated";
    case WatchKind::kStarted: return "started";
    case WatchKind::kRestarted: return "restarted";
    case WatchKind::kInvokeInStarted: return "invoke_in_started";
    case WatchKind::kInvokeInEnded: return "invoke_in_ended";
    case WatchKind::kInvokeInPanicked: return "invoke_in_panicked";
    case WatchKind::kInvokeOutStarted: return "invoke_out_started";
    case WatchKind::kInvokeOutEnded: return "invoke_out_ended";
    case WatchKind::kInvokeOutCancelled: return "invoke_out_cancelled";
    case WatchKind::kChildSpawned: return "child_spawned";
    case WatchKind::kChildTerminated: return "child_terminated";
    case WatchKind::kStopped: return "stopped";
    case WatchKind::kAll: return "all";
    // With no default label, compilers that check enum switches can flag a new kind lacking a
    // case.
    case WatchKind::kEventEmitted: break;
  }
  // Combinations end here: kTerminated | kStarted is 3, which matches no case. The view's data()
  // is null, so don't pass it on as a C string.
  return {};
}

}  // namespace wendrel::events
