// The SQL backend's text rules: the read-only guard, the row bound, paths,
// quoting and the cutting of results.
#include "pkg/actor/dbclient/backend/sql_text.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::dbclient::backend {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kErrEmpty = "dbclient: empty sql query";
constexpr std::string_view kErrUnterminated = "dbclient: unterminated /* */ comment";
constexpr std::string_view kErrMultiple = "dbclient: multiple statements are not allowed";
constexpr std::string_view kErrNotAllowed = "dbclient: only SELECT/WITH/SHOW/EXPLAIN statements are allowed, got {}";
constexpr std::string_view kErrIntoFile = "dbclient: INTO OUTFILE and INTO DUMPFILE are not allowed";

bool IsSpace(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The text after its leading comments, or the refusal.
zb::Result<std::string_view> SkipLeadingComments(std::string_view s) {
  s = Trim(s);
  for (;;) {
    if (s.starts_with("--")) {
      const std::size_t nl = s.find('\n');
      if (nl == std::string_view::npos) return zb::Fail(std::string(kErrEmpty));
      s = Trim(s.substr(nl + 1));
    } else if (s.starts_with("/*")) {
      const std::size_t end = s.find("*/");
      if (end == std::string_view::npos) return zb::Fail(std::string(kErrUnterminated));
      s = Trim(s.substr(end + 2));
    } else {
      return s;
    }
  }
}

std::string FirstWord(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] != '(' && !IsSpace(s[i])) ++i;
  return Upper(s.substr(0, i));
}

// Whether the words `a` and `b` follow each other (any white space between)
// in the upper-cased `text`.
bool HasWordPair(const std::string& text, std::string_view a, std::string_view b) {
  for (std::size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 1)) {
    std::size_t i = at + a.size();
    if (i >= text.size() || !IsSpace(text[i])) continue;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (text.compare(i, b.size(), b) == 0) return true;
  }
  return false;
}

std::string_view WithoutTrailingSemicolons(std::string_view s) {
  s = Trim(s);
  while (!s.empty() && s.back() == ';') s = Trim(s.substr(0, s.size() - 1));
  return s;
}

}  // namespace

zb::Status CheckSQLAllowed(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return zb::Fail(std::string(kErrEmpty));
  zb::Result<std::string_view> rest = SkipLeadingComments(s);
  if (!rest) return zb::Fail(rest.error());
  s = *rest;
  if (s.empty()) return zb::Fail(std::string(kErrEmpty));
  std::string_view body = s.ends_with(';') ? s.substr(0, s.size() - 1) : s;
  if (body.find(';') != std::string_view::npos) return zb::Fail(std::string(kErrMultiple));
  const std::string word = FirstWord(body);
  if (word != "SELECT" && word != "WITH" && word != "SHOW" && word != "EXPLAIN") {
    return zb::Fail(fmt::format(fmt::runtime(kErrNotAllowed), zb::Quote(word)));
  }
  // A read that writes a file on the server is no read.
  const std::string upper = Upper(body);
  if (HasWordPair(upper, "INTO", "OUTFILE") || HasWordPair(upper, "INTO", "DUMPFILE")) {
    return zb::Fail(std::string(kErrIntoFile));
  }
  return {};
}

std::string BoundedQuery(std::string_view text) {
  const std::string_view q = WithoutTrailingSemicolons(text);
  zb::Result<std::string_view> rest = SkipLeadingComments(q);
  const std::string word = rest ? FirstWord(*rest) : std::string();
  if (word != "SELECT" && word != "WITH") return std::string(q);
  // Line breaks around the statement keep a trailing line comment from
  // swallowing the bound.
  return fmt::format("SELECT * FROM (\n{}\n) AS t LIMIT {}", q, kQueryRowBound);
}

SQLPath SplitSQLPath(std::string_view path) {
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot + 1))};
}

std::string QuoteSQLIdentifiers(char quote, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '.';
    out += quote;
    for (char c : p) {
      out += c;
      if (c == quote) out += quote;
    }
    out += quote;
  }
  return out;
}

std::string PgIndexColumns(std::string_view definition) {
  const std::size_t open = definition.find('(');
  const std::size_t close = definition.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::string(definition);
  }
  return std::string(definition.substr(open + 1, close - open - 1));
}

void FinishRows(domain::DbRows& rows, std::size_t keep) {
  keep = std::min(keep, kMaxRows);
  if (rows.Rows.size() > keep) {
    rows.Rows.resize(keep);
    rows.Truncated = true;
  }
  for (std::vector<std::string>& row : rows.Rows) {
    for (std::string& cell : row) {
      if (cell.size() > kMaxCellBytes) {
        cell.resize(kMaxCellBytes);
        cell += kCutMarker;
      }
    }
  }
}

}  // namespace quillnest::dbclient::backend
