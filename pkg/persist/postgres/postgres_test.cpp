// The PostgreSQL store against a real PostgreSQL server, started once for
// this program on a loopback port with password authentication.
#include "pkg/persist/postgres/postgres.h"

#include <glob.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::postgres {
namespace {

using persist::testing::ServerProcess;

// initdb creates this account, and the resolver in SetUp hands it out for each reference but
// "wrong".
constexpr char kUser[] = "qn_tester";
// Characters a connection string would have to escape.
constexpr char kPassword[] = "p@ss w%rd:/é\"?&=;'";

// The newest installed PostgreSQL's program `name`.
std::string Program(const std::string& name) {
  glob_t g{};
  // Without a match the bare name is returned, which leaves finding the program to whoever starts
  // it.
  std::string found = name;
  if (::glob(("/usr/lib/postgresql/*/bin/" + name).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
  }
  ::globfree(&g);
  return found;
}

// Holds null until SetUp has started the server and again after TearDown, so code that reads its
// address must run inside a test.
std::unique_ptr<ServerProcess>& Server() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// Loopback, and this machine's own remote-looking address when it has one.
std::string ListenAddresses() {
  // The second address lets a test reach the same server as if it were on another machine; without
  // one, that test is skipped.
  const std::string remote = persist::testing::NonLoopbackAddress();
  return remote.empty() ? "127.0.0.1" : "127.0.0.1," + remote;
}

// A connection of our own, outside any store.
Result<std::unique_ptr<sql::Conn>> OpenConnection(const std::string& endpoint) {
  // The reference is turned into a login by the installed resolver, so this works only after SetUp
  // has set it.
  auto params = sql::ConnectParamsFor({.Endpoint = endpoint, .Database = "postgres", .CredentialRef = "tester"});
  if (!params) return zarvo::base::Fail(params.error());
  return NewDialect()->Connect(*params);
}

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Register();
    // Has to be installed before the server starts, because the ready probe below logs in through
    // OpenConnection.
    SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
      if (ref == "wrong") return Credential{.Username = kUser, .Password = "not-the-password"};
      return Credential{.Username = kUser, .Password = kPassword};
    });
    // The second argument holds the initdb command, which creates the data folder the server runs
    // on and reads the password from the file "pw". Turning off fsync and its companions gives up
    // crash durability for speed, which is fine for data that lives as long as the test run.
    auto server = ServerProcess::Start(
        {.name = "postgres",
         .argv = {Program("postgres"), "-D", "{dir}/data", "-k", "{dir}", "-h", ListenAddresses(), "-p", "{port}", "-c",
                  "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off"},
         .files = {{"pw", kPassword}},
         .unprivileged = true,
         // Accepting is not enough: the server refuses sessions while it
         // still starts up.
         .ready = [](int port) { return OpenConnection("127.0.0.1:" + std::to_string(port)).has_value(); },
         .stop_signal = SIGINT},
        {{Program("initdb"), "-D", "{dir}/data", "-U", kUser, "--pwfile={dir}/pw", "-A", "scram-sha-256", "--no-locale",
          "-E", "UTF8", "-N"}});
    // A failed start returns here, so Server() is not filled.
    ASSERT_TRUE(server) << server.error().Text();
    Server() = std::move(*server);
  }
  void TearDown() override {
    // Ends the server here instead of leaving it to the destruction of static objects.
    Server().reset();
    SetCredentialResolver(nullptr);
  }
};

// Runs during static initialisation, ahead of RUN_ALL_TESTS. googletest takes ownership of the
// environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// The namespace goes in as Prefix and turns up in the ns column of the rows, which is how the
// tests keep their data apart on one server.
PersistConfig ConfigFor(const std::string& ns) {
  return {.Backend = std::string(kBackend),
          .Prefix = ns,
          .Endpoint = Server()->address(),
          .Database = "postgres",
          .CredentialRef = "tester"};
}

// Runs a query over a connection of our own, outside any store.
Result<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args) {
  // Each call opens its own connection and closes it on return, so it sees what the store has
  // committed and not the state of the store's session.
  auto conn = OpenConnection(Server()->address());
  if (!conn) return zarvo::base::Fail(conn.error());
  std::vector<sql::Param> p;
  // The arguments bind to $1, $2 and so on in the order given.
  for (const auto& a : args) p.push_back(sql::Param{sql::Param::Kind::kText, a});
  return (*conn)->Query(sql, p);
}

// This registration also runs before main, when no server exists yet. The configuration is
// therefore built inside the lambdas, once a test calls them.
const bool kRegistered = persist::testing::RegisterConformanceTests({
    .name = "Postgres",
    .open = [](const std::string& ns) { return New(ConfigFor(ns)); },
    .appended = [](Persist&, const std::string& ns, std::string_view name) -> Result<std::string> {
      // Query returns results as text, in which a BYTEA column would appear as an escaped form;
      // convert_from gives the characters themselves. Ordering by seq restores the append order,
      // so records "ab" and "c" join to "abc".
      auto rows = Query(
          "SELECT convert_from(data, 'UTF8') FROM persist_append WHERE ns = $1 AND name = $2 "
          "ORDER BY seq",
          {ns, std::string(name)});
      if (!rows) return zarvo::base::Fail(rows.error());
      std::string all;
      for (const auto& r : *rows) all += r;
      return all;
    },
});

