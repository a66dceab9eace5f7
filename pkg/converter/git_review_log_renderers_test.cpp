/*
 * Pins down the exact text of the status, diff, review and log renderings, including blank lines
 * and final newlines. The row labels are tested by calling GitFileLabel directly; the renderings
 * go through tables of a case name, a JSON reply and the expected text. Project and workspace
 * replies share tables, since both are expected in the same layout. The last test hands a plain
 * string to the converters and compares the error each returns.
 */
#include "pkg/converter/git_review_log_renderers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/converter/converter.h"
#include "pkg/converter/renderers.h"
#include "pkg/converter/testing/replies.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"

namespace quillnest::converter {
namespace {

namespace zs = zarvo::schema;
using testing::ExpectRendered;
using testing::Reply;
using ProjectStatus = domain::ProjectGitStatusResp;
using WorkspaceStatus = domain::WorkspaceGitStatusResp;
using Summary = domain::ProjectReviewChangesetSummaryResp;
using FileContent = domain::ProjectReviewFileContentResp;
using Logs = domain::WorkspaceLogsQueryResp;

// Covers the code words with both sides set, one side blank and both blank. "A" with "?" shows
// that one question mark is enough for untracked, and "X" that an unknown code is printed as it
// came. A space and an empty string count alike as blank.
TEST(GitRenderersTest, Labels) {
  struct Label {
    std::string staging, worktree, want;
  };
  const std::vector<Label> labels = {
      {"M", "M", "modified, staged; modified, unstaged"},
      {"?", "?", "untracked"},
      {"A", "?", "untracked"},
      {" ", " ", "modified"},
      {"", "", "modified"},
      {"X", " ", "X, staged"},
      {" ", "D", "deleted, unstaged"},
      {"R", "T", "renamed, staged; type-changed, unstaged"},
      {"C", "U", "copied, staged; unmerged, unstaged"},
      {"!", "!", "ignored, staged; ignored, unstaged"},
  };
  // Streams the two codes into the failure message, as the labels have no case names to tell them
  // apart.
  for (const Label& l : labels) EXPECT_EQ(GitFileLabel(l.staging, l.worktree), l.want) << l.staging << l.worktree;
}

// The first reply names a branch and a file but leaves out IsGit, so neither may appear. In the
// sorted case b.txt is sent first and must come out second, and the extra fields, such as
// MainBranch and Log, must leave no trace. The workspace diff ends in an empty line, which shows
// up as a final newline.
TEST(GitRenderersTest, StatusAndDiff) {
  ExpectRendered({
      {"not a repository", Reply<ProjectStatus>(R"({"Branch":"main","Files":[{"Path":"a","Staging":"M"}]})"),
       "(not a git repository)"},
      {"clean on main", Reply<ProjectStatus>(R"({"Branch":"main","Files":[],"IsGit":true})"),
       "On branch main\n\n(no uncommitted changes)\n"},
      {"clean without branch", Reply<WorkspaceStatus>(R"({"Branch":"","Files":[],"IsGit":true})"),
       "\n(no uncommitted changes)\n"},
      {"rows sorted by path",
       Reply<ProjectStatus>(R"({"Branch":"dev","IsGit":true,"MainBranch":"main","Status":"x","Log":"y","UserName":"u",
          "Files":[{"Path":"b.txt","Staging":"M","Worktree":" "},{"Path":"a.txt","Staging":" ","Worktree":"M"}]})"),
       "On branch dev\n\n M a.txt  (modified, unstaged)\nM  b.txt  (modified, staged)\n\n(2 files changed)\n"},
      {"workspace rows", Reply<WorkspaceStatus>(R"({"Branch":"main","IsGit":true,"IsClean":false,
          "Files":[{"Path":"new.go","Staging":"?","Worktree":"?"}]})"),
       "On branch main\n\n?? new.go  (untracked)\n\n(1 files changed)\n"},
      {"project diff empty", Reply<domain::ProjectGitDiffResp>(R"({"Diff":[]})"), "(no changes)"},
      {"workspace diff empty", Reply<domain::WorkspaceGitDiffResp>("{}"), "(no changes)"},
      {"diff lines joined",
       Reply<domain::ProjectGitDiffResp>(R"({"Diff":["--- a/x","+++ b/x","@@ -1 +1 @@","-a","+b"]})"),
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b"},
      {"workspace diff lines", Reply<domain::WorkspaceGitDiffResp>(R"({"Diff":["+x",""]})"), "+x\n"},
  });
}

TEST(ReviewRenderersTest, ChangesetSummary) {
  // The sections after the heading for a review with no commits, files or statistics and a skipped
  // test. Each part starts with the newline that separates it from the text before, so it can be
  // appended straight after the branch or working-tree line.
  const std::string empty_parts =
      "\n## Commits\n(none)\n"
      "\n## Tracked Files Changed\n(none)\n"
      "\n## Untracked Files\n(none)\n"
      "\n## Stats\n  Tracked changed: 0, Untracked: 0\n  +0 / -0 lines (0 total diff lines)\n"
      "\n## Test Result\n  (skipped \u2014 no test command)\n";
  // The "ready" case sends an error that must stay hidden, and "failed" shows it. In "everything",
  // "renamed" is padded from 7 to 12 code points, while "überschrieben!" has 14 and is followed by
  // just the separating space. The blob is both binary and not text, so it has two marks. The test
  // output loses its outer white space, but its second line keeps two spaces of its own after the
  // two added ones. The full hash, author and preview are sent and must not be printed.
  ExpectRendered({
      {"ready hides the error",
       Reply<Summary>(R"({"AgentActorID":"ag1","Status":"ready","ErrorMsg":"old","Branch":"b","Head":"h",
          "Baseline":"base","TestResult":{"Skipped":true}})"),
       "Review Changeset for Agent ag1\nBranch: b  Head: h  Baseline: base\n" + empty_parts},
      {"failed shows both", Reply<Summary>(R"({"AgentActorID":"ag1","Status":"failed","ErrorMsg":"boom","IsDirty":true,
          "TestResult":{"Skipped":true}})"),
       "Review Changeset for Agent ag1\nStatus: failed\nError: boom\nBranch:   Head:   Baseline: \n"
       "Working tree: DIRTY (uncommitted changes present)\n" +
           empty_parts},
      {"everything",
       Reply<Summary>(R"({"AgentActorID":"ag2","Status":"preparing","Branch":"b","Head":"h","Baseline":"base",
          "WorktreeID":"w","GeneratedAt":"t",
          "Commits":[{"Hash":"abcdef","Short":"abc","Message":"Fix it","Author":"x","When":"y"}],
          "Files":[{"Path":"new.txt","Status":"renamed","OldPath":"old.txt","DiffLines":4},
                   {"Path":"img.png","Status":"modified","IsBinary":true,"IsGenerated":true},
                   {"Path":"f","Status":"überschrieben!","DiffLines":1}],
          "UntrackedFiles":[{"Path":"notes.md","Size":12,"IsText":true,"Preview":"p"},
                            {"Path":"blob","Size":9,"IsBinary":true}],
          "Stats":{"TrackedChanged":3,"Untracked":2,"AddedLines":10,"DeletedLines":4,"TotalDiffLines":14},
          "TestResult":{"Command":"make test","ExitCode":2,"Output":"\n  line one\n  line two  \n\n",
                        "Duration":"1.5s","Success":false,"ErrorMsg":"e"}})"),
       "Review Changeset for Agent ag2\nStatus: preparing\nBranch: b  Head: h  Baseline: base\n"
       "\n## Commits\n  abc Fix it\n"
       "\n## Tracked Files Changed\n"
       "  renamed      new.txt (was old.txt) (4 diff lines)\n"
       "  modified     img.png [binary] [generated] (0 diff lines)\n"
       "  überschrieben! f (1 diff lines)\n"
       "\n## Untracked Files\n  notes.md (12 bytes)\n  blob [binary] [not displayable] (9 bytes)\n"
       "\n## Stats\n  Tracked changed: 3, Untracked: 2\n  +10 / -4 lines (14 total diff lines)\n"
       "\n## Test Result\n  FAIL \u2014 make test (exit 2, 1.5s)\n  --- output (tail) ---\n"
       "  line one\n    line two\n"},
      {"passing test without output",
       Reply<Summary>(R"({"AgentActorID":"a","TestResult":{"Command":"go test","Duration":"2s","Success":true}})"),
       "Review Changeset for Agent a\nBranch:   Head:   Baseline: \n"
       "\n## Commits\n(none)\n\n## Tracked Files Changed\n(none)\n\n## Untracked Files\n(none)\n"
       "\n## Stats\n  Tracked changed: 0, Untracked: 0\n  +0 / -0 lines (0 total diff lines)\n"
       "\n## Test Result\n  PASS \u2014 go test (exit 0, 2s)\n"},
  });
}

