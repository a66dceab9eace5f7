// File-change records from the project's file calls.
#include "pkg/actor/agent/tools/file_changes.h"

#include <map>

#include <fmt/format.h>

#include "pkg/textdiff/textdiff.h"
#include "pkg/textdiff/unified_diff.h"
#include "wendrel/actor/planner.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

// Zero counts together with no hunks are what FromEdit takes to mean that nothing changed.
struct ChangeEditReply {
  std::int32_t Additions = 0;
  std::int32_t Deletions = 0;
  std::vector<domain::FileSystemEditHunk> Hunks;
};
ZARVO_RECORD(ChangeEditReply, "agent", ZARVO_FIELD(Additions, "Additions", ""), ZARVO_FIELD(Deletions, "Deletions", ""),
             ZARVO_FIELD(Hunks, "Hunks", ""));

struct ChangeRmReply {
  std::vector<std::string> Removed;
};
ZARVO_RECORD(ChangeRmReply, "agent", ZARVO_FIELD(Removed, "Removed", ""));

struct ChangeReadReq {
  std::string Path;
};
ZARVO_RECORD(ChangeReadReq, "agent", ZARVO_FIELD(Path, "Path", ""));

struct ChangeReadReply {
  std::string Content;
};
ZARVO_RECORD(ChangeReadReply, "agent", ZARVO_FIELD(Content, "Content", ""));

// Also used to read the path from edit and remove calls, where the content is ignored.
struct ChangeWriteIn {
  std::string Path;
  std::string Content;
};
ZARVO_RECORD(ChangeWriteIn, "agent", ZARVO_FIELD(Path, "Path", ""), ZARVO_FIELD(Content, "Content", ""));

// Bounds the blocking wait in ReadFileContent.
constexpr auto kReadTimeout = std::chrono::seconds(300);

// Gives a view into the caller's text, so it must not outlive it. Trailing slashes are dropped
// first: "src/old/" gives "old". The loop stops at one character, so "/" survives it and then
// gives an empty name.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The counts and hunks are the service's own, so no earlier content is needed. Without a readable
// reply or a path, nothing is recorded.
std::vector<domain::TurnFileChange> FromEdit(const zs::Any& reply, const PendingToolCall& call) {
  const std::string path = FilePathFromInput(call.Input);
  std::optional<ChangeEditReply> edit = DecodeReply<ChangeEditReply>(reply);
  if (!edit || path.empty()) return {};
  if (edit->Hunks.empty() && edit->Additions == 0 && edit->Deletions == 0) return {};
  return {domain::TurnFileChange{path, edit->Additions, edit->Deletions, HunksToUnifiedDiff(edit->Hunks)}};
}

// The whole old text replaced by the whole new one, as one hunk.
domain::FileSystemEditHunk WholeFileHunk(std::string_view old_text, std::string_view new_text) {
  domain::FileSystemEditHunk h;
  // These lines are views into the two texts; they are copied as the prefix is added, so the hunk
  // owns what it returns.
  const std::vector<std::string_view> old_lines = textdiff::SplitDiffLines(old_text);
  const std::vector<std::string_view> new_lines = textdiff::SplitDiffLines(new_text);
  h.OldLines = static_cast<std::int32_t>(old_lines.size());
  h.NewLines = static_cast<std::int32_t>(new_lines.size());
  // Unified-diff numbering: an empty side names line 0.
  h.OldStart = h.OldLines > 0 ? 1 : 0;
  // Creating a two-line file from nothing thus gives the header "@@ -0,0 +1,2 @@".
  h.NewStart = h.NewLines > 0 ? 1 : 0;
  h.Lines.reserve(old_lines.size() + new_lines.size());
  for (std::string_view l : old_lines) h.Lines.push_back("-" + std::string(l));
  for (std::string_view l : new_lines) h.Lines.push_back("+" + std::string(l));
  return h;
}

// Works from the content before the write and the content in the call, without looking at the
// reply. Missing earlier content counts as an empty file, so the whole new text then appears as
// added.
std::vector<domain::TurnFileChange> FromWrite(const std::optional<std::string>& before, const PendingToolCall& call) {
  auto [path, content] = FileWriteArgs(call.Input);
  if (path.empty()) return {};
  // Both sides are brought to plain newlines, so a write that alters nothing but line endings
  // yields no change.
  const std::string old_text = NormalizeLineEndings(before.value_or(""));
  const std::string new_text = NormalizeLineEndings(content);
  textdiff::Hunks diff = textdiff::BuildHunks(old_text, new_text);
  // A comparison past its work budget gives no hunks but still counts the
  // lines: the file did change, so the change is recorded as the whole
  // file replaced, which the turn's changes, its undo and its review then
  // show like any other.
  if (diff.hunks.empty() && (diff.added > 0 || diff.removed > 0))
    diff.hunks.push_back(WholeFileHunk(old_text, new_text));
  if (diff.hunks.empty()) return {};
  return {domain::TurnFileChange{path, diff.added, diff.removed, HunksToUnifiedDiff(diff.hunks)}};
}

