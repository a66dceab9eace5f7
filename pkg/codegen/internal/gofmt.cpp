// Cell alignment in the manner of Go's tab writer, for generated Go text.
#include "pkg/codegen/internal/gofmt.h"

#include <vector>

#include <fmt/format.h>

namespace quillnest::codegen::internal {

namespace zb = zarvo::base;

namespace {

// One source line, split for alignment. "\tName\vstring" has indent 1 and cells "Name" and
// "string", so terminated() is 1: only "Name" gets padded.
struct Line {
  std::size_t indent = 0;          // leading tabs
  std::vector<std::string> cells;  // separated by '\v'; the last one is not aligned
  std::size_t terminated() const { return cells.empty() ? 0 : cells.size() - 1; }
};

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes long, has
// width 1. Padding by bytes would leave such columns out of line.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Pads column `col` over lines [a, b) and recurses into the next column,
// each block being a maximal run of lines that have a cell there.
void Align(std::vector<Line>& lines, std::size_t a, std::size_t b, std::size_t col) {
  std::size_t i = a;
  while (i < b) {
    if (lines[i].terminated() <= col) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t width = 0;
    // The block ends at the first line without a cell in this column, so lines beyond it do not
    // affect the width.
    while (j < b && lines[j].terminated() > col) {
      width = std::max(width, RuneCount(lines[j].cells[col]));
      ++j;
    }
    for (std::size_t k = i; k < j; ++k) {
      std::string& cell = lines[k].cells[col];
      // The widest cell gets one space and the others more: with "ID" and "Name" the width is 4,
      // so they receive 3 and 1. The subtraction cannot wrap, as no cell in the block is wider
      // than width.
      cell.append(width + 1 - RuneCount(cell), ' ');
    }
    // Only this block's lines are passed on, so a later column is never aligned across a gap in an
    // earlier one.
    Align(lines, i, j, col + 1);
    i = j;
  }
}

// Brackets balance outside strings, runes and comments.
zb::Status CheckBalance(std::string_view text) {
  // Holds the brackets still open, innermost last. For "(]" the closer wants '[' on top but finds
  // '(', so the result is "1:1: unexpected ]". The column in messages is fixed at 1; only the line
  // is tracked.
  std::vector<char> stack;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    // The skip stops on the line feed and the loop's own ++i then passes it, so the line is
    // counted here.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      ++line;
      continue;
    }
    // Brackets inside a literal are not counted. Only a backquoted one may span lines, and there a
    // backslash is an ordinary character.
    if (c == '"' || c == '\'' || c == '`') {
      const char q = c;
      for (++i; i < text.size() && text[i] != q; ++i) {
        if (q != '`' && text[i] == '\\') ++i;
        if (text[i] == '\n') {
          if (q != '`') return zb::Fail(fmt::format("{}:1: string literal not terminated", line));
          ++line;
        }
      }
      if (i >= text.size()) return zb::Fail(fmt::format("{}:1: literal not terminated", line));
      continue;
    }
    if (c == '{' || c == '(' || c == '[') stack.push_back(c);
    if (c == '}' || c == ')' || c == ']') {
      const char open = c == '}' ? '{' : c == ')' ? '(' : '[';
      if (stack.empty() || stack.back() != open) return zb::Fail(fmt::format("{}:1: unexpected {}", line, c));
      stack.pop_back();
    }
  }
  // Names the closer for the innermost open bracket: "{(" reports ')'.
  if (!stack.empty())
    return zb::Fail(fmt::format("{}:1: expected '{}', found 'EOF'", line,
                                stack.back() == '{'   ? '}'
                                : stack.back() == '(' ? ')'
                                                      : ']'));
  return {};
}

}  // namespace

// Checks first, then splits the text into lines and cells, pads the cells run by run, and writes
// the lines out. Unbalanced text returns an error and no partial output.
zb::Result<std::string> FormatGeneratedGo(std::string_view text) {
  if (auto ok = CheckBalance(text); !ok) return zb::Fail(ok.error());
  std::vector<Line> lines;
  std::size_t start = 0;
  // With `<=`, text ending in a line feed yields one more empty line, which the output stage drops
  // again; empty text yields one line too.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(start, nl - start);
    start = nl + 1;
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    Line l;
    while (l.indent < raw.size() && raw[l.indent] == '\t') ++l.indent;
    raw.remove_prefix(l.indent);
    std::size_t cell = 0;
    while (true) {
      const std::size_t v = raw.find('\v', cell);
      l.cells.emplace_back(raw.substr(cell, v == std::string_view::npos ? std::string_view::npos : v - cell));
      if (v == std::string_view::npos) break;
      cell = v + 1;
    }
    if (raw.empty()) l.indent = 0;
    lines.push_back(std::move(l));
  }
  // Runs of lines at one indentation align together.
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t j = i + 1;
    // Both lines need an aligned cell, so a plain line ends a run, and a run starting at a plain
    // line is that line alone.
    while (j < lines.size() && lines[j].indent == lines[i].indent && lines[j].terminated() > 0 &&
           lines[i].terminated() > 0) {
      ++j;
    }
    if (lines[i].terminated() > 0) Align(lines, i, j, 0);
    i = j;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool last_blank = true;  // no empty lines at the top
  for (const Line& l : lines) {
    std::string body;
    for (const std::string& c : l.cells) body += c;
    while (!body.empty() && body.back() == ' ') body.pop_back();
    const bool blank = body.empty();
    if (blank && last_blank) continue;
    out.append(l.indent, '\t');
    out += body;
    out.push_back('\n');
    last_blank = blank;
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  // `out` is empty when the input held only blank lines; the result is then a single line feed.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace quillnest::codegen::internal
