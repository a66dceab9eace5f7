// The structured logger handed to actors, and the hook that receives
// finished log lines.
#pragma once

#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

inline constexpr std::string_view kLevelDebug = "debug";
inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelError = "error";

// Alternating keys and values: {"path", path, "attempt", 3}. A key that is not
// a text is named after its position ("arg%d"), an unpaired last value too.
using LogArgs = std::vector<zarvo::schema::Any>;
using LogFields = std::map<std::string, zarvo::schema::Any>;

// Receives finished log lines: level, message, the caller's "file:line" (may
// be empty) and the fields (empty when none were given). Called concurrently
// from any thread.
using LogHook = std::function<void(std::string_view level, std::string_view message, std::string_view caller,
                                   const LogFields& fields)>;
// Whether the receiver of a logger's lines keeps a line of `level` (one of
// the four names above). Called concurrently from any thread.
using LogLevelCheck = std::function<bool(std::string_view level)>;

// A logger is shared (LoggerPtr) and safe from any thread; logging never
// fails. `at` defaults to the calling line. A logger that wraps another
// passes `at` on unchanged, and asks the other one in Enabled.
//
// A line's arguments are built before the logger sees them, so a line that
// is dear to build (formatted texts, copies, snapshots) is guarded:
//
//   if (log->Enabled(kLevelDebug)) log->Debug("...", {"inflight", Count()});
class Logger {
 public:
  virtual ~Logger() = default;

  // Whether a line of `level` would be kept. True unless the logger knows
  // the line would be dropped.
  virtual bool Enabled(std::string_view level) const {
    (void)level;
    return true;
  }

  virtual void Debug(std::string_view message, const LogArgs& keys_and_values = {},
                     std::source_location at = std::source_location::current()) = 0;
  virtual void Error(std::string_view message, const LogArgs& keys_and_values = {},
                     std::source_location at = std::source_location::current()) = 0;
  virtual void Info(std::string_view message, const LogArgs& keys_and_values = {},
                    std::source_location at = std::source_location::current()) = 0;
  virtual void Warn(std::string_view message, const LogArgs& keys_and_values = {},
                    std::source_location at = std::source_location::current()) = 0;
};

}  // namespace wendrel::actor
