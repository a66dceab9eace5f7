// The file tools' reply renderers.
#include "pkg/converter/file_renderers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace quillnest::converter {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Names the type actually received, so a converter registered under the wrong type shows up in the
// error.
zb::Error Mismatch(std::string_view converter, std::string_view want, const zs::Any& value) {
  return zb::Errorf("{}: expected {}, got {}", converter, want, value.TypeName());
}

void AppendNote(std::string& out, const std::string& note) {
  if (!note.empty()) out += fmt::format("\n\n{}", note);
}

// In UTF-8 each byte after the first of a character has the form 10xxxxxx, so skipping these bytes
// counts characters.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// 32-bit addition that wraps as the replies' own integers do.
std::int32_t Add32(std::int32_t a, std::int32_t b) {
  // Signed overflow is undefined, so the sum is formed unsigned: 2147483647 + 1 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

// Counts characters, not bytes, and cuts only where a character starts, so valid UTF-8 is never
// split. A line exactly at the limit is returned whole, and one with five characters more keeps
// the limit's worth and ends in "... (+5 more chars)".
std::string TruncateLine(std::string_view line) {
  std::size_t runes = 0;
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (IsContinuationByte(line[i])) continue;
    // `runes` still counts the characters before this one, so equality holds just once, at the
    // first character past the limit. The loop goes on to get the full count for the suffix.
    if (runes == kMaxGrepLineRunes) cut = i;
    ++runes;
  }
  if (runes <= kMaxGrepLineRunes) return std::string(line);
  return fmt::format("{}... (+{} more chars)", line.substr(0, cut), runes - kMaxGrepLineRunes);
}

zb::Result<std::string> GlobConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::FileSystemGlobResp>();
  if (resp == nullptr) return zb::Fail(Mismatch("globConverter", "FileSystemGlobResp", value));
  std::string out;
  if (resp->Files.empty()) {
    out = "(no matches)";
  } else {
    // The paths keep the order of the reply; unlike the grep file list they are not sorted.
    for (const std::string& f : resp->Files) out += f + "\n";
    if (resp->Truncated) {
      out += fmt::format("[truncated: showing {} of more total, refine pattern]\n", resp->Files.size());
    }
    out += fmt::format("({} files)", resp->Files.size());
  }
  AppendNote(out, resp->Note);
  return out;
}

std::string FormatGrepFiles(const domain::FileSystemGrepResp& resp) {
  if (resp.Files.empty()) return "(no matches)";
  // Sorted in a copy, because the reply is const and belongs to the caller.
  std::vector<std::string> files = resp.Files;
  std::sort(files.begin(), files.end());
  std::string out;
  for (const std::string& f : files) out += f + "\n";
  if (resp.Truncated) {
    out += fmt::format("[truncated: showing {} of {} total, refine search]\n", files.size(), resp.NumMatches);
  }
  out += fmt::format("({} files)", files.size());
  return out;
}

std::string FormatGrepCount(const domain::FileSystemGrepResp& resp) {
  if (resp.Counts.empty()) return "(no matches)";
  std::vector<domain::FileSystemGrepCount> counts = resp.Counts;
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.File < b.File; });
  std::string out;
  // The sum is 64 bits wide and covers only the listed files, while the truncation line takes its
  // total from NumMatches.
  std::int64_t total = 0;
  for (const auto& c : counts) {
    out += fmt::format("{}: {} matches\n", c.File, c.Count);
    total += c.Count;
  }
  if (resp.Truncated) {
    out += fmt::format("[truncated: showing counts for {} of {} total matches, refine search]\n", counts.size(),
                       resp.NumMatches);
  }
  out += fmt::format("({} total matches in {} files)", total, counts.size());
  return out;
}

