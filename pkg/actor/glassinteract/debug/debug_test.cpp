/*
 * Checks the counters, the capped timeline and the frame descriptions through Record, Take and
 * RenderDetail. Times are fixed, so stamps can be compared as exact text.
 */
#include "pkg/actor/glassinteract/debug/debug.h"

#include <string>

#include <gtest/gtest.h>

namespace quillnest::glassinteract::debug {
namespace {

using zarvo::base::Time;

TEST(DebugTest, TheTimelineKeepsTheNewest32AndTheCountersKeepCounting) {
  Debug d;
  // Forty records exceed the cap by eight, so r0 to r7 drop out and r8 leads, while the counter
  // still reaches 40. The last stamp is 39 seconds after 22:13:20.
  for (int i = 0; i < 40; ++i) d.Record(kRender, "r" + std::to_string(i), Time::Unix(1'700'000'000 + i));
  const Snapshot s = d.Take();
  EXPECT_EQ(s.Stats.Renders, 40);
  ASSERT_EQ(s.Timeline.size(), 32u);
  EXPECT_EQ(s.Timeline.front().Detail, "r8");
  EXPECT_EQ(s.Timeline.back().Detail, "r39");
  EXPECT_EQ(s.Timeline.back().Timestamp, "2023-11-14T22:13:59Z");
}

TEST(DebugTest, EachKindCountsInItsOwnCounterAndInboxKindsInNone) {
  Debug d;
  // With 999 milliseconds, rounding would give 22:13:21, so the expected 22:13:20 proves
  // truncation.
  const Time at = Time::Unix(1'700'000'000, 999'000'000);
  // The repeated transcript shows counts add up; the last kind has no counter yet makes the eighth
  // entry.
  for (std::string_view k : {kUtterance, kTranscript, kTranscript, kRender, kSpeak, kSpeakDeduped, kError,
                             std::string_view("event_enqueued")}) {
    d.Record(k, "", at);
  }
  const Snapshot s = d.Take();
  EXPECT_EQ(s.Stats.Utterances, 1);
  EXPECT_EQ(s.Stats.Transcripts, 2);
  EXPECT_EQ(s.Stats.Renders, 1);
  EXPECT_EQ(s.Stats.Speaks, 1);
  EXPECT_EQ(s.Stats.SpeakDeduped, 1);
  EXPECT_EQ(s.Stats.Errors, 1);
  ASSERT_EQ(s.Timeline.size(), 8u);
  EXPECT_EQ(s.Timeline.back().Kind, "event_enqueued");
  EXPECT_EQ(s.Timeline.back().Timestamp, "2023-11-14T22:13:20Z");  // whole seconds
}

TEST(DebugTest, TheFrameDescriptionNamesWhatTheFrameHolds) {
  domain::GlassScene scene;
  scene.Tick = 3;
  scene.Elements.resize(2);
  domain::GlassRenderFrame scene_only;
  scene_only.Scene = scene;
  // Meta has no part in the description, so a frame holding only Meta gives an empty string.
  domain::GlassRenderFrame meta_only;
  meta_only.Meta = "m";
  domain::GlassRenderFrame three;
  three.Text = "你好";
  three.ImageURL = "data:x";
  three.Layout = "card";
  three.Meta = "m";
  const struct {
    domain::GlassRenderFrame frame;
    std::string want;
  } cases[] = {
      {{}, ""},
      {scene_only, "scene tick=3 elements=2"},
      {meta_only, ""},
      {three, "text=你好 image=yes layout=card"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderDetail(c.frame), c.want);
}

}  // namespace
}  // namespace quillnest::glassinteract::debug
