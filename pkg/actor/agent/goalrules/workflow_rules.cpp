// The text rules of taking a workflow map.
#include "pkg/actor/agent/goalrules/workflow_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "zarvo/base/text.h"

namespace quillnest::agent::goalrules {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kFence = "---";

// Empty pieces are kept, so Join(Lines(x)) gives x back, including a newline at either end. The
// pieces are copied into strings so that the caller can replace and insert lines while `raw` stays
// untouched.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : zb::Split(text, '\n')) out.emplace_back(part);
  return out;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// The whole text is scanned and the first matching line decides, even when its value is empty; the
// caller can't tell that from a missing key. For the key "destination" the prefix with its colon
// is 12 characters, so the bold form skips 2 + 12 + 2 = 16 characters before the value.
std::string CardLineValue(std::string_view raw, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (std::string_view line : zb::Split(raw, '\n')) {
    // Trimming first makes indentation irrelevant, so a key nested under "data:" is found as well.
    std::string_view t = zb::TrimSpace(line);
    std::string_view v;
    // The plain form must match the key's case exactly; only the bold form ignores case.
    if (t.starts_with(prefix)) {
      v = t.substr(prefix.size());
    } else if (t.starts_with("**") && t.size() >= prefix.size() + 4 &&
               zb::EqualFoldAscii(t.substr(2, prefix.size()), prefix) &&
               t.substr(2 + prefix.size()).starts_with("**")) {
      // The project writes a map's keys into its body in bold with a capital
      // ("**Destination:** …"); read that form too, or every map made that
      // way would lose its destination.
      v = t.substr(prefix.size() + 4);
    } else {
      continue;
    }
    // Blanks go first, because a blank after the closing quote would otherwise hide it. Mixed
    // quotes are peeled off one by one: "'Ship it'" in double quotes becomes Ship it.
    v = zb::TrimSpace(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

std::string FrontierSummary(const std::vector<domain::FrontierTaskCard>& cards) {
  if (cards.empty()) return std::string(kNoFrontier);
  std::vector<std::string> lines;
  for (const domain::FrontierTaskCard& c : cards) lines.push_back(fmt::format("- {} ({})", c.ID, c.Status));
  return Join(lines);
}

std::string WorkflowStartText(std::string_view map_id, std::string_view destination, std::string_view summary) {
  return fmt::format("Start workflow map {}.\nDestination: {}\n\nInitial frontier:\n{}", map_id, destination, summary);
}

// One category outside the three is enough, and an empty category counts as such: "research" with
// "" is coding work.
bool CodingWorkflow(const std::vector<std::string>& categories) {
  if (categories.empty()) return true;
  return std::any_of(categories.begin(), categories.end(), [](const std::string& c) {
    const std::string k = zb::ToLowerAscii(zb::TrimSpace(c));
    return k != "research" && k != "explore" && k != "review";
  });
}

std::string SetCardDataBoolInRaw(std::string_view raw, std::string_view key, bool value) {
  const std::string wanted = value ? "true" : "false";
  const std::string line = fmt::format("  {}: {}", key, wanted);
  // The search begins after the opening fence so that it can't find that fence again.
  const std::size_t close = raw.starts_with(kFence) ? raw.find(kFence, kFence.size()) : std::string_view::npos;
  // Text with no closing fence is treated as having no front matter: it is kept whole below a new
  // block.
  if (close == std::string_view::npos) return fmt::format("---\ndata:\n{}\n---\n\n{}", line, raw);

  // The text between the fences normally starts and ends with a newline, so the first and last
  // elements are empty. Joining them restores both newlines, which is why the formats below write
  // "---" with nothing after it.
  std::vector<std::string> lines = Lines(raw.substr(kFence.size(), close - kFence.size()));
  const std::string_view rest = raw.substr(close);
  auto data =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return zb::TrimSpace(l) == "data:"; });
  // Trailing blank lines are dropped so that the new block follows the last key directly. The loop
  // keeps at least one element, as the first holds the newline after the opening fence.
  if (data == lines.end()) {
    while (lines.size() > 1 && zb::TrimSpace(lines.back()).empty()) lines.pop_back();
    lines.push_back("data:");
    lines.push_back(line);
    return fmt::format("---{}\n{}", Join(lines), rest);
  }

  // Exactly two spaces are part of the prefix, so the same key nested deeper, with four spaces,
  // doesn't match.
  const std::string key_prefix = fmt::format("  {}:", key);
  std::size_t end = lines.size();
  for (std::size_t i = static_cast<std::size_t>(data - lines.begin()) + 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // A blank line doesn't end the data block; the first line without indentation does.
    if (zb::TrimSpace(l).empty()) continue;
    if (l.front() != ' ' && l.front() != '\t') {
      end = i;
      break;
    }
    if (l.starts_with(key_prefix)) {
      // Returning the input as it came keeps its spacing, so "coding:  true " is not rewritten
      // when true is wanted.
      if (zb::TrimSpace(std::string_view(l).substr(key_prefix.size())) == wanted) return std::string(raw);
      lines[i] = line;
      return fmt::format("---{}{}", Join(lines), rest);
    }
  }
  // Inserting at `end` puts the line before the next top-level key, which keeps it inside the data
  // block; with no such key it goes last.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), line);
  std::string joined = Join(lines);
  // A line added last has no newline after it, and the closing fence must start on its own line.
  if (!joined.ends_with('\n')) joined += '\n';
  return fmt::format("---{}{}", joined, rest);
}

}  // namespace quillnest::agent::goalrules
