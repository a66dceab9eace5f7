// Point-in-time values with Go's range and text forms: any instant from year 1
// to 9999 at nanosecond precision, with the zone offset it was read or made in.
// The zero value is 0001-01-01T00:00:00Z, as in Go.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace zarvo::base {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToInternal = 62135596800;

  constexpr Time() = default;

  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t msec);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_ - kUnixToInternal; }
  int64_t UnixMilli() const { return UnixSeconds() * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return UnixSeconds() * 1000000000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  // The same instant shown in UTC, or at a fixed offset east of UTC.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  std::chrono::system_clock::time_point ToSysTime() const;

  // "2006-01-02T15:04:05.999999999Z07:00": fraction trimmed of zeros, "Z" for UTC.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string FormatRFC3339() const;
  // Accepts RFC 3339 with an optional fraction of up to nine digits.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Instants compare equal whatever their offsets (Go's Equal, not ==).
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  int64_t sec_ = 0;     // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // zone offset in seconds, used only for display
};

}  // namespace zarvo::base
