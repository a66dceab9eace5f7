/*
 * Builds frames from fixed times and hand-made agent lists and compares their texts character by
 * character. Idle frames take their agents from a real monitor, which is fed successive lists so
 * that a change between two updates produces the finished agents. The expected words are Chinese
 * except where a test sets the language itself, so the tests share the program's language setting
 * and the one that changes it puts it back. Clock texts are computed with ClockText or cut off,
 * which keeps the results independent of the time zone and of the moment of the run.
 */
#include "pkg/actor/glassinteract/display/display.h"

#include <gtest/gtest.h>

#include "pkg/i18n/i18n.h"

namespace quillnest::glassinteract::display {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;

// A fixed instant, so that ages come out the same on each run.
const zb::Time kNow = zb::Time::Unix(1'800'000'000);

// Runtime is created here because the tests later write its State and CurrentTaskSummary directly.
domain::AgentListItem Agent(std::string id, std::string state, std::string name, std::string title = "",
                            std::string kind = "worker") {
  domain::AgentListItem it;
  it.ActorID = std::move(id);
  it.DisplayName = std::move(name);
  it.Title = std::move(title);
  it.AgentKind = std::move(kind);
  it.Runtime.emplace();
  it.Runtime->State = std::move(state);
  return it;
}

// These rely on the left column being element 0 and the right one element 1. `at` throws when the
// column is missing, as the right one is in an idle frame without finished agents.
const std::string& Left(const domain::GlassRenderFrame& f) { return f.Scene->Elements.at(0).Text; }
const std::string& Right(const domain::GlassRenderFrame& f) { return f.Scene->Elements.at(1).Text; }

// Joins with line breaks between the entries and none at the end, as the frames do.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(DisplayTest, WithoutAMonitorTheIdleFrameWaitsForData) {
  const domain::GlassRenderFrame f = IdleFrame(kNow, nullptr, "█░░░░", "○");
  ASSERT_TRUE(f.Scene);
  ASSERT_EQ(f.Scene->Elements.size(), 1u);
  const domain::GlassSceneElement& e = f.Scene->Elements[0];
  EXPECT_EQ(e.ID, "idle-left");
  EXPECT_EQ(e.Type, "text");
  EXPECT_TRUE(e.Visible);
  EXPECT_EQ(e.Box.X, 8);
  EXPECT_EQ(e.Box.W, 104);
  EXPECT_EQ(e.Box.H, 288);
  EXPECT_EQ(e.Text, ClockText(kNow) + " █░░░░\n○ 等待数据");
  EXPECT_TRUE(f.Text.empty());
  EXPECT_EQ(f.Scene->Tick, 0);
}

// Checks both limits at once: five agents still run and nine have finished, one more than each
// column shows.
TEST(DisplayTest, TheIdleFrameListsFourRunningAndEightFinishedAgents) {
  monitor::Monitor m;
  std::vector<domain::AgentListItem> running{Agent("c0000000000", "running", "Coord", "", "coordinator")};
  // Added from "e" to "a", yet the frame is expected to list "a" to "d", so the input order
  // doesn't decide which agents are shown. The coordinator appears in the status line instead of
  // among them.
  for (char c : std::string("edcba")) running.push_back(Agent(std::string(10, c), "running", std::string(1, c)));
  running[1].Runtime->CurrentTaskSummary = "fixing";  // agent "e": not among the first four
  running[5].Runtime->CurrentTaskSummary = "tests";   // agent "a"
  m.Update(1, true, running, kNow);
  // Nine workers finish one minute apart; "w" has neither title nor name.
  std::vector<domain::AgentListItem> workers, done;
  for (int i = 0; i < 9; ++i) {
    workers.push_back(Agent("w" + std::to_string(i) + "23456789", "running", i == 0 ? "" : "n" + std::to_string(i),
                            i == 1 ? "titled" : ""));
  }
  // The coordinator and five agents take indexes 0 to 5, so worker i sits at 6 + i, which the loop
  // below relies on.
  running.insert(running.end(), workers.begin(), workers.end());
  // The monitor must see the workers running first; the next updates then show each of them
  // leaving that state.
  m.Update(2, true, running, kNow);
  for (int i = 0; i < 9; ++i) {
    // Worker i finishes at kNow plus i minutes and the frame is built at plus 10, so worker 8 is 2
    // minutes old and worker 1, the one with a title, is 9.
    running[6 + i].Runtime->State = i == 8 ? "failed" : "idle";
    m.Update(3 + i, true, running, kNow.Add(std::chrono::minutes(i)));
  }
  const domain::GlassRenderFrame f = IdleFrame(kNow.Add(10min), &m, "░░░░░", "●");
  ASSERT_EQ(f.Scene->Elements.size(), 2u);
  EXPECT_EQ(Left(f),
            Lines({ClockText(kNow.Add(10min)) + " ░░░░░", "· a: tests", "· b", "· c", "· d", "● Coord 工作中"}));
  EXPECT_EQ(f.Scene->Elements[1].ID, "idle-right");
  EXPECT_EQ(f.Scene->Elements[1].Box.X, 128);
  // Newest first; the oldest ("w0", the one without names) is the ninth.
  EXPECT_EQ(Right(f), Lines({"[失败] n8 2m", "[完成] n7 3m", "[完成] n6 4m", "[完成] n5 5m", "[完成] n4 6m",
                             "[完成] n3 7m", "[完成] n2 8m", "[完成] titled 9m"}));
}

TEST(DisplayTest, AnAgentWithoutNamesShowsItsActorIdPrefix) {
  monitor::Monitor m;
  m.Update(1, true, {Agent("0123456789abcdef", "running", "")}, kNow);
  // The agent is gone from the second list without having been seen idle, and the monitor counts
  // that as failed.
  m.Update(2, true, {}, kNow);
  const domain::GlassRenderFrame f = IdleFrame(kNow, &m, "░░░░░", "●");
  EXPECT_EQ(Right(f), "[失败] 01234567 刚刚");
  // No coordinator was ever listed, so the monitor's fallback name and the idle state are shown.
  EXPECT_EQ(Left(f), ClockText(kNow) + " ░░░░░\n● coordinator 空闲");
}

// The cases sit on both sides of each change of unit: 59s and 60s, 59min59s and 1h, 23h59min and
// 24h. The first has `now` before `then`.
TEST(DisplayTest, AgesReadInWholeMinutesHoursAndDays) {
  const struct {
    std::chrono::seconds d;
    const char* text;
  } cases[] = {
      {-5s, "刚刚"}, {59s, "刚刚"},        {60s, "1m"}, {59min + 59s, "59m"},
      {1h, "1h"},    {23h + 59min, "23h"}, {24h, "1d"}, {47h, "1d"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeAgo(kNow.Add(c.d), kNow), c.text) << c.d.count();
}

TEST(DisplayTest, TheOtherFramesPlaceTheirTexts) {
  const std::string hud = HudLine();
  // Skips the five characters of "HH:MM", which leaves the fixed part of the status line.
  ASSERT_EQ(hud.substr(5), "  ●  87%");
  const struct {
    const char* name;
    domain::GlassRenderFrame frame;
    const char* left_id;
    std::string left;
    std::string right;
  } cases[] = {
      {"ask without a mark", AskUserFrame("ctx", "Q?", {"yes", "no"}, -1), "ask-left", hud + "\n\nctx",
       "Q?\n\n  yes\n  no"},
      {"ask past the last", AskUserFrame("", "Q?", {"yes", "no"}, 2), "ask-left", hud, "Q?\n\n  yes\n  no"},
      {"ask marked", AskUserFrame("", "", {"yes", "no"}, 1), "ask-left", hud, "\n\n  yes\n▶ no"},
      {"ask without options", AskUserFrame("", "Q?", {}, 0), "ask-left", hud, "Q?"},
      {"transcript", TranscriptFrame("hello", 30), "transcript-left", hud + "\n\n聆听中\n30s", "hello"},
      {"notification with age only", NotificationFrame("body", "", "5m"), "notify-left", hud + "\n\n\n5m", "body"},
      {"notification bare", NotificationFrame("body", "", ""), "notify-left", hud, "body"},
      {"notification full", NotificationFrame("body", "agent", "5m"), "notify-left", hud + "\n\nagent\n5m", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.frame.Scene);
    ASSERT_EQ(c.frame.Scene->Elements.size(), 2u);
    EXPECT_EQ(c.frame.Scene->Elements[0].ID, c.left_id);
    // The status line's clock may tick between the two readings.
    EXPECT_EQ(Left(c.frame).substr(5), c.left.substr(5));
    EXPECT_EQ(Right(c.frame), c.right);
    // The answers of an ask frame are part of the right column's text, not entries in the
    // element's Options.
    EXPECT_TRUE(c.frame.Scene->Elements[1].Options.empty());
  }
}

// The program's language setting picks the wearer's words; the frame built
// after a change speaks the new language.
TEST(DisplayTest, TheWordsFollowTheLanguageSetting) {
  monitor::Monitor m;
  // One agent that ran and then vanished gives a single failed entry, enough to show the outcome
  // word and the "just now" of each language.
  m.Update(1, true, {Agent("0123456789abcdef", "running", "")}, kNow);
  m.Update(2, true, {}, kNow);
  const struct {
    std::string_view locale;
    std::string waiting, idle_left, idle_right, listening;
  } cases[] = {
      {i18n::kEnUS, "○ waiting for data", "● coordinator idle", "[failed] 01234567 just now", "\n\nlistening\n30s"},
      {i18n::kZhCN, "○ 等待数据", "● coordinator 空闲", "[失败] 01234567 刚刚", "\n\n聆听中\n30s"},
  };
  // The setting is shared by the whole program, and other tests here expect Chinese words. The
  // loop uses only EXPECT checks, so a failed one still reaches the restore at the end.
  const std::string before = i18n::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    i18n::SetDefault(c.locale);
    EXPECT_EQ(Left(IdleFrame(kNow, nullptr, "█", "○")), ClockText(kNow) + " █\n" + c.waiting);
    const domain::GlassRenderFrame idle = IdleFrame(kNow, &m, "█", "●");
    EXPECT_EQ(Left(idle), ClockText(kNow) + " █\n" + c.idle_left);
    EXPECT_EQ(Right(idle), c.idle_right);
    // The status line has the same length at any time of day, so cutting by the size of a fresh
    // one works even if the minute has changed.
    EXPECT_EQ(Left(TranscriptFrame("hi", 30)).substr(HudLine().size()), c.listening);
  }
  i18n::SetDefault(before);
}

// "a" comes first but has Z 2, so it moves to the end; "b" and "c" keep the default Z and must
// stay in that order.
TEST(DisplayTest, ElementsAreSortedStablyByZAndMadeVisible) {
  std::vector<domain::GlassSceneElement> in(3);
  in[0].ID = "a";
  in[0].Z = 2;
  in[1].ID = "b";
  in[2].ID = "c";
  const domain::GlassRenderFrame f = FrameFromElements(7, in);
  ASSERT_EQ(f.Scene->Elements.size(), 3u);
  EXPECT_EQ(f.Scene->Tick, 7);
  EXPECT_EQ(f.Scene->Elements[0].ID, "b");
  EXPECT_EQ(f.Scene->Elements[1].ID, "c");
  EXPECT_EQ(f.Scene->Elements[2].ID, "a");
  for (const auto& e : f.Scene->Elements) EXPECT_TRUE(e.Visible);
}

}  // namespace
}  // namespace quillnest::glassinteract::display
