// The Redis backend against a real redis-server on loopback, started once
// for the program, inspected through a plain hiredis connection.
#include "pkg/persist/redis/redis_persist.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/persist/resolvers.h"
#include "pkg/persist/testing/conformance.h"
#include "pkg/persist/testing/server_process.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::redis {
namespace {

using persist::testing::Note;
using Names = std::vector<std::string>;

// The port of the server's TLS listener.
int TLSPort() {
  static const int port = [] {
    auto p = persist::testing::FreePort();
    if (!p) std::abort();
    return *p;
  }();
  return port;
}

// The server, with a second user "alice" (password "secret") beside the
// password-less default user, and a TLS listener on 127.0.0.1 and
// 127.0.0.2 whose self-signed certificate (cert.pem in its folder) names
// localhost and 127.0.0.1. It refuses values above 1 MB by closing the
// connection.
const persist::testing::ServerProcess& Server() {
  static std::unique_ptr<persist::testing::ServerProcess> server = [] {
    auto s = persist::testing::ServerProcess::Start(
        {
            .name = "redis",
            .argv = {"redis-server",
                     "--port",
                     "{port}",
                     "--bind",
                     "127.0.0.1",
                     "127.0.0.2",
                     "--dir",
                     "{dir}",
                     "--save",
                     "",
                     "--appendonly",
                     "no",
                     "--user",
                     "alice",
                     "on",
                     ">secret",
                     "~*",
                     "&*",
                     "+@all",
                     "--tls-port",
                     std::to_string(TLSPort()),
                     "--tls-cert-file",
                     "{dir}/cert.pem",
                     "--tls-key-file",
                     "{dir}/key.pem",
                     "--tls-auth-clients",
                     "no",
                     "--proto-max-bulk-len",
                     "1mb"},
        },
        {{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "{dir}/key.pem", "-out",
          "{dir}/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
          "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

// Resolves "alice" and "wrong" to credentials of the server's second user.
void InstallCredentials() {
  SetCredentialResolver([](std::string_view ref) -> Result<Credential> {
    if (ref == "alice") return Credential{.Username = "alice", .Password = "secret"};
    if (ref == "wrong") return Credential{.Username = "alice", .Password = "nope"};
    return zarvo::base::Fail(Error("no such credential"));
  });
}

PersistConfig Config(std::string prefix, std::string database = "") {
  return PersistConfig{.Backend = std::string(kBackend),
                       .Prefix = std::move(prefix),
                       .Endpoint = Server().address(),
                       .Database = std::move(database)};
}

std::shared_ptr<RedisPersist> Open(const PersistConfig& config) {
  auto store = NewRedisPersist(config);
  EXPECT_TRUE(store) << store.error().Text();
  return store ? std::dynamic_pointer_cast<RedisPersist>(*store) : nullptr;
}

// A plain connection for looking at the keys the stores wrote.
class Raw {
 public:
  Raw() : c_(redisConnect("127.0.0.1", Server().port())) {}
  ~Raw() { redisFree(c_); }

  // The string value of a key; "<nil>" when it is missing.
  std::string Get(const std::string& key, int db = 0) {
    Command({"SELECT", std::to_string(db)});
    std::string v = Command({"GET", key});
    Command({"SELECT", "0"});
    return v;
  }
  Names Keys(const std::string& pattern) {
    Names out;
    auto* r = static_cast<redisReply*>(redisCommand(c_, "KEYS %b", pattern.data(), pattern.size()));
    for (std::size_t i = 0; r && i < r->elements; ++i) out.emplace_back(r->element[i]->str, r->element[i]->len);
    freeReplyObject(r);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
    std::string out = !r                               ? "<error>"
                      : r->type == REDIS_REPLY_NIL     ? "<nil>"
                      : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                                                       : std::string(r->str ? r->str : "", r->len);
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* c_;
};

TEST(RedisPersist, AServerThatNeverAnswersFailsTheOpenAtItsDeadline) {
  persist::testing::SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  auto store = NewRedisPersist({.Endpoint = silent.address()});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "persist: redis ping " + silent.address() + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRequestTimeout);
}

TEST(RedisDialOptions, ReadsAddressAndTLSFromEveryEndpointForm) {
  struct Case {
    const char* endpoint;
    const char* address;
    bool tls;
  };
  const Case cases[] = {
      {" 127.0.0.1:6379 ", "127.0.0.1:6379", false},
      {"10.1.2.3:6379", "10.1.2.3:6379", true},
      {"rediss://127.0.0.1:6380", "127.0.0.1:6380", true},
      {"redis://10.1.2.3:6379/5", "10.1.2.3:6379", false},  // the database number is not used
      {"redis://u:pw@[::1]:7000/2", "[::1]:7000", false},   // nor is the URL's user
      {"redis://cache.local", "cache.local:6379", false},
  };
  for (const Case& c : cases) {
    auto opt = RedisDialOptions(PersistConfig{.Endpoint = c.endpoint});
    ASSERT_TRUE(opt) << c.endpoint << ": " << opt.error().Text();
    EXPECT_EQ(opt->address, c.address) << c.endpoint;
    EXPECT_EQ(opt->tls.has_value(), c.tls) << c.endpoint;
    EXPECT_EQ(opt->dial_timeout, std::chrono::seconds(10));
  }
}

TEST(RedisDialOptions, FailsWithTheFixedTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"  ", "persist: redis requires Endpoint (host:port)"},
      {"http://cache:6379", R"(persist: redis endpoint "http://cache:6379": invalid URL scheme: http)"},
  };
  for (const auto& [endpoint, text] : cases) {
    auto opt = RedisDialOptions(PersistConfig{.Endpoint = endpoint});
    ASSERT_FALSE(opt) << endpoint;
    EXPECT_EQ(opt.error().Text(), text);
  }
}

TEST(RedisDialOptions, DialsTheTunnelWithoutTLSAndSendsCredentialsOnlyWhereSafe) {
  InstallCredentials();
  SetTunnelResolver([](std::string_view, std::string_view) -> Result<std::string> { return "127.0.0.1:40000"; });
  auto tunnelled = RedisDialOptions({.Endpoint = "10.1.2.3:6379", .CredentialRef = "alice", .TunnelRef = "h1"});
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text();
  EXPECT_EQ(tunnelled->address, "127.0.0.1:40000");
  EXPECT_FALSE(tunnelled->tls);
  EXPECT_EQ(tunnelled->username, "alice");
  EXPECT_EQ(tunnelled->password, "secret");
  EXPECT_EQ(tunnelled->tls_target, "");
  // TLS chosen by the URL stays on through the tunnel, checked against the
  // server's own name.
  auto tls_tunnel = RedisDialOptions({.Endpoint = "rediss://cache.example:6380", .TunnelRef = "h1"});
  ASSERT_TRUE(tls_tunnel) << tls_tunnel.error().Text();
  EXPECT_EQ(tls_tunnel->address, "127.0.0.1:40000");
  EXPECT_TRUE(tls_tunnel->tls);
  EXPECT_EQ(tls_tunnel->tls_target, "cache.example:6380");

  // A redis:// URL never uses TLS, so a password for another host is refused.
  auto clear = RedisDialOptions({.Endpoint = "redis://10.1.2.3:6379", .CredentialRef = "alice"});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text(),
            R"(persist: redis refuses to send credentials without TLS to non-loopback host "10.1.2.3:6379")");
  EXPECT_TRUE(RedisDialOptions({.Endpoint = "10.1.2.3:6379", .CredentialRef = "alice"}));
  SetTunnelResolver(nullptr);
  SetCredentialResolver(nullptr);
}

TEST(RedisPersist, KeepsDocumentsAndStreamsUnderTheExactKeys) {
  auto store = Open(Config("layout"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("a1/state", Note{"hi", 2}));
  ASSERT_TRUE(store->Append("log", "ab"));
  ASSERT_TRUE(store->Append("log", "cd"));
  Raw raw;
  EXPECT_EQ(raw.Get("layout:d:a1/state"), R"({"title":"hi","count":2})");
  EXPECT_EQ(raw.Get("layout:a:log"), "abcd");
  EXPECT_EQ(raw.Command({"TTL", "layout:d:a1/state"}), "-1");  // no expiry
  EXPECT_EQ(raw.Keys("layout:*"), (Names{"layout:a:log", "layout:d:a1/state"}));

  Note back;
  ASSERT_TRUE(store->Load("a1/state", back));
  EXPECT_EQ(back, (Note{"hi", 2}));
  auto missing = store->Load("never", back);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrStateNotExist));
  EXPECT_TRUE(store->Close());
}

TEST(RedisPersist, NamespaceIsDatabaseAndPrefixTogether) {
  auto user = Open(Config("user", "shared"));
  auto agent = Open(Config("agent", "shared"));
  auto bare = Open(Config("user"));
  ASSERT_TRUE(user && agent && bare);
  ASSERT_TRUE(user->Save("doc", Note{"u", 1}));
  ASSERT_TRUE(agent->Save("doc", Note{"a", 2}));
  ASSERT_TRUE(bare->Save("doc", Note{"b", 3}));
  Raw raw;
  EXPECT_EQ(raw.Get("shared/user:d:doc"), R"({"title":"u","count":1})");
  EXPECT_EQ(raw.Get("shared/agent:d:doc"), R"({"title":"a","count":2})");
  EXPECT_EQ(raw.Get("user:d:doc"), R"({"title":"b","count":3})");
  for (auto* s : {user.get(), agent.get(), bare.get()}) EXPECT_TRUE(s->Close());
}

TEST(RedisPersist, DeleteTakesTheSubtreeButNotSiblingsOrGlobLookalikes) {
  auto store = Open(Config("del"));
  ASSERT_TRUE(store);
  for (const char* name : {"x", "x/c1", "x/c/d", "xy", "xy/c", "a*", "a*/c", "ab/c", "a?/c", "a[b]/c", "a\\/c"}) {
    ASSERT_TRUE(store->Save(name, Note{name, 0}));
    ASSERT_TRUE(store->Append(name, "r"));
  }
  ASSERT_TRUE(store->Delete("x"));
  ASSERT_TRUE(store->Delete("a*"));
  Raw raw;
  EXPECT_EQ(raw.Keys("del:d:*"),
            (Names{"del:d:a?/c", "del:d:a[b]/c", "del:d:a\\/c", "del:d:ab/c", "del:d:xy", "del:d:xy/c"}));
  EXPECT_EQ(raw.Keys("del:a:*"),
            (Names{"del:a:a?/c", "del:a:a[b]/c", "del:a:a\\/c", "del:a:ab/c", "del:a:xy", "del:a:xy/c"}));
  EXPECT_TRUE(store->Delete("never/saved"));

  auto listed = store->List("a?");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Names{"a?/c"});
  listed = store->List("a[b]/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Names{"a[b]/c"});
  EXPECT_TRUE(store->Close());
}

TEST(RedisPersist, StoresOfOneConnectionIdentityShareOneClient) {
  InstallCredentials();
  const std::size_t before = OpenClientCount();
  auto a = Open(Config("share"));
  auto b = Open(Config("share2"));
  PersistConfig with_cred = Config("share");
  with_cred.CredentialRef = "alice";
  auto c = Open(with_cred);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->SharesClientWith(*b));
  EXPECT_FALSE(a->SharesClientWith(*c));
  EXPECT_EQ(OpenClientCount(), before + 2);

  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(b->Save("still", Note{"ok", 1}));  // the other store keeps the client
  EXPECT_TRUE(c->Save("as-alice", Note{"ok", 1}));
  auto closed = a->Save("after-close", Note{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), R"(persist: redis set "after-close": redis: client is closed)");
  ASSERT_TRUE(b->Close());
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(OpenClientCount(), before);
  SetCredentialResolver(nullptr);
}

TEST(RedisPersist, OpenFailsWithThePingTextAndLeavesNoClient) {
  InstallCredentials();
  const std::size_t before = OpenClientCount();
  PersistConfig wrong = Config("p");
  wrong.CredentialRef = "wrong";
  auto refused = NewRedisPersist(wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("persist: redis ping " + Server().address() + ": WRONGPASS"))
      << refused.error().Text();

  auto port = persist::testing::FreePort();
  ASSERT_TRUE(port);
  const std::string nobody = "127.0.0.1:" + std::to_string(*port);
  auto unreachable = NewRedisPersist({.Endpoint = nobody});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text(),
            "persist: redis ping " + nobody + ": dial tcp " + nobody + ": connect: Connection refused");
  EXPECT_EQ(OpenClientCount(), before);
  SetCredentialResolver(nullptr);
}

TEST(RedisPersist, AURLNamingAnotherDatabaseStillUsesDatabaseZero) {
  PersistConfig config = Config("db5");
  config.Endpoint = "redis://" + Server().address() + "/5";
  auto store = Open(config);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("doc", Note{"zero", 0}));
  Raw raw;
  EXPECT_EQ(raw.Get("db5:d:doc", 0), R"({"title":"zero","count":0})");
  EXPECT_EQ(raw.Get("db5:d:doc", 5), "<nil>");
  EXPECT_TRUE(store->Close());
}

