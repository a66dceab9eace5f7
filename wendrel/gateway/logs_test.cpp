// Tests of the log entry's JSON form and of the redaction of secret fields.
#include "wendrel/gateway/logs.h"

#include <gtest/gtest.h>

#include <string>

#include "zarvo/transport/json.h"

namespace wendrel::gateway {
namespace {

TEST(LogsTest, SecretLookingFieldsAreRedactedAtAnyDepth) {
  // The names mix camel case, underscores, hyphens and capitals, so a match on one exact spelling
  // would fail here.
  for (const char* name : {"token", "accessToken", "api_key", "API-Key", "Authorization", "password", "client_secret",
                           "Cookie", "privateKey", "refresh_token"}) {
    EXPECT_TRUE(LooksSecret(name)) << name;
  }
  // Near misses: "keys" contains "key", so a bare substring search for "key" would wrongly redact
  // it.
  for (const char* name : {"role", "subject", "path", "keys", "signal", "callID", "addr"}) {
    EXPECT_FALSE(LooksSecret(name)) << name;
  }
  LogEntry e;
  e.Timestamp = "2026-01-02T03:04:05Z";
  e.Level = "info";
  e.Message = "gateway: session auth ok";
  e.Fields["role"] = std::string("admin");
  e.Fields["token"] = std::string("abc.def");
  // One secret beside one plain value shows that redaction goes entry by entry inside a nested
  // map, not over the map as a whole.
  std::map<std::string, zarvo::schema::Any> nested;
  nested["apiKey"] = std::string("sk-1");
  nested["model"] = std::string("m");
  e.Fields["provider"] = nested;
  RedactLogEntry(e);
  auto json = zarvo::transport::MarshalJSON(e);
  // Stops the test on failure, since the next check dereferences the result.
  ASSERT_TRUE(json);
  // The whole text is compared, so field order counts: "provider" comes first although it was
  // added last.
  EXPECT_EQ(*json, R"({"ts":"2026-01-02T03:04:05Z","level":"info","msg":"gateway: session auth ok",)"
                   R"("fields":{"provider":{"apiKey":"[REDACTED]","model":"m"},"role":"admin","token":"[REDACTED]"}})");
}

}  // namespace
}  // namespace wendrel::gateway
