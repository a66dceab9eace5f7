// The data-store client against the real profile manager and a real
// PostgreSQL server, started once for this program on a loopback port
// with password authentication.
#include "pkg/actor/dbclient/dbclient.h"

#include <glob.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/dbclient/backend/postgres_conn.h"
#include "pkg/actor/dbmanager/dbmanager.h"
#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/sshmanager.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/domain/gen/dbclient.h"
#include "pkg/domain/gen/dbmanager.h"
#include "pkg/persist/internal/http/http_client.h"
#include "pkg/persist/mongo/testing/fake_mongo_server.h"
#include "pkg/persist/mysql/mysql.h"
#include "pkg/persist/oss/s3_client.h"
#include "pkg/persist/postgres/postgres.h"
#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::dbclient {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using persist::testing::ServerProcess;

// Drives the client actor from the outside against throwaway servers. Seven global environments
// start one server each and fill it with fixed data before the first test, and stop it after the
// last. Each actor test then builds a Harness, which boots the profile manager and the client on a
// fresh folder, saves a profile for one of the servers and compares the answers of calls made
// through the actor runtime. The harnesses are separate but the servers are shared, so a test that
// writes must leave what the others count on, such as the 300 orders.
constexpr char kUser[] = "qn_tester";
// Characters a connection string would have to escape.
constexpr char kPassword[] = "p@ss w%rd:/\xc3\xa9\"?&=;'";

// Versioned PostgreSQL packages keep their programs outside the usual search path. glob sorts its
// matches as text, so the last one, the highest of versions with equally many digits, is taken;
// with no match the bare name is returned.
std::string Program(const std::string& name) {
  glob_t g{};
  std::string found = name;
  if (::glob(("/usr/lib/postgresql/*/bin/" + name).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
  }
  ::globfree(&g);
  return found;
}

// Empty until the environment's SetUp fills it and again after its TearDown. A function's static
// is made on first use, so it does not depend on the order in which the globals of the program are
// initialised. The other servers' holders work the same way.
std::unique_ptr<ServerProcess>& Server() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// Connects straight through the storage layer, past the actor under test. It serves both to fill
// the server and, as the ready check, to see whether it lets kUser in.
zb::Result<std::unique_ptr<persist::sql::Conn>> Admin(const std::string& endpoint, const std::string& db) {
  const std::size_t colon = endpoint.rfind(':');
  return persist::postgres::NewDialect()->Connect({.host = endpoint.substr(0, colon),
                                                   .port = endpoint.substr(colon + 1),
                                                   .database = db,
                                                   .user = kUser,
                                                   .password = kPassword});
}

// The server, with a database "shop": "orders" of 300 rows and a table
// whose name holds a double quote.
class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // initdb has to make the data folder before the server starts on it, and takes the password
    // from a file, so no shell or argument quoting touches its odd characters. PostgreSQL refuses
    // to run as root, hence unprivileged. SIGINT asks for its fast shutdown, which drops open
    // sessions; SIGTERM would wait for them to end. With fsync off a crash may lose data, which
    // costs nothing here.
    auto server = ServerProcess::Start(
        {.name = "postgres",
         .argv = {Program("postgres"), "-D", "{dir}/data", "-k", "{dir}", "-h", "127.0.0.1", "-p", "{port}", "-c",
                  "fsync=off"},
         .files = {{"pw", kPassword}},
         .unprivileged = true,
         .ready = [](int port) { return Admin("127.0.0.1:" + std::to_string(port), "postgres").has_value(); },
         .stop_signal = SIGINT},
        {{Program("initdb"), "-D", "{dir}/data", "-U", kUser, "--pwfile={dir}/pw", "-A", "scram-sha-256", "--no-locale",
          "-E", "UTF8", "-N"}});
    ASSERT_TRUE(server) << server.error().Text();
    Server() = std::move(*server);
    auto admin = Admin(Server()->address(), "postgres");
    ASSERT_TRUE(admin) << admin.error().Text();
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE shop", {}));
    // A PostgreSQL session is bound to one database, so filling "shop" takes a second connection.
    auto shop = Admin(Server()->address(), "shop");
    ASSERT_TRUE(shop) << shop.error().Text();
    // Rows with an even id are paid. The timestamps carry a +02 offset, to show that they are read
    // back as UTC, and note is set to NULL explicitly, which overrides its default of 'none'. The
    // sequence gives later tests a SELECT that writes, through nextval, and must not turn up among
    // the tables.
    for (const char* sql : {
             "CREATE TABLE orders (id integer PRIMARY KEY, item text NOT NULL, paid boolean, at timestamptz, "
             "note text DEFAULT 'none')",
             "CREATE UNIQUE INDEX orders_item ON orders (item)",
             "INSERT INTO orders SELECT i, 'item ' || i, i % 2 = 0, TIMESTAMPTZ '2024-05-06 07:08:09.5+02', NULL "
             "FROM generate_series(1, 300) AS i",
             "CREATE TABLE \"odd\"\"name\" (v text)",
             "INSERT INTO \"odd\"\"name\" VALUES ('x')",
             "CREATE SEQUENCE counter",
         }) {
      zb::Status st = (*shop)->Exec(sql, {});
      ASSERT_TRUE(st) << sql << ": " << st.error().Text();
    }
  }
  void TearDown() override { Server().reset(); }
};

// Initialising this constant registers the environment before main runs the tests. googletest
// takes ownership and deletes it, so nothing here may. Environments are set up in the order they
// were added and torn down in reverse.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

std::unique_ptr<ServerProcess>& Redis() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// A Redis server with an ACL user, CONFIG renamed away (as managed
// services often do), and keys of every type in database 3 and one in 2.
// It listens on 127.0.0.1, 127.0.0.2 and this machine's remote-looking
// address when it has one (RedisRemote()); its TLS listener (the first more
// port) holds a self-signed certificate, cert.pem in its folder, for
// localhost, 127.0.0.1 and that address, not for 127.0.0.2.
const std::string& RedisRemote() {
  // Worked out once, so that the bind list, the certificate's names and the TLS test speak of the
  // same address. Empty when the machine has none beside loopback.
  static const std::string remote = persist::testing::NonLoopbackAddress();
  return remote;
}

class RedisEnvironment : public ::testing::Environment {
 public:
  // Generates the certificate, starts the server with it and then fills the keys over the plain
  // port. The address of the machine has to be known first, since it goes into both the bind list
  // and the certificate.
  void SetUp() override {
    std::vector<std::string> argv{"redis-server", "--port", "{port}", "--bind", "127.0.0.1", "127.0.0.2"};
    // The second loopback address is bound but left out here, so that a test can reach the server
    // under a name its certificate does not hold.
    std::string names = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    if (!RedisRemote().empty()) {
      argv.push_back(RedisRemote());
      names += ",IP:" + RedisRemote();
    }
    // The default user is off, so a connection can do nothing useful before it logs in as alice.
    // Renaming CONFIG to an empty name removes the command, which makes the client fall back when
    // it asks for the number of databases. Saving is off, and TLS clients need no certificate of
    // their own.
    argv.insert(argv.end(), {"--dir",
                             "{dir}",
                             "--save",
                             "",
                             "--appendonly",
                             "no",
                             "--databases",
                             "4",
                             "--user",
                             "alice",
                             "on",
                             ">secret",
                             "~*",
                             "&*",
                             "+@all",
                             "--user",
                             "default",
                             "off",
                             "--rename-command",
                             "CONFIG",
                             "",
                             "--tls-port",
                             "{port1}",
                             "--tls-cert-file",
                             "{dir}/cert.pem",
                             "--tls-key-file",
                             "{dir}/key.pem",
                             "--tls-auth-clients",
                             "no"});
    // openssl runs first, for the server reads both files at its start. The key has no passphrase,
    // since nobody is there to type one, and two days of validity outlast a test run.
    auto s =
        ServerProcess::Start({.name = "redis", .argv = std::move(argv), .more_ports = 1},
                             {{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "{dir}/key.pem",
                               "-out", "{dir}/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext", names}});
    ASSERT_TRUE(s) << s.error().Text();
    Redis() = std::move(*s);
    redisContext* c = redisConnect("127.0.0.1", Redis()->port());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    // The order counts: AUTH comes first because the default user is off, and a SELECT holds for
    // the commands after it. The hash and the sorted set are filled out of order, so that a sorted
    // answer is the reader's doing or the type's own, not the order of insertion. Fixed stream ids
    // make the answers predictable, and 3605 seconds is 60 minutes and 5 seconds.
    for (const char* cmd : {"AUTH alice secret", "SELECT 3", "SET str hello", "RPUSH list a b c", "HSET hash b 2 a 1",
                            "ZADD zset 2 two 1 one", "SADD set x", "XADD stream 1-1 f v", "XADD stream 2-1 g w",
                            "SET a 1", "EXPIRE str 3605", "SELECT 2", "SET only-in-2 yes"}) {
      // hiredis splits the text at blanks and reads it as a format string, so a percent sign in a
      // command would count as a placeholder. A null reply means the connection failed.
      auto* r = static_cast<redisReply*>(redisCommand(c, cmd));
      ASSERT_TRUE(r != nullptr && r->type != REDIS_REPLY_ERROR) << cmd;
      freeReplyObject(r);
    }
    redisFree(c);
  }
  void TearDown() override { Redis().reset(); }
};

