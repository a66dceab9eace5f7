// Myers's O(ND) line diff and its hunks.
#include "pkg/textdiff/textdiff.h"

#include <algorithm>
#include <cstdint>

namespace quillnest::textdiff {

namespace {

enum class DiffOpKind { kEqual, kRemoved, kAdded };

// One step of the edit script. An equal line carries both indexes; a
// removed line only old_index and an added line only new_index matter.
struct DiffOp {
  DiffOpKind kind;
  std::string_view line;
  int old_index = 0;
  int new_index = 0;
};

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The edit script turning `a` into `b`, in text order; false when the work
// budget runs out first.
bool ComputeLineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                     std::vector<DiffOp>& script) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  if (n == 0) {
    for (int j = 0; j < m; ++j) script.push_back({DiffOpKind::kAdded, b[j], 0, j});
    return true;
  }
  if (m == 0) {
    for (int i = 0; i < n; ++i) script.push_back({DiffOpKind::kRemoved, a[i], i, 0});
    return true;
  }
  const int max = n + m;
  // v[max + k] is the furthest x reached on diagonal k = x - y.
  std::vector<int> v(2 * static_cast<std::size_t>(max) + 1, 0);
  auto at = [max](std::vector<int>& vec, int k) -> int& { return vec[static_cast<std::size_t>(max + k)]; };
  // The values of v at the start of each pass, for the walk back.
  std::vector<std::vector<int>> trace;
  bool reached = false;
  for (int d = 0; d <= max && !reached; ++d) {
    if (static_cast<long long>(d) * max > kWorkBudget) return false;
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      at(v, k) = x;
      if (x >= n && y >= m) reached = true;
    }
  }

  int x = n;
  int y = m;
  for (int d = static_cast<int>(trace.size()) - 1; d >= 1; --d) {
    std::vector<int>& copy = trace[static_cast<std::size_t>(d)];
    const int k = x - y;
    const int prev_k = (k == -d || (k != d && at(copy, k - 1) < at(copy, k + 1))) ? k + 1 : k - 1;
    const int prev_x = at(copy, prev_k);
    const int prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      script.push_back({DiffOpKind::kEqual, a[x - 1], x - 1, y - 1});
      --x;
      --y;
    }
    if (x == prev_x) {
      script.push_back({DiffOpKind::kAdded, b[y - 1], 0, y - 1});
    } else {
      script.push_back({DiffOpKind::kRemoved, a[x - 1], x - 1, 0});
    }
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) {
    script.push_back({DiffOpKind::kEqual, a[x - 1], x - 1, y - 1});
    --x;
    --y;
  }
  std::reverse(script.begin(), script.end());
  return true;
}

}  // namespace

Hunks BuildHunks(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = SplitLines(old_text);
  const std::vector<std::string_view> b = SplitLines(new_text);
  Hunks out;
  std::vector<DiffOp> script;
  if (!ComputeLineDiff(a, b, script)) {
    out.added = static_cast<int>(b.size());
    out.removed = static_cast<int>(a.size());
    return out;
  }

  // Lines of each text passed so far, and where the open hunk began.
  int32_t old_pos = 0, new_pos = 0, old_before = 0, new_before = 0;
  bool open = false;
  domain::FileSystemEditHunk hunk;
  auto close = [&] {
    if (!open) return;
    // Unified-diff numbering: the first changed line's number, or the
    // number of lines before the hunk when that side has none.
    hunk.OldStart = hunk.OldLines > 0 ? old_before + 1 : old_before;
    hunk.NewStart = hunk.NewLines > 0 ? new_before + 1 : new_before;
    out.hunks.push_back(std::move(hunk));
    hunk = {};
    open = false;
  };
  for (const DiffOp& op : script) {
    if (op.kind == DiffOpKind::kEqual) {
      close();
      ++old_pos;
      ++new_pos;
      continue;
    }
    if (!open) {
      open = true;
      old_before = old_pos;
      new_before = new_pos;
    }
    if (op.kind == DiffOpKind::kRemoved) {
      hunk.Lines.push_back("-" + std::string(op.line));
      ++hunk.OldLines;
      ++out.removed;
      ++old_pos;
    } else {
      hunk.Lines.push_back("+" + std::string(op.line));
      ++hunk.NewLines;
      ++out.added;
      ++new_pos;
    }
  }
  close();
  return out;
}

}  // namespace quillnest::textdiff