TEST(RedisPersist, ARedissEndpointSpeaksTLSAndChecksTheCertificate) {
  const std::string port = std::to_string(TLSPort());
  Server();
  ::unsetenv("SSL_CERT_FILE");
  // The server's certificate is its own, trusted by nobody yet.
  auto untrusted = NewRedisPersist({.Endpoint = "rediss://localhost:" + port});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Text().starts_with("persist: redis ping localhost:" + port + ": tls: "));
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos);

  // Trusted, it serves under both names it holds, but not under another
  // address of the same server.
  ::setenv("SSL_CERT_FILE", (Server().dir() + "/cert.pem").c_str(), 1);
  for (std::string host : {"localhost", "127.0.0.1"}) {
    PersistConfig config = Config("tls");
    config.Endpoint = "rediss://" + host + ":" + port;
    auto store = Open(config);
    ASSERT_TRUE(store) << host;
    EXPECT_TRUE(store->Save("doc", Note{host, 1}));
    EXPECT_EQ(Raw().Get("tls:d:doc"), R"({"title":")" + host + R"(","count":1})");
    EXPECT_TRUE(store->Close());
  }
  auto wrong_name = NewRedisPersist({.Endpoint = "rediss://127.0.0.2:" + port});
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().Text().find("certificate verify failed"), std::string::npos);
  ::unsetenv("SSL_CERT_FILE");
}