std::unique_ptr<ServerProcess>& MariaDB() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// A MariaDB server with database "shop" and a table whose name holds a
// backtick.
class MariaDBEnvironment : public ::testing::Environment {
 public:
  // The server runs this script before it serves clients. MariaDB prefers an account with an exact
  // host over one with '%', so an anonymous localhost account could be matched in place of kUser;
  // dropping it rules that out. In SQL a doubled backtick inside a quoted name stands for one. The
  // unique key lists its columns in another order than the table, so a description has to keep the
  // key's order.
  void SetUp() override {
    const std::string init =
        std::string("DROP USER IF EXISTS ''@'localhost';\n") + "CREATE USER '" + kUser +
        "'@'%' IDENTIFIED BY 'maria-pw';\nGRANT ALL PRIVILEGES ON *.* TO '" + kUser +
        "'@'%';\nCREATE DATABASE shop;\n"
        "CREATE TABLE shop.`we``ird` (id INT PRIMARY KEY AUTO_INCREMENT, at DATETIME(3), "
        "v VARCHAR(10) DEFAULT 'd', UNIQUE KEY uv (v, at));\n"
        "INSERT INTO shop.`we``ird` (at, v) VALUES ('2024-05-06 07:08:09.500', 'a'), (NULL, 'b');\n";
    // mariadb-install-db lays out the system tables first, as the server won't start on an empty
    // folder. The ready check logs in to "shop" as kUser, which can succeed only once init.sql has
    // made both. The small buffer pool and the relaxed log flush keep a throwaway server light.
    auto server = ServerProcess::Start(
        {.name = "mariadb",
         .argv = {"mariadbd", "--no-defaults", "--datadir={dir}/data", "--tmpdir={dir}", "--socket={dir}/mysqld.sock",
                  "--pid-file={dir}/mysqld.pid", "--port={port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
                  "--init-file={dir}/init.sql", "--skip-log-bin", "--innodb-flush-log-at-trx-commit=0",
                  "--innodb-buffer-pool-size=16M"},
         .files = {{"init.sql", init}},
         .unprivileged = true,
         .ready =
             [](int port) {
               return persist::mysql::NewDialect()
                   ->Connect({.host = "127.0.0.1",
                              .port = std::to_string(port),
                              .database = "shop",
                              .user = kUser,
                              .password = "maria-pw"})
                   .has_value();
             }},
        {{"mariadb-install-db", "--no-defaults", "--datadir={dir}/data", "--tmpdir={dir}",
          "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"}});
    ASSERT_TRUE(server) << server.error().Text();
    MariaDB() = std::move(*server);
  }
  void TearDown() override { MariaDB().reset(); }
};

const auto* const kMariaDBEnvironment = ::testing::AddGlobalTestEnvironment(new MariaDBEnvironment);

std::unique_ptr<ServerProcess>& Etcd() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// Makes a client for one request to etcd's JSON gateway. A transport failure is the error of the
// Result, while an HTTP refusal arrives as a response, so callers have to look at the status too.
zb::Result<persist::internal::http::Response> EtcdPost(int port, const std::string& path, const std::string& body) {
  persist::internal::http::Client c({});
  return c.Do(
      {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + path, .headers = {}, .body = body});
}

// One etcd member with folders of keys, one long value and 501 keys under
// "many/".
class EtcdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // etcd needs a second port for its peers even with a single member. The same URL must stand in
    // the listen, the advertise and the cluster settings, the last one with the member's name in
    // front, or the member does not recognise itself in the cluster.
    const std::string peer = "http://127.0.0.1:{port1}";
    auto s = ServerProcess::Start(
        {.name = "etcd",
         .argv = {"etcd", "--name", "qn", "--data-dir", "{dir}/data", "--listen-client-urls", "http://127.0.0.1:{port}",
                  "--advertise-client-urls", "http://127.0.0.1:{port}", "--listen-peer-urls", peer,
                  "--initial-advertise-peer-urls", peer, "--initial-cluster", "qn=" + peer, "--log-level", "error"},
         .more_ports = 1,
         .ready = [](int port) {
           // An open port is not enough: a member without a leader answers too, but not as
           // healthy. The body is therefore checked along with the status.
           persist::internal::http::Client c({});
           auto r = c.Do({.method = "GET",
                          .url = "http://127.0.0.1:" + std::to_string(port) + "/health",
                          .headers = {},
                          .body = {}});
           return r && r->status == 200 && r->body.find("\"health\":\"true\"") != std::string::npos;
         }});
    ASSERT_TRUE(s) << s.error().Text();
    Etcd() = std::move(*s);
    // "a" holds both a key and a deeper folder, "b" is a key beside it, and "p" has three keys for
    // paging by two. The 600 bytes of "long" exceed the 512 that a cell may show.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"a/x", "1"}, {"a/y/1", "2"}, {"a/y/2", "3"}, {"b", "4"}, {"cfg", "c"}, {"long", std::string(600, 'v')},
        {"p/1", "x"}, {"p/2", "y"},   {"p/3", "z"}};
    // many/000 to many/500, one key more than the 500 that a tree level returns, so the answer has
    // to report that there is more.
    for (int i = 0; i < 501; ++i) keys.emplace_back(fmt::format("many/{:03}", i), "m");
    for (const auto& [k, v] : keys) {
      // The gateway takes keys and values as Base64 text. The doubled braces are fmt's way to
      // write single ones.
      auto r = EtcdPost(Etcd()->port(), "/v3/kv/put",
                        fmt::format(R"({{"key":"{}","value":"{}"}})", zb::Base64Encode(k), zb::Base64Encode(v)));
      ASSERT_TRUE(r && r->status == 200) << k;
    }
  }
  void TearDown() override { Etcd().reset(); }
};

const auto* const kEtcdEnvironment = ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);

std::unique_ptr<persist::mongo::testing::FakeMongoServer>& Mongo() {
  static std::unique_ptr<persist::mongo::testing::FakeMongoServer> server;
  return server;
}

// No MongoDB server is packaged here: a stand-in speaking its wire
// protocol, with shop.orders.archive (a collection whose name holds a dot)
// and 1200 documents in shop.many.
class MongoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto s = persist::mongo::testing::FakeMongoServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    Mongo() = std::move(*s);
    // The two documents differ in their fields and in the type of their _id, an ObjectId and a
    // string, so the columns of a read must be gathered from both.
    Mongo()->Insert(
        "shop", "orders.archive",
        R"({"_id": {"$oid": "0123456789abcdef01234567"}, "item": "pen", "at": {"$date": "2024-05-06T07:08:09.120Z"}, "tags": ["a", "b"], "n": 3})");
    Mongo()->Insert("shop", "orders.archive", R"({"_id": "x", "item": "ink", "extra": {"k": 1}})");
    // More than the 1000 documents a query may return, so a larger limit can be seen to be cut.
    for (int i = 0; i < 1200; ++i) Mongo()->Insert("shop", "many", fmt::format(R"({{"_id": "m{}", "i": {}}})", i, i));
  }
  void TearDown() override { Mongo().reset(); }
};

const auto* const kMongoEnvironment = ::testing::AddGlobalTestEnvironment(new MongoEnvironment);

std::string Env(const char* name) {
  // getenv answers null for an unset variable. Turning that into an empty string makes unset and
  // empty mean the same to S3rverPath.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// s3rver where scripts/setup.sh installs it; QN_S3RVER names another copy.
std::string S3rverPath() {
  // The first variable set wins: QN_S3RVER names the program itself, QN_NPM_DIR the npm folder,
  // XDG_CACHE_HOME the cache above it, and HOME comes last. With just HOME=/h the result is
  // /h/.cache/quillnest/npm/node_modules/.bin/s3rver.
  if (std::string p = Env("QN_S3RVER"); !p.empty()) return p;
  std::string dir = Env("QN_NPM_DIR");
  if (dir.empty()) {
    const std::string cache = Env("XDG_CACHE_HOME");
    dir = (cache.empty() ? Env("HOME") + "/.cache" : cache) + "/quillnest/npm";
  }
  return dir + "/node_modules/.bin/s3rver";
}

std::unique_ptr<ServerProcess>& S3() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// s3rver with two buckets; it answers a PUT only once the bytes are
// written (the storage layer's loader), so a read right after sees them.
class S3Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The relative path holds when the tests run in this package's own source folder. It is made
    // absolute because node takes a --require argument without a leading dot or slash for a
    // module's name, and because the server may run in another folder.
    const std::string durable_put = fs::absolute("../../persist/oss/testdata/s3rver_durable_put.js").string();
    // Both buckets exist from the start. The tests list "alpha" name by name, so large or stray
    // objects belong in "beta". Buckets are addressed in the path and not in the host name, which
    // suits a server known by its bare address.
    auto s = ServerProcess::Start(
        {.name = "s3rver",
         .argv = {"node", "--require", durable_put, S3rverPath(), "-d", "{dir}", "-a", "127.0.0.1", "-p", "{port}",
                  "--silent", "--no-vhost-buckets", "--configure-bucket", "alpha", "--configure-bucket", "beta"}});
    ASSERT_TRUE(s) << s.error().Text();
    S3() = std::move(*s);
  }
  void TearDown() override { S3().reset(); }
};

const auto* const kS3Environment = ::testing::AddGlobalTestEnvironment(new S3Environment);

std::unique_ptr<ServerProcess>& Dav() {
  static std::unique_ptr<ServerProcess> server;
  return server;
}

// rclone's WebDAV server over a folder holding "my docs/a.txt", with a
// user name and password.
class WebDAVEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder is made and filled before rclone serves it. printf adds no line end, so the file
    // is exactly the 5 bytes of "alpha", and the quotes keep the blank in the folder's name. With
    // the folder cache at 0 seconds, a change shows in the very next listing.
    auto s = ServerProcess::Start(
        {.name = "rclone",
         .argv = {"rclone", "serve", "webdav", "{dir}/data", "--config", "{dir}/rclone.conf", "--addr",
                  "127.0.0.1:{port}", "--user", "dav", "--pass", "secret", "--dir-cache-time", "0s"}},
        {{"mkdir", "-p", "{dir}/data/my docs"}, {"sh", "-c", "printf alpha > '{dir}/data/my docs/a.txt'"}});
    ASSERT_TRUE(s) << s.error().Text();
    Dav() = std::move(*s);
  }
  void TearDown() override { Dav().reset(); }
};

const auto* const kWebDAVEnvironment = ::testing::AddGlobalTestEnvironment(new WebDAVEnvironment);

const auto* const kRedisEnvironment = ::testing::AddGlobalTestEnvironment(new RedisEnvironment);

