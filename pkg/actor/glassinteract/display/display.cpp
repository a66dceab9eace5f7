// The glasses' frame builders.
#include "pkg/actor/glassinteract/display/display.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "pkg/i18n/i18n.h"

namespace quillnest::glassinteract::display {

namespace zb = zarvo::base;

namespace {

// The values are x, y, width and height: the left column covers x 8 to 112 and the right one 128
// to 568, so 16 units stay free between the two texts.
constexpr domain::GlassSceneBox kLeft{8, 0, 104, 288};
constexpr domain::GlassSceneBox kRight{128, 0, 440, 288};

// Z is left at its default, so the columns of one frame tie in SortedByZ and stay in the order
// they were passed.
domain::GlassSceneElement Text(std::string_view id, const domain::GlassSceneBox& box, std::string text) {
  domain::GlassSceneElement e;
  e.ID = std::string(id);
  e.Type = "text";
  e.Box = box;
  e.Text = std::move(text);
  return e;
}

// The left column goes in first and therefore stays element 0, with the right one as element 1,
// even if either text is empty.
domain::GlassRenderFrame Columns(std::string_view left_id, std::string left, std::string_view right_id,
                                 std::string right) {
  return FrameFromElements(0, {Text(left_id, kLeft, std::move(left)), Text(right_id, kRight, std::move(right))});
}

// The wearer's words, in each language the program speaks; the program's
// language setting picks one when a frame is built, so a change of it shows
// on the next frame.
struct Words {
  std::string_view waiting;
  std::string_view idle;
  std::string_view working;
  std::string_view failed;
  std::string_view done;
  std::string_view just_now;
  std::string_view listening;
};
// Both tables are filled by position, so their strings must follow the field order of Words; two
// swapped entries would still compile and show the wrong word.
constexpr Words kChinese{"等待数据", "空闲", "工作中", "失败", "完成", "刚刚", "聆听中"};
constexpr Words kEnglish{"waiting for data", "idle", "working", "failed", "done", "just now", "listening"};

// Every setting other than kEnUS falls back to the Chinese words.
const Words& Said() { return i18n::Default() == i18n::kEnUS ? kEnglish : kChinese; }

// A template because running and finished agents are different types that share Title and
// DisplayName. The title wins over the display name; with neither, the first eight bytes of the id
// stand in, or the whole id if it is shorter.
template <class Agent>
std::string AgentName(const Agent& a, const std::string& actor_id) {
  if (!a.Title.empty()) return a.Title;
  if (!a.DisplayName.empty()) return a.DisplayName;
  return actor_id.substr(0, 8);
}

}  // namespace

// Both numbers are padded to two digits, so five past nine reads "09:05" and the result is five
// characters long, which keeps the text after it in place.
std::string ClockText(zb::Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

// Reads the current time itself, unlike IdleFrame, which is given its time; two calls can
// therefore differ when the minute changes between them.
std::string HudLine() { return fmt::format("{}  ●  {}%", ClockText(zb::Time::Now()), 87); }

std::string FormatTimeAgo(zb::Time now, zb::Time then) {
  const auto d = now.Sub(then);
  // A `then` later than `now` gives a negative difference, which also lands here and reads as
  // "just now".
  if (d < std::chrono::minutes(1)) return std::string(Said().just_now);
  if (d < std::chrono::hours(1)) return fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  // Durations are cut, not rounded: 23h59m gives 23 and stays "23h", while 47h gives 47 / 24 = 1
  // and reads "1d".
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours < 24) return fmt::format("{}h", hours);
  return fmt::format("{}d", hours / 24);
}

std::vector<domain::GlassSceneElement> SortedByZ(std::vector<domain::GlassSceneElement> elements) {
  // The sort has to be stable: elements with equal Z keep their input order, which holds the left
  // column ahead of the right.
  std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.Z < b.Z; });
  return elements;
}

