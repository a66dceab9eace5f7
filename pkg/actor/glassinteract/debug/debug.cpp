// The diagnostic counters, timeline and frame descriptions.
#include "pkg/actor/glassinteract/debug/debug.h"

#include <fmt/format.h>

namespace quillnest::glassinteract::debug {

// Turns what the glasses link reports into diagnostic data. Record bumps a counter and appends a
// stamped timeline entry under one lock, and Take copies both under the same lock, so a reader
// gets counters and timeline from one moment. Stamp drops the fraction by rebuilding the time from
// whole seconds.
std::string Stamp(zarvo::base::Time t) { return zarvo::base::Time::Unix(t.UnixSeconds()).UTC().FormatRFC3339(); }

void Debug::Record(std::string_view kind, std::string_view detail, zarvo::base::Time now) {
  domain::GlassDebugTimelineEntry entry;
  entry.Kind = std::string(kind);
  entry.Detail = std::string(detail);
  entry.Timestamp = Stamp(now);
  std::lock_guard lk(mu_);
  domain::GlassDebugStats& s = state_.Stats;
  // A kind that matches no branch moves no counter but still gets its timeline entry.
  if (kind == kUtterance) {
    ++s.Utterances;
  } else if (kind == kTranscript) {
    ++s.Transcripts;
  } else if (kind == kRender) {
    ++s.Renders;
  } else if (kind == kSpeak) {
    ++s.Speaks;
  } else if (kind == kSpeakDeduped) {
    ++s.SpeakDeduped;
  } else if (kind == kError) {
    ++s.Errors;
  }
  state_.Timeline.push_back(std::move(entry));
  if (state_.Timeline.size() > kTimelineCap) {
    // Each call adds one entry, so at 33 only the oldest goes.
    state_.Timeline.erase(state_.Timeline.begin(),
                          state_.Timeline.begin() + static_cast<std::ptrdiff_t>(state_.Timeline.size() - kTimelineCap));
  }
}

Snapshot Debug::Take() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::string RenderDetail(const domain::GlassRenderFrame& frame) {
  std::vector<std::string> parts;
  if (!frame.Text.empty()) parts.push_back("text=" + frame.Text);
  // Only the image's presence is noted; the URL stays out of the description.
  if (!frame.ImageURL.empty()) parts.emplace_back("image=yes");
  if (frame.Scene)
    parts.push_back(fmt::format("scene tick={} elements={}", frame.Scene->Tick, frame.Scene->Elements.size()));
  if (!frame.Layout.empty()) parts.push_back("layout=" + frame.Layout);
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace quillnest::glassinteract::debug