// The real profile manager (which installs the credential resolver) and
// the data-store client with its real dialers.
// The data-store actors, and with `with_ssh` the SSH manager, whose tunnel
// resolver the storage layer then asks.
class Harness {
 public:
  // Stores and keys of both managers lie in this harness's own temporary folder, so profiles saved
  // by one test are unknown to the next. The managers are listed before the client that uses them.
  // The options are captured by value because the factories are kept in the setup and run after
  // this scope's names could be relied on.
  explicit Harness(bool with_ssh = false) {
    dbmanager::Options m;
    m.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp_.path(), .Prefix = "dbmanager"};
    m.key_file = tmp_ / "dbmanager.key";
    sshmanager::Options so;
    so.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp_.path(), .Prefix = "sshmanager"};
    so.key_file = tmp_ / "sshmanager.key";
    wt::BootSetup setup;
    if (with_ssh) setup.services.push_back({"sshmanager", [so] { return std::make_shared<sshmanager::Actor>(so); }});
    setup.services.push_back({"dbmanager", [m] { return std::make_shared<dbmanager::Actor>(m); }});
    setup.services.push_back({"dbclient", [] { return std::make_shared<Actor>(); }});
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    manager_ = booted_->Lookup(dbmanager::kServiceName);
    client_ = booted_->Lookup(kServiceName);
    if (with_ssh) ssh_ = booted_->Lookup(sshmanager::kServiceName);
    // A missing SSH manager is a failure only when the caller asked for one.
    EXPECT_TRUE(manager_ && client_ && (ssh_ || !with_ssh));
  }
  ~Harness() {
    // The services stop first, so that none is still resolving. The credential resolver belongs to
    // the whole process and would otherwise point at a manager that is gone when the next test
    // starts.
    if (booted_) booted_->Stop();
    persist::SetCredentialResolver(nullptr);
  }

  // Sends the call to the service its id begins with; ids without a manager's prefix go to the
  // client under test. An "sshmanager." call needs a harness built with with_ssh, as ssh_ is empty
  // otherwise.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    const wa::RefPtr& to = call_id.starts_with("dbmanager.")    ? manager_
                           : call_id.starts_with("sshmanager.") ? ssh_
                                                                : client_;
    zb::Result<zs::Any> v = booted_->Call(to, call_id, payload, role, "tester");
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  // Folds success into the text "ok", so that one comparison covers both the outcome and the exact
  // wording of a refusal.
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    auto r = Call<zs::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  // On failure the test is marked failed but goes on with an empty id, which later calls then
  // refuse as missing.
  std::string SaveProfile(domain::DbProfileSaveReq req) {
    auto r = Call<domain::DbProfileSaveResp>(dbmanager::kCallProfileSave, req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Profile.ID : std::string();
  }
  // Database 3 is where the environment put its keys. It serves the calls without a path, while a
  // path such as "2/only-in-2" picks another.
  std::string SaveRedis(std::string database = "3") {
    return SaveProfile({.Name = "cache",
                        .Backend = "redis",
                        .Endpoint = Redis()->address(),
                        .Database = std::move(database),
                        .Username = "alice",
                        .Password = "secret"});
  }
  // The database named here is the one queries run on, since they carry no path.
  std::string SavePostgres(const std::string& database = "shop") {
    return SaveProfile({.Name = "pg",
                        .Backend = "postgres",
                        .Endpoint = Server()->address(),
                        .Database = database,
                        .Username = kUser,
                        .Password = kPassword});
  }
  domain::DbRows Rows(std::string_view call_id, const zs::Any& payload) {
    auto r = Call<domain::DbRows>(call_id, payload);
    EXPECT_TRUE(r) << r.error().Text();
    // Gives empty rows after a failure, so a test that indexes into them should assert the number
    // of rows first.
    return r ? *r : domain::DbRows{};
  }

 private:
  // Declared first and so destroyed last: the services write their stores here and have to be gone
  // before the folder is.
  persist::testing::TempDir tmp_;
  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr manager_;
  wa::RefPtr client_;
  wa::RefPtr ssh_;
};

TEST(DbClientPostgresTest, DialTestReportsTheVersionOrTheFailureInsideTheAnswer) {
  Harness h;
  const std::string id = h.SavePostgres();
  // The call has two layers of outcome. The Result says whether the call was carried out, and Ok
  // inside the answer whether the store could be reached.
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Ok) << ok->Error;
  EXPECT_TRUE(ok->ServerVersion.starts_with("PostgreSQL ")) << ok->ServerVersion;

  // A port just found free has no listener, so the dial is refused at once instead of running into
  // its 10-second limit.
  auto free_port = persist::testing::FreePort();
  ASSERT_TRUE(free_port);
  const std::string down =
      h.SaveProfile({.Name = "down", .Backend = "postgres", .Endpoint = "127.0.0.1:" + std::to_string(*free_port)});
  auto failed = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = down});
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_FALSE(failed->Ok);
  EXPECT_TRUE(failed->Error.starts_with("dbclient: sql ping 127.0.0.1:")) << failed->Error;
  EXPECT_GE(failed->LatencyMs, 0);

  // A wrong password counts at once: the pooled connection is replaced.
  ASSERT_EQ(h.Err(dbmanager::kCallProfileSave, domain::DbProfileSaveReq{.ID = id,
                                                                        .Name = "pg",
                                                                        .Backend = "postgres",
                                                                        .Endpoint = Server()->address(),
                                                                        .Database = "shop",
                                                                        .Username = kUser,
                                                                        .Password = "wrong"}),
            "ok");
  auto wrong = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->Ok);
  // The bad password is a word the server's message has no reason to hold, so finding it would
  // mean that the client had put it there.
  EXPECT_EQ(wrong->Error.find("wrong"), std::string::npos) << "the password stays out of the text: " << wrong->Error;
}

TEST(DbClientPostgresTest, TreeListsDatabasesThenTables) {
  Harness h;
  // The profile names the database "postgres" although the tables are in "shop": the tree must
  // then open a second connection, chosen by the path.
  const std::string id = h.SavePostgres("postgres");
  auto root = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id});
  ASSERT_TRUE(root) << root.error().Text();
  std::vector<std::string> dbs;
  for (const auto& n : root->Nodes) dbs.push_back(n.Path + "/" + n.Kind);
  // Looks for "shop" among the others, since a PostgreSQL server brings databases of its own.
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "shop/database"), dbs.end());
  EXPECT_FALSE(root->HasMore);
  auto tables = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "shop"});
  ASSERT_TRUE(tables) << tables.error().Text();
  // The two tables in order of name, with "odd" before "orders". The sequence is not among them.
  ASSERT_EQ(tables->Nodes.size(), 2u);
  EXPECT_EQ(tables->Nodes[0].Path, "shop.odd\"name");
  EXPECT_EQ(tables->Nodes[1].Path, "shop.orders");
  EXPECT_EQ(tables->Nodes[1].Kind, "table");
  EXPECT_EQ(h.Err(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "shop", .Cursor = "x"}),
            "dbclient: sql tree does not support cursor");
}

TEST(DbClientPostgresTest, ReadsPagesOfRowsAsText) {
  Harness h;
  const std::string id = h.SavePostgres();
  // 200 of the 300 rows, so the page is cut and says so. The next read, from offset 200, gets the
  // 100 that are left and reports no more.
  domain::DbRows page = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders", .Limit = 200});
  ASSERT_EQ(page.Rows.size(), 200u);
  EXPECT_TRUE(page.Truncated);
  EXPECT_EQ(page.Columns, (std::vector<std::string>{"id", "item", "paid", "at", "note"}));
  // The second row has id 2, which is even and so paid. 07:08 at +02 reads as 05:08 UTC with the
  // fraction's spare zeros dropped, and the NULL note reads as an empty text.
  EXPECT_EQ(page.Rows[1], (std::vector<std::string>{"2", "item 2", "true", "2024-05-06T05:08:09.5Z", ""}));
  domain::DbRows last =
      h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders", .Limit = 200, .Offset = 200});
  EXPECT_EQ(last.Rows.size(), 100u);
  EXPECT_FALSE(last.Truncated);
  // A table whose name holds the quote character is addressed.
  domain::DbRows odd = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.odd\"name"});
  EXPECT_EQ(odd.Rows, (std::vector<std::vector<std::string>>{{"x"}}));
  // The trailing dot promises a table and names none, so the path is refused rather than read as
  // the database.
  EXPECT_EQ(h.Err(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop."}),
            R"(dbclient: sql read expects path db.table or table, got "shop.")");
}

// Profiles are looked up once and kept, yet a save or a removal counts for
// the very next read.
TEST(DbClientPostgresTest, AChangedOrRemovedProfileCountsForTheNextRead) {
  Harness h;
  const std::string id = h.SavePostgres();
  const domain::DbReadReq read{.ProfileID = id, .Path = "shop.orders", .Limit = 1};
  EXPECT_EQ(h.Rows(kCallRead, read).Rows.size(), 1u);
  // The repeat runs on the kept profile and the pooled connection. That is the state the changes
  // below have to break through.
  EXPECT_EQ(h.Rows(kCallRead, read).Rows.size(), 1u);

  auto free_port = persist::testing::FreePort();
  ASSERT_TRUE(free_port);
  // Leaves the password out of the request. The read after the second save still logs in, which
  // shows that saving without a password keeps the stored one.
  auto save = [&](const std::string& endpoint) {
    return h.Err(dbmanager::kCallProfileSave, domain::DbProfileSaveReq{.ID = id,
                                                                       .Name = "pg",
                                                                       .Backend = "postgres",
                                                                       .Endpoint = endpoint,
                                                                       .Database = "shop",
                                                                       .Username = kUser});
  };
  // The new endpoint has no listener. If the client still used the kept profile or its old
  // connection, the read would succeed.
  ASSERT_EQ(save("127.0.0.1:" + std::to_string(*free_port)), "ok");
  EXPECT_NE(h.Err(kCallRead, read), "ok") << "the read went to the old endpoint";
  ASSERT_EQ(save(Server()->address()), "ok");
  EXPECT_EQ(h.Err(kCallRead, read), "ok");

  ASSERT_EQ(h.Err(dbmanager::kCallProfileRemove, domain::DbProfileRemoveReq{.ID = id}), "ok");
  // The text names both services, since the client puts its own prefix before the manager's
  // message. A removed profile also loses its open connections.
  EXPECT_EQ(h.Err(kCallRead, read),
            fmt::format("dbclient: profile_lookup: dbmanager.profile_lookup: connection profile {} not found",
                        zb::Quote(id)));
}

