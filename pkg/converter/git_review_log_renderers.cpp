// The version-control, review and log reply renderers.
#include "pkg/converter/git_review_log_renderers.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_review.h"
#include "pkg/domain/gen/workspace_part2.h"
#include "pkg/domain/gen/workspace_part3.h"
#include "zarvo/base/text.h"

namespace quillnest::converter {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Width in code points, not bytes: "modified" has 8 and gets 4 spaces after it.
constexpr std::size_t kStatusColumnRunes = 12;
// Long enough for "2026-12-27T08:14:27"; fractions of a second and the zone offset fall off.
constexpr std::size_t kTimestampBytes = 19;

// Gives the converters here one wording for a wrong type; `want` is the bare reply name, while the
// type found is whatever name the value reports.
zb::Error TypeMismatch(std::string_view converter, std::string_view want, const zs::Any& value) {
  return zb::Errorf("{}: expected {}, got {}", converter, want, value.TypeName());
}

// An empty result means there is no change on that side, and GitFileLabel relies on this. An
// unknown code comes back as it is, so "X" gives "X"; that view points into the argument and must
// not outlive it.
std::string_view CodeWord(std::string_view code) {
  if (code == "M") return "modified";
  if (code == "A") return "added";
  if (code == "D") return "deleted";
  if (code == "R") return "renamed";
  if (code == "C") return "copied";
  if (code == "U") return "unmerged";
  if (code == "T") return "type-changed";
  if (code == "?") return "untracked";
  if (code == "!") return "ignored";
  if (code == " " || code.empty()) return {};
  return code;
}

// Newlines go between lines, not after the last, so {"+x", ""} gives "+x\n". Just an empty list
// counts as no changes; a list with one empty line gives an empty text.
std::string Diff(const std::vector<std::string>& lines) {
  if (lines.empty()) return "(no changes)";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

// A template because the project and workspace replies have their own file types with the same
// three members. The order must match GitFileRow's fields: all three are strings, so a swap would
// still compile. The rows are copies, which lets them be sorted without touching the reply.
template <class File>
std::vector<GitFileRow> Rows(const std::vector<File>& files) {
  std::vector<GitFileRow> rows;
  rows.reserve(files.size());
  for (const File& f : files) rows.push_back({f.Staging, f.Worktree, f.Path});
  return rows;
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a two-byte letter
// counts once. The text is not checked for being valid UTF-8.
std::size_t RuneCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Left-aligned in `width` code points; a longer text is not cut.
std::string PadRunes(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = RuneCount(s);
  // The test must come before the subtraction: both numbers are unsigned, and a 14-code-point
  // status in a width of 12 would wrap to a huge count of spaces.
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Changes ASCII letters alone, so the result does not depend on the locale and the bytes of
// multi-byte characters stay intact.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string GitFileLabel(std::string_view staging, std::string_view worktree) {
  // Checked before either code is put into words, so "A" with "?" is untracked and the staged half
  // is dropped.
  if (staging == "?" || worktree == "?") return "untracked";
  std::string out;
  if (const std::string_view w = CodeWord(staging); !w.empty()) out = fmt::format("{}, staged", w);
  if (const std::string_view w = CodeWord(worktree); !w.empty()) {
    // The separator is written just when a staged part came first: " " with "D" gives "deleted,
    // unstaged" with nothing in front.
    if (!out.empty()) out += "; ";
    out += fmt::format("{}, unstaged", w);
  }
  return out.empty() ? std::string("modified") : out;
}

// Takes the rows by value because it sorts them in place. A false `is_git` wins over a branch or
// rows that were sent along.
std::string FormatGitStatus(std::string_view branch, std::vector<GitFileRow> rows, bool is_git) {
  if (!is_git) return "(not a git repository)";
  std::string out;
  if (!branch.empty()) out += fmt::format("On branch {}\n", branch);
  // The blank line before the message stays even without a branch, so that text starts with a
  // newline.
  if (rows.empty()) return out + "\n(no uncommitted changes)\n";
  // Paths compare by byte value. The sort is not stable, so rows with equal paths may come out in
  // either order.
  std::sort(rows.begin(), rows.end(), [](const GitFileRow& a, const GitFileRow& b) { return a.path < b.path; });
  out += "\n";
  for (const GitFileRow& r : rows) {
    // Both codes are printed raw and side by side, as in " M a.txt  (modified, unstaged)". Nothing
    // pads them, so an unchanged side has to arrive as a space for the paths to line up.
    out += fmt::format("{}{} {}  ({})\n", r.staging, r.worktree, r.path, GitFileLabel(r.staging, r.worktree));
  }
  out += fmt::format("\n({} files changed)\n", rows.size());
  return out;
}

// Get yields null when the value holds another type, which becomes an error rather than an empty
// status. The other converters below open the same way.
zb::Result<std::string> ProjectGitStatusConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::ProjectGitStatusResp>();
  if (resp == nullptr) return zb::Fail(TypeMismatch("projectGitStatusConverter", "ProjectGitStatusResp", value));
  return FormatGitStatus(resp->Branch, Rows(resp->Files), resp->IsGit);
}

zb::Result<std::string> ProjectGitDiffConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::ProjectGitDiffResp>();
  if (resp == nullptr) return zb::Fail(TypeMismatch("projectGitDiffConverter", "ProjectGitDiffResp", value));
  return Diff(resp->Diff);
}

zb::Result<std::string> WorkspaceGitStatusConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::WorkspaceGitStatusResp>();
  if (resp == nullptr) return zb::Fail(TypeMismatch("workspaceGitStatusConverter", "WorkspaceGitStatusResp", value));
  return FormatGitStatus(resp->Branch, Rows(resp->Files), resp->IsGit);
}