TEST(PostgresPersist, KeepsRowsUnderTheStoresNamespace) {
  auto store = New(ConfigFor("user"));
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->Save("a/b", persist::testing::Note{"t", 1}));
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once. 0xff is not valid UTF-8, so the pair survives only if it is treated as raw bytes.
  ASSERT_TRUE(As<Appender>(*store)->Append("a/log", std::string("\0\xff", 2)));
  // Query hands back the first column alone, so the fields are joined into one. The time check
  // yields false for a row stamped more than a minute in the past, as a time read in the wrong
  // zone could be.
  auto docs = Query(
      "SELECT ns || '|' || name || '|' || (updated_at > now() - interval '1 minute')::text "
      "FROM persist_docs WHERE ns = $1",
      {"user"});
  ASSERT_TRUE(docs) << docs.error().Text();
  EXPECT_EQ(*docs, std::vector<std::string>{"user|a/b|true"});
  auto data = Query("SELECT encode(data, 'hex') FROM persist_append WHERE ns = $1 AND name = $2", {"user", "a/log"});
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, std::vector<std::string>{"00ff"});  // bytes kept as they are
  EXPECT_TRUE(As<Closer>(*store)->Close());
}

TEST(PostgresPersist, RefusedLoginNamesNeitherUserNorPassword) {
  PersistConfig config = ConfigFor("user");
  // The resolver answers this reference with the right user and a wrong password, so the server
  // itself refuses the login.
  config.CredentialRef = "wrong";
  auto store = New(config);
  ASSERT_FALSE(store);
  const std::string text = store.error().Text();
  // rfind from position 0 tests for a prefix. What follows is the server's own wording, which
  // normally quotes the user name; the next checks show that it has been removed.
  EXPECT_EQ(text.rfind("persist: sql ping " + Server()->address() + " (postgres): ", 0), 0u) << text;
  EXPECT_EQ(text.find(kUser), std::string::npos) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
}

TEST(PostgresPersist, SendsNoCredentialInClearTextOffThisMachine) {
  const std::string remote = persist::testing::NonLoopbackAddress();
  if (remote.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // The server listens there without TLS: the client must give up before
  // it sends the password.
  PersistConfig config = ConfigFor("user");
  // Same server and same valid login as the other tests; just the address differs. A failure here
  // thus comes from the TLS demand and not from the password.
  config.Endpoint = remote + ":" + std::to_string(Server()->port());
  auto store = New(config);
  ASSERT_FALSE(store);
  const std::string text = store.error().Text();
  EXPECT_EQ(text.rfind("persist: sql ping " + config.Endpoint + " (postgres): ", 0), 0u) << text;
  // libpq's own wording when the server declines TLS and sslmode does not allow going on without
  // it.
  EXPECT_NE(text.find("SSL was required"), std::string::npos) << text;
}

TEST(PostgresPersist, ConnectsWithKeywordArgumentsAndTimeOuts) {
  // Needs no server, as ConnectOptions merely builds the list. The host is a bare IPv6 address
  // without brackets, which must pass through unchanged.
  sql::ConnectParams remote{
      .host = "fd00::5", .port = "5432", .database = "db", .user = "u@ser é", .password = "p w%", .tls = true};
  auto options = ConnectOptions(remote);
  // Captures options by reference, so once the list is replaced further down the same lambda
  // searches the new one.
  auto value = [&](const std::string& key) {
    auto it = std::find_if(options.begin(), options.end(), [&](const auto& kv) { return kv.first == key; });
    // A marker instead of an empty string, so that an option left out can be told from one sent
    // empty.
    return it == options.end() ? std::string("<absent>") : it->second;
  };
  EXPECT_EQ(value("host"), "fd00::5");
  EXPECT_EQ(value("user"), "u@ser é");  // its own argument: nothing to escape
  EXPECT_EQ(value("password"), "p w%");
  EXPECT_EQ(value("sslmode"), "verify-full");
  EXPECT_EQ(value("sslrootcert"), kSystemRoots);
  // This one is in seconds and the two below are in milliseconds: 10 s to connect, 30 s for a
  // request.
  EXPECT_EQ(value("connect_timeout"), "10");
  EXPECT_EQ(value("tcp_user_timeout"), "30000");
  EXPECT_NE(value("options").find("statement_timeout=30000"), std::string::npos);
  EXPECT_EQ(value("application_name"), "quillnest");

  auto local = ConnectOptions(sql::ConnectParams{.host = "127.0.0.1", .port = "5432", .database = "db"});
  options = local;
  // A loopback address with tls left unset gets no encryption.
  EXPECT_EQ(value("sslmode"), "disable");
  // An empty user is left out of the list entirely, which lets libpq fall back to its default.
  EXPECT_EQ(value("user"), "<absent>");
}

}  // namespace
}  // namespace quillnest::persist::postgres