TEST(DbClientPostgresTest, CellsReadAsTextByTheirColumnsType) {
  Harness h;
  const std::string id = h.SavePostgres();
  // Each column's type decides how its cells read; other types read as
  // the server writes them.
  const struct {
    std::string expr;
    std::string want;
  } cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"'t'::text", "t"},
      {"NULL::boolean", ""},
      {"NULL::text", ""},
      {R"('\x414243'::bytea)", "ABC"},
      {"''::bytea", ""},
      {"NULL::bytea", ""},
      {"NULL::timestamptz", ""},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", "2024-01-02T03:04:05.5Z"},
      {"TIMESTAMPTZ '2024-01-02 03:04:05+00'", "2024-01-02T03:04:05Z"},
      {"DATE '2024-01-02'", "2024-01-02"},
      {"1.50::numeric(4,2)", "1.50"},
  };
  // Joins the expressions into one SELECT, so a single row holds the cases side by side. want
  // grows in step with the list, which makes its being empty the sign for no comma yet. A new case
  // needs just its entry above.
  std::string select = "SELECT ";
  std::vector<std::string> want;
  for (const auto& c : cases) {
    select += (want.empty() ? "" : ", ") + c.expr;
    want.push_back(c.want);
  }
  domain::DbRows rows = h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = select});
  ASSERT_EQ(rows.Rows.size(), 1u);
  EXPECT_EQ(rows.Rows[0], want);
}

TEST(DbClientPostgresTest, QueriesAreReadOnlyAndBounded) {
  Harness h;
  const std::string id = h.SavePostgres();
  // The closing semicolon is part of the test: people type it, and a query wrapped to bound its
  // rows would otherwise break on it.
  domain::DbRows sum =
      h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT count(*) AS n FROM orders;"});
  EXPECT_EQ(sum.Columns, (std::vector<std::string>{"n"}));
  EXPECT_EQ(sum.Rows, (std::vector<std::vector<std::string>>{{"300"}}));
  // A limit of the query's own cannot widen the bound.
  domain::DbRows many = h.Rows(
      kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT i FROM generate_series(1, 2000) i LIMIT 1000"});
  EXPECT_EQ(many.Rows.size(), 500u);
  EXPECT_TRUE(many.Truncated);
  // Refused by its first word, before the server sees it.
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "DELETE FROM orders"}),
            R"(dbclient: only SELECT/WITH/SHOW/EXPLAIN statements are allowed, got "DELETE")");
  // The mode is checked against the profile's kind, even though the text itself would run as SQL.
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT 1", .Mode = "json"}),
            R"(dbclient: sql profile only supports sql mode, got "json")");
  // A SELECT that writes runs in a read-only transaction and is refused
  // by the server.
  const std::string write = h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT nextval('counter')"});
  EXPECT_TRUE(write.starts_with("dbclient: sql query: ") && write.find("read-only") != std::string::npos) << write;
  // A statement that fails after hundreds of its rows were sent answers
  // the failure, not the rows before it, and its session serves the next.
  const std::string midway = h.Err(
      kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT 1 / (400 - i) FROM generate_series(1, 450) i"});
  EXPECT_TRUE(midway.starts_with("dbclient: sql query: ") && midway.find("division by zero") != std::string::npos)
      << midway;
  // Reads over the same profile right after the failure, which works only if the session was left
  // usable.
  domain::DbRows still =
      h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT last_value FROM counter"});
  EXPECT_EQ(still.Rows, (std::vector<std::vector<std::string>>{{"1"}}));
  // A limit of 1000 is the largest a read accepts and more than the table holds, so the count
  // shows that the refused DELETE removed nothing.
  domain::DbRows count = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders", .Limit = 1000});
  EXPECT_EQ(count.Rows.size(), 300u);
}

// The time limit comes from the caller's deadline, and a statement that
// fails leaves its session with no transaction open: the next statement
// on the one idle session runs, read-only.
TEST(DbClientPostgresTest, AStatementPastItsDeadlineIsCancelledAndItsSessionServesTheNext) {
  // Opens the backend directly, without the actor, because the actor's operations run under a
  // fixed 30 seconds and this test needs a deadline of its own.
  const std::string endpoint = Server()->address();
  const std::size_t colon = endpoint.rfind(':');
  auto conn = backend::OpenPostgres(wendrel::concurrency::Background(), {.host = endpoint.substr(0, colon),
                                                                         .port = endpoint.substr(colon + 1),
                                                                         .database = "shop",
                                                                         .user = kUser,
                                                                         .password = kPassword});
  ASSERT_TRUE(conn) << conn.error().Text();
  // 300 milliseconds against a sleep of 5 seconds. The check for under 3 seconds lies well between
  // the two, so it proves the early end and still forgives a slow machine.
  auto [ctx, cancel] =
      wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto slow = (*conn)->Query(ctx, "SELECT pg_sleep(5)", "sql");
  cancel();
  ASSERT_FALSE(slow);
  // These are the server's own words. The deadline has thus reached PostgreSQL and ended the
  // statement there; the client did not merely stop waiting for it.
  EXPECT_NE(slow.error().Text().find("statement timeout"), std::string::npos) << slow.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The first round follows the timeout, the second the refused write of the first, so both kinds
  // of failure are shown to leave the session usable.
  for (int i = 0; i < 2; ++i) {
    auto next = (*conn)->Query(wendrel::concurrency::Background(),
                               "SELECT current_setting('transaction_read_only'), count(*) FROM orders", "sql");
    ASSERT_TRUE(next) << next.error().Text();
    // "on" says that the transaction is still read-only, and 300 that the session really works on
    // the tables.
    EXPECT_EQ(next->Rows, (std::vector<std::vector<std::string>>{{"on", "300"}}));
    // A refused write leaves the session as clean as a timed-out read.
    auto write = (*conn)->Query(wendrel::concurrency::Background(), "SELECT nextval('counter')", "sql");
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().Text().find("read-only"), std::string::npos) << write.error().Text();
  }
  EXPECT_TRUE((*conn)->Close());
}

TEST(DbClientPostgresTest, DescribeGivesColumnsAndIndexes) {
  Harness h;
  const std::string id = h.SavePostgres();
  auto d = h.Call<domain::DbDescribeResp>(kCallDescribe, domain::DbDescribeReq{.ProfileID = id, .Path = "shop.orders"});
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Columns.size(), 5u);
  // Columns come in the order of the table: 0 is id, 2 is paid, 4 is note. A primary key column is
  // not nullable even though the table's definition does not say NOT NULL.
  EXPECT_EQ(d->Columns[0].Name, "id");
  EXPECT_EQ(d->Columns[0].DataType, "integer");
  EXPECT_FALSE(d->Columns[0].Nullable);
  EXPECT_TRUE(d->Columns[2].Nullable);
  // PostgreSQL gives a default back as an expression with its type, not as the bare text that was
  // written.
  EXPECT_EQ(d->Columns[4].Default, "'none'::text");
  // Gathered by name, so the test does not depend on the order of the indexes. "orders_pkey" is
  // the name PostgreSQL itself gives the primary key's index.
  std::map<std::string, std::pair<std::string, bool>> idx;
  for (const auto& i : d->Indexes) idx[i.Name] = {i.Columns, i.Unique};
  EXPECT_EQ(idx["orders_item"], (std::pair<std::string, bool>{"item", true}));
  EXPECT_EQ(idx["orders_pkey"], (std::pair<std::string, bool>{"id", true}));
  // An unknown table gives an empty description, not an error, so a caller has to read no columns
  // as no such table.
  auto none =
      h.Call<domain::DbDescribeResp>(kCallDescribe, domain::DbDescribeReq{.ProfileID = id, .Path = "shop.nope"});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Columns.empty() && none->Indexes.empty());
}

TEST(DbClientCallsTest, RefusalsCarryTheirFixedTexts) {
  Harness h;
  const std::string pg = h.SavePostgres();
  // Backend names are matched with their case, so "MySQL" is not "mysql". The manager still saves
  // the profile, and the refusal comes when the client chooses a dialer.
  const std::string odd = h.SaveProfile({.Name = "odd", .Backend = "MySQL", .Endpoint = "127.0.0.1:1"});
  struct Case {
    std::string_view call;
    zs::Any payload;
    std::string_view role;
    std::string want;
  };
  // The cases follow the order of Prepare's checks: role, blank id, argument, lookup, dial. An id
  // with a blank in front is not blank, so it gets as far as the manager, which quotes it back
  // with the blank.
  const Case cases[] = {
      {kCallRead, domain::DbReadReq{.ProfileID = pg}, "viewer", R"(forbidden: requires admin role, got "viewer")"},
      {kCallClose, domain::DbCloseReq{.ProfileID = pg}, "system", R"(forbidden: requires admin role, got "system")"},
      {kCallDialTest, domain::DbDialTestReq{.ProfileID = "  "}, "admin", "dbclient.dial_test: profileId is required"},
      {kCallTree, domain::DbTreeReq{}, "admin", "dbclient.tree: profileId is required"},
      {kCallQuery, domain::DbQueryReq{.ProfileID = "\t"}, "admin", "dbclient.query: profileId is required"},
      {kCallDescribe, domain::DbDescribeReq{.ProfileID = pg, .Path = " "}, "admin",
       "dbclient.describe: path (db.table) is required"},
      {kCallRead, domain::DbReadReq{.ProfileID = " " + pg}, "admin",
       "dbclient: profile_lookup: dbmanager.profile_lookup: connection profile \" " + pg + "\" not found"},
      {kCallRead, domain::DbReadReq{.ProfileID = odd, .Path = "t"}, "admin",
       R"(dbclient: unsupported backend "MySQL")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.Err(c.call, c.payload, c.role), c.want) << c.call;
  }
  // Closing has nothing to do for an unknown or empty id, and that counts as success.
  EXPECT_EQ(h.Err(kCallClose, domain::DbCloseReq{.ProfileID = "nobody"}), "ok");
  EXPECT_EQ(h.Err(kCallClose, domain::DbCloseReq{}), "ok");
}

TEST(DbClientMySQLTest, BrowsesReadsQueriesAndDescribesOverOneConnection) {
  Harness h;
  const std::string id = h.SaveProfile({.Name = "maria",
                                        .Backend = "mysql",
                                        .Endpoint = MariaDB()->address(),
                                        .Database = "shop",
                                        .Username = kUser,
                                        .Password = "maria-pw"});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  // The version text has to name MariaDB, although the profile's kind is "mysql".
  EXPECT_NE(ok->ServerVersion.find("MariaDB"), std::string::npos) << ok->ServerVersion;
  auto tables = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "shop"});
  ASSERT_TRUE(tables) << tables.error().Text();
  ASSERT_EQ(tables->Nodes.size(), 1u);
  EXPECT_EQ(tables->Nodes[0].Path, "shop.we`ird");
  // The table whose name holds a backtick is addressed.
  domain::DbRows rows = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.we`ird", .Limit = 1});
  EXPECT_EQ(rows.Columns, (std::vector<std::string>{"id", "at", "v"}));
  EXPECT_EQ(rows.Rows, (std::vector<std::vector<std::string>>{{"1", "2024-05-06T07:08:09.5Z", "a"}}));
  EXPECT_TRUE(rows.Truncated);
  domain::DbRows q =
      h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "select v from `we``ird` order by v"});
  EXPECT_EQ(q.Rows, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  // Starts with SELECT and still writes a file on the server's machine, which a read-only
  // transaction does not prevent. It therefore needs a refusal of its own.
  EXPECT_EQ(
      h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "SELECT * FROM `we``ird` INTO OUTFILE '/tmp/x'"}),
      "dbclient: INTO OUTFILE and INTO DUMPFILE are not allowed");
  // The path names no database, so the table is looked for in the profile's "shop".
  auto d = h.Call<domain::DbDescribeResp>(kCallDescribe, domain::DbDescribeReq{.ProfileID = id, .Path = "we`ird"});
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Columns.size(), 3u);
  EXPECT_EQ(d->Columns[0].Key, "PRI");
  EXPECT_EQ(d->Columns[0].Extra, "auto_increment");
  EXPECT_EQ(d->Columns[2].DataType, "varchar(10)");
  std::map<std::string, std::pair<std::string, bool>> idx;
  for (const auto& i : d->Indexes) idx[i.Name] = {i.Columns, i.Unique};
  // The key's order, v before at, although the table has at first.
  EXPECT_EQ(idx["uv"], (std::pair<std::string, bool>{"v,at", true}));
}

