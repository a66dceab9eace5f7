// Redaction of log entries before they leave the process through "/logs".
#include "wendrel/gateway/logs.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace wendrel::gateway {
namespace {

using AnyMap = std::map<std::string, zarvo::schema::Any>;

void RedactFields(AnyMap& fields, int depth) {
  for (auto& [name, value] : fields) {
    // The name is tested before the value's type, so a whole nested object under a secret-looking
    // name is replaced rather than searched.
    if (LooksSecret(name)) {
      value = std::string(kRedacted);
    } else if (auto* nested = value.Get<AnyMap>(); nested != nullptr && depth < 8) {
      RedactFields(*nested, depth + 1);
    }
  }
}

}  // namespace

bool LooksSecret(std::string_view field_name) {
  std::string lower;
  for (char c : field_name) {
    // Dropping separators lets one mark cover several spellings: "api_key", "API-Key" and "apiKey"
    // all become "apikey".
    if (c == '_' || c == '-') continue;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  static constexpr std::string_view kMarks[] = {"token",         "secret", "password",   "passwd",     "apikey",
                                                "authorization", "cookie", "credential", "privatekey", "signature"};
  // A mark may sit anywhere in the name, so "tokens_used" also counts as secret because
  // "tokensused" contains "token".
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

void RedactLogEntry(LogEntry& entry) { RedactFields(entry.Fields, 0); }

}  // namespace wendrel::gateway
