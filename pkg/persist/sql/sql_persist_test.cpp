/*
 * Checks the parts a SQL store is opened from, without a database: wildcard escaping, statement
 * texts, endpoint splitting, connection parameters and the hiding of credentials in driver
 * messages. Most tests call those helpers directly with tables of inputs and wanted results; the
 * one on failed opens goes through NewSQLPersist with a dialect whose Connect refuses. The
 * ConnectParamsTest fixture installs a credential resolver and a tunnel resolver before each of
 * its tests and removes them afterwards, because they are set through free functions and would
 * otherwise outlast the test.
 */
#include "pkg/persist/sql/sql_persist.h"

#include <gtest/gtest.h>

#include "pkg/persist/resolvers.h"
#include "pkg/persist/sql/errors.h"

namespace quillnest::persist::sql {
namespace {

// Numbered placeholders, and a server that is never there.
class FakeDialect final : public Dialect {
 public:
  std::vector<std::string> CreateSchemaSQL() const override { return {}; }
  std::string_view DriverName() const override { return "fake"; }
  std::string Placeholder(int n) const override { return "$" + std::to_string(n); }
  std::string UpsertDocsSQL() const override { return "UPSERT"; }
  // Seeing this text in a result proves that the configuration got through the checks made before
  // connecting.
  Result<std::unique_ptr<Conn>> Connect(const ConnectParams&) const override {
    return zarvo::base::Fail("connection refused");
  }
};

TEST(SQLPersist, SubtreePatternsEscapeTheWildcards) {
  struct Case {
    std::string in, escaped, pattern;
  };
  // EscapeLike puts "!" before each "!", "%" and "_" of the input in one pass: "!%_" becomes "!!",
  // "!%", "!_" joined. SubtreePattern then adds "/%", so a name's pattern matches what lies below
  // it and not the name itself. The empty name gives a bare "%", with no "/", since every name
  // lies below the root.
  const Case cases[] = {
      {"a", "a", "a/%"},
      {"a/", "a/", "a/%"},  // one trailing "/" is dropped before "/" goes on
      {"a_b", "a!_b", "a!_b/%"},
      {"50%", "50!%", "50!%/%"},
      {"x!y", "x!!y", "x!!y/%"},
      {"!%_", "!!!%!_", "!!!%!_/%"},  // the escapes added are not doubled
      {"", "", "%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLike(c.in), c.escaped) << c.in;
    EXPECT_EQ(SubtreePattern(c.in), c.pattern) << c.in;
  }
}

TEST(SQLPersist, StatementsUseTheDialectsPlaceholders) {
  FakeDialect d;
  // The placeholder numbers fix the order in which a caller must pass the parameters: namespace
  // first, then name.
  EXPECT_EQ(LoadSQL(d), "SELECT value FROM persist_docs WHERE ns = $1 AND name = $2");
  EXPECT_EQ(ListSQL(d), "SELECT name FROM persist_docs WHERE ns = $1 AND name LIKE $2 ESCAPE '!' ORDER BY name");
  // The deletes need the name twice: as it is in $2 for the equality, and as an escaped pattern in
  // $3 for LIKE. Escaping $2 as well would miss the document "a_b", because "=" knows no escape
  // character.
  EXPECT_EQ(DeleteDocsSQL(d), "DELETE FROM persist_docs WHERE ns = $1 AND (name = $2 OR name LIKE $3 ESCAPE '!')");
  EXPECT_EQ(DeleteAppendSQL(d), "DELETE FROM persist_append WHERE ns = $1 AND (name = $2 OR name LIKE $3 ESCAPE '!')");
  EXPECT_EQ(AppendInsertSQL(d), "INSERT INTO persist_append (ns, name, data) VALUES ($1, $2, $3)");
}

TEST(SQLPersist, SplitsEndpoints) {
  struct Case {
    std::string endpoint, host, port, error;
  };
  // Brackets are removed from an IPv6 host, and the port stays text. Without brackets
  // "fd00::5:3306" has no clear end of host, so it fails as having too many colons. 99999 is above
  // 65535, the highest port.
  const Case cases[] = {
      {"db.example:5432", "db.example", "5432", ""},
      {"[fd00::5]:3306", "fd00::5", "3306", ""},
      {"127.0.0.1:3306", "127.0.0.1", "3306", ""},
      {"db.example", "", "", "not host:port (use host:port, not a URL): address db.example: missing port in address"},
      {"postgres://db:5432/x", "", "",
       "not host:port (use host:port, not a URL): address postgres://db:5432/x: too many colons in address"},
      {"fd00::5:3306", "", "",
       "not host:port (use host:port, not a URL): address fd00::5:3306: too many colons in address"},
      {":5432", "", "", "empty host"},
      {"db.example:", "", "", "not host:port (use host:port, not a URL): address db.example:: invalid port"},
      {"db.example:99999", "", "", "not host:port (use host:port, not a URL): address db.example:99999: invalid port"},
  };
  for (const auto& c : cases) {
    auto hp = SplitEndpoint(c.endpoint);
    // An empty error text marks a row that must succeed; its host and port are then compared.
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.endpoint << ": " << hp.error().Text();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp) << c.endpoint;
      EXPECT_EQ(hp.error().Text(), c.error);
    }
  }
}

class ConnectParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One reference fails and any other gives the same credential. Its "@", space, "%", ":" and
    // "/" are characters that would need escaping in a connection URL, so a changed byte shows up
    // in the comparison.
    SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
      if (ref == "broken") return zarvo::base::Fail("no such profile");
      return Credential{.Username = "u@ser é", .Password = "p%ss w:rd/"};
    });
    // One target is forwarded to a loopback address and the others to an address elsewhere, which
    // lets the cases tell apart TLS chosen by the forwarded address and TLS chosen by the mere use
    // of a tunnel.
    SetTunnelResolver([](std::string_view, std::string_view target) -> Result<std::string> {
      return target == "far.example:5432" ? std::string("127.0.0.1:40001") : std::string("10.9.9.9:40002");
    });
  }
  void TearDown() override {
    SetCredentialResolver(nullptr);
    SetTunnelResolver(nullptr);
  }
};

