// The frame builders of the glasses: every frame is a scene of two text
// columns (left 8,0 104x288; right 128,0 440x288). The words shown to the
// wearer follow the program's language setting (i18n::Default()).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/glassinteract/monitor/monitor.h"
#include "pkg/domain/gen/glass.h"
#include "zarvo/base/time.h"

namespace quillnest::glassinteract::display {

// At most this many running and finished agents are listed.
inline constexpr std::size_t kIdleRunningShown = 4;
inline constexpr std::size_t kIdleFinishedShown = 8;

// The resting screen: clock, battery bar, running agents and the
// coordinator's state on the left, recently finished agents on the right.
// Without a monitor it says that no data came yet.
domain::GlassRenderFrame IdleFrame(zarvo::base::Time now, const monitor::Monitor* agents, std::string_view battery_bar,
                                   std::string_view connection_dot);
domain::GlassRenderFrame NotificationFrame(std::string_view body, std::string_view source, std::string_view age);
// `selected` marks the option of that index; one that matches none marks none.
domain::GlassRenderFrame AskUserFrame(std::string_view context, std::string_view question,
                                      const std::vector<std::string>& options, int selected);
domain::GlassRenderFrame TranscriptFrame(std::string_view text, int seconds);

// Marks every element visible and puts a copy sorted stably by Z into a
// frame's scene.
domain::GlassRenderFrame FrameFromElements(std::int64_t tick, std::vector<domain::GlassSceneElement> elements);
std::vector<domain::GlassSceneElement> SortedByZ(std::vector<domain::GlassSceneElement> elements);

// "HH:MM" of `t` in local time.
std::string ClockText(zarvo::base::Time t);
// The status line of the notification, ask-user and transcript frames.
std::string HudLine();
// "刚刚" ("just now" in English) below a minute, then whole minutes, hours or days: "5m", "3h", "1d".
std::string FormatTimeAgo(zarvo::base::Time now, zarvo::base::Time then);

}  // namespace quillnest::glassinteract::display
