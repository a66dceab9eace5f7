// Reading `ls -l` listings, quoting paths for the shell, and mode texts.
#include "pkg/actor/sshmanager/remotefs/remote_fs.h"

#include <array>
#include <charconv>

#include "pkg/util/path.h"

namespace quillnest::sshmanager::remotefs {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

bool IsLongIsoDate(std::string_view f) {
  if (f.size() != 10 || f[4] != '-' || f[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(f[i])) return false;
  }
  return true;
}

bool IsClock(std::string_view f) {
  return f.size() == 5 && IsDigit(f[0]) && IsDigit(f[1]) && f[2] == ':' && IsDigit(f[3]) && IsDigit(f[4]);
}

template <class Int>
bool ReadsAs(std::string_view f, Int& out) {
  if (f.empty()) return false;
  const char* b = f.data();
  if (*b == '+') ++b;  // as Go's strconv accepts a leading sign
  const auto [p, ec] = std::from_chars(b, f.data() + f.size(), out);
  return ec == std::errc() && p == f.data() + f.size();
}

bool IsFourDigits(std::string_view f) {
  return f.size() == 4 && IsDigit(f[0]) && IsDigit(f[1]) && IsDigit(f[2]) && IsDigit(f[3]);
}

struct DateFields {
  std::size_t at = 0;
  std::size_t count = 0;
  std::string text;
};

std::optional<DateFields> LocateDateFields(const std::vector<std::string_view>& f) {
  for (std::size_t i = 0; i + 2 < f.size(); ++i) {
    if (IsLongIsoDate(f[i]) && IsClock(f[i + 1])) {
      return DateFields{i, 2, std::string(f[i]) + " " + std::string(f[i + 1])};
    }
  }
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i + 3 < f.size(); ++i) {
    bool month = false;
    for (std::string_view m : kMonths) month = month || f[i] == m;
    long day = 0;
    if (!month || !ReadsAs(f[i + 1], day)) continue;
    if (f[i + 2].find(':') == std::string_view::npos && !IsFourDigits(f[i + 2])) continue;
    return DateFields{i, 3, std::string(f[i]) + " " + std::string(f[i + 1]) + " " + std::string(f[i + 2])};
  }
  return std::nullopt;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string QuoteShellPath(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<domain::SshFileEntry> ParseLsLongLine(std::string_view line) {
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() < 2 || EqualFold(f[0], "total")) return std::nullopt;
  const std::string_view perm = f[0];
  if (perm.size() != 10 && perm.size() != 11) return std::nullopt;
  if (perm[0] != '-' && perm[0] != 'd' && perm[0] != 'l') return std::nullopt;
  for (std::size_t i = 1; i <= 8; ++i) {
    const char c = perm[i];
    if (c != 'r' && c != 'w' && c != 'x' && c != '-') return std::nullopt;
  }
  std::optional<DateFields> date = LocateDateFields(f);
  if (!date) return std::nullopt;
  const std::size_t name_at = date->at + date->count;
  if (name_at >= f.size()) return std::nullopt;
  std::string name;
  for (std::size_t i = name_at; i < f.size(); ++i) {
    if (i > name_at) name.push_back(' ');
    name.append(f[i]);
  }
  if (std::size_t arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::int64_t size = 0;
  for (std::size_t i = date->at; i-- > 1;) {
    std::int64_t v = 0;
    if (ReadsAs(f[i], v)) {
      size = v;
      break;
    }
  }
  domain::SshFileEntry e;
  e.Name = std::move(name);
  e.IsDir = perm[0] == 'd';
  e.Size = size;
  e.Mode = std::string(perm);
  e.Modified = std::move(date->text);
  return e;
}

std::string ModeText(std::uint32_t m) {
  const std::uint32_t type = m & 0170000u;
  std::string out;
  if (type == 0040000u) out += 'd';
  if (type == 0120000u) out += 'L';
  if (type == 0060000u || type == 0020000u) out += 'D';
  if (type == 0010000u) out += 'p';
  if (type == 0140000u) out += 'S';
  if ((m & 04000u) != 0) out += 'u';
  if ((m & 02000u) != 0) out += 'g';
  if (type == 0020000u) out += 'c';
  if ((m & 01000u) != 0) out += 't';
  if (type != 0 && type != 0040000u && type != 0120000u && type != 0060000u && type != 0020000u && type != 0010000u &&
      type != 0140000u && type != 0100000u) {
    out += '?';
  }
  if (out.empty()) out += '-';
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) != 0 ? kRwx[static_cast<std::size_t>(i)] : '-';
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined.append(name);
  return util::CleanSlashPath(joined);
}

}  // namespace quillnest::sshmanager::remotefs