TEST_F(ConnectParamsTest, ChoosesTargetTLSAndDatabase) {
  struct Case {
    PersistConfig config;
    ConnectParams want;
  };
  const Case cases[] = {
      // Remote: TLS; the credential goes as it is, in arguments of its own.
      {{.Prefix = "user", .Endpoint = "10.1.2.3:5432", .CredentialRef = "prod"},
       {"10.1.2.3", "5432", "quillnest", "u@ser é", "p%ss w:rd/", true}},
      {{.Prefix = "user", .Endpoint = "127.0.0.1:3306", .Database = "app"},
       {"127.0.0.1", "3306", "app", "", "", false}},
      {{.Prefix = "user", .Endpoint = "localhost:5432"}, {"localhost", "5432", "quillnest", "", "", false}},
      {{.Prefix = "user", .Endpoint = "[fd00::5]:3306"}, {"fd00::5", "3306", "quillnest", "", "", true}},
      // Through a tunnel: the local end of the forward, without TLS ...
      {{.Prefix = "user", .Endpoint = "far.example:5432", .TunnelRef = "bastion"},
       {"127.0.0.1", "40001", "quillnest", "", "", false}},
      // ... unless the forward is not on this machine after all.
      {{.Prefix = "user", .Endpoint = "other.example:5432", .TunnelRef = "bastion"},
       {"10.9.9.9", "40002", "quillnest", "", "", true}},
  };
  for (const auto& c : cases) {
    auto got = ConnectParamsFor(c.config);
    ASSERT_TRUE(got) << c.config.Endpoint << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.config.Endpoint;
  }
}

TEST_F(ConnectParamsTest, OpenFailsBeforeConnectingOnABadConfiguration) {
  auto dialect = std::make_shared<FakeDialect>();
  struct Case {
    PersistConfig config;
    std::string error;
  };
  const Case cases[] = {
      {{.Endpoint = "127.0.0.1:5432"}, std::string(msg::kNeedPrefix)},
      {{.Prefix = "user"}, std::string(msg::kNeedEndpoint)},
      {{.Prefix = "user", .Endpoint = "postgres://h/db"},
       "persist: sql Endpoint \"postgres://h/db\": not host:port (use host:port, not a URL): address "
       "postgres://h/db: invalid port"},
      {{.Prefix = "user", .Endpoint = "127.0.0.1:5432", .CredentialRef = "broken"},
       "persist: resolve credential \"broken\": no such profile"},
      {{.Prefix = "user", .Endpoint = "127.0.0.1:5432"}, "persist: sql ping 127.0.0.1:5432 (fake): connection refused"},
      {{.Prefix = "user", .Endpoint = "[::1]:5432"}, "persist: sql ping [::1]:5432 (fake): connection refused"},
  };
  for (const auto& c : cases) {
    auto store = NewSQLPersist(dialect, c.config);
    ASSERT_FALSE(store) << c.config.Endpoint;
    EXPECT_EQ(store.error().Text(), c.error);
  }
}

TEST(SQLPersist, RedactsTheCredentialFromDriverMessages) {
  ConnectParams p{.user = "alice", .password = "s3cret"};
  EXPECT_EQ(Redact("password authentication failed for user \"alice\" (s3cret)", p),
            "password authentication failed for user \"***\" (***)");
  // An empty user or password must be left out of the replacement: an empty string is found at
  // every position of a text.
  EXPECT_EQ(Redact("no credential here", ConnectParams{}), "no credential here");
}

}  // namespace
}  // namespace quillnest::persist::sql
