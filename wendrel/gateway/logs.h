// What the gateway's "/logs" route reads: log entries as the logging
// subsystem keeps them, the query the route passes on, and the provider
// that answers it (the backend log ring, installed by the program).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace wendrel::gateway {

struct LogEntry {
  std::string Timestamp;
  std::string Level;
  std::string Caller;
  std::string Message;
  std::map<std::string, zarvo::schema::Any> Fields;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

ZARVO_RECORD(LogEntry, "gateway", ZARVO_FIELD(Timestamp, "Timestamp", R"(json:"ts")"),
             ZARVO_FIELD(Level, "Level", R"(json:"level")"),
             ZARVO_FIELD(Caller, "Caller", R"(json:"caller,omitempty")"),
             ZARVO_FIELD(Message, "Message", R"(json:"msg")"),
             ZARVO_FIELD(Fields, "Fields", R"(json:"fields,omitempty")"));

struct LogQuery {
  std::string Level;   // empty: any level
  std::string Caller;  // empty: any caller
  int Limit = 0;
};

// Answers log queries; safe to call from any thread. Returns at most
// query.Limit entries, the newest that match, oldest first; nullopt when
// nothing matches.
class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual std::optional<std::vector<LogEntry>> QueryLogs(const LogQuery& query) = 0;
};

// The text that stands in for a field value that looks like a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether a log field name suggests a secret ("token", "apiKey",
// "Authorization", "password", ...).
bool LooksSecret(std::string_view field_name);

// Replaces the values of secret-looking fields, at any depth of nested
// objects, by kRedacted.
void RedactLogEntry(LogEntry& entry);

}  // namespace wendrel::gateway