// Unlike an edit, a removal with an unreadable or empty reply is still recorded, as the bare path
// with zero counts and no diff.
std::vector<domain::TurnFileChange> FromRm(const zs::Any& reply, const std::optional<std::string>& before,
                                           const PendingToolCall& call) {
  const std::string path = FilePathFromInput(call.Input);
  if (path.empty()) return {};
  std::optional<ChangeRmReply> rm = DecodeReply<ChangeRmReply>(reply);
  if (!rm || rm->Removed.empty()) return {domain::TurnFileChange{path, 0, 0, ""}};
  std::vector<domain::TurnFileChange> out;
  for (const std::string& entry : rm->Removed) {
    domain::TurnFileChange c;
    // An entry equal to the path's last element is the path itself; others are taken as lying
    // under it. For "src/a.txt" the entry "a.txt" gives "src/a.txt", while for "src/old" it gives
    // "src/old/a.txt".
    c.Path = entry == LastElement(path) ? path : fmt::format("{}/{}", path, entry);
    // The earlier content is that of a single file, so it can be matched to an entry only when
    // exactly one was removed. With several, the counts stay zero and the diffs empty.
    if (before && rm->Removed.size() == 1) {
      textdiff::Hunks diff = textdiff::BuildHunks(NormalizeLineEndings(*before), "");
      c.Deletions = diff.removed;
      c.DiffContent = HunksToUnifiedDiff(diff.hunks);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string FilePathFromInput(std::string_view input) { return FileWriteArgs(input).first; }

// Input that cannot be parsed gives two empty strings, and callers in this file treat an empty
// path as nothing to record.
std::pair<std::string, std::string> FileWriteArgs(std::string_view input) {
  ChangeWriteIn in;
  if (!zt::UnmarshalJSON(input, in)) return {};
  return {in.Path, in.Content};
}

// Turns both CRLF and a lone CR into one newline: "a\r\nb\rc" becomes "a\nb\nc".
std::string NormalizeLineEndings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Steps over the LF of a CRLF pair, which would otherwise give a second newline.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The lines must already carry their "+", "-" or space prefix, as they are copied unchanged.
// Newlines go between lines and hunks, so the result does not end with one, and no hunks give an
// empty string.
std::string HunksToUnifiedDiff(std::span<const domain::FileSystemEditHunk> hunks) {
  std::string out;
  for (const domain::FileSystemEditHunk& h : hunks) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("@@ -{},{} +{},{} @@", h.OldStart, h.OldLines, h.NewStart, h.NewLines);
    for (const std::string& line : h.Lines) {
      out.push_back('\n');
      out += line;
    }
  }
  return out;
}

// A write and a removal need the old content for their diff, and it must be read before the call
// runs, since afterwards it is gone. An edit's reply brings its own hunks.
bool NeedsPreRead(const PendingToolCall& call) {
  return (call.CallableID == kCallProjectWrite || call.CallableID == "project.rm") &&
         !FilePathFromInput(call.Input).empty();
}

std::vector<domain::TurnFileChange> FileChangesFromResult(const zs::Any& reply,
                                                          const std::optional<std::string>& before,
                                                          const PendingToolCall& call) {
  if (call.CallableID == kCallProjectEdit) return FromEdit(reply, call);
  if (call.CallableID == kCallProjectWrite) return FromWrite(before, call);
  if (call.CallableID == "project.rm") return FromRm(reply, before, call);
  return {};
}

// Blocks until the read finishes or times out. Every failure gives nullopt, so the caller cannot
// tell a missing file from a failed read; an existing empty file gives an empty string.
std::optional<std::string> ReadFileContent(const wendrel::concurrency::ContextPtr& parent,
                                           const wendrel::actor::PlannerPtr& planner,
                                           const wendrel::actor::RefPtr& service, std::string_view path,
                                           wendrel::concurrency::Clock& clock) {
  if (path.empty() || planner == nullptr) return std::nullopt;
  auto payload = zt::MarshalJSON(ChangeReadReq{std::string(path)});
  if (!payload) return std::nullopt;
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(parent, kReadTimeout, clock);
  auto reply = planner->Call(ctx, service, kCallProjectRead, zs::Any(zs::Bytes(*payload))).Await();
  // Called before the reply is examined, so the timeout is released on the failure paths too.
  cancel();
  if (!reply) return std::nullopt;
  std::optional<ChangeReadReply> read = DecodeReply<ChangeReadReply>(*reply);
  if (!read) return std::nullopt;
  return read->Content;
}

}  // namespace quillnest::agent::tools