zb::Result<std::string> WorkspaceGitDiffConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::WorkspaceGitDiffResp>();
  if (resp == nullptr) return zb::Fail(TypeMismatch("workspaceGitDiffConverter", "WorkspaceGitDiffResp", value));
  return Diff(resp->Diff);
}

// The section headings are written in a fixed order even when a section has no entries, so a
// reader can count on them. The numbers under Stats are the reply's own and are not recounted from
// the lists.
zb::Result<std::string> ReviewChangesetSummaryConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::ProjectReviewChangesetSummaryResp>();
  if (resp == nullptr) {
    return zb::Fail(TypeMismatch("reviewChangesetSummaryConverter", "ProjectReviewChangesetSummaryResp", value));
  }
  std::string out = fmt::format("Review Changeset for Agent {}\n", resp->AgentActorID);
  // The error is nested under the status, so a message left in a "ready" reply, or one without a
  // status, is not shown.
  if (!resp->Status.empty() && resp->Status != "ready") {
    out += fmt::format("Status: {}\n", resp->Status);
    if (!resp->ErrorMsg.empty()) out += fmt::format("Error: {}\n", resp->ErrorMsg);
  }
  out += fmt::format("Branch: {}  Head: {}  Baseline: {}\n", resp->Branch, resp->Head, resp->Baseline);
  if (resp->IsDirty) out += "Working tree: DIRTY (uncommitted changes present)\n";

  out += "\n## Commits\n";
  if (resp->Commits.empty()) out += "(none)\n";
  for (const auto& c : resp->Commits) out += fmt::format("  {} {}\n", c.Short, c.Message);

  out += "\n## Tracked Files Changed\n";
  if (resp->Files.empty()) out += "(none)\n";
  for (const auto& f : resp->Files) {
    // Stays empty unless there is an old path; with one, the row reads "new.txt (was old.txt)".
    const std::string renamed = f.OldPath.empty() ? std::string() : fmt::format(" (was {})", f.OldPath);
    std::string marks;
    if (f.IsBinary) marks += " [binary]";
    if (f.IsGenerated) marks += " [generated]";
    out += fmt::format("  {} {}{}{} ({} diff lines)\n", PadRunes(f.Status, kStatusColumnRunes), f.Path, renamed, marks,
                       f.DiffLines);
  }

  out += "\n## Untracked Files\n";
  if (resp->UntrackedFiles.empty()) out += "(none)\n";
  for (const auto& f : resp->UntrackedFiles) {
    std::string marks;
    if (f.IsBinary) marks += " [binary]";
    // Tested apart from IsBinary, so a binary file that is not text carries both marks.
    if (!f.IsText) marks += " [not displayable]";
    out += fmt::format("  {}{} ({} bytes)\n", f.Path, marks, f.Size);
  }

  const auto& s = resp->Stats;
  out += "\n## Stats\n";
  out += fmt::format("  Tracked changed: {}, Untracked: {}\n", s.TrackedChanged, s.Untracked);
  out += fmt::format("  +{} / -{} lines ({} total diff lines)\n", s.AddedLines, s.DeletedLines, s.TotalDiffLines);

  const auto& t = resp->TestResult;
  out += "\n## Test Result\n";
  // When the test was skipped, its command, exit code and output are ignored even if filled in.
  if (t.Skipped) {
    out += "  (skipped \u2014 no test command)\n";
  } else {
    out +=
        fmt::format("  {} \u2014 {} (exit {}, {})\n", t.Success ? "PASS" : "FAIL", t.Command, t.ExitCode, t.Duration);
    if (!t.Output.empty()) {
      out += "  --- output (tail) ---\n";
      // Trims the whole output, not each line: the first line loses its indentation while later
      // ones keep theirs. Output of nothing but white space still writes one line of two spaces.
      std::string_view rest = zb::TrimSpace(t.Output);
      while (true) {
        const std::size_t nl = rest.find('\n');
        // With no newline left, substr takes the whole rest, so the last line is written before
        // the loop ends.
        out += fmt::format("  {}\n", rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  return out;
}

zb::Result<std::string> ReviewFileContentConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::ProjectReviewFileContentResp>();
  if (resp == nullptr) {
    return zb::Fail(TypeMismatch("reviewFileContentConverter", "ProjectReviewFileContentResp", value));
  }
  std::string out = fmt::format("File: {} ({})", resp->FilePath, resp->Status);
  if (resp->IsBinary) out += " [binary]";
  if (resp->IsGenerated) out += " [generated]";
  // The last line in the replies' own 32-bit arithmetic.
  const auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(resp->StartLine) +
                                              static_cast<std::uint32_t>(resp->NumLines) - 1u);
  out += fmt::format(" \u2014 lines {}-{} of {}", resp->StartLine, last, resp->TotalLines);
  if (resp->Truncated) out += " (truncated)";
  out += "\n\n";
  out += resp->Content;
  return out;
}

zb::Result<std::string> LogsQueryConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::WorkspaceLogsQueryResp>();
  if (resp == nullptr) return zb::Fail(TypeMismatch("logsQueryConverter", "WorkspaceLogsQueryResp", value));
  // Comes before the truncation check, so an empty reply never offers a place to go on from.
  if (resp->Items.empty()) return std::string("(no log entries)");
  std::string out;
  for (const auto& e : resp->Items) {
    // substr stops at the end of a shorter text, so "short" is kept whole.
    const std::string_view ts = std::string_view(e.Timestamp).substr(0, kTimestampBytes);
    const std::string level = e.Level.empty() ? std::string("INFO") : Upper(e.Level);
    out += fmt::format("[{}] {} {}: {}\n", ts, level, e.Caller, e.Message);
  }
  // This line takes the place of the entry count and ends with a newline, which the count does
  // not. NextBefore is printed for the caller to pass back as Before.
  if (resp->Truncated) {
    out += fmt::format("[truncated: {} entries shown, more available. Use Before=\"{}\" to continue]\n",
                       resp->Items.size(), resp->NextBefore);
  } else {
    out += fmt::format("({} entries)", resp->Items.size());
  }
  return out;
}

}  // namespace quillnest::converter