TEST(DbClientEtcdTest, TreeFoldsKeysByTheirSlashesAndReadsKeysOrPrefixes) {
  Harness h;
  const std::string id = h.SaveProfile({.Name = "etcd", .Backend = "etcd", .Endpoint = Etcd()->address()});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  EXPECT_TRUE(ok->ServerVersion.starts_with("3.")) << ok->ServerVersion;
  // Puts kind, path and label of each node into one text, so that a whole level compares as a
  // list.
  auto level = [&](const std::string& path) {
    std::vector<std::string> out;
    auto t = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = path});
    EXPECT_TRUE(t) << t.error().Text();
    if (t) {
      for (const auto& n : t->Nodes) out.push_back(n.Kind + ":" + n.Path + ":" + n.Label);
    }
    return out;
  };
  // Checks just the head of the root level, where "a" has become one folder and "b" stays a key.
  const std::vector<std::string> top = level("");
  EXPECT_EQ(top[0], "dir:a:a");
  EXPECT_EQ(top[1], "key:b:b");
  // a/y/1 and a/y/2 fold into the one folder a/y, while a/x is a key of this level.
  EXPECT_EQ(level("a"), (std::vector<std::string>{"key:a/x:x", "dir:a/y:y"}));
  // 501 keys give 500 nodes and the word that there is more. The cursor stays empty because an
  // etcd level has no next page; a longer prefix is the way to the rest.
  auto many = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "many"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Nodes.size(), 500u);
  EXPECT_TRUE(many->HasMore);
  EXPECT_EQ(many->Cursor, "");

  using Rows = std::vector<std::vector<std::string>>;
  auto read = [&](const std::string& path, int limit, int offset) {
    return h.Call<domain::DbRows>(kCallRead,
                                  domain::DbReadReq{.ProfileID = id, .Path = path, .Limit = limit, .Offset = offset});
  };
  // "p" is not a key, so it reads as the prefix of three keys. Limit 2 from offset 0 leaves one
  // over and is truncated; from offset 1 the two that remain fit exactly and it is not.
  auto p0 = read("p", 2, 0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->Rows, (Rows{{"p/1", "x"}, {"p/2", "y"}}));
  EXPECT_TRUE(p0->Truncated);
  auto p1 = read("p", 2, 1);
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->Truncated);
  EXPECT_EQ(p1->Rows.size(), 2u);
  // "b" is a key itself, so its one row comes back whatever the offset, here 5.
  auto b = read("b", 2, 5);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Rows, (Rows{{"b", "4"}}));
  // Limit 0 stands for the default number of rows. The value's 600 bytes are cut to 512, followed
  // by the marker.
  auto long_value = read("long", 0, 0);
  ASSERT_TRUE(long_value);
  EXPECT_EQ(long_value->Rows[0][1], std::string(512, 'v') + "...(truncated)");
  EXPECT_EQ(h.Err(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "nothing"}),
            R"(dbclient: etcd key "nothing" not found)");
  // The blanks around the text and the slash at its end are dropped, since with them the key "cfg"
  // would not be found.
  domain::DbRows cfg = h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = " cfg/ "});
  EXPECT_EQ(cfg.Rows, (Rows{{"cfg", "c"}}));
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "  "}),
            "dbclient: etcd query expects a key prefix");
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "a", .Mode = "sql"}),
            R"(dbclient: etcd profile only supports auto/cmd mode, got "sql")");
  // A cursor is refused with an error and not ignored, for a caller that pages would otherwise get
  // the same level again and again.
  EXPECT_EQ(h.Err(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "a", .Cursor = "1"}),
            "dbclient: etcd tree does not support cursor pagination; use dbclient.query with a deeper prefix");
}

TEST(DbClientMongoTest, BrowsesCollectionsReadsDocumentsAndRunsBoundedQueries) {
  Harness h;
  const std::string id =
      h.SaveProfile({.Name = "mongo", .Backend = "mongo", .Endpoint = Mongo()->address(), .Database = "shop"});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  EXPECT_EQ(ok->ServerVersion, persist::mongo::testing::kFakeVersion);
  // Without a path the tree lists databases, and with one the collections of that database.
  auto dbs = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id});
  ASSERT_TRUE(dbs) << dbs.error().Text();
  ASSERT_EQ(dbs->Nodes.size(), 1u);
  EXPECT_EQ(dbs->Nodes[0].Path, "shop");
  auto colls = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "shop"});
  ASSERT_TRUE(colls) << colls.error().Text();
  std::set<std::string> paths;
  for (const auto& n : colls->Nodes) paths.insert(n.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"shop.many", "shop.orders.archive"}));

  // The path shop.orders.archive reads the collection "orders.archive".
  domain::DbRows docs = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders.archive"});
  // Columns are gathered from the documents in the order they first appear. "extra" occurs only in
  // the second document and so stands last, and reads as null in the first.
  EXPECT_EQ(docs.Columns, (std::vector<std::string>{"_id", "item", "at", "tags", "n", "extra"}));
  ASSERT_EQ(docs.Rows.size(), 2u);
  // An ObjectId shows as its bare hex digits, a date loses the spare zero of its fraction, and an
  // array is written in brackets without commas.
  EXPECT_EQ(docs.Rows[0], (std::vector<std::string>{"0123456789abcdef01234567", "pen", "2024-05-06T07:08:09.12Z",
                                                    "[a b]", "3", "null"}));
  // A nested document is shown as JSON text.
  EXPECT_EQ(docs.Rows[1][5], R"({ "k" : 1 })");
  domain::DbRows page =
      h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.many", .Limit = 10, .Offset = 5});
  ASSERT_EQ(page.Rows.size(), 10u);
  // Skipping five documents, m0 to m4, makes m5 the first.
  EXPECT_EQ(page.Rows[0][0], "m5");
  EXPECT_TRUE(page.Truncated);

  // A query's limit stops at 1000.
  domain::DbRows big =
      h.Rows(kCallQuery,
             domain::DbQueryReq{.ProfileID = id, .Text = R"({"Collection": "many", "limit": 5000})", .Mode = "json"});
  EXPECT_EQ(big.Rows.size(), 1000u);
  EXPECT_TRUE(big.Truncated);
  // No mode is given, so the handler sends "auto", which a mongo profile takes as well as "json".
  domain::DbRows found = h.Rows(
      kCallQuery,
      domain::DbQueryReq{.ProfileID = id, .Text = R"({"collection": "orders.archive", "filter": {"item": "ink"}})"});
  ASSERT_EQ(found.Rows.size(), 1u);
  EXPECT_EQ(found.Rows[0][0], "x");
  // Four documents pass the bound, one more than the limit of 3, and the $skip takes two of them
  // away: 4 - 2 = 2. With the bound after the $skip, three rows would come.
  domain::DbRows agg = h.Rows(
      kCallQuery, domain::DbQueryReq{.ProfileID = id,
                                     .Text = R"({"collection": "many", "aggregate": [{"$skip": 2}], "limit": 3})"});
  EXPECT_EQ(agg.Rows.size(), 2u);  // the bound of 4 stands before the query's own stages
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = R"({"filter": {}})", .Mode = "json"}),
            "dbclient: mongo query requires `collection`");
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "{}", .Mode = "sql"}),
            R"(dbclient: mongo profile only supports json mode, got "sql")");
  EXPECT_EQ(h.Err(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop"}),
            R"(dbclient: mongo read expects path db.collection, got "shop")");
  // The endpoint of a mongo profile is a plain host and port. A URL can be saved, but the
  // connection test reports it inside its answer.
  const std::string url = h.SaveProfile({.Name = "url", .Backend = "mongo", .Endpoint = "mongodb://127.0.0.1:27017"});
  auto bad = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = url});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->Error.starts_with(R"(dbclient: mongo Endpoint "mongodb://127.0.0.1:27017" must be host:port: )"))
      << bad->Error;
}

