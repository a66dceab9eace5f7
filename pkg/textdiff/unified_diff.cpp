// The exact and the greedy line diff and their unified-diff text.
#include "pkg/textdiff/unified_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace quillnest::textdiff {

namespace {

// Steps of context around a change, and the gap between changes that
// starts a new hunk.
constexpr std::size_t kContext = 3;
constexpr std::size_t kHunkGap = 6;

}  // namespace

std::vector<std::string_view> SplitDiffLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<LineDiffOp> LcsDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.size() > kExactDiffLimit || b.size() > kExactDiffLimit) return GreedyDiff(a, b);
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Each distinct line gets a number, so the table's inner loop compares
  // integers instead of texts.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(n + m);
  auto number = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) {
      out.push_back(ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<std::uint32_t> na = number(a);
  const std::vector<std::uint32_t> nb = number(b);
  const std::size_t w = m + 1;
  // Lengths never pass kExactDiffLimit, so 16 bits hold them and the full
  // table stays near 50 MB at the limit.
  std::vector<std::uint16_t> table((n + 1) * w, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    std::uint16_t* row = &table[i * w];
    const std::uint16_t* up = &table[(i - 1) * w];
    for (std::size_t j = 1; j <= m; ++j) {
      row[j] = na[i - 1] == nb[j - 1] ? static_cast<std::uint16_t>(up[j - 1] + 1) : std::max(up[j], row[j - 1]);
    }
  }
  std::vector<LineDiffOp> script;
  script.reserve(n + m);
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && na[i - 1] == nb[j - 1]) {
      script.push_back({LineOpKind::kEq, static_cast<int>(i - 1), static_cast<int>(j - 1), a[i - 1]});
      --i;
      --j;
    } else if (j > 0 && (i == 0 || table[i * w + j - 1] >= table[(i - 1) * w + j])) {
      // Taking the addition on a tie puts a block's deletions first once
      // the script is turned forwards.
      script.push_back({LineOpKind::kAdd, 0, static_cast<int>(j - 1), b[j - 1]});
      --j;
    } else {
      script.push_back({LineOpKind::kDel, static_cast<int>(i - 1), 0, a[i - 1]});
      --i;
    }
  }
  std::reverse(script.begin(), script.end());
  return script;
}

std::vector<LineDiffOp> GreedyDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<LineDiffOp> script;
  script.reserve(n + m);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      script.push_back({LineOpKind::kEq, static_cast<int>(i), static_cast<int>(j), a[i]});
      ++i;
      ++j;
      continue;
    }
    std::size_t found = 0;
    for (std::size_t k = j + 1; k < j + kGreedyLookAhead && k < m; ++k) {
      if (b[k] == a[i]) {
        found = k;
        break;
      }
    }
    if (found != 0) {
      for (; j < found; ++j) script.push_back({LineOpKind::kAdd, 0, static_cast<int>(j), b[j]});
    } else {
      script.push_back({LineOpKind::kDel, static_cast<int>(i), 0, a[i]});
      ++i;
    }
  }
  for (; i < n; ++i) script.push_back({LineOpKind::kDel, static_cast<int>(i), 0, a[i]});
  for (; j < m; ++j) script.push_back({LineOpKind::kAdd, 0, static_cast<int>(j), b[j]});
  return script;
}

std::vector<std::string> UnifiedDiff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                                     std::string_view new_name) {
  std::vector<std::string> out{fmt::format("--- a/{}", old_name), fmt::format("+++ b/{}", new_name)};
  const std::vector<std::string_view> a = SplitDiffLines(old_text);
  const std::vector<std::string_view> b = SplitDiffLines(new_text);
  const std::vector<LineDiffOp> script = LcsDiff(a, b);
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (script[k].kind != LineOpKind::kEq) changes.push_back(k);
  }
  // Lines of each side before the step the scan has reached.
  int old_before = 0;
  int new_before = 0;
  std::size_t scanned = 0;
  std::size_t g = 0;
  while (g < changes.size()) {
    std::size_t last = g;
    while (last + 1 < changes.size() && changes[last + 1] - changes[last] <= kHunkGap) ++last;
    const std::size_t from = changes[g] >= kContext ? changes[g] - kContext : 0;
    const std::size_t to = std::min(script.size(), changes[last] + kContext + 1);
    for (; scanned < from; ++scanned) {
      if (script[scanned].kind != LineOpKind::kAdd) ++old_before;
      if (script[scanned].kind != LineOpKind::kDel) ++new_before;
    }
    int old_count = 0;
    int new_count = 0;
    for (std::size_t k = from; k < to; ++k) {
      if (script[k].kind != LineOpKind::kAdd) ++old_count;
      if (script[k].kind != LineOpKind::kDel) ++new_count;
    }
    // A side with lines in the hunk starts at its first one; an empty side
    // names the line the change comes after, 0 at the file's start, as
    // patch and git apply read it.
    out.push_back(fmt::format("@@ -{},{} +{},{} @@", old_count ? old_before + 1 : old_before, old_count,
                              new_count ? new_before + 1 : new_before, new_count));
    for (std::size_t k = from; k < to; ++k) {
      const char mark = script[k].kind == LineOpKind::kEq ? ' ' : script[k].kind == LineOpKind::kAdd ? '+' : '-';
      std::string line(1, mark);
      line.append(script[k].text);
      out.push_back(std::move(line));
    }
    g = last + 1;
  }
  return out;
}

}  // namespace quillnest::textdiff
