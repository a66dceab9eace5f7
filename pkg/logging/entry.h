// The log record every store, the ring and the stream keep, and the small
// rules applied to it before it is kept: the level order, text and field
// sanitising, and the UTC day an entry belongs to.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "wendrel/gateway/logs.h"
#include "zarvo/base/time.h"

namespace quillnest::logging {

// The record is the gateway's, so that the "/logs" route and the stores
// share one JSON form ("ts", "level", "caller", "msg", "fields").
using LogEntry = wendrel::gateway::LogEntry;
using LogQuery = wendrel::gateway::LogQuery;
using LogFields = std::map<std::string, zarvo::schema::Any>;

inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

// Whether an entry of `level` passes the minimum `min_level`. Both are read
// ignoring letter case in the order debug < info < warn < error; a name
// outside that order ranks as info.
bool LevelEnabled(std::string_view min_level, std::string_view level);

// The text with every maximal run of bytes that are not valid UTF-8 replaced
// by one U+FFFD.
std::string SanitizeUTF8(std::string_view text);

// Changes `fields` in place and returns it: a text becomes its sanitised
// form (and an error value, should one be held, its sanitised message);
// other values stay as they are.
LogFields& SanitizeFields(LogFields& fields);

// "YYYY-MM-DD" of the UTC calendar date of `t`.
std::string UTCDate(const zarvo::base::Time& t);

// The UTC day of an RFC 3339 timestamp (any fraction, "Z" or an offset);
// empty when the text is empty or not such a time.
std::string DateOf(std::string_view timestamp);

// DateOf(timestamp), or the current UTC date when that is empty.
std::string DayOf(std::string_view timestamp, const zarvo::base::Time& now);

}  // namespace quillnest::logging