TEST(RedisPersist, AConnectionTheServerDropsMidRequestIsAnErrorValue) {
  ::setenv("SSL_CERT_FILE", (Server().dir() + "/cert.pem").c_str(), 1);
  for (const std::string& endpoint : {Server().address(), "rediss://127.0.0.1:" + std::to_string(TLSPort())}) {
    PersistConfig config = Config("drop");
    config.Endpoint = endpoint;
    auto store = Open(config);
    ASSERT_TRUE(store) << endpoint;
    // The server closes the connection while most of the value is unsent:
    // the write fails (without SIGPIPE ending the process).
    auto st = store->Save("big", persist::testing::Plain{std::string(8 << 20, 'x')});
    ASSERT_FALSE(st) << endpoint;
    EXPECT_TRUE(st.error().Text().starts_with(R"(persist: redis set "big": )")) << st.error().Text();
    EXPECT_TRUE(store->Save("small", Note{"after", 1})) << endpoint;
    EXPECT_TRUE(store->Close());
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(RedisPersist, APooledConnectionTheServerClosedIsNotReused) {
  auto store = Open(Config("stale"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save("a", Note{}));  // leaves its connection in the pool
  Raw raw;
  ASSERT_NE(raw.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), "0");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server's FIN reaches us
  EXPECT_TRUE(store->Save("b", Note{}));
  EXPECT_TRUE(store->Close());
}

TEST(EscapePattern, EscapesEveryGlobCharacter) {
  EXPECT_EQ(EscapePattern(R"(a*b?c[d]e\f/g)"), R"(a\*b\?c\[d\]e\\f/g)");
}

const bool kConformance = persist::testing::RegisterConformanceTests({
    .name = "Redis",
    .open = [](const std::string& ns) { return NewRedisPersist(Config(ns)); },
    .appended = [](Persist& store, const std::string&, std::string_view name) -> Result<std::string> {
      std::string v = Raw().Get(dynamic_cast<RedisPersist&>(store).ns() + ":a:" + std::string(name));
      return v == "<nil>" ? "" : v;
    },
});

}  // namespace
}  // namespace quillnest::persist::redis
