// Level order, sanitising and day keys of log entries.
#include "pkg/logging/entry.h"

#include <cctype>

#include <fmt/format.h>

#include "zarvo/base/error.h"
#include "zarvo/base/text.h"

namespace quillnest::logging {
namespace {

int LevelRank(std::string_view level) {
  std::string lower;
  for (char c : level) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == kLevelDebug) return 0;
  if (lower == kLevelWarn) return 2;
  if (lower == kLevelError) return 3;
  return 1;  // info, and every name outside the order
}

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm, inverted
// below); used instead of gmtime so that any year Time can hold works.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

bool LevelEnabled(std::string_view min_level, std::string_view level) {
  return LevelRank(level) >= LevelRank(min_level);
}

std::string SanitizeUTF8(std::string_view text) {
  if (zarvo::base::IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 3);
  bool in_bad_run = false;
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    const bool bad = r.rune == zarvo::base::kRuneError && r.size == 1;
    if (bad) {
      if (!in_bad_run) out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(r.size)));
    }
    in_bad_run = bad;
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

LogFields& SanitizeFields(LogFields& fields) {
  for (auto& [name, value] : fields) {
    if (const auto* err = value.Get<zarvo::base::Error>()) {
      value = SanitizeUTF8(err->Text());
    } else if (const auto* text = value.Get<std::string>()) {
      if (!zarvo::base::IsValidUtf8(*text)) value = SanitizeUTF8(*text);
    }
  }
  return fields;
}

std::string UTCDate(const zarvo::base::Time& t) {
  const int64_t secs = t.UnixSeconds();
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string DateOf(std::string_view timestamp) {
  if (timestamp.empty()) return {};
  auto t = zarvo::base::Time::ParseRFC3339(timestamp);
  if (!t) return {};
  return UTCDate(*t);
}

std::string DayOf(std::string_view timestamp, const zarvo::base::Time& now) {
  std::string day = DateOf(timestamp);
  return day.empty() ? UTCDate(now) : day;
}

}  // namespace quillnest::logging