TEST(DbClientObjectStorageTest, BucketsFoldersAndObjectsRoundTrip) {
  Harness h;
  const std::string id = h.SaveProfile({.Name = "s3",
                                        .Backend = "oss",
                                        .Endpoint = "http://" + S3()->address(),
                                        .AccessKey = "S3RVER",
                                        .Secret = "S3RVER"});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  // The root lists one folder per bucket.
  auto root = h.Call<domain::DbObjectListResp>(kCallObjectList, domain::DbObjectListReq{.ProfileID = id});
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_EQ(root->Entries.size(), 2u);
  EXPECT_EQ(root->Entries[0].Path, "alpha/");
  EXPECT_TRUE(root->Entries[0].IsDir);
  EXPECT_EQ(root->Entries[0].Size, -1);
  EXPECT_EQ(root->Entries[0].ContentType, "application/x-directory");

  // Object bytes travel through the calls as Base64 text, so the helper encodes what the store
  // should hold.
  auto write = [&](const std::string& path, const std::string& bytes) {
    return h.Err(kCallObjectWrite,
                 domain::DbObjectWriteReq{
                     .ProfileID = id, .Path = path, .Content = zb::Base64Encode(bytes), .ContentType = "text/plain"});
  };
  ASSERT_EQ(write("alpha/docs/a.txt", "hello"), "ok");
  ASSERT_EQ(write("alpha/docs/b.txt", "world"), "ok");
  ASSERT_EQ(write("alpha/top.txt", "t"), "ok");
  // The slash at the end of the name is accepted: the folder is listed below as "empty", not under
  // a doubled slash.
  ASSERT_EQ(
      h.Err(kCallObjectMkdir, domain::DbObjectMkdirReq{.ProfileID = id, .ParentPath = "alpha/", .Name = "empty/"}),
      "ok");
  // A folder made at the root would have to be a bucket, and the call does not create those.
  EXPECT_EQ(h.Err(kCallObjectMkdir, domain::DbObjectMkdirReq{.ProfileID = id, .ParentPath = "", .Name = "x"}),
            "dbclient: oss object_mkdir requires bucket in parent path");

  auto level =
      h.Call<domain::DbObjectListResp>(kCallObjectList, domain::DbObjectListReq{.ProfileID = id, .Path = "alpha/"});
  ASSERT_TRUE(level) << level.error().Text();
  std::vector<std::string> names;
  for (const auto& e : level->Entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  // One level only: docs/ stands for the two objects under it, which are not listed themselves.
  EXPECT_EQ(names, (std::vector<std::string>{"docs/", "empty/", "top.txt"}));
  // A folder entry says what ObjectStat of the folder says.
  for (const auto& e : level->Entries) {
    if (!e.IsDir) continue;
    EXPECT_EQ(e.Size, -1) << e.Name;
    EXPECT_EQ(e.ContentType, "application/x-directory") << e.Name;
  }
  // With limit 1 two objects come in two pages.
  auto first = h.Call<domain::DbObjectListResp>(
      kCallObjectList, domain::DbObjectListReq{.ProfileID = id, .Path = "alpha/docs/", .Limit = 1});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Entries.size(), 1u);
  EXPECT_TRUE(first->HasMore);
  auto second = h.Call<domain::DbObjectListResp>(
      kCallObjectList,
      domain::DbObjectListReq{.ProfileID = id, .Path = "alpha/docs/", .Cursor = first->Cursor, .Limit = 1});
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->Entries.size(), 1u);
  EXPECT_EQ(second->Entries[0].Name, "b.txt");

  auto read = h.Call<domain::DbObjectReadResp>(kCallObjectRead,
                                               domain::DbObjectReadReq{.ProfileID = id, .Path = "alpha/docs/a.txt"});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(zb::Base64Decode(read->Content).value_or(""), "hello");
  // Size counts the 5 raw bytes, not the 8 characters of their Base64 text.
  EXPECT_EQ(read->Size, 5);
  EXPECT_FALSE(read->Truncated);
  // The content type given at the write has been stored along with the object.
  EXPECT_EQ(read->ContentType, "text/plain");
  auto stat = h.Call<domain::DbObjectStatResp>(kCallObjectStat,
                                               domain::DbObjectStatReq{.ProfileID = id, .Path = "alpha/top.txt"});
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_EQ(stat->Size, 1);
  EXPECT_FALSE(stat->IsDir);

  // A folder's removal takes what it holds, not its namesakes.
  ASSERT_EQ(write("alpha/docs-2024.txt", "keep"), "ok");
  ASSERT_EQ(h.Err(kCallObjectDelete, domain::DbObjectDeleteReq{.ProfileID = id, .Path = "alpha/docs"}), "ok");
  auto after =
      h.Call<domain::DbObjectListResp>(kCallObjectList, domain::DbObjectListReq{.ProfileID = id, .Path = "alpha/"});
  ASSERT_TRUE(after);
  names.clear();
  for (const auto& e : after->Entries) names.push_back(e.Name);
  // Names of folders carry no slash of their own, so here "empty" looks like a file; the helper
  // text used for the first listing added one.
  EXPECT_EQ(names, (std::vector<std::string>{"docs-2024.txt", "empty", "top.txt"}));
  // The folder existed just through its objects, so once they are gone a second removal finds
  // nothing and says so.
  EXPECT_EQ(h.Err(kCallObjectDelete, domain::DbObjectDeleteReq{.ProfileID = id, .Path = "alpha/docs"}),
            R"(dbclient: oss object_delete: "alpha/docs" not found)");
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "x"}),
            "dbclient: oss profile is browse-only, query is not supported");

  struct Case {
    zs::Any payload;
    std::string call;
    std::string want;
  };
  const std::string pg = h.SavePostgres();
  // The first three fail in the argument check, before the store is contacted; the third is one
  // byte over the cap of 52,428,800. The PostgreSQL profile does connect and is refused
  // afterwards, because its connection is no object storage.
  const Case refused[] = {
      {domain::DbObjectWriteReq{.ProfileID = id, .Path = "alpha/x"}, std::string(kCallObjectWrite),
       "dbclient.object_write: content is required"},
      {domain::DbObjectWriteReq{.ProfileID = id, .Path = "alpha/x", .Content = "%%%"}, std::string(kCallObjectWrite),
       "dbclient.object_write: decode base64: illegal base64 data"},
      {domain::DbObjectWriteReq{
           .ProfileID = id, .Path = "alpha/x", .Content = zb::Base64Encode(std::string(52'428'801, 'x'))},
       std::string(kCallObjectWrite), "dbclient.object_write: payload exceeds 52428800-byte cap"},
      {domain::DbObjectListReq{.ProfileID = pg}, std::string(kCallObjectList),
       R"(dbclient: backend "postgres" does not support object storage operations)"},
      {domain::DbObjectStatReq{.ProfileID = " "}, std::string(kCallObjectStat),
       "dbclient.object_stat: profileId is required"},
  };
  for (const Case& c : refused) EXPECT_EQ(h.Err(c.call, c.payload), c.want) << c.call;
}

TEST(DbClientWebDAVTest, FoldersAndFilesRoundTrip) {
  Harness h;
  const std::string id = h.SaveProfile({.Name = "dav",
                                        .Backend = "webdav",
                                        .Endpoint = "http://" + Dav()->address(),
                                        .Username = "dav",
                                        .Password = "secret"});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  // A folder whose name holds a blank is encoded exactly once.
  auto list =
      h.Call<domain::DbObjectListResp>(kCallObjectList, domain::DbObjectListReq{.ProfileID = id, .Path = "my docs"});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Entries.size(), 1u);
  EXPECT_EQ(list->Entries[0].Path, "my docs/a.txt");
  EXPECT_EQ(list->Entries[0].Size, 5);
  // ".." is cleaned, never climbing out of the root.
  auto read = h.Call<domain::DbObjectReadResp>(
      kCallObjectRead, domain::DbObjectReadReq{.ProfileID = id, .Path = "../../my docs/./a.txt"});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(zb::Base64Decode(read->Content).value_or(""), "alpha");
  // "my docs/.." cancels itself out to the root, so the tree shows the folder that the path began
  // with.
  auto tree = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "my docs/.."});
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_EQ(tree->Nodes.size(), 1u);
  EXPECT_EQ(tree->Nodes[0].Path, "/my docs");
  EXPECT_EQ(tree->Nodes[0].Kind, "dir");
  // A write into missing folders makes them.
  ASSERT_EQ(
      h.Err(kCallObjectWrite,
            domain::DbObjectWriteReq{.ProfileID = id, .Path = "new/deep/b.txt", .Content = zb::Base64Encode("beta")}),
      "ok");
  auto stat = h.Call<domain::DbObjectStatResp>(kCallObjectStat,
                                               domain::DbObjectStatReq{.ProfileID = id, .Path = "new/deep/b.txt"});
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_EQ(stat->Size, 4);
  auto dir = h.Call<domain::DbObjectStatResp>(kCallObjectStat, domain::DbObjectStatReq{.ProfileID = id, .Path = "new"});
  ASSERT_TRUE(dir) << dir.error().Text();
  // A folder has IsDir set and the size -1, the same as in object stores.
  EXPECT_TRUE(dir->IsDir);
  EXPECT_EQ(dir->Size, -1);
  // Slashes around the name are dropped, so the folder made is new/made.
  ASSERT_EQ(h.Err(kCallObjectMkdir, domain::DbObjectMkdirReq{.ProfileID = id, .ParentPath = "new", .Name = "/made/"}),
            "ok");
  // One call removes the folder with what is in it, here a deeper folder with its file and the
  // empty "made".
  ASSERT_EQ(h.Err(kCallObjectDelete, domain::DbObjectDeleteReq{.ProfileID = id, .Path = "new"}), "ok");
  // The error quotes the cleaned path with its leading slash, not the text that was sent. Just the
  // start is compared, since the rest depends on the server.
  EXPECT_TRUE(h.Err(kCallObjectStat, domain::DbObjectStatReq{.ProfileID = id, .Path = "new"})
                  .starts_with(R"(dbclient: webdav Stat "/new": )"));
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "x"}),
            "dbclient: webdav profile is browse-only, query is not supported");

  // A wrong password fails the probe; a scheme other than http(s) is refused.
  const std::string wrong = h.SaveProfile({.Name = "dav2",
                                           .Backend = "webdav",
                                           .Endpoint = "http://" + Dav()->address(),
                                           .Username = "dav",
                                           .Password = "nope"});
  auto bad = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = wrong});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Ok);
  // The scheme is judged when dialling, not when saving, so the refusal appears in the connection
  // test's answer.
  const std::string ftp = h.SaveProfile({.Name = "ftp", .Backend = "webdav", .Endpoint = "ftp://host/dav"});
  auto refused = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = ftp});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error, R"(dbclient: webdav endpoint scheme must be http or https, got "ftp")");
}

