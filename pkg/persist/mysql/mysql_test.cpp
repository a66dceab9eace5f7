// The MySQL store against a real MariaDB server, started once for this
// program on a loopback port, with a user whose password holds characters
// a connection string would have to escape.
#include "pkg/persist/mysql/mysql.h"

#include <gtest/gtest.h>

#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::mysql {
namespace {

using persist::testing::ServerProcess;

constexpr char kUser[] = "qn_tester";
// The init script pastes this between single quotes without escaping, so it must hold neither a
// single quote nor a backslash.
constexpr char kPassword[] = "p@ss w%rd:/é\"?&=;";

// Empty until MariaDBEnvironment::SetUp fills it and again after TearDown, so code that runs
// outside a test must not dereference it.
std::unique_ptr<ServerProcess>& Server() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// Loopback, and this machine's own remote-looking address when it has one.
std::string ListenAddresses() {
  // With no such address the server listens on loopback alone, and the clear-text test skips
  // itself.
  const std::string remote = persist::testing::NonLoopbackAddress();
  return remote.empty() ? "127.0.0.1" : "127.0.0.1," + remote;
}

// A connection of our own, outside any store.
Result<std::unique_ptr<sql::Conn>> OpenConnection(const std::string& endpoint) {
  auto params = sql::ConnectParamsFor({.Endpoint = endpoint, .CredentialRef = "tester"});
  if (!params) return zarvo::base::Fail(params.error());
  return NewDialect()->Connect(*params);
}

// GoogleTest calls SetUp before the first test and TearDown after the last, so the tests here
// share one server and its tables.
class MariaDBEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Register();
    // Installed before the server starts, because the ready probe below already connects with the
    // ref "tester". Any ref but "wrong" gets the working password.
    SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
      if (ref == "wrong") return Credential{.Username = kUser, .Password = "not-the-password"};
      return Credential{.Username = kUser, .Password = kPassword};
    });
    // The server matches more specific hosts first, so an anonymous ''@'localhost' row could take
    // a local login ahead of the user at '%'. The '%' also admits the user from the non-loopback
    // address. The database carries the default name that ConfigFor relies on.
    const std::string init = std::string("DROP USER IF EXISTS ''@'localhost';\n") + "CREATE USER '" + kUser +
                             "'@'%' IDENTIFIED BY '" + kPassword + "';\n" + "GRANT ALL PRIVILEGES ON *.* TO '" + kUser +
                             "'@'%';\n" + "CREATE DATABASE IF NOT EXISTS quillnest;\n";
    // Ready means a real login succeeds, not just that the port answers: the user exists only once
    // init.sql has run. The data folder is thrown away, so the log flush at commit is turned off
    // for speed. The second argument holds the command that creates the data folder.
    auto server = ServerProcess::Start(
        {.name = "mariadb",
         .argv = {"mariadbd", "--no-defaults", "--datadir={dir}/data", "--tmpdir={dir}", "--socket={dir}/mysqld.sock",
                  "--pid-file={dir}/mysqld.pid", "--port={port}", "--bind-address=" + ListenAddresses(),
                  "--skip-name-resolve", "--init-file={dir}/init.sql", "--skip-log-bin",
                  "--innodb-flush-log-at-trx-commit=0", "--innodb-buffer-pool-size=16M"},
         .files = {{"init.sql", init}},
         .unprivileged = true,
         .ready = [](int port) { return OpenConnection("127.0.0.1:" + std::to_string(port)).has_value(); }},
        {{"mariadb-install-db", "--no-defaults", "--datadir={dir}/data", "--tmpdir={dir}",
          "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"}});
    // The tests use Server() without a null check; a fatal failure here makes GoogleTest run none
    // of them.
    ASSERT_TRUE(server) << server.error().Text();
    Server() = std::move(*server);
  }
  void TearDown() override {
    Server().reset();
    SetCredentialResolver(nullptr);
  }
};

// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest owns the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MariaDBEnvironment);

// Reads the running server's address, so it can be called only after SetUp.
PersistConfig ConfigFor(const std::string& ns) {
  // No Database: the default "quillnest".
  return {.Backend = std::string(kBackend), .Prefix = ns, .Endpoint = Server()->address(), .CredentialRef = "tester"};
}

