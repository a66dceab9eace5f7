#include "pkg/actor/aimanager/store/rules.h"

#include <ctime>

#include <gtest/gtest.h>

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {
namespace {

using domain::ProviderDisableWindow;

// Unix seconds of a local wall-clock time in March 2026 (the 9th is a
// Monday).
std::int64_t Local(int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

TEST(DisableWindows, DeadlineIsTheEndOfTheRunHoldingNow) {
  const std::vector<ProviderDisableWindow> night = {{.Start = "22:00", .End = "06:00"}};
  const std::vector<ProviderDisableWindow> weekdays_only = {
      {.Start = "22:00", .End = "06:00", .Days = {1, 2, 3, 4, 5}}};
  const std::vector<ProviderDisableWindow> merged = {{.Start = "09:00", .End = "10:00"},
                                                     {.Start = "10:00", .End = "11:30"}};
  const std::vector<ProviderDisableWindow> all_day = {{.Start = "00:00", .End = "00:00"}};
  struct Case {
    const char* name;
    const std::vector<ProviderDisableWindow>* windows;
    std::int64_t now;
    std::int64_t want;
  };
  const Case cases[] = {
      {"before midnight: tomorrow's end", &night, Local(10, 23, 30), Local(11, 6, 0)},
      {"after midnight: today's end", &night, Local(10, 5, 0), Local(10, 6, 0)},
      {"at the end: free", &night, Local(10, 6, 0), 0},
      {"outside", &night, Local(10, 12, 0), 0},
      // Saturday 01:00 is governed by Saturday, which is not listed.
      {"morning piece on a day not listed", &weekdays_only, Local(14, 1, 0), 0},
      // The piece after midnight falls on Saturday, which is not listed.
      {"Friday night stops at midnight", &weekdays_only, Local(13, 23, 0), Local(14, 0, 0)},
      {"Monday morning piece", &weekdays_only, Local(9, 5, 0), Local(9, 6, 0)},
      {"adjacent windows merge", &merged, Local(10, 9, 30), Local(10, 11, 30)},
      {"every minute of every day", &all_day, Local(10, 15, 0), Local(11, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderDisableDeadline(*c.windows, c.now), c.want) << c.name;
  EXPECT_EQ(ProviderDisableDeadline({}, Local(10, 23, 30)), 0);
}

TEST(DisableWindows, OnlyExactClockTextsParse) {
  const std::pair<const char*, int> cases[] = {{"00:00", 0},  {"23:59", 1439}, {"9:00", -1},
                                               {"24:00", -1}, {"12:60", -1},   {" 9:00", -1}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDisableWindow(text), want) << text;
  EXPECT_EQ(
      ValidateDisableWindows({{.Start = "08:00", .End = "09:00"}, {.Start = "8:00", .End = "09:00"}}).error().Text(),
      "disableWindows[1] must use HH:MM values");
}

TEST(Modality, InferredFromTheName) {
  const std::pair<const char*, const char*> cases[] = {{"Seedream-3.0", "image"}, {"wan2.1-t2v", "video"},
                                                       {"gpt-4o:latest", "chat"}, {"kling-image", "image"},
                                                       {"veo-image", "image"},    {"veo-3", "video"}};
  for (const auto& [name, want] : cases) EXPECT_EQ(InferModality(name, ""), want) << name;
  EXPECT_EQ(InferModality("dall-e-3", "chat"), "chat");
}

}  // namespace
}  // namespace quillnest::aimanager