TEST(DbClientWebDAVTest, TokenGoesAsBearerAndARefusalSaysSo) {
  // A stand-in that keeps the Authorization header it got and refuses.
  const std::string script =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_PROPFIND(self):\n"
      "    open(sys.argv[2],'a').write(self.headers.get('Authorization','')+'\\n')\n"
      "    self.send_response(401); self.send_header('Content-Length','0'); self.end_headers()\n"
      "  def log_message(self,*a): pass\n"
      "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n";
  auto s = ServerProcess::Start({.name = "bearer-dav",
                                 .argv = {"python3", "{dir}/dav.py", "{port}", "{dir}/auth"},
                                 .files = {{"dav.py", script}}});
  ASSERT_TRUE(s) << s.error().Text();
  Harness h;
  // The token stands without a user name or password, so the request has to carry it from the
  // start and not wait for a challenge.
  const std::string id = h.SaveProfile(
      {.Name = "tok", .Backend = "webdav", .Endpoint = "http://" + (*s)->address() + "/dav", .Token = "t0k"});
  auto r = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ok);
  EXPECT_NE(r->Error.find("dbclient: webdav bearer auth rejected: 401"), std::string::npos) << r->Error;
  // Just the first line is read, as the client may ask more than once; the very first request must
  // already have had the header.
  std::ifstream in((*s)->dir() + "/auth");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Bearer t0k");
}

TEST(DbClientObjectStorageTest, AReadStopsAtFiftyMebibytes) {
  // Puts the object straight into the store, because the client's own write stops at 50 MiB and
  // could not make it. 60 << 20 is 62,914,560 bytes, 10 MiB over the cap.
  persist::oss::S3Client s3(
      {.secure = false, .host_port = S3()->address(), .access_key = "S3RVER", .secret = "S3RVER"});
  ASSERT_TRUE(s3.PutObject("beta", "big.bin", std::string(60 << 20, 'b'), "application/octet-stream"));
  Harness h;
  const std::string id = h.SaveProfile({.Name = "s3",
                                        .Backend = "oss",
                                        .Endpoint = "http://" + S3()->address(),
                                        .AccessKey = "S3RVER",
                                        .Secret = "S3RVER"});
  auto read = h.Call<domain::DbObjectReadResp>(kCallObjectRead,
                                               domain::DbObjectReadReq{.ProfileID = id, .Path = "beta/big.bin"});
  ASSERT_TRUE(read) << read.error().Text();
  // Size tells what was returned, not how large the object is; Truncated is the sign that the two
  // differ.
  EXPECT_EQ(read->Size, 52'428'800);
  EXPECT_TRUE(read->Truncated);
  EXPECT_EQ(zb::Base64Decode(read->Content).value_or("").size(), 52'428'800u);
}

TEST(DbClientRedisTest, TreeListsDatabasesThenKeysAndReadsByType) {
  Harness h;
  const std::string id = h.SaveRedis();
  auto dbs = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id});
  ASSERT_TRUE(dbs) << dbs.error().Text();
  // The server really has 4 databases. CONFIG is gone, so the client cannot learn that and shows
  // Redis's usual 16.
  ASSERT_EQ(dbs->Nodes.size(), 16u);  // CONFIG GET refused: db0 to db15
  EXPECT_EQ(dbs->Nodes[15].Label, "db15");
  auto keys = h.Call<domain::DbTreeResp>(kCallTree, domain::DbTreeReq{.ProfileID = id, .Path = "3"});
  ASSERT_TRUE(keys) << keys.error().Text();
  std::set<std::string> paths;
  // SCAN gives keys in no fixed order, so they are compared as a set.
  for (const auto& n : keys->Nodes) paths.insert(n.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"3/a", "3/hash", "3/list", "3/set", "3/str", "3/stream", "3/zset"}));

  using Rows = std::vector<std::vector<std::string>>;
  // Limit 0 asks for the default number of rows, which these small keys stay under.
  auto read = [&](const std::string& path, int limit = 0, int offset = 0) {
    return h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = path, .Limit = limit, .Offset = offset}).Rows;
  };
  const Rows str = read("3/str");
  // Three rows: the type, the time to live and the value.
  ASSERT_EQ(str.size(), 3u);
  // Set to 3605 s and counting down: a duration in minutes and seconds.
  EXPECT_TRUE(str[1][1].find('m') != std::string::npos && str[1][1].ends_with('s')) << str[1][1];
  EXPECT_EQ(str[2], (std::vector<std::string>{"value", "hello"}));
  // Limit and offset count the elements and not the two rows in front. Two from offset 1 are b and
  // c, labelled with their places in the list.
  EXPECT_EQ(read("3/list", 2, 1), (Rows{{"type", "list"}, {"ttl", "no expiry"}, {"1", "b"}, {"2", "c"}}));
  // The fields come back sorted by name, though b was stored before a.
  EXPECT_EQ(read("3/hash"), (Rows{{"type", "hash"}, {"ttl", "no expiry"}, {"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read("3/zset"), (Rows{{"type", "zset"}, {"ttl", "no expiry"}, {"one", "1"}, {"two", "2"}}));
  // The stream's length comes last, after the entries of the page.
  EXPECT_EQ(read("3/stream", 1, 1), (Rows{{"type", "stream"}, {"ttl", "no expiry"}, {"2-1", "g=w"}, {"length", "2"}}));
  // A missing key is an answer of its own and not an error.
  EXPECT_EQ(read("3/none"), (Rows{{"exists", "false"}}));
  // Another database is another connection, bound to it.
  EXPECT_EQ(read("2/only-in-2"), (Rows{{"type", "string"}, {"ttl", "no expiry"}, {"value", "yes"}}));
  EXPECT_EQ(h.Err(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "3"}),
            R"(dbclient: redis read expects path dbIndex/key, got "3")");
}

TEST(DbClientRedisTest, QueriesRunOnlyReadingCommands) {
  Harness h;
  const std::string id = h.SaveRedis();
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok && ok->Ok) << (ok ? ok->Error : ok.error().Text());
  EXPECT_TRUE(ok->ServerVersion.starts_with("7.")) << ok->ServerVersion;
  domain::DbRows mget =
      h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "MGET a missing", .Mode = "cmd"});
  // A reply that is a list becomes one row per element under a single column. The missing key
  // gives an empty cell here, while GET of a missing key, below, is an error.
  EXPECT_EQ(mget.Columns, (std::vector<std::string>{"result"}));
  EXPECT_EQ(mget.Rows, (std::vector<std::vector<std::string>>{{"1"}, {""}}));
  struct Case {
    std::string text, want;
  };
  // Commands are compared without regard to case and quoted in capitals. SLOWLOG is judged by its
  // subcommand too, as some read and some change. XREAD is a reading command, but with BLOCK 0 it
  // would wait without end for new entries.
  const Case refused[] = {
      {"set a 2", R"(dbclient: redis command "SET" is not on the read whitelist)"},
      {"SLOWLOG reset", R"(dbclient: redis command "SLOWLOG" "RESET" is not on the read whitelist)"},
      {"XREAD BLOCK 0 STREAMS stream $", "dbclient: redis XREAD BLOCK is not allowed"},
      {"   ", "dbclient: empty redis command"},
      {"GET missing", "dbclient: redis GET: redis: nil"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = c.text, .Mode = "cmd"}), c.want) << c.text;
  }
  EXPECT_EQ(h.Err(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "GET a", .Mode = "sql"}),
            R"(dbclient: redis profile only supports cmd mode, got "sql")");
  // The Redis connection has no describing interface, so the refusal comes from the client actor
  // itself and carries the call's name.
  EXPECT_EQ(h.Err(kCallDescribe, domain::DbDescribeReq{.ProfileID = id, .Path = "3/a"}),
            R"(dbclient.describe: backend "redis" does not support table structure)");
  // An endpoint of blanks can be saved. It is refused when dialling, with the profile's id in the
  // text.
  const std::string blank = h.SaveProfile({.Name = "blank", .Backend = "redis", .Endpoint = "   "});
  auto dial = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = blank});
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->Error, "dbclient: redis profile \"" + blank + "\" requires Endpoint");
}

// SSL_CERT_FILE set to `path` (unset for "") for as long as it lives.
class CertFile {
 public:
  explicit CertFile(const std::string& path) {
    // Kept as an optional, because the variable may be unset and a null pointer must not go into a
    // string. OpenSSL reads the variable for its default trust store, so it has to be set before
    // the connection under test is dialled.
    if (const char* v = std::getenv("SSL_CERT_FILE")) before_ = v;
    Set(path);
  }
  // Puts the old value back, or unsets the variable if there was none, since the environment is
  // shared by the whole process and later tests.
  ~CertFile() { Set(before_.value_or("")); }
  // A copy would restore the old value at its own end, while the original is still meant to hold.
  CertFile(const CertFile&) = delete;
  CertFile& operator=(const CertFile&) = delete;