domain::GlassRenderFrame FrameFromElements(std::int64_t tick, std::vector<domain::GlassSceneElement> elements) {
  for (domain::GlassSceneElement& e : elements) e.Visible = true;
  domain::GlassRenderFrame frame;
  frame.Scene.emplace();
  frame.Scene->Tick = tick;
  frame.Scene->Elements = SortedByZ(std::move(elements));
  return frame;
}

domain::GlassRenderFrame IdleFrame(zb::Time now, const monitor::Monitor* agents, std::string_view battery_bar,
                                   std::string_view connection_dot) {
  std::string left = fmt::format("{} {}", ClockText(now), battery_bar);
  // A null monitor ends the frame early with a single element; the code below may then use
  // `agents` freely.
  if (!agents) {
    left += fmt::format("\n{} {}", connection_dot, Said().waiting);
    return FrameFromElements(0, {Text("idle-left", kLeft, std::move(left))});
  }
  const std::vector<domain::AgentListItem> running = agents->Active();
  // Stops at the shorter of the list and the limit, so with five running agents the fifth is left
  // out without any hint of it.
  for (std::size_t i = 0; i < running.size() && i < kIdleRunningShown; ++i) {
    const domain::AgentListItem& a = running[i];
    left += "\n· " + AgentName(a, a.ActorID);
    // Runtime may be absent, so it is tested before the summary is read; without a summary the
    // line ends after the name.
    if (a.Runtime && !a.Runtime->CurrentTaskSummary.empty()) left += ": " + a.Runtime->CurrentTaskSummary;
  }
  left += fmt::format("\n{} {} {}", connection_dot, agents->CoordinatorDisplayName(),
                      agents->CoordinatorIdle() ? Said().idle : Said().working);
  std::vector<domain::GlassSceneElement> elements{Text("idle-left", kLeft, std::move(left))};
  const std::vector<monitor::FinishedAgent> finished = agents->RecentHistory();
  // With no finished agents the right column is left out altogether, so a caller can't count on a
  // second element in an idle frame.
  if (!finished.empty()) {
    std::string right;
    for (std::size_t i = 0; i < finished.size() && i < kIdleFinishedShown; ++i) {
      const monitor::FinishedAgent& f = finished[i];
      if (i > 0) right += '\n';
      // Only kFailed reads as failed; any other outcome is shown as done. The age is measured
      // against the same `now` as the clock above.
      right += fmt::format("[{}] {} {}", f.Outcome == monitor::kFailed ? Said().failed : Said().done,
                           AgentName(f, f.ActorID), FormatTimeAgo(now, f.FinishedAt));
    }
    elements.push_back(Text("idle-right", kRight, std::move(right)));
  }
  return FrameFromElements(0, std::move(elements));
}

domain::GlassRenderFrame NotificationFrame(std::string_view body, std::string_view source, std::string_view age) {
  std::string left = HudLine();
  // The source line is written even when only an age is given, so the age keeps its row: an empty
  // source with "5m" adds three line breaks and then "5m".
  if (!source.empty() || !age.empty()) {
    left += "\n\n" + std::string(source);
    if (!age.empty()) left += "\n" + std::string(age);
  }
  return Columns("notify-left", std::move(left), "notify-right", std::string(body));
}

domain::GlassRenderFrame AskUserFrame(std::string_view context, std::string_view question,
                                      const std::vector<std::string>& options, int selected) {
  std::string left = HudLine();
  if (!context.empty()) left += "\n\n" + std::string(context);
  std::string right(question);
  if (!options.empty()) {
    right += "\n\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
      right += (static_cast<int>(i) == selected ? "▶ " : "  ") + options[i] + "\n";
    }
    // Drops the line break after the last option. It belongs inside this branch: without options
    // it would cut the last byte of the question, or act on an empty string.
    right.pop_back();
  }
  return Columns("ask-left", std::move(left), "ask-right", std::move(right));
}

domain::GlassRenderFrame TranscriptFrame(std::string_view text, int seconds) {
  return Columns("transcript-left", fmt::format("{}\n\n{}\n{}s", HudLine(), Said().listening, seconds),
                 "transcript-right", std::string(text));
}

}  // namespace quillnest::glassinteract::display