// The last line is worked out from start and count: 11 + 20 - 1 = 30. With no lines from 1 it is
// 0, so the range reads "1-0". The second reply has no content, and its text ends right after the
// blank line.
TEST(ReviewRenderersTest, FileContent) {
  ExpectRendered({
      {"range",
       Reply<FileContent>(R"({"FilePath":"a.go","Status":"modified","Content":"x\ny","StartLine":11,"NumLines":20,
          "TotalLines":300})"),
       "File: a.go (modified) \u2014 lines 11-30 of 300\n\nx\ny"},
      {"marks and truncation",
       Reply<FileContent>(R"({"FilePath":"b","Status":"added","IsBinary":true,"IsGenerated":true,"StartLine":1,
          "NumLines":0,"TotalLines":0,"Truncated":true})"),
       "File: b (added) [binary] [generated] \u2014 lines 1-0 of 0 (truncated)\n\n"},
  });
}

// The long timestamp is cut to its first 19 bytes, dropping the fraction and the offset without
// converting the time; "short" stays whole. A missing level becomes INFO, and CallerLine is sent
// but not printed. The plain count has no final newline, while the truncation line has one.
TEST(LogRenderersTest, Query) {
  ExpectRendered({
      {"none", Reply<Logs>(R"({"Items":[]})"), "(no log entries)"},
      {"entries",
       Reply<Logs>(R"({"Items":[{"Timestamp":"2026-12-27T08:14:27.123456789+01:00","Level":"warn","Caller":"a.go:1",
          "Message":"slow"},{"Timestamp":"short","Level":"","Caller":"b","Message":"m","CallerLine":3}]})"),
       "[2026-12-27T08:14:27] WARN a.go:1: slow\n[short] INFO b: m\n(2 entries)"},
      {"truncated",
       Reply<Logs>(R"({"Items":[{"Timestamp":"t","Level":"error","Caller":"c","Message":"m"}],"Truncated":true,
          "NextBefore":"2026-12-27T08:00:00Z"})"),
       "[t] ERROR c: m\n[truncated: 1 entries shown, more available. Use Before=\"2026-12-27T08:00:00Z\" to "
       "continue]\n"},
  });
}

