/*
 * Keeps an instant as UTC seconds counted from year 1 plus nanoseconds, and converts it to and
 * from clock readings, durations and RFC 3339 text. UnixMilli, FromSysTime, Add and ParseRFC3339
 * build their result through Unix, whose carry keeps the nanoseconds in [0, 1e9); Now fills the
 * fields directly. Unix leaves the offset at zero, so Add and ParseRFC3339 set it afterwards.
 * Formatting adds the offset and splits the day count into a date, and parsing runs the other way
 * and subtracts it.
 */
#include "zarvo/base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace zarvo::base {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates, so negative years are shifted first to round down. January of year 0000,
  // which the parser accepts, arrives here as -1 and must land in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps as unsigned and the sum wraps back to m - 3. (153 * month + 2) / 5 gives the days
  // before a month counted from March: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day: doe 146096 would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, undoing the shift in DaysFromCivil.
  return {y + (m <= 2), m, d};
}

// Rounds down where / rounds toward zero: -1 second is day -1, which leaves 86399 seconds
// (23:59:59) rather than a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string Format(const Time& t, bool nanos) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, secs / 3600, (secs / 60) % 60, secs % 60);
  if (nanos && t.Nanosecond() != 0) {
    // The value is not zero here, so trimming leaves at least one digit: 120000000 becomes "12".
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off = t.OffsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the hours, because -1800 / 3600 is 0 and would lose it.
    const int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::Now() {
  // Seconds and nanoseconds as the system keeps them: through a time point
  // they would be joined and split again, two divisions on every reading.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.sec_ = static_cast<int64_t>(ts.tv_sec) + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(ts.tv_nsec);
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // The seconds take their carry first, as the next line overwrites nsec. An nsec of -1 gives one
  // second less and 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t msec) {
  return Unix(FloorDiv(msec, 1000), (msec - FloorDiv(msec, 1000) * 1000) * 1000000);
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Whole seconds apart from the rest, so that a duration near its range's
  // end cannot overflow the nanosecond sum.
  Time t = Unix(UnixSeconds() + d.count() / 1000000000, static_cast<int64_t>(nsec_) + d.count() % 1000000000);
  t.offset_ = offset_;
  return t;
}

// Past the duration's range (some 292 years either way) the difference is
// the range's end on that side.
std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using std::chrono::nanoseconds;
  constexpr int64_t kPerSecond = 1000000000;
  int64_t sec = sec_ - other.sec_;
  int64_t nsec = static_cast<int64_t>(nsec_) - other.nsec_;
  // With both parts of one sign the total overflows exactly when the
  // seconds part lies beyond the bound the nanoseconds leave.
  if (sec > 0 && nsec < 0) {
    // 1 s 5 ns minus 7 ns starts as sec 1, nsec -2 and becomes sec 0, nsec 999999998.
    --sec;
    nsec += kPerSecond;
  } else if (sec < 0 && nsec > 0) {
    ++sec;
    nsec -= kPerSecond;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Here nsec is not negative, so kMax - nsec cannot overflow; the line below mirrors this for
  // kMin.
  if (sec > 0 && sec > (kMax - nsec) / kPerSecond) return nanoseconds::max();
  if (sec < 0 && sec < (kMin - nsec) / kPerSecond) return nanoseconds::min();
  return nanoseconds(sec * kPerSecond + nsec);
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }
std::string Time::FormatRFC3339() const { return Format(*this, false); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not RFC 3339", Quote(s))); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The order guards the indexing: the length test precedes s[4]. Twenty characters are the 19 of
  // date and time plus at least a zone letter.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Must follow the month check, since mo indexes the table.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is cut, not rounded. ".12"
      // adds 100000000 and 20000000.
      if (pos - start < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length is tested again before s[pos + 3], because the first digits call only vouches for
    // the two hour digits.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus the offset is UTC: 08:00 at +08:00 is 00:00Z.
  Time t = Unix(days * 86400 + h * 3600 + mi * 60 + se - offset, nsec);
  t.offset_ = offset;
  return t;
}

}  // namespace zarvo::base