std::string FormatGrepContent(const domain::FileSystemGrepResp& resp) {
  if (resp.Matches.empty()) return "(no matches)";
  // Groups in the order of each file's first match.
  std::vector<std::string> order;
  std::vector<std::vector<const domain::FileSystemGrepMatch*>> groups;
  for (const auto& m : resp.Matches) {
    // The position in `order` is also the index into `groups`, so the two vectors must grow
    // together. Matches for a, b, a give the groups a with two entries and b with one. The groups
    // hold pointers into resp.Matches, which stays unchanged while they are used.
    const auto it = std::find(order.begin(), order.end(), m.File);
    if (it == order.end()) {
      order.push_back(m.File);
      groups.push_back({&m});
    } else {
      groups[static_cast<std::size_t>(it - order.begin())].push_back(&m);
    }
  }
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) out += "\n";
    for (const auto* m : groups[g]) out += fmt::format("{}:{}:{}\n", m->File, m->Line, TruncateLine(m->Content));
  }
  if (resp.Truncated) {
    out += fmt::format("[truncated: showing {} of {} total matches, refine search]\n", resp.Matches.size(),
                       resp.NumMatches);
  }
  // The match count is the reply's total, but the file count covers only files with a match shown
  // here.
  out += fmt::format("({} matches in {} files)", resp.NumMatches, groups.size());
  return out;
}

zb::Result<std::string> GrepConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::FileSystemGrepResp>();
  if (resp == nullptr) return zb::Fail(Mismatch("grepConverter", "FileSystemGrepResp", value));
  const std::string& mode = resp->OutputMode;
  std::string out;
  if (mode == "count") {
    out = FormatGrepCount(*resp);
  } else if (mode.empty() || mode == "files") {
    out = FormatGrepFiles(*resp);
  } else {
    // Any other mode, known or not, is rendered as matching lines.
    out = FormatGrepContent(*resp);
  }
  AppendNote(out, resp->Note);
  return out;
}

zb::Result<std::string> ReadConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::FileSystemReadResp>();
  if (resp == nullptr) return zb::Fail(Mismatch("readConverter", "FileSystemReadResp", value));
  std::vector<std::string_view> lines;
  std::string_view content = resp->Content;
  // A final newline adds no extra line: "a\nb\n" gives a and b, while "a\n\nb" keeps the empty
  // line between them. The views point into the reply's content, so no text is copied.
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    lines.push_back(content.substr(0, nl));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::string("(empty file)");
  // A start line of zero or less means the reply gave none, and numbering begins at 1.
  const std::int32_t first = resp->StartLine > 0 ? resp->StartLine : 1;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Numbers are right-aligned to five columns and longer ones simply widen the line. The sum is
    // 64 bits wide, so it cannot wrap.
    out += fmt::format("{:5}\u2502{}\n", static_cast<std::int64_t>(first) + static_cast<std::int64_t>(i), lines[i]);
  }
  if (resp->NumLines < resp->TotalLines) {
    // The offset is the first line not yet shown: starting at 11 with 20 lines read, it is 31.
    out += fmt::format("[truncated: showing {} of {} total lines, use offset={} to continue]\n", resp->NumLines,
                       resp->TotalLines, Add32(first, resp->NumLines));
  }
  AppendNote(out, resp->Note);
  return out;
}

std::string FormatRmPreview(const domain::FileSystemRmResp& resp) {
  if (resp.Removed.empty()) return "(no files to remove)";
  std::string out = fmt::format("{} files would be removed:\n", resp.Count);
  // Limits the listed entries only; the heading above still gives the reply's full count.
  const std::size_t shown = std::min(resp.Removed.size(), kMaxRmPreviewEntries);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("  {}\n", resp.Removed[i]);
  if (resp.Removed.size() > kMaxRmPreviewEntries) {
    out += fmt::format("... (showing {} of {} entries)\n", kMaxRmPreviewEntries, resp.Removed.size());
  }
  out += "Run with --confirm to proceed.";
  return out;
}

zb::Result<std::string> RmConverter(const zs::Any& value) {
  const auto* resp = value.Get<domain::FileSystemRmResp>();
  if (resp == nullptr) return zb::Fail(Mismatch("rmConverter", "FileSystemRmResp", value));
  // The preview comes first, since its Removed list names files that still exist and must not be
  // reported as removed.
  if (resp->Preview) return FormatRmPreview(*resp);
  if (resp->Removed.empty()) return std::string("(no files removed)");
  if (resp->Removed.size() == 1) return fmt::format("removed '{}'", resp->Removed.front());
  // Only the first entry is named, followed by the reply's count, as in "removed 'a' (3 files)".
  return fmt::format("removed '{}' ({} files)", resp->Removed.front(), resp->Count);
}

}  // namespace quillnest::converter