 private:
  static void Set(const std::string& path) {
    if (path.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
  }
  std::optional<std::string> before_;
};

TEST(DbClientRedisTest, RedissProfilesSpeakTLSAndCheckTheServersName) {
  Harness h;
  // The first of the additional ports is the TLS listener; the main port speaks plain Redis.
  const std::string port = std::to_string(Redis()->more_ports().at(0));
  // Saves a new profile with a new id each time. No pooled connection from an earlier trust
  // setting can then answer for it.
  auto profile = [&](const std::string& host) {
    return h.SaveProfile({.Name = "tls " + host,
                          .Backend = "redis",
                          .Endpoint = "rediss://" + host + ":" + port,
                          .Database = "3",
                          .Username = "alice",
                          .Password = "secret"});
  };
  // Expects the call to succeed and returns its answer, in which the test looks for the failure of
  // the connection.
  auto dial = [&](const std::string& id) {
    auto r = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::DbDialTestResp{};
  };
  {
    // The server's certificate is its own, trusted by nobody yet.
    CertFile none("");
    const domain::DbDialTestResp untrusted = dial(profile("localhost"));
    EXPECT_FALSE(untrusted.Ok);
    // "tls:" places the failure in the handshake, so it is neither a refused connection nor a
    // failed login.
    EXPECT_TRUE(untrusted.Error.starts_with("dbclient: redis ping localhost:" + port + ": tls: ")) << untrusted.Error;
    EXPECT_NE(untrusted.Error.find("certificate verify failed"), std::string::npos) << untrusted.Error;
  }
  // The certificate is self-signed, so it is its own authority and the file that trusts it is the
  // certificate itself. The block above has ended, so its setting cannot undo this one later.
  CertFile trusted(Redis()->dir() + "/cert.pem");
  // Trusted, the server answers under both names its certificate holds,
  // the keys of the profile's database read as over the plain port.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string id = profile(host);
    const domain::DbDialTestResp ok = dial(id);
    EXPECT_TRUE(ok.Ok) << host << ": " << ok.Error;
    EXPECT_TRUE(ok.ServerVersion.starts_with("7.")) << ok.ServerVersion;
    EXPECT_EQ(h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "3/str"}).Rows.back(),
              (std::vector<std::string>{"value", "hello"}))
        << host;
    domain::DbRows got = h.Rows(kCallQuery, domain::DbQueryReq{.ProfileID = id, .Text = "GET a", .Mode = "cmd"});
    EXPECT_EQ(got.Rows, (std::vector<std::vector<std::string>>{{"1"}})) << host;
  }
  // The same server at an address its certificate does not name is refused.
  const domain::DbDialTestResp wrong_name = dial(profile("127.0.0.2"));
  EXPECT_FALSE(wrong_name.Ok);
  EXPECT_TRUE(wrong_name.Error.starts_with("dbclient: redis ping 127.0.0.2:" + port + ": tls: ")) << wrong_name.Error;
  EXPECT_NE(wrong_name.Error.find("certificate verify failed"), std::string::npos) << wrong_name.Error;
  // A redis:// URL speaks no TLS, so the TLS port does not answer it.
  const std::string plain = h.SaveProfile({.Name = "plain to tls",
                                           .Backend = "redis",
                                           .Endpoint = "redis://127.0.0.1:" + port,
                                           .Database = "3",
                                           .Username = "alice",
                                           .Password = "secret"});
  // The port and the login are the right ones. What differs is the scheme, which decides here
  // whether TLS is spoken.
  EXPECT_FALSE(dial(plain).Ok);
  // An address off this machine, written without a scheme, takes TLS.
  if (RedisRemote().empty()) GTEST_SKIP() << "no address of this machine's own beside loopback";
  // Comes last because the skip above ends the test on machines without such an address, after the
  // other checks have been made. The certificate names the address too, so the trust set above
  // holds for it.
  const std::string remote = h.SaveProfile({.Name = "remote",
                                            .Backend = "redis",
                                            .Endpoint = RedisRemote() + ":" + port,
                                            .Database = "3",
                                            .Username = "alice",
                                            .Password = "secret"});
  const domain::DbDialTestResp over_tls = dial(remote);
  EXPECT_TRUE(over_tls.Ok) << over_tls.Error;
}

// A profile with a tunnel reference dials through the forward the tunnel
// resolver hands out: here a real OpenSSH forward over the loopback sshd to
// the test server, so the bytes take the SSH connection. The resolver is
// asked with the reference and the profile's own endpoint, and once the
// forward is gone the profile cannot reach the server.
TEST(DbClientTunnelTest, PostgresProfileDialsThroughAnSshForward) {
  auto sshd = sshmanager::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Text();
  const domain::SshHost host = (*sshd)->Host();
  // ssh runs no command and asks no questions. ExitOnForwardFailure ends it when the port cannot
  // be bound, so a forward that doesn't work is not taken for a running one. The host key is
  // checked against the test sshd's own file, with the machine's list switched off.
  auto forward = ServerProcess::Start(
      {.name = "ssh forward",
       .argv = {"/usr/bin/ssh", "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + (*sshd)->known_hosts_path(), "-o",
                "GlobalKnownHostsFile=/dev/null", "-i", (*sshd)->client_key_path(), "-p", std::to_string(host.Port),
                "-L", "127.0.0.1:{port}:" + Server()->address(), host.User + "@127.0.0.1"}});
  ASSERT_TRUE(forward) << forward.error().Text() << "\n" << (*sshd)->Log();
  const std::string local = (*forward)->address();

  // Declared before the resolver, which writes to it by reference, and before the guard that takes
  // the resolver away, so it outlives both.
  std::vector<std::pair<std::string, std::string>> asked;
  persist::SetTunnelResolver([&asked, local](std::string_view ref, std::string_view target) -> zb::Result<std::string> {
    asked.emplace_back(ref, target);
    return local;
  });
  // Declared before the Harness, so it runs after the services have stopped. The resolver belongs
  // to the process and must not be left to later tests with references to this one's locals.
  struct ResetTunnel {
    ~ResetTunnel() { persist::SetTunnelResolver(nullptr); }
  } reset;

  Harness h;
  const std::string id = h.SaveProfile({.Name = "pg over ssh",
                                        .Backend = "postgres",
                                        .Endpoint = Server()->address(),
                                        .Database = "shop",
                                        .TunnelRef = host.ID,
                                        .Username = kUser,
                                        .Password = kPassword});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Ok) << ok->Error;
  EXPECT_TRUE(ok->ServerVersion.starts_with("PostgreSQL ")) << ok->ServerVersion;
  ASSERT_FALSE(asked.empty());
  // The resolver gets the profile's real endpoint as its target, not the local address it answers
  // with.
  EXPECT_EQ(asked.front(), (std::pair<std::string, std::string>{host.ID, Server()->address()}));
  // The row proves that data comes through the forward as well, beyond the version that the ping
  // reports.
  domain::DbRows rows = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders", .Limit = 2});
  ASSERT_EQ(rows.Rows.size(), 2u);
  EXPECT_EQ(rows.Rows[0][1], "item 1");

  // Without the forward the way to the server is gone.
  (*forward)->Stop();
  // Drops the pooled connection, so that the test below has to dial anew and cannot fail merely on
  // a broken old session.
  ASSERT_EQ(h.Err(kCallClose, domain::DbCloseReq{.ProfileID = id}), "ok");
  auto down = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_FALSE(down->Ok);
  // The error names the forward's local address: the client went there and did not fall back to
  // the endpoint, where the server is still running.
  EXPECT_NE(down->Error.find(local), std::string::npos) << down->Error;
}

// The same through the SSH manager's own resolver: a saved SSH host for
// the loopback sshd, and a profile naming it. The forward shows in the
// manager's list with the storage layer's reference, and removing the
// host takes the way to the server with it.
TEST(DbClientTunnelTest, PostgresProfileDialsThroughTheSshManagersForward) {
  auto sshd = sshmanager::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Text();
  ::setenv(std::string(sshmanager::client::kKnownHostsEnv).c_str(), (*sshd)->known_hosts_path().c_str(), 1);
  // The manager installs a tunnel resolver for the whole process; this takes it away after the
  // harness declared below has stopped.
  struct ResetTunnel {
    ~ResetTunnel() { persist::SetTunnelResolver(nullptr); }
  } reset;

  Harness h(/*with_ssh=*/true);
  // Host data of the test sshd, saved through the manager as a user would do it. The manager gives
  // the host an id of its own, and that id is what the profile refers to.
  const domain::SshHost box = (*sshd)->Host();
  auto saved =
      h.Call<domain::SshHostCreateResp>(sshmanager::kCallHostCreate, domain::SshHostCreateReq{.Name = "db box",
                                                                                              .Host = box.Host,
                                                                                              .Port = box.Port,
                                                                                              .User = box.User,
                                                                                              .AuthMethod = "key",
                                                                                              .KeyData = box.KeyData});
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string host_id = saved->Host.ID;
  const std::string id = h.SaveProfile({.Name = "pg over ssh",
                                        .Backend = "postgres",
                                        .Endpoint = Server()->address(),
                                        .Database = "shop",
                                        .TunnelRef = host_id,
                                        .Username = kUser,
                                        .Password = kPassword});
  auto ok = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Ok) << ok->Error;
  EXPECT_TRUE(ok->ServerVersion.starts_with("PostgreSQL ")) << ok->ServerVersion;
  domain::DbRows rows = h.Rows(kCallRead, domain::DbReadReq{.ProfileID = id, .Path = "shop.orders", .Limit = 2});
  ASSERT_EQ(rows.Rows.size(), 2u);
  EXPECT_EQ(rows.Rows[0][1], "item 1");

  auto list = h.Call<domain::SshTunnelListResp>(sshmanager::kCallTunnelList, domain::SshTunnelListReq{});
  ASSERT_TRUE(list) << list.error().Text();
  // The dial and the read share one tunnel, and its target is the profile's endpoint.
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].HostID, host_id);
  EXPECT_EQ(list->Items[0].TargetAddr, Server()->address());
  // The pooled connection is still open, so the tunnel has at least one holder.
  EXPECT_GE(list->Items[0].RefCount, 1);

  // The host goes first, then the pooled connection. The next test must dial, ask the resolver for
  // a tunnel and be told that the host is unknown.
  ASSERT_EQ(h.Err(sshmanager::kCallHostRemove, domain::SshHostRemoveReq{.ID = host_id}), "ok");
  ASSERT_EQ(h.Err(kCallClose, domain::DbCloseReq{.ProfileID = id}), "ok");
  auto down = h.Call<domain::DbDialTestResp>(kCallDialTest, domain::DbDialTestReq{.ProfileID = id});
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_FALSE(down->Ok);
  EXPECT_NE(down->Error.find("host not found"), std::string::npos) << down->Error;
}

}  // namespace
}  // namespace quillnest::dbclient
