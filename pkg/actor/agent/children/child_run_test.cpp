// A child's first step, work items, reports and summary prompt.
#include "pkg/actor/agent/children/child_run.h"

#include <gtest/gtest.h>

namespace quillnest::agent::children {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the opening step, the work item targets, the counters and throttling of ChildWork, the
// cut of long summaries and the summary prompt. Times are passed in as fixed values, so the
// throttling test steps to exact milliseconds without sleeping. ChildWork keeps state from call to
// call, so the order of the calls within its tests is part of what they check.
TEST(ChildInitStepTest, OneClosedUserStepWithTheTask) {
  const domain::Step s = ChildInitStep("find main", "look in src", zarvo::base::Time::Unix(1700000000, 5));
  EXPECT_EQ(s.ID, "child-init-0");
  EXPECT_EQ(s.Role, "user");
  EXPECT_EQ(s.Type, "text");
  ASSERT_EQ(s.Content.size(), 1u);
  EXPECT_EQ(s.Content[0].Type, "text");
  EXPECT_EQ(s.Content[0].Text, "[Task: find main]\nlook in src");
  EXPECT_TRUE(s.Closed);
  EXPECT_EQ(s.Timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(s.Seq, 1);
  EXPECT_EQ(s.Meta, "user");
}

TEST(WorkItemTargetTest, TheFirstKeyWithTextElseTheCallName) {
  struct Case {
    std::string callable, input, want;
  };
  // In the "src" row "path" wins although "Pattern" comes first in the JSON. In the "ls" row "cmd"
  // is a number and is passed over for "Cmd". "[1]" is valid JSON but no object, so the call name
  // is used, as for "not json".
  for (const Case& c : std::vector<Case>{
           {"project.read", R"({"Path":"a.go"})", "a.go"},
           {"project.grep", R"({"path":"","pattern":"main"})", "main"},
           {"project.grep", R"({"Pattern":"x","path":"src"})", "src"},
           {"shell.run", R"({"cmd":7,"Cmd":"ls"})", "ls"},
           {"project.list", R"({"other":"x"})", "list"},
           {"project.list", "not json", "list"},
           {"project.list", "[1]", "list"},
           {"plain", "{}", "plain"},
           {"ends.", "{}", "ends."},
       }) {
    EXPECT_EQ(WorkItemTarget(c.callable, c.input), c.want) << c.callable << " " << c.input;
  }
}

TEST(ChildWorkTest, CountsAndPhaseFollowTheToolCalls) {
  ChildWork w;
  w.ToolExecuted("project.grep", R"({"pattern":"main"})");
  EXPECT_EQ(w.Phase(), kPhaseSearching);
  w.ToolExecuted("project.read", R"({"Path":"a.go"})");
  EXPECT_EQ(w.Phase(), kPhaseReading);
  w.ToolExecuted("project.write", R"({"Path":"b.go"})");
  EXPECT_EQ(w.Phase(), kPhaseReading);  // a read happened
  const domain::ForkResult r = w.Counters();
  EXPECT_EQ(r.SearchCount, 1);
  EXPECT_EQ(r.ReadCount, 1);
  // The first report is due at any time, so the 100 has no bearing on the result.
  std::optional<domain::ForkChildProgress> p = w.TakeDueReport(zarvo::base::Time::Unix(100), "s1");
  ASSERT_TRUE(p);
  // One item after three calls: each call replaces the one before, and the write came last.
  ASSERT_EQ(p->ActiveWork.size(), 1u);
  EXPECT_EQ(p->ActiveWork[0].Type, "write");
  EXPECT_EQ(p->ActiveWork[0].Target, "b.go");
  EXPECT_EQ(p->StepID, "s1");
  // TakeDueReport does not fill in tokens; they are read through Counters.
  EXPECT_EQ(p->InputTokens, 0);
}

TEST(ChildWorkTest, ReportsAreThrottled) {
  ChildWork w;
  const zarvo::base::Time t0 = zarvo::base::Time::Unix(1000);
  // The first occasion always reports.
  ASSERT_TRUE(w.TakeDueReport(t0, "s"));
  EXPECT_FALSE(w.TakeHeldChange(t0)) << "nothing changed";
  // A change 100 ms later waits for the 200 ms mark; one caller takes on
  // sending it then, until it gives that up or a report is taken.
  w.SetSummaryText("a");
  // The refused report leaves the change marked, which is why the next line finds one to hold.
  EXPECT_FALSE(w.TakeDueReport(t0.Add(milliseconds(100)), "s"));
  EXPECT_EQ(w.TakeHeldChange(t0.Add(milliseconds(100))), std::optional<std::chrono::nanoseconds>(milliseconds(100)));
  // The change is still unsent, but the call above has claimed it, so a second caller gets
  // nothing.
  EXPECT_FALSE(w.TakeHeldChange(t0.Add(milliseconds(150))));
  w.DropHeldChange();
  EXPECT_EQ(w.TakeHeldChange(t0.Add(milliseconds(150))), std::optional<std::chrono::nanoseconds>(milliseconds(50)));
  // One millisecond short of the interval; the claim taken above does not make the report due
  // earlier.
  EXPECT_FALSE(w.TakeDueReport(t0.Add(milliseconds(199)), "s"));
  ASSERT_TRUE(w.TakeDueReport(t0.Add(milliseconds(200)), "s"));
  EXPECT_FALSE(w.TakeHeldChange(t0.Add(milliseconds(200)))) << "the report took the change";
  // Without a change, only 15 s after the last report.
  const zarvo::base::Time t1 = t0.Add(milliseconds(200));
  // Counted from t1, as the report taken at 200 ms restarted the interval.
  EXPECT_FALSE(w.TakeDueReport(t1.Add(seconds(14)), "s"));
  EXPECT_TRUE(w.TakeDueReport(t1.Add(seconds(15)), "s"));
}

TEST(ChildWorkTest, UsageAddsUpAndNegativeCacheCountsAreIgnored) {
  ChildWork w;
  domain::UsageData u;
  u.InputTokens = 10;
  u.OutputTokens = 4;
  u.CacheCreationInputTokens = -3;
  u.CacheReadInputTokens = 2;
  w.AddUsage(u);
  // Added twice to show that the totals build up: 10 + 10 input tokens, 2 + 2 cache reads, and the
  // -3 skipped both times.
  w.AddUsage(u);
  const domain::ForkResult r = w.Counters();
  EXPECT_EQ(r.InputTokens, 20);
  EXPECT_EQ(r.OutputTokens, 8);
  EXPECT_EQ(r.CacheCreationInputTokens, 0);
  EXPECT_EQ(r.CacheReadInputTokens, 4);
}

TEST(ProgressSummaryTextTest, ALongSummaryKeepsItsTailFromACharacterStart) {
  EXPECT_EQ(ProgressSummaryText("short"), "short");
  // Exactly at the limit, the text comes back whole and without the mark.
  const std::string exact(kProgressSummaryLimit, 'x');
  EXPECT_EQ(ProgressSummaryText(exact), exact);
  // 5000 bytes whose tail starts inside a two-byte character.
  std::string text(5000 - 4096 - 1, 'a');
  text += "\xC3\xA9";  // é: its second byte is the first of the last 4096
  text += std::string(4095, 'b');
  // 903 + 2 + 4095 bytes. The last 4096 begin at offset 904, the second byte of the é, which is
  // then dropped.
  ASSERT_EQ(text.size(), 5000u);
  const std::string cut = ProgressSummaryText(text);
  EXPECT_EQ(cut, std::string(kCutMark) + std::string(4095, 'b'));
}

TEST(ExploreSummaryPromptTest, MarkersAndTheTaskPart) {
  const std::string tmpl = "Summarize.\n\nOriginal task:\n{{TASK}}\n\nFindings:\n{{FINDINGS}}\n\nSummary:\n";
  EXPECT_EQ(ExploreSummaryPrompt(tmpl, std::string("t"), "f"),
            "Summarize.\n\nOriginal task:\nt\n\nFindings:\nf\n\nSummary:\n");
  // The cut part includes its two leading newlines, so only the one blank line before "Findings:"
  // remains.
  EXPECT_EQ(ExploreSummaryPrompt(tmpl, std::nullopt, "f"), "Summarize.\n\nFindings:\nf\n\nSummary:\n");
  // The findings go into a task that names their marker too.
  EXPECT_EQ(ExploreSummaryPrompt(tmpl, std::string("see {{FINDINGS}}"), "f"),
            "Summarize.\n\nOriginal task:\nsee f\n\nFindings:\nf\n\nSummary:\n");
}

TEST(SummaryTaskTest, OnlyTheFirstUserStepIsRead) {
  domain::Step user;
  user.Role = "user";
  domain::ContentBlock empty;
  empty.Type = "text";
  domain::ContentBlock text = empty;
  text.Text = "[Task: t]\np";
  // The empty block comes first, to show that it is skipped within the step.
  user.Content = {empty, text};
  domain::Step later = user;
  later.Content = {text};
  domain::Step bare;
  bare.Role = "user";
  EXPECT_EQ(SummaryTask(std::vector<domain::Step>{user}), "[Task: t]\np");
  // The bare step has no content but is the first user step, so the text in the later one is not
  // reached.
  EXPECT_EQ(SummaryTask(std::vector<domain::Step>{bare, later}), std::nullopt);
  EXPECT_EQ(SummaryTask(std::vector<domain::Step>{}), std::nullopt);
}

}  // namespace
}  // namespace quillnest::agent::children
