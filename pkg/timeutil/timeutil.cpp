// Flexible timestamp parsing and local-time display.
#include "pkg/timeutil/timeutil.h"

#include <ctime>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::timeutil {

namespace zb = zarvo::base;

namespace {

// The local zone's offset east of UTC at the instant `unix_seconds`, from
// the C library's zone rules (TZ, else the system zone).
int32_t LocalOffsetAt(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

zb::Time InLocal(const zb::Time& t) { return t.In(LocalOffsetAt(t.UnixSeconds())); }

// A timestamp without a zone, read as wall-clock time in the local zone.
zb::Result<zb::Time> ParseLocal(std::string_view text) {
  // The zoned reader checks the layout and ranges; read as UTC it gives the
  // wall-clock fields, which the zone rules then place in local time.
  zb::Result<zb::Time> wall = zb::Time::ParseRFC3339(std::string(text) + "Z");
  if (!wall) {
    return zb::Fail(zb::Errorf("parsing time {}: not a timestamp", zb::Quote(text)));
  }
  const std::time_t wall_seconds = static_cast<std::time_t>(wall->UnixSeconds());
  std::tm fields{};
  gmtime_r(&wall_seconds, &fields);
  fields.tm_isdst = -1;  // let the zone rules decide summer time
  // With a 64-bit time_t every year from 1 to 9999 is in range.
  const std::time_t local = std::mktime(&fields);
  return InLocal(zb::Time::Unix(static_cast<int64_t>(local), wall->Nanosecond()));
}

}  // namespace

std::string ToLocalISO(std::string_view text) {
  if (text.empty()) return "";
  zb::Result<zb::Time> t = zb::Time::ParseRFC3339(text);
  if (!t) return std::string(text);
  return InLocal(*t).FormatRFC3339Nano();
}

zb::Result<zb::Time> ParseFlexible(std::string_view text) {
  const std::string_view s = zb::TrimSpace(text);
  // An explicit zone right after the seconds: only the zoned form fits.
  if (s.ends_with('Z') || (s.size() > 19 && (s[19] == '+' || s[19] == '-'))) return zb::Time::ParseRFC3339(s);
  // A fraction followed by an offset puts a "." at that place instead.
  if (zb::Result<zb::Time> zoned = zb::Time::ParseRFC3339(s)) return zoned;
  return ParseLocal(s);
}

}  // namespace quillnest::timeutil
