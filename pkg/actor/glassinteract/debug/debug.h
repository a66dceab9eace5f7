// The glasses link's diagnostic record: six counters and a short timeline
// of what its speech, display and inbox paths did, for the debug panel.
// In memory only; a restart clears it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/glass.h"
#include "zarvo/base/time.h"

namespace quillnest::glassinteract::debug {

// Record kinds; each of the first six counts in its own counter, the
// inbox's kinds count nothing.
inline constexpr std::string_view kUtterance = "utterance";
inline constexpr std::string_view kTranscript = "transcript";
inline constexpr std::string_view kRender = "render";
inline constexpr std::string_view kSpeak = "speak";
inline constexpr std::string_view kSpeakDeduped = "speak_deduped";
inline constexpr std::string_view kError = "error";

// The timeline keeps this many of the newest entries.
inline constexpr std::size_t kTimelineCap = 32;

struct Snapshot {
  domain::GlassDebugStats Stats;
  std::vector<domain::GlassDebugTimelineEntry> Timeline;  // oldest first
};

// Thread-safe: every operation is atomic under the one mutex, which is
// never held while anything else is called.
class Debug {
 public:
  // Counts `kind` and appends an entry stamped with `now` (UTC, whole seconds).
  void Record(std::string_view kind, std::string_view detail, zarvo::base::Time now);
  Snapshot Take() const;

 private:
  mutable std::mutex mu_;
  Snapshot state_;  // guarded by mu_
};

// The one-line description of a frame that render records carry.
std::string RenderDetail(const domain::GlassRenderFrame& frame);

// A time as the glasses link shows it: UTC RFC 3339 with whole seconds.
std::string Stamp(zarvo::base::Time t);

}  // namespace quillnest::glassinteract::debug
