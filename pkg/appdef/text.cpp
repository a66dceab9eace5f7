// The value forms of the app definition language.
#include "pkg/appdef/text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "zarvo/base/text.h"

namespace quillnest::appdef::text {

namespace zb = zarvo::base;

// Turns the raw text of a value into a string, flag, number or list, with no state kept between
// calls. Trimming returns views into the caller's text, which must outlive them, while the list
// readers copy their elements out at the end. Both list readers go through SplitList and differ in
// how they treat quotes and empty elements. Failures come back as a reason that quotes the input,
// for the caller to place in a message.
std::string_view TrimLeft(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  return s.substr(b);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  std::size_t e = s.size();
  while (e > 0 && IsSpace(s[e - 1])) --e;
  return s.substr(0, e);
}

// Changes ASCII letters alone; the bytes of other UTF-8 characters pass through untouched.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// In {"a}"} the brace at index 3 is quoted and skipped, so the result is 5.
std::size_t MatchBrace(std::string_view s, std::size_t open) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the quoted state.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth is back at zero just for the brace that pairs with the one at the start.
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

std::string Unquote(std::string_view v) {
  // The size check keeps a lone quote, which is both first and last character, from being
  // stripped. Escapes inside the quotes stay as written.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

std::string UnescapeText(std::string_view v) {
  std::string s = Unquote(v);
  // Leaves doubled backslashes alone in texts without a backslash-n, such as a Windows path.
  if (s.find("\\n") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Taking a pair in one step matters: of two backslashes and an n, the two become one and the n
    // stays a letter. Other escapes and a backslash at the very end are copied as they are.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
      out.push_back(s[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ParseBool(std::string_view raw) { return EqualFold(raw, "true"); }

namespace {

// Nanoseconds per unit, longest spellings first where one is a prefix.
struct Unit {
  std::string_view name;
  double ns;
};
// The micro unit has two spellings that look alike, U+00B5 and U+03BC.
constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                           {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};

}  // namespace

// Adds up one number and unit per pass. For 1m30s the first pass gives 60e9 ns and the second
// 30e9, together 90e9 ns or 90000 ms.
zb::Result<std::int64_t> ParseDurationMs(std::string_view raw) {
  const std::string orig = zb::Quote(raw);
  std::string_view s = raw;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number that needs no unit; with the sign already removed, -0 passes
  // too.
  if (s == "0") return 0;
  if (s.empty()) return zb::Fail("time: invalid duration " + orig);
  // Summed in nanoseconds as Go does, within its int64 range.
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    // Set by digits on either side of the point, so .5s and 1.s are numbers while a point alone is
    // not.
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // For 1.25 the fraction is 25 and the scale 100.
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return zb::Fail("time: invalid duration " + orig);
    s.remove_prefix(i);
    // The unit runs to the next digit or point and must match a name as a whole, so ms is not
    // mistaken for m. In "5 s" the unit would include the space and is unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return zb::Fail("time: missing unit in duration " + orig);
    const std::string_view unit = s.substr(0, u);
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) return zb::Fail("time: unknown unit " + zb::Quote(unit) + " in duration " + orig);
    total += (whole + frac / scale) * found->ns;
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return zb::Fail("time: invalid duration " + orig);
    }
    s.remove_prefix(u);
  }
  const auto ns = static_cast<std::int64_t>(total);
  const std::int64_t ms = ns / 1000000;
  // The sign is applied after truncation, so -1500us gives -1.
  return neg ? -ms : ms;
}

zb::Result<std::int64_t> ParseInt64(std::string_view raw) {
  const auto syntax = [&] { return zb::Fail("strconv.ParseInt: parsing " + zb::Quote(raw) + ": invalid syntax"); };
  std::string_view s = raw;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive one.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v cannot pass the limit. For 9223372036854775808 the last
    // step compares 922337203685477580 with 922337203685477579 and fails; with a minus sign the
    // limit is one higher and the value is accepted.
    if (v > (limit - d) / 10) {
      return zb::Fail("strconv.ParseInt: parsing " + zb::Quote(raw) + ": value out of range");
    }
    v = v * 10 + d;
  }
  // Negated while unsigned, because the lowest value has no positive counterpart in int64.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

namespace {

// The returned views point into raw, so they must be used while that text lives.
zb::Result<std::vector<std::string_view>> SplitList(std::string_view raw) {
  const std::string_view v = Trim(raw);
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') {
    return zb::Fail(fmt::format("expected array literal, got {}", zb::Quote(Clip(v, 30))));
  }
  const std::string_view inner = v.substr(1, v.size() - 2);
  std::vector<std::string_view> out;
  // Empty brackets mean no elements, not one empty element.
  if (Trim(inner).empty()) return out;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case '(':
      case '<':
      case '[': ++depth; break;
      case ')':
      case '>':
      case ']': --depth; break;
      case ',':
        // A comma inside nested brackets belongs to the element, as in map<a, b>.
        if (depth == 0) {
          out.push_back(Trim(inner.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  // The last element has no comma behind it; after a trailing comma it is empty.
  out.push_back(Trim(inner.substr(std::min(start, inner.size()))));
  return out;
}

}  // namespace

zb::Result<std::vector<std::string>> ParseStringList(std::string_view raw) {
  auto parts = SplitList(raw);
  if (!parts) return zb::Fail(parts.error());
  std::vector<std::string> out;
  out.reserve(parts->size());
  for (std::string_view p : *parts) out.push_back(Unquote(p));
  return out;
}

zb::Result<std::vector<std::string>> ParseIdentList(std::string_view raw) {
  auto parts = SplitList(raw);
  if (!parts) return zb::Fail(parts.error());
  std::vector<std::string> out;
  for (std::string_view p : *parts) {
    // Dropping empty parts here lets [a, , c] read as two identifiers.
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::string Clip(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

}  // namespace quillnest::appdef::text