TEST(GitRenderersTest, WrongTypeIsAnError) {
  // One string serves all the converters, as none of them takes one. Building a std::string rather
  // than passing the literal fixes the type the errors name.
  const zs::Any other(std::string("text"));
  // Holds a finished result, so the converters run while the table is built and the loop below
  // just compares.
  struct Want {
    zarvo::base::Result<std::string> got;
    std::string error;
  };
  const std::vector<Want> wants = {
      {ProjectGitStatusConverter(other), "projectGitStatusConverter: expected ProjectGitStatusResp, got string"},
      {ProjectGitDiffConverter(other), "projectGitDiffConverter: expected ProjectGitDiffResp, got string"},
      {WorkspaceGitStatusConverter(other), "workspaceGitStatusConverter: expected WorkspaceGitStatusResp, got string"},
      {WorkspaceGitDiffConverter(other), "workspaceGitDiffConverter: expected WorkspaceGitDiffResp, got string"},
      {ReviewChangesetSummaryConverter(other),
       "reviewChangesetSummaryConverter: expected ProjectReviewChangesetSummaryResp, got string"},
      {ReviewFileContentConverter(other),
       "reviewFileContentConverter: expected ProjectReviewFileContentResp, got string"},
      {LogsQueryConverter(other), "logsQueryConverter: expected WorkspaceLogsQueryResp, got string"},
  };
  for (const Want& w : wants) {
    // Ends the test at the first converter that succeeded, since there would be no error to read
    // on the next line.
    ASSERT_FALSE(w.got);
    EXPECT_EQ(w.got.error().Text(), w.error);
  }
}

}  // namespace
}  // namespace quillnest::converter