Result<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args) {
  auto conn = OpenConnection(Server()->address());
  if (!conn) return zarvo::base::Fail(conn.error());
  std::vector<sql::Param> p;
  for (const auto& a : args) p.push_back(sql::Param{sql::Param::Kind::kText, a});
  return (*conn)->Query(sql, p);
}

// Runs during static initialization, when there is no server yet; the lambdas reach for it only
// once a test calls them.
const bool kRegistered = persist::testing::RegisterConformanceTests({
    .name = "MariaDB",
    .open = [](const std::string& ns) { return New(ConfigFor(ns)); },
    .appended = [](Persist&, const std::string& ns, std::string_view name) -> Result<std::string> {
      // Without ORDER BY the server may return the parts in any order, and the joined text would
      // differ from what was appended.
      auto rows =
          Query("SELECT data FROM persist_append WHERE ns = ? AND name = ? ORDER BY seq", {ns, std::string(name)});
      if (!rows) return zarvo::base::Fail(rows.error());
      std::string all;
      for (const auto& r : *rows) all += r;
      return all;
    },
});

TEST(MySQLPersist, KeepsRowsUnderTheStoresNamespaceInUTC) {
  auto store = New(ConfigFor("user"));
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->Save("a/b", persist::testing::Note{"t", 1}));
  // The explicit length keeps the leading NUL, which would otherwise end the string at once; 0xff
  // is never valid UTF-8, so a text column or conversion would show.
  ASSERT_TRUE(As<Appender>(*store)->Append("a/log", std::string("\0\xff", 2)));
  // The three values are joined into one string per row. The last is 1 when the stored time lies
  // within a minute of UTC now; a time written in a zone one hour off differs by 3600 seconds and
  // gives 0.
  auto docs = Query(
      "SELECT CONCAT(ns, '|', name, '|', ABS(TIMESTAMPDIFF(SECOND, updated_at, UTC_TIMESTAMP())) < 60) "
      "FROM persist_docs WHERE ns = ?",
      {"user"});
  ASSERT_TRUE(docs) << docs.error().Text();
  EXPECT_EQ(*docs, std::vector<std::string>{"user|a/b|1"});
  auto data = Query("SELECT HEX(data) FROM persist_append WHERE ns = ? AND name = ?", {"user", "a/log"});
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, std::vector<std::string>{"00FF"});  // bytes kept as they are
  EXPECT_TRUE(As<Closer>(*store)->Close());
}

TEST(MySQLPersist, RefusedLoginNamesNeitherUserNorPassword) {
  PersistConfig config = ConfigFor("user");
  config.CredentialRef = "wrong";
  auto store = New(config);
  ASSERT_FALSE(store);
  const std::string text = store.error().Text();
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("persist: sql ping " + Server()->address() + " (mysql): ", 0), 0u) << text;
  // The server's own refusal usually quotes the user name, so passing that text on unchanged would
  // fail here.
  EXPECT_EQ(text.find(kUser), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
}

TEST(MySQLPersist, SendsNoCredentialInClearTextOffThisMachine) {
  const std::string remote = persist::testing::NonLoopbackAddress();
  if (remote.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // The server listens there without TLS: the client must give up before
  // it sends the password.
  PersistConfig config = ConfigFor("user");
  // Same server and working password as the other tests; only the address differs, so a refusal
  // comes from the TLS rule and not from the login.
  config.Endpoint = remote + ":" + std::to_string(Server()->port());
  auto store = New(config);
  ASSERT_FALSE(store);
  const std::string text = store.error().Text();
  EXPECT_EQ(text.rfind("persist: sql ping " + config.Endpoint + " (mysql): ", 0), 0u) << text;
  EXPECT_NE(text.find("SSL is required"), std::string::npos) << text;
}

TEST(MySQLPersist, LocalhostConnectsOverTCPToThePort) {
  // The client library would take "localhost" for its local socket and
  // miss the server on our port.
  PersistConfig config = ConfigFor("user");
  config.Endpoint = "localhost:" + std::to_string(Server()->port());
  auto store = New(config);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE(As<Closer>(*store)->Close());
}

}  // namespace
}  // namespace quillnest::persist::mysql
